// The Unix socket over which tests steer a running stand-in cluster. Header-only and free of the
// library, since the test fixture, which links no layer, is its other end.
//
// Each side sends tables of words. A command is one row; its answer begins with a row that holds
// "ok" or what went wrong.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace vesk::fs::standin {

using Row = std::vector<std::string>;
using Table = std::vector<Row>;

// Where a cluster keeps its socket and its data.
inline std::string StateDirectory(std::string_view home, std::string_view cluster) {
  return std::string(home) + "/standin/" + std::string(cluster);
}

// One end of a connection. Not thread-safe.
class ControlSocket {
 public:
  static constexpr char kOk[] = "ok";

  explicit ControlSocket(UniqueFd socket) : socket_(std::move(socket)) {}

  static UniqueFd Listen(const std::string& directory) {
    UniqueFd socket = Open(directory, bind);
    listen(socket.get(), SOMAXCONN);
    return socket;
  }
  static ControlSocket Connect(const std::string& directory) {
    return ControlSocket(Open(directory, connect));
  }

  // Has the cluster run a command and returns its results. Throws when it fails.
  Table Ask(const Row& command) {
    Send({command});
    std::optional<Table> answer = Receive();
    if (!answer) throw std::runtime_error("the stand-in cluster has gone");
    if (const std::string& verdict = answer->at(0).at(0); verdict != kOk) {
      throw std::runtime_error(verdict);
    }
    answer->erase(answer->begin());
    return std::move(*answer);
  }

  void Send(const Table& table) {
    std::string bytes;
    AppendSize(table.size(), &bytes);
    for (const Row& row : table) {
      AppendSize(row.size(), &bytes);
      for (const std::string& word : row) {
        AppendSize(word.size(), &bytes);
        bytes += word;
      }
    }
    for (std::string_view rest = bytes; !rest.empty();) {
      const ssize_t sent =
          TEMP_FAILURE_RETRY(send(socket_.get(), rest.data(), rest.size(), MSG_NOSIGNAL));
      if (sent < 0) return;  // The next Receive tells.
      rest.remove_prefix(sent);
    }
  }

  // Nothing once the other end has gone.
  std::optional<Table> Receive() {
    Table table(ReadSize());
    for (Row& row : table) {
      row.resize(ReadSize());
      for (std::string& word : row) {
        word.resize(ReadSize());
        Read(word.data(), word.size());
      }
    }
    return ended_ ? std::nullopt : std::optional(std::move(table));
  }

 private:
  // A socket's address is short, so it reaches the directory through a descriptor.
  static UniqueFd Open(const std::string& directory,
                       int (*attach)(int, const sockaddr*, socklen_t)) {
    const UniqueFd parent(open(directory.c_str(), O_PATH | O_CLOEXEC));
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = {.sun_family = AF_UNIX, .sun_path = {}};
    ("/proc/self/fd/" + std::to_string(parent.get()) + "/control")
        .copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (attach(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::system_error(errno, std::generic_category(), directory + "/control");
    }
    return socket;
  }

  static void AppendSize(uint64_t size, std::string* bytes) {
    bytes->append(reinterpret_cast<const char*>(&size), sizeof(size));
  }

  uint64_t ReadSize() {
    uint64_t size = 0;
    Read(reinterpret_cast<char*>(&size), sizeof(size));
    return ended_ ? 0 : size;
  }

  void Read(char* bytes, size_t size) {
    while (size > 0 && !ended_) {
      if (unread_ == filled_) Refill();
      const size_t taken = buffer_.copy(bytes, std::min(size, filled_ - unread_), unread_);
      unread_ += taken;
      bytes += taken;
      size -= taken;
    }
  }

  void Refill() {
    const ssize_t count = TEMP_FAILURE_RETRY(read(socket_.get(), buffer_.data(), buffer_.size()));
    ended_ = count <= 0;
    unread_ = 0;
    filled_ = ended_ ? 0 : count;
  }

  UniqueFd socket_;
  std::string buffer_ = std::string(1 << 16, '\0');
  size_t unread_ = 0;
  size_t filled_ = 0;
  bool ended_ = false;
};

}  // namespace vesk::fs::standin

#pragma once

#include <concepts>
#include <mutex>
#include <string>
#include <string_view>

#include "standin/cluster/control_socket.h"

namespace vesk::fs::test {

using standin::Row;
using standin::Table;

inline std::string Word(std::string_view text) { return std::string(text); }
template <std::integral Number>
std::string Word(Number number) {
  return std::to_string(number);
}

// The fixture's connection to its cluster. Thread-safe.
class Control {
 public:
  explicit Control(const std::string& directory)
      : socket_(standin::ControlSocket::Connect(directory)) {}

  template <typename... Words>
  Table Ask(const Words&... words) {
    return AskWith({}, words...);
  }

  // The same with further words at the end of the command.
  template <typename... Words>
  Table AskWith(const Row& rest, const Words&... words) {
    Row command = {Word(words)...};
    command.insert(command.end(), rest.begin(), rest.end());
    const std::lock_guard lock(mutex_);
    return socket_.Ask(command);
  }

 private:
  std::mutex mutex_;
  standin::ControlSocket socket_;
};

}  // namespace vesk::fs::test

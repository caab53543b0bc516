// A peer on blocking sockets that lays out its own bytes. It shares no framing code with the
// library, so that a mistake in the layout cannot cancel itself out.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "rpcheader.pb.h"

namespace vesk::fs::test {

inline constexpr uint32_t kLoopback = 0x7f000001;

// The parts of a frame as they are on the wire.
struct RawFrame {
  static RawFrame Plain(const RpcHeader& header, std::string message = "", std::string data = "");
  static RawFrame Sealed(const Key& key, const RpcHeader& header, const std::string& message = "",
                         std::string ticket = "");

  std::string Bytes() const;
  RpcHeader Header() const;
  // Nothing if the key is not the one that sealed the frame.
  std::optional<RpcHeader> Header(const Key& key) const;
  std::optional<std::string> Message(const Key& key) const;

  bool longPrefix = false;
  bool sealed = false;
  std::string ticket, header, message, data;
};

RpcHeader RequestHeader(uint16_t program, uint16_t procedure, uint64_t sequence = 1);
RpcHeader ReplyHeader(const RpcHeader& request);
RpcHeader RejectionHeader(const RpcHeader& request, uint16_t reason);

// Reads give up after a time that only a failed test reaches, and throw.
class RawSocket {
 public:
  explicit RawSocket(UniqueFd fd);
  static RawSocket Connect(uint16_t port, uint32_t ip = kLoopback);

  // Stops silently if the other side closes.
  void Send(std::string_view bytes);
  void Send(const RawFrame& frame) { Send(frame.Bytes()); }
  // Sends each byte in a segment of its own, slowly enough that most are read one by one.
  void Dribble(std::string_view bytes);

  bool HasInput();
  std::string Read(size_t count);
  RawFrame ReadFrame(bool longPrefix = false);
  // Whether the other side closes the connection rather than sending another byte.
  bool IsClosedByPeer();
  // Hangs up once the other side has answered or closed, since it reads nothing after a hang-up. A
  // side that does neither is given a moment.
  void CloseAfterReaction();
  void Close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// Listens on every address of the host.
class RawListener {
 public:
  // Once `backlog` + 1 connections wait to be accepted, further connects hang.
  explicit RawListener(int backlog = SOMAXCONN);

  uint16_t port() const { return port_; }
  RawSocket Accept();
  bool HasConnectionWaiting();

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

}  // namespace vesk::fs::test

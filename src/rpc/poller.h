#pragma once

#include <sys/epoll.h>

#include <array>
#include <cstdint>
#include <optional>

#include "base/unique_fd.h"

namespace vesk::fs {

// An epoll set, and the events that its last wait has brought. Each socket is registered with the
// listening port that it belongs to. Results are 0 or an errno.
//
// Belongs to the thread that waits; any thread may add a socket.
class Poller {
 public:
  struct Event {
    bool IsError() const { return mask & (EPOLLERR | EPOLLHUP | EPOLLRDHUP); }

    int sock;
    uint16_t port;
    uint32_t mask;
  };

  // `name` is for the trace line of a failure.
  [[nodiscard]] int Open(const char* name);

  // Level-triggered.
  [[nodiscard]] int AddSocketToListen(int sock, uint16_t port);
  [[nodiscard]] int AddSocketToConnect(int sock, uint16_t port);
  [[nodiscard]] int ListenOnUdpSocket(int sock);
  // Edge-triggered: whoever is told must read or write until the socket would block.
  [[nodiscard]] int AddSocketForReadEvents(int sock, uint16_t port);
  [[nodiscard]] int MarkSocketConnected(int sock, uint16_t port);
  [[nodiscard]] int AddSocketToWrite(int sock, bool keepRead, uint16_t port);
  [[nodiscard]] int RemoveSocketFromWrite(int sock, bool keepRead, uint16_t port);
  [[nodiscard]] int StopReadNotify(int sock, bool keepWrite, uint16_t port);
  [[nodiscard]] int ResumeReadNotify(int sock, bool keepWrite, uint16_t port);
  // Closes the socket. Its events that are not yet handled go with it, because from now on its
  // number may be any other descriptor of the process.
  void RemoveSocketFromListen(int sock);

  // A negative time-out is none.
  [[nodiscard]] int Wait(int timeoutMillis);
  std::optional<Event> NextEvent();
  // Whether the socket of the last event has been closed since.
  bool CurrentSocketClosed() const { return events_[next_ - 1].events == 0; }

 private:
  static constexpr int MaxEvents = 64;

  int Control(int operation, int sock, uint16_t port, uint32_t mask, const char* failureText);

  UniqueFd epollFd_;
  std::array<epoll_event, MaxEvents> events_;
  int count_ = 0;
  int next_ = 0;
};

}  // namespace vesk::fs

#include "rpc/poller.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "rpc/rpc_trace.h"

namespace vesk::fs {
namespace {

constexpr uint32_t kErrors = EPOLLERR | EPOLLHUP | EPOLLRDHUP;
constexpr int kPortShift = 48;
constexpr int kTraceLevel = 5;

constexpr uint32_t EdgeTriggered(bool read, bool write) {
  return EPOLLET | kErrors | (read ? uint32_t{EPOLLIN} : 0) | (write ? uint32_t{EPOLLOUT} : 0);
}

int SocketOf(const epoll_event& event) { return static_cast<int>(event.data.u64 & 0xffffffff); }

}  // namespace

int Poller::Open(const char* name) {
  epollFd_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (epollFd_) return 0;
  const int err = errno;
  RpcTrace::SystemError(name, err);
  return err;
}

int Poller::AddSocketToListen(int sock, uint16_t port) {
  RPC_TRACE(kTraceLevel, "epoll-ctl-add pollin for listen %d\n", sock);
  return Control(EPOLL_CTL_ADD, sock, port, EPOLLIN | kErrors, "epoll-ctl-add pollin for listen");
}

int Poller::AddSocketToConnect(int sock, uint16_t port) {
  RPC_TRACE(kTraceLevel, "epoll-ctl-add pollout for connect %d\n", sock);
  return Control(EPOLL_CTL_ADD, sock, port, EPOLLIN | EPOLLOUT | kErrors,
                 "epoll-ctl-add pollout for connect");
}

int Poller::ListenOnUdpSocket(int sock) {
  return Control(EPOLL_CTL_ADD, sock, 0, EPOLLIN | kErrors,
                 "epoll-ctl-add pollin for RpcServer::ListenOnUdpSocket");
}

int Poller::AddSocketForReadEvents(int sock, uint16_t port) {
  return Control(EPOLL_CTL_ADD, sock, port, EdgeTriggered(true, false),
                 "epoll-ctl-add pollin for listen");
}

int Poller::MarkSocketConnected(int sock, uint16_t port) {
  RPC_TRACE(kTraceLevel, "epoll-ctl-mod pollin markconnected %d\n", sock);
  return Control(EPOLL_CTL_MOD, sock, port, EdgeTriggered(true, false),
                 "epoll-ctl-mod pollin markconnected");
}

int Poller::AddSocketToWrite(int sock, bool keepRead, uint16_t port) {
  RPC_TRACE(kTraceLevel, "epoll-ctl-mod pollin/out addwrite %d\n", sock);
  return Control(EPOLL_CTL_MOD, sock, port, EdgeTriggered(keepRead, true),
                 "epoll-ctl-mod pollin/out addwrite");
}

int Poller::RemoveSocketFromWrite(int sock, bool keepRead, uint16_t port) {
  RPC_TRACE(kTraceLevel, "epoll-ctl-mod pollin rmwrite %d\n", sock);
  return Control(EPOLL_CTL_MOD, sock, port, EdgeTriggered(keepRead, false),
                 "epoll-ctl-mod pollin rmwrite");
}

int Poller::StopReadNotify(int sock, bool keepWrite, uint16_t port) {
  RPC_TRACE(kTraceLevel, "stop-read-notify %d\n", sock);
  return Control(EPOLL_CTL_MOD, sock, port, keepWrite ? EdgeTriggered(false, true) : 0,
                 "epoll-ctl-mod pollin/out stop-read-notify");
}

int Poller::ResumeReadNotify(int sock, bool keepWrite, uint16_t port) {
  return Control(EPOLL_CTL_MOD, sock, port, EdgeTriggered(true, keepWrite),
                 "epoll-ctl-mod pollin/out resume-read-notify");
}

void Poller::RemoveSocketFromListen(int sock) {
  // Closing alone leaves the socket in the set while a forked child of the host holds a copy.
  epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, sock, nullptr);
  close(sock);
  for (int i = 0; i < count_; ++i) {
    if (SocketOf(events_[i]) == sock) events_[i].events = 0;
  }
  RPC_TRACE(kTraceLevel, "Removed socket from listen %d\n", sock);
}

int Poller::Wait(int timeoutMillis) {
  const int result = epoll_wait(epollFd_.get(), events_.data(), MaxEvents, timeoutMillis);
  count_ = std::max(result, 0);
  next_ = 0;
  return result < 0 ? errno : 0;
}

std::optional<Poller::Event> Poller::NextEvent() {
  while (next_ < count_) {
    const epoll_event& event = events_[next_++];
    if (event.events == 0) continue;
    return Event{.sock = SocketOf(event),
                 .port = static_cast<uint16_t>(event.data.u64 >> kPortShift),
                 .mask = event.events};
  }
  return std::nullopt;
}

int Poller::Control(int operation, int sock, uint16_t port, uint32_t mask,
                    const char* failureText) {
  epoll_event event = {.events = mask,
                       .data = {.u64 = uint64_t{port} << kPortShift | static_cast<uint32_t>(sock)}};
  if (epoll_ctl(epollFd_.get(), operation, sock, &event) == 0) return 0;
  const int err = errno;
  RpcTrace::SystemError(failureText, err);
  return err;
}

}  // namespace vesk::fs

/*
 * Listens on a set of ports and hands admitted connections to the event loop. AcceptRequests loops
 * without end on its thread, taking events from the poller: an error replaces the listening
 * socket, anything else is a connection to accept. The mutex guards the listening sockets and the
 * white-list, which Listen and InitWhiteList may change while that loop runs.
 */
#include "rpc/acceptor.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/errors.h"
#include "base/server_address.h"
#include "rpc/rpc_trace.h"
#include "rpc/sockets.h"

namespace vesk::fs {
namespace {

constexpr size_t kMaxWhiteListLen = 256;

// A connection that cannot be accepted for want of descriptors or memory is reported again at once.
constexpr Duration kPauseAfterFailure = 100ms;

}  // namespace

// Returns the port as OpenListener leaves it, or a negative error number.
int Acceptor::Listen(uint16_t port) {
  MutexLock lock(mutex_);
  if (socks_.size() == MaxPorts) return -E2BIG;
  UniqueFd sock;
  if (int err = OpenListener(&port, &sock)) return -err;
  // The poller may report the socket at once. Holding the mutex until it is in socks_ ensures that
  // Reopen finds it there.
  if (int err = poller_.AddSocketToListen(sock.get(), port)) return -err;
  socks_.push_back(std::move(sock));
  return port;
}

void Acceptor::InitWhiteList(std::string_view subnets) {
  MutexLock lock(mutex_);
  // The loopback network goes in front, so callers need not name it. The new list replaces the old
  // one whole.
  whitelist_ = ExtractSubnets("127.0.0.0/8," + std::string(subnets), kMaxWhiteListLen);
}

void Acceptor::AcceptRequests() {
  for (;;) {
    // EINTR is no failure and needs no pause.
    if (int err = poller_.Wait(-1); err != 0 && err != EINTR) {
      RPC_TRACE(0, "*** epoll on accept thread failed %d, error %d %s\n", -1, err,
                SystemErrorText(err));
      SleepFor(kPauseAfterFailure);
    }
    while (const std::optional<Poller::Event> event = poller_.NextEvent()) {
      if (event->IsError()) {
        Reopen(*event);
      } else {
        AcceptNewConnection(*event);
      }
    }
  }
}

void Acceptor::Reopen(const Poller::Event& event) {
  RPC_TRACE(3, "Pollerr: sock %d, err %x\n", event.sock, event.mask);
  {
    // The lock ends with this block because Listen takes the mutex itself. The old entry must be
    // gone by then, or with MaxPorts sockets Listen would return -E2BIG.
    MutexLock lock(mutex_);
    const auto listener = std::ranges::find(socks_, event.sock, &UniqueFd::get);
    // After release() the entry owns nothing, so erasing it does not close the descriptor.
    poller_.RemoveSocketFromListen(listener->release());
    socks_.erase(listener);
  }
  (void)Listen(event.port);  // A failure has been traced, and there is nobody else to tell.
}

void Acceptor::AcceptNewConnection(const Poller::Event& event) {
  sockaddr_in peer = {};
  socklen_t length = sizeof(peer);
  UniqueFd sock(accept4(event.sock, reinterpret_cast<sockaddr*>(&peer), &length,
                        SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!sock) {
    // Saved first, since tracing may change errno.
    const int err = errno;
    RPC_TRACE(0, "Accept error %d\n", err);
    if (err != EAGAIN && err != ECONNABORTED) SleepFor(kPauseAfterFailure);
    return;
  }
  // The peer's address is known only once the connection is accepted. On rejection the UniqueFd
  // closes it.
  if (const uint32_t ip = ntohl(peer.sin_addr.s_addr); !Admits(ip)) {
    RPC_TRACE(1, "Not in white-list, rejecting %s\n", FormatIp(ip).c_str());
    return;
  }
  RPC_TRACE(1, "Accept on %d: newsock %d\n", event.sock, sock.get());
  StartKeepalive(sock.get());
  SetTcpOption(sock.get(), TCP_NODELAY, true);
  // Ownership passes to the event loop only on success; otherwise the UniqueFd still closes the
  // socket.
  if (eventLoop_.AddSocketForReadEvents(sock.get(), event.port) == 0) (void)sock.release();
}

bool Acceptor::Admits(uint32_t ip) {
  MutexLock lock(mutex_);
  return IpInGivenSubnets(ip, whitelist_);
}

}  // namespace vesk::fs

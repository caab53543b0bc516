#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "rpc/poller.h"
#include "rpc/subnet_list.h"

namespace vesk::fs {

// The listening sockets of an RPC server, and the loop of its accept thread, which does nothing but
// pass new sockets on to the event loop. Thread-safe.
class Acceptor {
 public:
  static constexpr size_t MaxPorts = 4;

  explicit Acceptor(Poller& eventLoop) : eventLoop_(eventLoop) {}

  // Returns 0 or an errno.
  [[nodiscard]] int Open() { return poller_.Open("epoll accept create"); }
  // Returns the port, a negative errno, or -E2BIG when there are MaxPorts listeners already.
  [[nodiscard]] int Listen(uint16_t port) EXCLUDES(mutex_);
  // From now on admits only the loopback addresses and the listed subnets.
  void InitWhiteList(std::string_view subnets) EXCLUDES(mutex_);

  [[noreturn]] void AcceptRequests();

 private:
  void Reopen(const Poller::Event& event) EXCLUDES(mutex_);
  void AcceptNewConnection(const Poller::Event& event);
  bool Admits(uint32_t ip) EXCLUDES(mutex_);

  Poller& eventLoop_;
  Poller poller_;
  Mutex mutex_;
  std::vector<UniqueFd> socks_ GUARDED_BY(mutex_);
  std::vector<Subnet> whitelist_ GUARDED_BY(mutex_);
};

}  // namespace vesk::fs

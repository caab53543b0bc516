#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace vesk::fs {
class RpcBinding;
}

namespace vesk::fs::standin {

// Keeps the closing of a connection apart from the calls that are at work for it. A client that
// sees the close takes the server for dead and reuses its pages, so nothing may still touch those,
// nor apply a write behind the one that repeats it. On loopback a binding is one connection.
//
// Thread-safe.
class ConnectionGate {
 public:
  // False when the connection is closing. Otherwise it stays open until Leave.
  bool Enter(const RpcBinding* connection);
  // Whether the connection was closing as the call left it.
  bool Leave(const RpcBinding* connection);

  // Runs `close` once no call is at work, and turns calls away until Closed.
  void Close(const RpcBinding* connection, std::function<void()> close);
  void Closed(const RpcBinding* connection);

 private:
  struct State {
    int atWork = 0;
    int closing = 0;
    std::vector<std::function<void()>> waiting;
  };

  // Lets go of the lock and starts the closes that need wait no longer.
  void Settle(const RpcBinding* connection, std::unique_lock<std::mutex> lock);

  std::mutex mutex_;
  std::map<const RpcBinding*, State> busy_;
};

}  // namespace vesk::fs::standin

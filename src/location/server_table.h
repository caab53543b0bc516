#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace vesk::fs {

class RpcBinding;
class Server;

// A file server that holds replicas.
class FServer {
 public:
  FServer(const Server& server, std::vector<RpcBinding*> bindings);

  // One for each port; never empty and never changed. The first identifies the server.
  std::span<RpcBinding* const> bindings() const { return rpcBinding_; }
  RpcBinding* binding() const { return rpcBinding_.front(); }
  uint16_t port() const;
  // The address words behind the first binding.
  std::span<const uint64_t> addresses() const { return addresses_; }

  const std::string& hostname() const { return hostname_; }
  void setHostname(const std::string& hostname) { hostname_ = hostname; }

  bool isAlive() const { return markedDownAt_ == 0; }
  // In wall seconds; 0 while alive.
  int64_t markedDownAt() const { return markedDownAt_; }
  void markAlive() { markedDownAt_ = 0; }
  void markDown(int64_t now) {
    if (isAlive()) markedDownAt_ = now;
  }
  // Whether it has been down so long that the RADI's word that it is reachable counts again.
  bool needsRenew(int64_t now) const { return !isAlive() && now - markedDownAt_ >= kDownSeconds; }

 private:
  static constexpr int64_t kDownSeconds = 300;

  const std::vector<RpcBinding*> rpcBinding_;
  std::vector<uint64_t> addresses_;
  std::string hostname_;
  int64_t markedDownAt_ = 0;
};

// Every file server that a cache has heard of. Servers are never removed or moved, so an index or
// a reference stays good for the life of the table.
//
// Not thread-safe: ContainerCache guards it.
class ServerTable {
 public:
  static constexpr int kNone = 0;

  explicit ServerTable(std::string clusterName) : clusterName_(std::move(clusterName)) {}

  // The server's index, which is new if need be; kNone when it has no usable address.
  int Enter(const Server& server);
  // The same without entering anything.
  int Find(const Server& server);

  bool Has(int idx) const { return idx > kNone && idx < serverCount(); }
  FServer& operator[](int idx) { return serverTab_[idx - 1]; }
  const FServer& operator[](int idx) const { return serverTab_[idx - 1]; }
  // One more than the highest index.
  int serverCount() const { return static_cast<int>(serverTab_.size()) + 1; }

 private:
  int IndexOf(RpcBinding* first);
  int AddServer(const Server& server, std::vector<RpcBinding*> bindings);
  void NoteIndexInBindings(int idx);

  const std::string clusterName_;
  std::deque<FServer> serverTab_;
};

}  // namespace vesk::fs

#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "base/dispatch.h"
#include "base/intrusive_list.h"
#include "base/mutex.h"
#include "rpc/call_table.h"
#include "rpc/call_timer.h"
#include "rpc/rpc_binding.h"

namespace vesk::fs {

// The bindings of one RPC server, and the tables that find them, their sockets and their calls.
//
// Made on first use and never destroyed. It belongs to the server's RPC thread, except where a
// comment says otherwise.
class RpcBindingInstance {
 public:
  // Any thread.
  static RpcBindingInstance& Of(int iid, int serverId);

  // Finding and making bindings.

  // Both for any thread; see RpcBinding.
  RpcBinding* GetBindingTo(std::span<const uint32_t> ips, uint16_t port,
                           const BindingOptions& options) EXCLUDES(wkBindingMtx);
  RpcBinding* GetLocalBindingTo(RpcProgram* program);
  // An anonymous binding of its own around an accepted socket, whose first frame is `ctx`.
  RpcConnection* CreateAnon(const RpcCallContext& ctx, int sock, uint16_t listenPort);
  // Attaches an accepted socket to the binding for the addresses that its first header advertises.
  // Null when it came from none of them or the binding is full.
  RpcConnection* FindExistingOrCreateAnon(const RpcCallContext& ctx, int sock, uint16_t listenPort)
      EXCLUDES(wkBindingMtx);

  // Retiring them.

  // Makes a closed binding Unusable, if it is anonymous.
  void RetireIfAnonymous(RpcBinding* binding) EXCLUDES(wkBindingMtx);
  // Frees the bindings that have been unusable for long enough that nobody can still hold them.
  void RecycleUnusables(uint64_t nowSeconds);
  // Closes every connection to `host` for good. Returns 0, or ENOENT when there is none.
  int RemoveAddress(uint32_t host) EXCLUDES(wkBindingMtx);

  // Connections. The lists are copies, so connections may be closed while one is walked.

  void AddConnectionToSocketTab(RpcConnection* conn);
  void RemoveConnectionFromSocketTab(RpcConnection* conn);
  RpcConnection* LookupConnection(int sock) const;
  // Those that have a socket.
  std::vector<RpcConnection*> AllConnections() const;
  // Those that a lookup by address finds, open or not.
  std::vector<RpcConnection*> WellKnownConnections() EXCLUDES(wkBindingMtx);

  // A value for a binding's epoch that no other binding has lately had.
  uint32_t NextEpoch() { return ++RpcBindingEpoch; }

  // The call timer.

  void StartCallTimer();
  // Enters a work area in the timer unless it, or its binding, is exempt.
  void RememberWA(RpcWorkArea* wa, bool doNotTimeout);
  uint64_t era() const { return timer_.era(); }

  // Retired session keys.

  void AddSeesionKey(SessionKeyHolder* holder);
  void RecycleSessionKeys();

  const int iid_;
  const int serverId_;
  std::atomic<RpcServer*> server_ = nullptr;  // Any thread, as is the next.
  std::atomic<uint16_t> listenPort_ = 0;
  uint32_t RpcBindingEpoch = 0;
  CallTable calls_;
  CallTimer timer_;

 private:
  // What tells apart the bindings for one address.
  struct PeerKey {
    uint16_t port;
    uint16_t listenPort;
    uint32_t natIp;

    auto operator<=>(const PeerKey&) const = default;
  };

  RpcBindingInstance(int iid, int serverId) : iid_(iid), serverId_(serverId) {}

  static PeerKey KeyOf(const RpcBinding& binding);
  RpcBinding* AllocRpcBinding() EXCLUDES(bindingAllocMtx);
  RpcBinding* LookupWKBinding(std::span<const uint32_t> ips, const PeerKey& key)
      REQUIRES(wkBindingMtx);
  RpcBinding* CreateBinding(std::span<const uint32_t> ips, const PeerKey& key, bool secure)
      REQUIRES(wkBindingMtx);
  void AddWellKnownAddresses(RpcBinding* binding, std::span<const uint32_t> ips)
      REQUIRES(wkBindingMtx);
  static void VerifyBinding(RpcBinding* binding, std::span<const uint32_t> ips,
                            const char* clusterName);
  RpcConnection* AttachSocket(RpcBinding* binding, uint32_t ip, int sock) EXCLUDES(wkBindingMtx);
  bool CloseDuplicates(RpcBinding* binding, uint32_t ip);
  void KickTimer();
  void RunCallTimer();

  // Taken before bindingAllocMtx and the lock of a BindingTicket.
  Mutex wkBindingMtx;
  std::map<std::pair<uint32_t, PeerKey>, RpcConnection*> wellKnownConnections_
      GUARDED_BY(wkBindingMtx);

  Mutex bindingAllocMtx;
  std::deque<RpcBinding> bindings_ GUARDED_BY(bindingAllocMtx);
  std::vector<RpcBinding*> availList_ GUARDED_BY(bindingAllocMtx);

  std::vector<RpcConnection*> allConnections_;   // By socket.
  std::deque<RpcBinding*> unusable_;             // Oldest first.
  IntrusiveList<SessionKeyHolder> retiredKeys_;  // Oldest first.
  GlobalDispatchWA callTimerWA_;
  bool timerRunning_ = false;
  uint64_t nextTickMillis_ = 0;  // On the monotonic clock: the first tick's, plus a tick each.
};

}  // namespace vesk::fs

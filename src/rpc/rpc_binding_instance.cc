/*
 * Finds or makes the binding for a peer and places incoming sockets in it. Callers enter by
 * GetBindingTo, accepted sockets by FindExistingOrCreateAnon, and both meet in the address table,
 * where an address with its ports and NAT address leads to a connection and through it to the
 * binding. `wkBindingMtx` guards that table and keeps the claiming of a binding apart from its
 * retirement. An anonymous binding that is retired waits as unusable and is then rebuilt for
 * another peer. A second table finds connections by socket, and a timer that rearms itself drives
 * call time-outs.
 */
#include "rpc/rpc_binding_instance.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/server_address.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_program.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_trace.h"
#include "rpc/sockets.h"
#include "security/security.h"

namespace vesk::fs {
namespace {

// How long a closed anonymous binding is left alone for the sake of those who still point to it.
constexpr uint64_t kUnusableSeconds = 900;

bool Contains(std::span<const uint32_t> ips, uint32_t ip) {
  return std::ranges::find(ips, ip) != ips.end();
}

// The first addresses of a list, each once, as many as a binding can hold.
class DistinctAddresses {
 public:
  // view() covers just the entries filled so far, so the uninitialised rest of the array is not
  // read. The list A, A, B gives A, B with a count of 2.
  explicit DistinctAddresses(std::span<const uint32_t> ips) {
    for (const uint32_t ip : ips) {
      if (count_ == ips_.size()) break;
      if (!Contains(view(), ip)) ips_[count_++] = ip;
    }
  }

  std::span<const uint32_t> view() const { return {ips_.data(), count_}; }

 private:
  std::array<uint32_t, RpcBinding::MaxIps> ips_;
  size_t count_ = 0;
};

std::string FormatIps(std::span<const uint32_t> ips) {
  std::string text;
  for (const uint32_t ip : ips) text += " " + FormatIp(ip);
  return text;
}

bool AsksForSecurity(const BindingOptions& options) {
  return options.isSecure ||
         (options.clusterName &&
          Security::GetSecurityInstance()->clusterOptions().IsSecurityEnabled(options.clusterName));
}

// Whether a socket from `ip`, whose first frame is `ctx`, may join the binding that it advertises.
// It would carry that binding's calls and replies and share its identity, and anybody can advertise
// anything.
bool MayJoin(RpcBinding& binding, const RpcCallContext& ctx, uint32_t ip) {
  if (binding.IsInProcess()) return false;
  if (!binding.IsSecure()) return !ctx.isSecure;
  if (!ctx.ticket) return false;
  if (!ctx.isAuthRequest) return true;  // It is closed unless it shows the session key.

  // An authentication is answered with the session key.
  const uint32_t uid = ctx.ticket->usercreds().uid();
  // A connection without a recorded uid counts as the same user, since value_or then compares
  // `uid` with itself.
  const auto isAnotherUsers = [uid](const RpcConnection& conn) {
    return conn.peerUid_.value_or(uid) != uid;
  };
  // Once a caller has claimed the binding, an authentication may join only on an address that a
  // caller named; while it is anonymous that test is skipped.
  return (binding.anon_ || binding.IsNamedByCaller(ip)) &&
         std::ranges::none_of(binding.connections(), isAnotherUsers);
}

void ReportFullBinding(RpcBinding* binding) {
  RPC_TRACE(0,
            "Dropping connection as there are too many connection in Binding"
            "It might be a case of duplicate Ips or slow connections\n");
  RPC_TRACE(0, "Connection in questions are::\n");
  for (const RpcConnection& conn : binding->connections()) {
    RPC_TRACE(0, "%s:%d\n", FormatIp(conn.ip_).c_str(), binding->port_);
  }
}

}  // namespace

RpcBindingInstance& RpcBindingInstance::Of(int iid, int serverId) {
  VESK_CHECK(iid >= 0 && iid < MAX_INSTANCES);
  VESK_CHECK(serverId >= 0 && serverId < MAX_RPC_THREADS_PER_INSTANCE);
  static constinit std::atomic<RpcBindingInstance*> rbi_[MAX_INSTANCES]
                                                        [MAX_RPC_THREADS_PER_INSTANCE] = {};
  std::atomic<RpcBindingInstance*>& slot = rbi_[iid][serverId];
  RpcBindingInstance* rbi = slot;
  if (rbi) return *rbi;
  std::unique_ptr<RpcBindingInstance> made(new RpcBindingInstance(iid, serverId));
  // Two threads may both find the slot null and construct. The one whose exchange succeeds hands
  // its object to the table; for the other, the failed exchange loads the winner's pointer into
  // `rbi`, and `made` destroys the spare. A weak exchange could fail spuriously and leave `rbi`
  // null.
  return slot.compare_exchange_strong(rbi, made.get()) ? *made.release() : *rbi;
}

// Bindings by address.

RpcBinding* RpcBindingInstance::GetBindingTo(std::span<const uint32_t> allIps, uint16_t port,
                                             const BindingOptions& options) {
  const DistinctAddresses distinct(allIps);
  const std::span<const uint32_t> ips = distinct.view();
  const PeerKey key = {port, options.listenPort.value_or(listenPort_), options.natIp};
  const bool secure = AsksForSecurity(options);

  MutexLock lock(wkBindingMtx);
  RpcBinding* binding = LookupWKBinding(ips, key);
  if (binding) {
    VerifyBinding(binding, ips, options.clusterName);
    // Compares lengths alone: a list of the same length with a different address adds nothing,
    // while a longer one adds, as far as there is room, the addresses that no binding holds under
    // this key.
    if (ips.size() > binding->numIps_) AddWellKnownAddresses(binding, ips);
  } else {
    // A caller that names no cluster gets the server's own setting, but just for a new binding; an
    // existing one keeps its `secure_`.
    const bool inheritsSecurity = !options.clusterName && server_.load()->partOfSecureCluster;
    binding = CreateBinding(ips, key, secure || inheritsSecurity);
  }
  binding->ticket_.SetCluster(options.clusterName, options.keyType);
  // Lookups for incoming sockets pass isAnon and so do not claim. A caller's lookup marks the
  // addresses it named, and the exchange notes a claim just once, however many callers follow.
  if (!options.isAnon) {
    for (RpcConnection& conn : binding->connections()) {
      if (Contains(ips, conn.ip_)) conn.namedByCaller_ = true;
    }
    if (binding->anon_.exchange(false)) binding->newlyClaimed_ = true;
  }
  if (secure) binding->secureWanted_ = true;
  lock.Unlock();

  if (options.clusterName && binding->IsSecure()) binding->ticket_.InitTicketAndKey(false);
  return binding;
}

RpcBinding* RpcBindingInstance::LookupWKBinding(std::span<const uint32_t> ips, const PeerKey& key) {
  for (const uint32_t ip : ips) {
    const auto found = wellKnownConnections_.find({ip, key});
    if (found != wellKnownConnections_.end()) return found->second->binding_;
  }
  return nullptr;
}

// The binding is anonymous until a caller claims it.
RpcBinding* RpcBindingInstance::CreateBinding(std::span<const uint32_t> ips, const PeerKey& key,
                                              bool secure) {
  RpcBinding* binding = AllocRpcBinding();
  binding->anon_ = true;
  binding->port_ = key.port;
  binding->listenPort_ = key.listenPort;
  binding->natIp_ = key.natIp;
  binding->peerLocal_ = !ips.empty() && server_.load()->addresses().IsLocalIP(ips.front());
  binding->secure_ = secure;
  binding->secureWanted_ = secure;
  // Must follow the port, listening port and NAT address, since KeyOf reads them back from the
  // binding to form the table key.
  AddWellKnownAddresses(binding, ips);
  return binding;
}

// Leaves out the addresses that some binding holds already.
void RpcBindingInstance::AddWellKnownAddresses(RpcBinding* binding, std::span<const uint32_t> ips) {
  for (const uint32_t ip : ips) {
    if (binding->numIps_ == RpcBinding::MaxIps) break;
    // The subscript inserts a null entry for a new key, and the next line fills it. The check for
    // room has to come first: otherwise a full binding would leave a null connection in the table
    // for LookupWKBinding to follow.
    RpcConnection*& entry = wellKnownConnections_[{ip, KeyOf(*binding)}];
    if (!entry) entry = &binding->AddAddress(ip, /*wellKnown=*/true);
  }
}

RpcBindingInstance::PeerKey RpcBindingInstance::KeyOf(const RpcBinding& binding) {
  return {binding.port_, binding.listenPort_, binding.natIp_};
}

// Reports a server that seems to have moved to another cluster. The binding stays as it is.
void RpcBindingInstance::VerifyBinding(RpcBinding* binding, std::span<const uint32_t> ips,
                                       const char* clusterName) {
  if (!clusterName) return;
  const std::optional<std::string> knownCluster = binding->ticket_.clusterName();
  if (!knownCluster || *knownCluster == clusterName) return;

  std::vector<uint32_t> knownIps;
  for (const RpcConnection& conn : binding->connections()) knownIps.push_back(conn.ip_);
  const auto added =
      std::ranges::find_if(ips, [&](uint32_t ip) { return !Contains(knownIps, ip); });
  if (ips.size() <= knownIps.size() && added != ips.end()) {
    RPC_TRACE(0, "This node now has an IP address %s that was not reported earlier\n",
              FormatIp(*added).c_str());
  }
  RPC_TRACE(0,
            "This node was earlier reported as belonging to cluster %s, with the IP addresses:%s\n",
            knownCluster->c_str(), FormatIps(knownIps).c_str());
  RPC_TRACE(0,
            "This node is now reported to belong to cluster %s and has the following IP "
            "addresses:%s\n",
            clusterName, FormatIps(ips).c_str());
}

RpcBinding* RpcBindingInstance::GetLocalBindingTo(RpcProgram* program) {
  const std::span<const uint32_t> ips = server_.load()->addresses().external();
  RpcBinding* binding = AllocRpcBinding();
  binding->peerLocal_ = true;
  binding->peer_.front().ip_ = ips.empty() ? INADDR_LOOPBACK : ips.front();
  binding->doNotTimeout_ = true;
  binding->allowImpersonation_ = true;
  binding->cpuQ_ = program->CpuQ(0);
  binding->connectState_ = ConnectState::Program;
  return binding;
}

// Bindings for incoming connections.

RpcConnection* RpcBindingInstance::CreateAnon(const RpcCallContext& ctx, int sock,
                                              uint16_t listenPort) {
  const uint32_t ip = GetPeerIp(sock);
  const RpcServer& server = *server_;
  RpcBinding* binding = AllocRpcBinding();
  binding->anon_ = true;
  binding->epoch_ = NextEpoch();
  binding->listenPort_ = listenPort;
  binding->peerLocal_ = server.addresses().IsLocalIP(ip);
  binding->secure_ = server.partOfSecureCluster;
  binding->secureWanted_ = server.partOfSecureCluster;
  binding->ticket_.SetCluster(nullptr, ctx.keyType);
  // Kept out of the address table, so no later lookup can share this binding, and retiring it has
  // no table entry to erase.
  RpcConnection& conn = binding->AddAddress(ip, /*wellKnown=*/false);
  conn.Adopt(sock);
  return &conn;
}

RpcConnection* RpcBindingInstance::FindExistingOrCreateAnon(const RpcCallContext& ctx, int sock,
                                                            uint16_t listenPort) {
  const uint32_t sourceIp = GetPeerIp(sock);
  if (IsLoopback(sourceIp)) return CreateAnon(ctx, sock, listenPort);

  const std::span<const uint32_t> advertised(ctx.hdr.ipaddr().data(), ctx.hdr.ipaddr_size());
  if (advertised.empty()) return nullptr;
  // If the peer advertises just A but the socket comes from S, S is taken for a NAT address: the
  // key is A with natIp S, and the socket is filed under A. Two peers that both advertise A from
  // behind different NATs thus get different bindings. If several addresses are advertised and
  // none is S, the socket is refused.
  const bool behindNat = !Contains(advertised, sourceIp);
  if (behindNat && advertised.size() > 1) {
    RPC_TRACE(0, "Connection %d came on %s. But, peer %s:%u did not advertise this ip\n", sock,
              FormatIp(sourceIp).c_str(), FormatIp(advertised.front()).c_str(), ctx.hdr.port());
    return nullptr;
  }
  RpcBinding* binding = GetBindingTo(advertised, static_cast<uint16_t>(ctx.hdr.port()),
                                     {.keyType = ctx.keyType,
                                      .serverId = serverId_,
                                      .listenPort = listenPort,
                                      .natIp = behindNat ? sourceIp : 0,
                                      .isAnon = true});
  const uint32_t ip = behindNat ? advertised.front() : sourceIp;

  RpcConnection* conn = nullptr;
  if (!MayJoin(*binding, ctx, ip)) {
    conn = CreateAnon(ctx, sock, listenPort);
  } else if (CloseDuplicates(binding, ip)) {
    // Starts over rather than using `binding`, which may have been retired and left the table when
    // its connections closed.
    return FindExistingOrCreateAnon(ctx, sock, listenPort);
  } else {
    conn = AttachSocket(binding, ip, sock);
    if (conn && ctx.ticket) conn->peerUid_ = ctx.ticket->usercreds().uid();
  }
  // GetBindingTo may have just made this binding and put it in the table, with the socket then
  // going elsewhere or being dropped. Retiring it here keeps it from lingering; a claimed one is
  // left alone.
  if (binding->connectState_ == ConnectState::Disconnect) RetireIfAnonymous(binding);
  return conn;
}

// A peer needs no more connections from one address than this host has addresses. When it opens
// another, it has lost the old ones. Returns whether they were closed.
bool RpcBindingInstance::CloseDuplicates(RpcBinding* binding, uint32_t ip) {
  const size_t limit = server_.load()->addresses().external().size();
  // Without the test for zero, a host with no external address would close nothing and still
  // return true, and the caller would retry without end.
  if (!binding->anon_ || limit == 0) return false;
  std::vector<RpcConnection*> duplicates;
  for (RpcConnection& conn : binding->connections()) {
    // A vacant entry for the address ends the search, as the new socket can use it. With a limit
    // of 2, open then vacant gives one duplicate and nothing is closed; open then open closes
    // both.
    if (duplicates.size() == limit || (conn.ip_ == ip && conn.IsVacant())) break;
    if (conn.ip_ == ip && conn.sock_ >= 0) duplicates.push_back(&conn);
  }
  if (duplicates.size() < limit) return false;
  for (RpcConnection* conn : duplicates) {
    RPC_TRACE(0, "Closing connection %d from %s\n", conn->sock_,
              FormatServerAddress(binding->GetPeer()).c_str());
    conn->CloseConnection(ECONNRESET);
  }
  return true;
}

// Uses a vacant entry for the address, or adds one beside those that are taken.
RpcConnection* RpcBindingInstance::AttachSocket(RpcBinding* binding, uint32_t ip, int sock) {
  RpcConnection* entry = nullptr;
  bool addressKnown = false;
  for (RpcConnection& conn : binding->connections()) {
    if (conn.ip_ != ip) continue;
    addressKnown = true;
    if (!entry && conn.IsVacant()) entry = &conn;
  }
  if (!entry && addressKnown) {
    // Other threads add addresses in GetBindingTo under this lock, so the check for room and the
    // addition must happen together.
    MutexLock lock(wkBindingMtx);
    if (binding->numIps_ < RpcBinding::MaxIps)
      entry = &binding->AddAddress(ip, /*wellKnown=*/false);
  }
  if (!entry) {
    ReportFullBinding(binding);
    binding->newIpsDropped_ = true;
    return nullptr;
  }
  entry->Adopt(sock);
  return entry;
}

// Retiring and reusing bindings.

void RpcBindingInstance::RetireIfAnonymous(RpcBinding* binding) {
  MutexLock lock(wkBindingMtx);
  // Tested under the lock that GetBindingTo holds while it claims, so a caller either claims the
  // binding before this and keeps it, or comes later and no longer finds it in the table.
  if (!binding->anon_) return;
  binding->connectState_ = ConnectState::Unusable;
  // From here on the epoch holds the time of retirement in seconds, which RecycleUnusables reads.
  binding->epoch_ = static_cast<uint32_t>(WallSeconds());
  unusable_.push_back(binding);
  for (const RpcConnection& conn : binding->connections()) {
    if (conn.wellKnownConnection_) wellKnownConnections_.erase({conn.ip_, KeyOf(*binding)});
  }
}

void RpcBindingInstance::RecycleUnusables(uint64_t nowSeconds) {
  // The oldest is in front, so the first one too young ends the loop. Retired at 1000, a binding
  // is still kept at 1900 and goes at 1901.
  while (!unusable_.empty() && unusable_.front()->epoch_ + kUnusableSeconds < nowSeconds) {
    MutexLock lock(bindingAllocMtx);
    availList_.push_back(unusable_.front());
    unusable_.pop_front();
  }
}

RpcBinding* RpcBindingInstance::AllocRpcBinding() {
  MutexLock lock(bindingAllocMtx);
  // A deque keeps its elements in place as it grows at the end, so pointers handed out earlier
  // stay valid.
  if (availList_.empty()) return &bindings_.emplace_back(*this);
  RpcBinding* binding = availList_.back();
  availList_.pop_back();
  // Reuse rebuilds the object at the same address, so no field of the former peer survives. While
  // it waits in the free list it keeps its old contents.
  std::destroy_at(binding);
  return std::construct_at(binding, *this);
}

int RpcBindingInstance::RemoveAddress(uint32_t host) {
  int result = ENOENT;
  const auto remove = [&](const std::vector<RpcConnection*>& connections) {
    for (RpcConnection* conn : connections) {
      if (conn->ip_ != host) continue;
      conn->CloseConnection(ECONNREFUSED);
      conn->connectState_ = ConnectState::BlackList;
      result = 0;
      RpcBinding& binding = *conn->binding_;
      // With well-known addresses A and B, removing A gives false because B is not blacklisted,
      // and removing B then gives true. A binding without well-known connections gives true at
      // once.
      binding.addressesRemoved_ = std::ranges::none_of(binding.connections(), [](auto& other) {
        return other.wellKnownConnection_ && other.connectState_ != ConnectState::BlackList;
      });
    }
  };
  remove(WellKnownConnections());
  // Catches accepted connections that are not in the address table, such as those from CreateAnon.
  remove(AllConnections());
  return result;
}

// Connections by socket.

void RpcBindingInstance::AddConnectionToSocketTab(RpcConnection* conn) {
  if (static_cast<size_t>(conn->sock_) >= allConnections_.size()) {
    allConnections_.resize(conn->sock_ + 1);
  }
  allConnections_[conn->sock_] = conn;
}

void RpcBindingInstance::RemoveConnectionFromSocketTab(RpcConnection* conn) {
  // Needs the socket number still in `sock_`, so it must run before that is cleared.
  allConnections_[conn->sock_] = nullptr;
}

RpcConnection* RpcBindingInstance::LookupConnection(int sock) const {
  // A negative socket becomes a huge size_t, fails the bound and gives null.
  return static_cast<size_t>(sock) < allConnections_.size() ? allConnections_[sock] : nullptr;
}

std::vector<RpcConnection*> RpcBindingInstance::AllConnections() const {
  std::vector<RpcConnection*> connections = allConnections_;
  std::erase(connections, nullptr);
  return connections;
}

std::vector<RpcConnection*> RpcBindingInstance::WellKnownConnections() {
  MutexLock lock(wkBindingMtx);
  std::vector<RpcConnection*> connections;
  for (const auto& [key, conn] : wellKnownConnections_) connections.push_back(conn);
  return connections;
}

// The call timer.

void RpcBindingInstance::StartCallTimer() {
  // The exchange returns the old value, so later calls do nothing and a single chain of timer
  // turns runs.
  if (!std::exchange(timerRunning_, true)) KickTimer();
}

void RpcBindingInstance::RememberWA(RpcWorkArea* wa, bool doNotTimeout) {
  wa->state_ = RpcWorkArea::WaitingToXmit;
  if (!doNotTimeout && !wa->callBinding->doNotTimeout_) timer_.RememberWA(wa);
}

// Each tick has its own time on the clock, the first one's plus a tick for each since, and a turn
// that runs late takes every tick that has fallen due: a turn held up by the event loop or by work
// then never pushes the time-outs behind it further back.
void RpcBindingInstance::KickTimer() {
  const auto run = [](void* rbi, int /*err*/) {
    static_cast<RpcBindingInstance*>(rbi)->RunCallTimer();
  };
  const uint64_t now = MonotonicMillis();
  if (nextTickMillis_ == 0) nextTickMillis_ = now + CallTimer::kTickMillis;
  // The times are unsigned, so a late tick must be caught before subtracting. Due at 5000, the
  // wait is 10 at 4990 and 0 at 5030.
  const uint64_t wait = nextTickMillis_ > now ? nextTickMillis_ - now : 0;
  GlobalDispatch::AddTimed(wait, run, this, 0, 0, &callTimerWA_);
}

void RpcBindingInstance::RunCallTimer() {
  // Reads the clock once, so ticks that fall due during the loop wait for the next turn. With a
  // tick of T, the next one due at D and the clock at D + 2T, it runs three ticks.
  for (const uint64_t now = MonotonicMillis(); nextTickMillis_ <= now;
       nextTickMillis_ += CallTimer::kTickMillis) {
    timer_.Tick();
  }
  while (RpcWorkArea* wa = timer_.TakeExpired()) wa->callBinding->TimeoutCall(wa);
  RecycleSessionKeys();
  KickTimer();
}

}  // namespace vesk::fs

#include "location/container_location.h"

#include <algorithm>
#include <vector>

#include "base/server_address.h"
#include "cluster/topology.h"
#include "location/bindings.h"
#include "location/settings.h"
#include "radi.pb.h"
#include "rpc/rpc_binding.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

using Replica = ContainerLocation::Replica;

// For how long reads avoid a server that has denied holding the container.
constexpr int64_t kEnodevSeconds = 60;

bool HasRecentEnodev(const Replica& replica, int64_t now) {
  return replica.lastEnodev != 0 && now - replica.lastEnodev < kEnodevSeconds;
}

bool IsUsable(const Replica& replica, const ServerTable& servers, int64_t now) {
  return servers[replica.server].isAlive() && !HasRecentEnodev(replica, now);
}

int EnterServer(uint32_t cid, const Server& server, ServerTable& servers) {
  for (const IPAddress& address : server.ips()) {
    TRACE(Cidcache, Debug, "PopulateEntry: For CID %llu received host IP %s", cid,
          FormatIp(address.host()));
  }
  const int idx = servers.Enter(server);
  if (idx == ServerTable::kNone) {
    TRACE(Cidcache, Err, "ContainerInfo reported with a server with no ips for cid: %llu", cid);
  }
  return idx;
}

void RenewIfDue(FServer& server, int64_t now) {
  if (!server.needsRenew(now)) return;
  TRACE(Cidcache, Debug, "PopulateEntry: marking %s alive", PeerText(server.binding()));
  server.markAlive();
}

// Enters the active servers, already sorted by distance, and returns them in order of preference.
std::vector<int> EnterServers(uint32_t cid, const radi::ContainerInfo& cinfo, ServerTable& servers,
                              int64_t now) {
  const int numReachable = cinfo.aservers_size() - cinfo.unreachableservers_size();
  std::vector<int> local;
  std::vector<int> remote;
  std::vector<int> unreachable;
  for (int i = 0; i < std::min<int>(cinfo.aservers_size(), ContainerLocation::MaxReplicas); ++i) {
    const int idx = EnterServer(cid, cinfo.aservers(i), servers);
    if (idx == ServerTable::kNone) continue;
    if (i < numReachable) {
      RenewIfDue(servers[idx], now);
      (servers[idx].binding()->peerLocal_ ? local : remote).push_back(idx);
    } else {
      unreachable.push_back(idx);
    }
  }
  TRACE(Cidcache, Debug, "PopulateEntry: for CID:%llu local:%lld remote:%lld unreachable:%lld ",
        cid, local.size(), remote.size(), unreachable.size());

  std::vector<int> order = std::move(local);
  order.insert(order.end(), remote.begin(), remote.end());
  order.insert(order.end(), unreachable.begin(), unreachable.end());
  return order;
}

}  // namespace

bool ContainerLocation::PopulateEntry(uint32_t cid, radi::ContainerInfo cinfo,
                                      const std::string& topology, ServerTable& servers,
                                      int64_t now) {
  Topology::SortActiveServers(&cinfo, topology);
  const std::vector<int> order = EnterServers(cid, cinfo, servers, now);
  if (order.empty()) return false;

  // An ENODEV stays with the server that gave it, wherever that now stands.
  std::array<Replica, MaxReplicas> reordered;
  std::ranges::transform(order, reordered.begin(), [&](int server) {
    return Holds(server) ? replicas_[PositionOf(server)] : Replica{server};
  });
  replicas_ = reordered;
  numServers_ = order.size();
  if (TRACE_ENABLED(Cidcache, Debug)) TraceOrder(cid, servers);

  if (cinfo.has_mserver()) master_ = servers.Find(cinfo.mserver());
  isSnap = cinfo.has_snapshotid();
  isMirror = cinfo.has_mirrorcontainer();
  addedTime_ = now;
  return true;
}

int ContainerLocation::GetServerIndex(uint32_t cid, bool isUpdate, const ServerTable& servers,
                                      int64_t now) {
  if (!SticksToMaster(cid, servers, now) && !isUpdate) {
    for (const Replica& replica : replicas()) {
      if (IsUsable(replica, servers, now)) return replica.server;
    }
  }
  return servers.Has(master_) && servers[master_].isAlive() ? master_ : ServerTable::kNone;
}

int ContainerLocation::LongestMarkedDown(const ServerTable& servers, int64_t now) const {
  int oldest = ServerTable::kNone;
  for (const Replica& replica : replicas()) {
    if (HasRecentEnodev(replica, now)) continue;
    const FServer& server = servers[replica.server];
    if (oldest == ServerTable::kNone || server.markedDownAt() < servers[oldest].markedDownAt()) {
      oldest = replica.server;
    }
  }
  return oldest;
}

uint32_t ContainerLocation::CountUsable(const ServerTable& servers, int64_t now) const {
  return std::ranges::count_if(
      replicas(), [&](const Replica& replica) { return IsUsable(replica, servers, now); });
}

bool ContainerLocation::Holds(int server) const { return PositionOf(server) < numServers_; }

bool ContainerLocation::NoteEnodev(int server, bool isUpdate, int64_t now) {
  // Reads go to the master whatever it has said, after a failover and when no replica is usable.
  // The others are then never asked, so their word cannot be waited for.
  if (!Holds(server)) return server == master_;
  Replica& replica = replicas_[PositionOf(server)];
  if (server == master_ && HasRecentEnodev(replica, now)) return true;

  replica.lastEnodev = now;
  // The first ENODEV is forgiven even when it comes from the only replica.
  const bool worthless = ShouldRemoveEntry(isUpdate, server);
  receivedEnodev_ = true;
  return worthless;
}

bool ContainerLocation::Remove(int server, bool isUpdate) {
  std::shift_left(replicas_.begin() + PositionOf(server), replicas_.end(), 1);
  --numServers_;
  return ShouldRemoveEntry(isUpdate, server);
}

bool ContainerLocation::Expired(int64_t now) const {
  return !noDelete && HasExpired(addedTime_, now);
}

size_t ContainerLocation::PositionOf(int server) const {
  return std::ranges::find(replicas(), server, &Replica::server) - replicas().begin();
}

bool ContainerLocation::ShouldRemoveEntry(bool isUpdate, int removedServerIdx) const {
  if (numServers_ == 0 || (isUpdate && removedServerIdx == master_)) return true;
  return receivedEnodev_ && std::ranges::all_of(replicas(), [](const Replica& replica) {
           return replica.lastEnodev != 0;
         });
}

bool ContainerLocation::SticksToMaster(uint32_t cid, const ServerTable& servers, int64_t now) {
  if (!onMasterFailover) return false;
  if (now - addedTime_ < onMasterFailoverTimeout) {
    TRACE(Cidcache, Debug, "OnMasterFailover set for cid: %llu stick to master: %s", cid,
          PeerText(servers.Has(master_) ? servers[master_].binding() : nullptr));
    return true;
  }
  TRACE(Cidcache, Debug, "Reset onMasterFailover for cid: %llu", cid);
  onMasterFailover = false;
  return false;
}

void ContainerLocation::TraceOrder(uint32_t cid, const ServerTable& servers) const {
  for (size_t position = 0; position < numServers_; ++position) {
    const int idx = replicas_[position].server;
    const std::span<const uint64_t> addresses = servers[idx].addresses();
    for (size_t i = 0; i < addresses.size(); ++i) {
      TRACE(Cidcache, Debug,
            "PopulateEntry: for CID:%llu server order:%lld actual serverIdx:%llu server "
            "Ip[:%llu]:%s",
            cid, position, idx, i, FormatServerAddress(addresses[i]));
    }
  }
}

}  // namespace vesk::fs

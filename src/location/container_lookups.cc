// The operations of CidCache on containers and their servers.

#include <algorithm>

#include "base/server_address.h"
#include "location/backoff.h"
#include "location/bindings.h"
#include "location/cid_cache.h"
#include "location/container_cache.h"
#include "location/radi_call.h"
#include "radi.pb.h"
#include "rpc/rpc_binding.h"

namespace vesk::fs {
namespace {

using Choice = ContainerCache::Choice;

// How often a soft mount asks the RADI for a way around servers that are down.
constexpr int kSoftMountRounds = 3;

// Short enough for a read to resume soon after a server's down mark has run out.
constexpr int kLongestLookupPauseSeconds = 9;

void SetAddress(IPAddress* address, uint64_t word) {
  address->set_host(IpOf(word));
  address->set_port(PortOf(word));
}

// A container that these servers hold, the first as its master.
radi::ContainerInfo LocationOf(std::span<const uint64_t> servers) {
  radi::ContainerInfo cinfo;
  for (const uint64_t server : servers) SetAddress(cinfo.add_aservers()->add_ips(), server);
  if (!servers.empty()) *cinfo.mutable_mserver() = cinfo.aservers(0);
  return cinfo;
}

// Whether a successful lookup has brought a location that can be used.
int CheckLocation(uint32_t cid, bool needsMaster, const radi::ContainerInfo& cinfo,
                  RpcBinding* radi) {
  if (needsMaster && !cinfo.has_mserver()) {
    TRACE(Cidcache, Err, "ContainerLookup failed, No master found for cid %llu, RADI: ", cid);
    return ENOENT;
  }
  if (cinfo.aservers().empty()) {
    TRACE(Cidcache, Err,
          "ContainerLookup failed, radi returned empty list, no servers found for cid %llu, "
          "RADI: %s",
          cid, PeerText(radi));
    return ENOENT;
  }
  TRACE(Cidcache, Debug, "ContainerLookup: RADI returned %llu servers for cid %llu",
        cinfo.aservers_size(), cid);
  return 0;
}

void TraceFailureReportTry(uint32_t cid, RpcBinding* server, const RadiTry& attempt) {
  if (attempt.needsFailover()) {
    TRACE(Cidcache, Err,
          "ReportNodeFailure failed, error %s(%lld) for cid %llu, server: %s RADI: %s",
          STRERROR(attempt.code()), attempt.code(), cid, PeerText(server), PeerText(attempt.radi));
  } else if (attempt.status == ESRCH) {
    TRACE(Cidcache, Debug, "ReportNodeFailure: cid: %llu, server: %s, RADI: %s, error: ESRCH ", cid,
          PeerText(server), PeerText(attempt.radi));
  }
}

void TraceNewMaster(uint32_t cid, RpcBinding* server, RpcBinding* radi,
                    std::span<RpcBinding* const> master) {
  if (master.empty()) {
    TRACE(Cidcache, Debug,
          "ReportNodeFailure: cid: %llu, server: %s, RADI: %s, cannot parse new master", cid,
          PeerText(server), PeerText(radi));
  } else {
    TRACE(Cidcache, Debug,
          "ReportNodeFailure: cid: %llu, server: %s, RADI: %s, allocated new master: %s", cid,
          PeerText(server), PeerText(radi), PeerText(master.front()));
  }
}

}  // namespace

// ---- Choosing a server ----

struct CidCache::UsableServer : Choice {};

RpcBinding* CidCache::GetBinding(uint32_t cid, bool isUpdate, int* serverId, int* err) {
  UsableServer server;
  *err = FindUsableServer("GetBinding", cid, isUpdate, &server);
  if (*err != 0) return nullptr;
  *serverId = server.serverId;
  return server.BindingFor(cid);
}

std::span<RpcBinding* const> CidCache::GetAllBindings(uint32_t cid, bool isUpdate, int* err) {
  UsableServer server;
  *err = FindUsableServer("GetAllBindings", cid, isUpdate, &server);
  return *err == 0 ? server.bindings : std::span<RpcBinding* const>();
}

int CidCache::FindUsableServer(const char* function, uint32_t cid, bool isUpdate,
                               UsableServer* server) {
  TRACE(Cidcache, Debug, "%s: for cid %lld isUpd %lld", function, cid, isUpdate);
  if (cid == 0) {
    TRACE(Cidcache, Err, "%s failed, req for invalid cid 0", function);
    return EINVAL;
  }
  for (int round = 0;; ++round) {
    if (const int err = containers_->Choose(cid, isUpdate, server)) {
      TRACE(Cidcache, Err, "%s failed, could not allocate entry for cid %llu, in cidcache",
            function, cid);
      return err;
    }
    if (server->kind == Choice::Kind::kUsable) return 0;
    if (round >= kSoftMountRounds && !hardMount()) return EAGAIN;

    if (server->kind == Choice::Kind::kMasterDown) {
      if (const int err = AskForNewMaster(function, cid, *server)) return err;
    } else if (round > 0) {  // The first location may just have been out of date.
      RadiBackoff(std::min(round, kLongestLookupPauseSeconds), hardMount());
    }
  }
}

// Returns 0 when choosing again may help.
int CidCache::AskForNewMaster(const char* function, uint32_t cid, const UsableServer& master) {
  const int err = ReportNodeFailure(cid, master.BindingFor(cid), master.serverId);
  if (err == kErrNoTicket || err == kErrInvalidTicket) return err;

  // The same report would be refused again, so a lookup is left to tell what has happened.
  if (err != 0 && err != EAGAIN && err != ESRCH) containers_->Drop(cid);

  TRACE(Cidcache, Info, "RandomMilliBackoff in function %s at %d min %llu max %llu", function,
        __LINE__, kMinRandomPauseMillis, kMaxRandomPauseMillis);
  RadiRandomMilliBackoff(kMinRandomPauseMillis, kMaxRandomPauseMillis);
  return 0;
}

RpcBinding* CidCache::GetBindingAt(int serverId) { return containers_->GetBindingAt(serverId); }

bool CidCache::IsServerAlive(int serverId) { return containers_->IsServerAlive(serverId); }

int CidCache::LookUpContainer(uint32_t cid, bool needsMaster, radi::ContainerInfo* cinfo) {
  radi::ContainerLookupRequest req;
  req.add_containerid(cid);
  if (const int err = owner_->FillCredentials(req.mutable_creds())) return err;

  const auto traceTry = [&](const RadiTry& attempt) {
    TRACE(Cidcache, Debug, "lookup cid %llu, at RADI %s, hardmnt %lld, return %lld", cid,
          PeerText(attempt.radi), hardMount(), attempt.err);
    if (attempt.unreachable()) {
      TRACE(Cidcache, Err, "ContainerLookup RPC error %s(%lld) to RADI %s for cid %llu failed",
            STRERROR(attempt.err), attempt.err, PeerText(attempt.radi), cid);
    }
  };
  const RadiCall call{.function = "AllocateAndFillEntry",
                      .procedure = radi::ContainerLookupProc,
                      .onTicketError = TRACE_TICKET_ERROR("ContainerLookup RPC failed"),
                      .patience = RadiCall::Patience::kEveryRadiUnlessBusy,
                      .onTry = traceTry};
  radi::ContainerLookupResponse resp;
  const RadiOutcome outcome = call.Run(*radi_, req, &resp);

  if (outcome.code() == 0) {
    if (!resp.containers().empty()) cinfo->Swap(resp.mutable_containers(0));
    return CheckLocation(cid, needsMaster, *cinfo, outcome.radi);
  }
  if (outcome.exhausted && outcome.status != EROFS) return EAGAIN;
  if (outcome.status == ENOENT) {
    TRACE(Cidcache, Err,
          "ContainerLookup failed, %s(%lld), No servers found for cid %llu at RADI: %s",
          STRERROR(ENOENT), ENOENT, cid, PeerText(outcome.radi));
    RemoveVolumeEntryForCid(cid);
  } else if (outcome.refused()) {
    TRACE(Cidcache, Err,
          "ContainerLookup failed, radi returned error %s(%lld) for cid %llu, RADI: %s",
          STRERROR(outcome.status), outcome.status, cid, PeerText(outcome.radi));
  }
  return outcome.code();
}

// ---- Servers that fail ----

void CidCache::HandleEnodevForCid(uint32_t cid, RpcBinding* binding, bool isUpdate, int serverId) {
  TRACE(Cidcache, Debug, "HandleEnodevForCid: cid %u isUpd %d serverId %d for server %s", cid,
        isUpdate, serverId, PeerText(binding));
  containers_->NoteEnodev(cid, isUpdate, serverId);
}

void CidCache::RemoveServer(uint32_t cid, RpcBinding* /*binding*/, bool isUpdate, int serverId) {
  TRACE(Cidcache, Debug, "RemoveServer: cid %u isUpd %d serverId %d", cid, isUpdate, serverId);
  containers_->RemoveServer(cid, isUpdate, serverId);
}

int CidCache::ReportNodeFailure(uint32_t cid, RpcBinding* binding, int serverId) {
  TRACE(Cidcache, Debug, "ReportNodeFailure: for cid: %llu, server: %s", cid, PeerText(binding));
  radi::ContainerOnFileServerFailRequest req;
  req.set_containerid(cid);
  SetAddress(req.mutable_fileserver(), binding->GetPeer());
  if (const int err = owner_->FillCredentials(req.mutable_creds())) return err;

  const RadiCall call{.function = "ReportNodeFailure",
                      .procedure = radi::ContainerOnFileServerFailProc,
                      .onTicketError = TRACE_TICKET_ERROR("ReportNodeFailure RPC failed"),
                      .target = RadiCall::Target::kMaster,
                      .patience = RadiCall::Patience::kEveryRadiUnlessBusy,
                      .onTry = std::bind_front(TraceFailureReportTry, cid, binding)};
  radi::ContainerOnFileServerFailResponse resp;
  const RadiOutcome outcome = call.Run(*radi_, req, &resp);

  if (outcome.status == EAGAIN) {
    TRACE(Cidcache, Debug, "ReportNodeFailure: received EAGAIN marking %s alive",
          PeerText(binding));
    containers_->MarkAlive(serverId);
    return EAGAIN;
  }
  if (const int err = outcome.exhausted ? EAGAIN : outcome.code()) {
    TRACE(Cidcache, Err,
          "ReportNodeFailure failed, error %s(%lld),Could not allocate new master for cid %llu, "
          "RADI: %s",
          STRERROR(err), err, cid, PeerText(outcome.radi));
    return err;
  }

  RemoveServer(cid, binding, /*isUpdate=*/true, serverId);
  if (TRACE_ENABLED(Cidcache, Debug)) {
    TraceNewMaster(cid, binding, outcome.radi,
                   BindingsTo(clusterName_, resp.container().mserver()));
  }
  AddContainerInfo(cid, resp.container(), /*isUpdate=*/false, /*isMirror=*/false, nullptr,
                   /*onMasterFailover=*/true);
  return 0;
}

void CidCache::RemoveEntryForCid(uint32_t cid) {
  if (containers_->Drop(cid)) RemoveVolumeEntryForCid(cid);
}

uint32_t CidCache::ValidNumFileServers(uint32_t cid) {
  return containers_->CountUsableServers(cid);
}

// ---- Container locations ----

RpcBinding* CidCache::AddContainerInfo(uint32_t cid, const radi::ContainerInfo& cinfo,
                                       bool isUpdate, bool isMirror, const char* srcClusterName,
                                       bool onMasterFailover) {
  if (cinfo.aservers().empty()) {
    TRACE(Cidcache, Err, "AddContainerInfo failed, no servers found for cid %lld", cid);
    return nullptr;
  }
  ContainerCache::Provenance provenance{.isMirror = isMirror, .onMasterFailover = onMasterFailover};
  if (srcClusterName != nullptr) provenance.srcCluster = srcClusterName;
  return containers_->Add(cid, cinfo, provenance, isUpdate);
}

RpcBinding* CidCache::AddEntryForCid(uint32_t cid, uint32_t ip, uint16_t port,
                                     std::string_view hostname, bool isUpdate) {
  TRACE(Cidcache, Debug, "AddEntryForCid: cid %lld, ip:%lld, port: %lld", cid, ip, port);
  const uint64_t server = MakeServerAddress(ip, port);
  radi::ContainerInfo cinfo = LocationOf({&server, 1});
  cinfo.mutable_aservers(0)->mutable_ips(0)->set_hostname(std::string(hostname));
  return AddContainerInfo(cid, cinfo, isUpdate);
}

RpcBinding* CidCache::AddEntriesForCid(uint32_t cid, std::span<const uint64_t> servers,
                                       bool isUpdate) {
  for (const uint64_t server : servers) {
    TRACE(Cidcache, Debug, "AddEntriesForCid: cid %lld, ip %lld, port %lld", cid, IpOf(server),
          PortOf(server));
  }
  return AddContainerInfo(cid, LocationOf(servers), isUpdate);
}

void CidCache::setNoDelete(uint32_t cid, bool flag) { containers_->SetPinned(cid, flag); }

bool CidCache::IsSnapOrMirror(uint32_t cid) {
  const std::optional<ContainerLocation> location = containers_->Peek(cid);
  return location && (location->isSnap || location->isMirror);
}

int CidCache::GetIpPortsForCid(uint32_t cid, std::vector<uint64_t>* ipPorts) {
  ContainerCache::Description description;
  if (const int err = containers_->Describe(cid, /*needsMaster=*/false, &description)) return -err;
  for (const auto& replica : description.replicas) ipPorts->push_back(replica.address);
  return 0;
}

int CidCache::GetHostsPortsForCid(uint32_t cid, std::vector<HostPort>* replicas, HostPort* master) {
  ContainerCache::Description description;
  if (const int err = containers_->Describe(cid, master != nullptr, &description)) return -err;
  if (master != nullptr) *master = std::move(description.master.name);
  if (replicas == nullptr) return 0;
  for (auto& replica : description.replicas) {
    if (!replica.name.hostname.empty()) replicas->push_back(std::move(replica.name));
  }
  return 0;
}

int CidCache::getContainerInfo(std::span<const uint32_t> cids,
                               radi::ContainerLookupResponse* resp) {
  resp->Clear();
  radi::ContainerLookupRequest req;
  for (const uint32_t cid : cids) req.add_containerid(cid);
  if (const int err = owner_->FillCredentials(req.mutable_creds())) return err;

  const auto traceTry = [](const RadiTry& attempt) {
    if (attempt.unreachable()) {
      TRACE(Cidcache, Err, "ContainerLookupProc failed, error %s(%lld)  RADI: %s",
            STRERROR(attempt.err), attempt.err, PeerText(attempt.radi));
    } else if (attempt.saysTryAgain()) {
      TRACE(Cidcache, Debug, "GetContainerInfo, radi %s says try-again with errno %lld",
            PeerText(attempt.radi), attempt.status);
    }
  };
  const RadiCall call{.function = "getContainerInfo",
                      .procedure = radi::ContainerLookupProc,
                      .onTicketError = TRACE_TICKET_ERROR("GetContainerInfo failed"),
                      .pace = RadiCall::Pace::kAlwaysPause,
                      .honoursServerRetry = true,
                      .onTry = traceTry};
  return call.Run(*radi_, req, resp).code();
}

}  // namespace vesk::fs

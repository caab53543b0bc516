// The questions about the cluster that CidCache puts to the RADI. No answer is kept.

#include <algorithm>

#include "location/bindings.h"
#include "location/cid_cache.h"
#include "location/radi_call.h"
#include "radi.pb.h"

namespace vesk::fs {
namespace {

// A shift by 20 multiplies by 1,048,576, so 3 gives 3,145,728. Figures must stay below 2^44
// megabytes to fit the 64-bit result.
constexpr uint64_t MegabytesToBytes(uint64_t megabytes) { return megabytes << 20; }

// Writes through both pointers, so neither may be null. Usage is capped at the capacity, so that a
// caller who subtracts the two never wraps below zero: 120 MB used of 100 MB gives 104,857,600 for
// both.
void ReadVolumeUsage(const radi::VolumeLookupResponse& resp, uint64_t* capacity, uint64_t* used) {
  const radi::VolumeInfo& volume = resp.volinfo();
  if (volume.volproperties().volumequotasizemb() != 0) {
    *capacity = MegabytesToBytes(volume.volquota().volumequotasizemb());
    *used = MegabytesToBytes(volume.volquota().volumeusedsizemb());
  } else {
    *capacity = MegabytesToBytes(resp.clustercapacitysizemb());
    *used = MegabytesToBytes(resp.clusteroccupiedsizemb());
  }
  *used = std::min(*used, *capacity);
}

}  // namespace

int CidCache::getClusterInfo(radi::ClusterInfoResponse* resp, bool diskUsageOnly) {
  if (resp == nullptr) return EINVAL;
  // Cleared before the credentials are fetched, so a failure there also leaves an empty reply
  // rather than one from an earlier call.
  resp->Clear();
  radi::ClusterInfoRequest req;
  req.set_diskusageonly(diskUsageOnly);
  if (const int err = owner_->FillCredentials(req.mutable_creds())) return err;

  // Runs for the separate tries, so the log shows the RADIs that did not answer even when a later
  // one does. The trace after the call reports the final status instead.
  const auto traceTry = [](const RadiTry& attempt) {
    TRACE(Cidcache, Debug, "ClusterInfoRequest to RADI %s, return %lld resp status %lld",
          PeerText(attempt.radi), attempt.err, attempt.status);
    if (attempt.unreachable()) {
      TRACE(Cidcache, Err, "ClusterInfoRequest RPC error %s(%lld) for RADI %s",
            STRERROR(attempt.err), attempt.err, PeerText(attempt.radi));
    }
  };
  const RadiCall call{.function = "getClusterInfo",
                      .procedure = radi::ClusterInfoProc,
                      .onTicketError = TRACE_TICKET_ERROR("ClusterInfoRequest RPC failed"),
                      .target = RadiCall::Target::kMaster,
                      .onTry = traceTry};
  const RadiOutcome outcome = call.Run(*radi_, req, resp);
  // This only logs. The error reaches the caller through code() below.
  if (outcome.status != 0) {
    TRACE(Cidcache, Err, "ClusterInfoRequest failed, radi returned error %s(%lld), RADI: %s",
          STRERROR(outcome.status), outcome.status, PeerText(outcome.radi));
  }
  return outcome.code();
}

// With nothing to fill in, it returns 0 without asking the RADI. On an error it returns before
// either output is written.
int CidCache::getDiskStatus(uint64_t* capacity, uint64_t* used) {
  if (capacity == nullptr && used == nullptr) return 0;
  radi::ClusterInfoResponse resp;
  if (const int err = getClusterInfo(&resp, /*diskUsageOnly=*/true)) return err;

  if (capacity && resp.has_clustercapacitysizemb()) {
    *capacity = MegabytesToBytes(resp.clustercapacitysizemb());
  }
  if (used && resp.has_clusteroccupiedsizemb())
    *used = MegabytesToBytes(resp.clusteroccupiedsizemb());
  // The cap needs both figures, so a caller who passes only `used` gets it uncapped.
  if (capacity && used) *used = std::min(*used, *capacity);
  TRACE(Cidcache, Debug, "ClusterInfoRequest successful: capacity %lu, used %lu",
        capacity ? *capacity : 0, used ? *used : 0);
  return 0;
}

// Each call asks the RADI at least once, and a second time, for the full cluster information, when
// the first reply has no connect string.
std::optional<std::string> CidCache::getZkConnectString() {
  // The cheap form of the question is enough for most RADIs.
  for (const bool diskUsageOnly : {true, false}) {
    radi::ClusterInfoResponse resp;
    // The error is ignored on purpose: a failed question leaves the string unset, which leads on
    // to the next form or to nullopt. A caller cannot tell a failure from a cluster that gives no
    // string.
    getClusterInfo(&resp, diskUsageOnly);
    if (resp.has_zkconnectstring()) return resp.zkconnectstring();
  }
  return std::nullopt;
}

// Unlike getDiskStatus, this needs both pointers on the success path, where the usage is written
// and traced without a null check.
int CidCache::GetDiskStatusForFid(const FidMsg* fid, uint64_t* capacity, uint64_t* used) {
  if (fid == nullptr) {
    TRACE(Cidcache, Err, "fid is NULL");
    return EINVAL;
  }
  radi::VolumeLookupRequest req;
  // Only the container number of the file is sent; the other two parts of the fid serve the trace
  // alone.
  req.set_rootcid(fid->cid());
  // Asks for the cluster's figures in the same reply, so that ReadVolumeUsage can fall back on
  // them without a second call.
  req.set_needclusterinfo(true);
  if (const int err = owner_->FillCredentials(req.mutable_creds())) return err;

  const auto traceTry = [](const RadiTry& attempt) {
    TRACE(Cidcache, Debug, "VolumeLookupRequest to RADI %s, return %lld", PeerText(attempt.radi),
          attempt.err);
    if (attempt.unreachable()) {
      TRACE(Cidcache, Err, "VolumeLookupRequest RPC error %s(%lld) for RADI %s",
            STRERROR(attempt.err), attempt.err, PeerText(attempt.radi));
    }
  };
  const RadiCall call{.function = "GetDiskStatusForFid",
                      .procedure = radi::VolumeLookupProc,
                      .onTicketError = TRACE_TICKET_ERROR("VolumeLookupRequest RPC failed"),
                      .target = RadiCall::Target::kMaster,
                      .onTry = traceTry};
  radi::VolumeLookupResponse resp;
  const int err = call.Run(*radi_, req, &resp).code();
  // ENOENT is the one error that does not fail the request: the cluster's size stands in for the
  // volume's, at the price of another call to the master. Other errors are returned as they are.
  if (err == ENOENT) {
    TRACE(Cidcache, Debug,
          "VolumeLookupRequest returned ENOENT. Falling back toClusterInfoRequest");
    return getDiskStatus(capacity, used);
  }
  if (err != 0) return err;

  ReadVolumeUsage(resp, capacity, used);
  TRACE(Cidcache, Debug, "VolumeLookupRequest successful: fid %u.%u.%u capacity %lu, used %lu",
        fid->cid(), fid->cinum(), fid->uniq(), *capacity, *used);
  return 0;
}

// The request carries only the user name, without credentials. `uid` and `gids` are written only
// on success, and the old contents of `gids` are replaced, not extended.
int CidCache::GetUserInfoFromRADI(const std::string& username, uid_t* uid,
                                  std::vector<gid_t>* gids) {
  TRACE(Cidcache, Debug, "Enter GetUserInfoFromRADI, username: %s", username);
  radi::ResolveUserRequest req;
  req.set_username(username);

  const auto traceTry = [&](const RadiTry& attempt) {
    if (attempt.unreachable()) {
      TRACE(Cidcache, Err, "ResolveUser failed, username %s, error %s(%lld), RADI: %s", username,
            STRERROR(attempt.err), attempt.err, PeerText(attempt.radi));
    } else if (attempt.saysTryAgain()) {
      TRACE(Cidcache, Debug, "ResolveUser: username %s, radi %s says try-again with errno %lld",
            username, PeerText(attempt.radi), attempt.status);
    }
  };
  // No target is named here, so RadiCall's default applies, while the other questions in this part
  // of the class insist on the master.
  const RadiCall call{.function = "GetUserInfoFromRADI",
                      .procedure = radi::ResolveUserProc,
                      .onTicketError = TRACE_TICKET_ERROR("ResolveUser failed"),
                      .honoursServerRetry = true,
                      .onTry = traceTry};
  radi::ResolveUserResponse resp;
  const int err = call.Run(*radi_, req, &resp).code();
  // A RADI that has this service turned off is logged as an error, since retrying will not help;
  // other failures go to the debug log. Both are returned alike below.
  if (err == EOPNOTSUPP) {
    TRACE(Cidcache, Err, "Client asked to resolve users at RADI, but config is disabled");
  } else if (err != 0) {
    TRACE(Cidcache, Debug,
          "GetUserInfoFromRADI failed, could not get userinfo for user %s, error %lld", username,
          err);
  }
  TRACE(Cidcache, Debug, "Exit GetUserInfoFromRADI, username: %s, err %d", username, err);
  if (err != 0) return err;

  const CredentialsMsg& creds = resp.creds();
  // A reply can succeed and still lack a user id or groups. Such a half-filled identity counts as
  // an unknown user, and the check comes before the outputs are touched.
  if (!creds.has_uid() || creds.gids().empty()) return ENOENT;
  *uid = creds.uid();
  gids->assign(creds.gids().begin(), creds.gids().end());
  return 0;
}

// The snapshot is removed under the identity that the caller passes in. `owner_` is not asked, so
// the calling thread's own identity plays no part.
int CidCache::DeleteSnapshot(uint32_t snapshotId, const CredentialsMsg& userCreds) {
  radi::SnapshotRemoveRequest req;
  req.set_snapshotid(snapshotId);
  *req.mutable_creds() = userCreds;

  // Traces only lost calls and try-again answers. A final refusal with another status is not
  // logged here; the caller learns of it from the result.
  const auto traceTry = [&](const RadiTry& attempt) {
    if (attempt.unreachable()) {
      TRACE(Cidcache, Err, "SnapshotRemove failed, error %s(%lld) for snapshotId %llu, RADI: %s",
            STRERROR(attempt.err), attempt.err, snapshotId, PeerText(attempt.radi));
    } else if (attempt.saysTryAgain()) {
      TRACE(Cidcache, Debug,
            "SnapshotRemove: snapshotId %llu, radi %s says try-again with errno %lld", snapshotId,
            PeerText(attempt.radi), attempt.status);
    }
  };
  const RadiCall call{.function = "DeleteSnapshot",
                      .procedure = radi::SnapshotRemoveProc,
                      .onTicketError = TRACE_TICKET_ERROR("SnapshotRemove failed"),
                      .target = RadiCall::Target::kMaster,
                      .pace = RadiCall::Pace::kAlwaysPause,
                      .honoursServerRetry = true,
                      .onTry = traceTry};
  radi::SnapshotRemoveResponse resp;
  return call.Run(*radi_, req, &resp).code();
}

}  // namespace vesk::fs

// The retry policy: what each outcome of a try means for the container cache and for the call.

#include <algorithm>
#include <source_location>
#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "base/program_id.h"
#include "base/server_address.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"
#include "location/backoff.h"
#include "location/cid_cache.h"
#include "rpc/rpc_binding.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr int kHardMountTries = 10;
constexpr int kSoftMountTries = 3;
constexpr int kOldProcCallsBeforeRetry = 8192;

// What a file server's statuses mean for a container.
constexpr int kNoMasterForContainer = ESRCH;
constexpr int kContainerNotOnNode = ENODEV;

// The procedure number of the table server's update-and-get call, which old servers lack.
constexpr int kUpdateAndGetProc = 8;

// Decides on one try that did not succeed. Each step returns the try's result.
struct FailedTry {
  using Here = std::source_location;

  int OnStatus(int status) {
    switch (status) {
      case kNoMasterForContainer:
        return OnNoMaster();
      case kContainerNotOnNode:
        return OnContainerNotOnNode();
      case kErrServerRetry:
      case kErrGatewayRetry:
        return OnRetryRequest(status);
      default:
        return GiveUp(status);
    }
  }

  int OnServerFailure(int code) {
    if (IsFirst()) TraceError(code);
    return isUpdate ? ReportMaster(code) : MoveToAnotherReplica();
  }

  // A server without the procedure is one more failed server, unless no other server of a sound
  // cluster would know it either.
  int OnUnknownProcedure() {
    if (procId == kUpdateAndGetProc || progId == ProgramId::DBServer) {
      TRACE(Client, Err,
            "UpdateAndGetProc call %lld returns err %lld %lld.%lld to %s, fid %llu.%llu.%llu, upd "
            "%lld",
            numTries, ENOSYS, progId, procId, Peer(), FID_ARGS(fid), isUpdate);
      return GiveUp(ENOSYS);
    }
    if (progId == ProgramId::FileServer && procId == HardLinkProc) {
      TraceError(ENOSYS);
      return GiveUp(ENOSYS);
    }
    return OnServerFailure(ENOSYS);
  }

  int OnNoMaster() {
    TraceStatus("NoMasterForContainer");
    if (!CountTry()) return EAGAIN;
    cache.RemoveEntryForCid(fid.cid);
    PauseRandomly();
    return kNoMasterForContainer;
  }

  int OnContainerNotOnNode() {
    TraceStatus("ContainerNotOnNode");
    if (!CountTry()) return EAGAIN;
    cache.HandleEnodevForCid(fid.cid, binding, isUpdate, serverId);
    if (SoftMountIsOutOfServers()) return GiveUp(EAGAIN);
    if (numTries >= 2) BackoffSleep(1s);
    return EAGAIN;
  }

  int OnRetryRequest(int status) {
    TraceStatus("ErrServerRetry");
    if (!CountTry()) return EAGAIN;
    if (!isUpdate && SoftMountIsOutOfServers()) return GiveUp(EAGAIN);
    if (status == kErrGatewayRetry) {
      Pause(GatewayBackoff);
      return kErrGatewayRetry;
    }
    Pause(RadiBackoff);
    return EAGAIN;
  }

  int MoveToAnotherReplica() {
    cache.RemoveServer(fid.cid, binding, /*isUpdate=*/false, serverId);
    if (CountTry()) Pause(RadiBackoff);
    return EAGAIN;
  }

  int ReportMaster(int code) {
    switch (cache.ReportNodeFailure(fid.cid, binding, serverId)) {
      case 0:
        if (CountTry()) PauseRandomly();
        return EAGAIN;
      case EAGAIN:
        return OnReportDeferred();
      case ECONNRESET:
        return OnRadiUnreachable();
      default:
        TRACE(Client, Err, "rpc %lld.%lld, failing update on fid %llu.%llu.%llu", progId, procId,
              FID_ARGS(fid));
        return GiveUp(code);
    }
  }

  int OnReportDeferred() {
    if (IsFirst()) {
      TRACE(Client, Err,
            "rpc %lld.%lld (ReportNodeFailure) failed, EAGAIN for update on fid: %llu.%llu.%llu "
            "for server: %s, sleeping...",
            progId, procId, FID_ARGS(fid), Peer());
    }
    if (CountTry()) Pause(RadiBackoff);
    return EAGAIN;
  }

  int OnRadiUnreachable() {
    if (IsFirst()) {
      TRACE(Client, Err,
            "rpc %lld.%lld failed, RADI not reachable at %s for fid %llu.%llu.%llu, sleeping...",
            progId, procId, Peer(), FID_ARGS(fid));
    }
    if (CountTry()) {
      TRACE(Client, Info, "DecreasingBackoff in function %s at %d numTries %d isHardMount %d",
            "HandleRpcReply", __LINE__, numTries, cache.hardMount());
      RadiBackoffDecreasing(numTries, cache.hardMount());
    }
    return ECONNRESET;
  }

  // Whether another try is due. A hard mount stays one short of its limit for ever.
  bool CountTry() {
    if (cache.hardMount()) {
      numTries = std::min(numTries + 1, kHardMountTries - 1);
      return true;
    }
    numTries = std::min(numTries + 1, kSoftMountTries);
    return numTries < kSoftMountTries;
  }

  int GiveUp(int code) {
    numTries = client.TryLimit();
    return code;
  }

  bool IsFirst() const { return numTries == 0; }

  bool SoftMountIsOutOfServers() const {
    return !cache.hardMount() && cache.ValidNumFileServers(fid.cid) == 0;
  }

  void Pause(void (*backoff)(int, bool), Here here = Here::current()) const {
    TRACE(Client, Info, "Backoff in function %s at %d numTries %d hardMount %d", "HandleRpcReply",
          here.line(), numTries, cache.hardMount());
    backoff(numTries, cache.hardMount());
  }

  static void PauseRandomly(Here here = Here::current()) {
    TRACE(Client, Info, "RandomMilliBackoff in function %s at %d min %llu max %llu",
          "HandleRpcReply", here.line(), kMinRandomPauseMillis, kMaxRandomPauseMillis);
    RadiRandomMilliBackoff(kMinRandomPauseMillis, kMaxRandomPauseMillis);
  }

  std::string Peer() const { return FormatServerAddress(binding->GetPeer()); }

  void TraceStatus(const char* name) const {
    TRACE(Client, Debug, "Received %s err in response to rpc %lld.%lld to %s, fid %llu.%llu.%llu",
          name, progId, procId, Peer(), FID_ARGS(fid));
  }

  void TraceError(int code) const {
    TRACE(Client, Err, "rpc err %s(%lld) %lld.%lld to %s, fid %llu.%llu.%llu, upd %lld",
          STRERROR(code), code, progId, procId, Peer(), FID_ARGS(fid), isUpdate);
  }

  const TulmClient& client;
  CidCache& cache;
  int progId;
  int procId;
  RpcBinding* binding;
  int serverId;
  const Fid& fid;
  bool isUpdate;
  int& numTries;
};

}  // namespace

int TulmClient::HandleRpcReply(int err, int status, int progId, int procId, RpcBinding* binding,
                               int serverId, const Fid& fid, bool isUpdate, int* numTries) {
  const int code = err != 0 ? err : status;
  if (code == 0) {
    TRACE(Client, Debug,
          "Successfully received response to rpc %lld.%lld to %s, fid %llu.%llu.%llu", progId,
          procId, FormatServerAddress(binding->GetPeer()), FID_ARGS(fid));
    return 0;
  }

  FailedTry failed{*this, *cidCache_, progId, procId, binding, serverId, fid, isUpdate, *numTries};
  // A master that answers that it no longer is one has failed, as far as an update goes; the same
  // codes from the transport say nothing against the server.
  const bool aboutMaster =
      isUpdate && (code == kNoMasterForContainer || code == kContainerNotOnNode);
  const bool serverFailed = err != 0 ? !aboutMaster : aboutMaster;
  if (!serverFailed) return failed.OnStatus(code);

  if (aboutMaster && failed.IsFirst()) {
    TRACE(Client, Debug, "Master %s returned %d for fid %llu.%llu.%llu", failed.Peer(), code,
          FID_ARGS(fid));
  }
  TRACE(Client, Debug, "rpc %lld.%lld to %s, fid %llu.%llu.%llu, upd %lld, failed err %lld", progId,
        procId, failed.Peer(), FID_ARGS(fid), isUpdate, code);
  if (code != ENOSYS) return failed.OnServerFailure(code);
  if (HasOlderProcedure(progId, procId)) {
    FallBackToOlderProcedure(procId);
    return EAGAIN;
  }
  return failed.OnUnknownProcedure();
}

int TulmClient::TryLimit() const {
  return cidCache_->hardMount() ? kHardMountTries : kSoftMountTries;
}

bool TulmClient::HasOlderProcedure(int progId, int procId) {
  if (progId != ProgramId::FileServer) return false;
  switch (procId) {
    case FileReadMCProc:
    case FileWriteMCProc:
    case MkdirSUProc:
    case SetattrSUProc:
      return true;
    default:
      return false;
  }
}

void TulmClient::FallBackToOlderProcedure(int procId) {
  if (procId == FileReadMCProc || procId == FileWriteMCProc) {
    useMCProc_ = false;
  } else {
    useSUProc_ = false;
  }
}

void TulmClient::CheckIfNewRpcsEnabled() {
  if (!useMCProc_ && ++numOldRWProc_ > kOldProcCallsBeforeRetry) {
    numOldRWProc_ = 0;
    useMCProc_ = true;
  }
}

}  // namespace vesk::fs

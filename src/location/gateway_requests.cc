// The way to the RADI that CidCache offers the storage-tiering gateway.

#include "location/bindings.h"
#include "location/cid_cache.h"
#include "location/radi_call.h"
#include "radi.pb.h"
#include "radi_heartbeats.pb.h"
#include "radi_tiering.pb.h"

namespace vesk::fs {
namespace {

template <typename Response>
int StatusOf(const google::protobuf::MessageLite* resp) {
  return static_cast<const Response*>(resp)->status();
}

}  // namespace

int CidCache::YELKGwSendReqToRADI(uint16_t radiProcId, const google::protobuf::MessageLite* req,
                                  google::protobuf::MessageLite* resp, bool needsMaster) {
  const auto traceTry = [&](const RadiTry& attempt) {
    TRACE(Cidcache, Debug, "SendReqToRADI proc %u %s, status %lld", radiProcId,
          PeerText(attempt.radi), attempt.err);
    if (!attempt.answered()) {
      TRACE(Cidcache, Err, "RPC error %s(%lld) to RADI %s failed", STRERROR(attempt.err),
            attempt.err, PeerText(attempt.radi));
    }
  };
  const bool isHeartbeat = radiProcId == radi::FileServerHeartbeatProc;
  const RadiCall call{
      .function = "YELKGwSendReqToRADI",
      .procedure = radiProcId,
      .target = needsMaster ? RadiCall::Target::kMaster : RadiCall::Target::kCurrent,
      .pace = isHeartbeat ? RadiCall::Pace::kHeartbeat : RadiCall::Pace::kRegular,
      .onTry = traceTry};
  return call.Run(*radi_, *req, resp, [&] { return YELKGwGetRespStatus(radiProcId, resp); }).code();
}

int CidCache::YELKGwGetRespStatus(uint16_t radiProcId, const google::protobuf::MessageLite* resp) {
  switch (radiProcId) {
    case radi::ContainerLookupProc:
      return StatusOf<radi::ContainerLookupResponse>(resp);
    case radi::VolumeContainersMapProc:
      return StatusOf<radi::VolumeContainersMapResponse>(resp);
    case radi::FileServerRegisterProc:
      return StatusOf<radi::FileServerRegisterResponse>(resp);
    case radi::FileServerHeartbeatProc:
      return StatusOf<radi::FileServerHeartbeatResponse>(resp);
    case radi::UpdateTaskStatusProc:
      return StatusOf<radi::UpdateTaskStatusResponse>(resp);
    case radi::GetTierEncryptionKeyProc:
      return StatusOf<radi::GetTierEncryptionKeyResponse>(resp);
    case radi::GetTierVolumePropertiesProc:
      return StatusOf<radi::GetTierVolumePropsResponse>(resp);
    default:
      return 0;
  }
}

}  // namespace vesk::fs

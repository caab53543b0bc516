// Listings and reports for the storage-tiering gateway. Nothing in the library calls them.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "base/messages.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"
#include "namespace/replies.h"
#include "radi.pb.h"

namespace vesk::fs {
namespace {

// Stands for the container itself in a list of its snapshots.
constexpr uint32_t kLiveSnapId = 1;

// For calls that concern a container as a whole and so are addressed by its id alone.
Fid FidOfContainer(int cid) { return {.cid = static_cast<uint32_t>(cid)}; }

// Guards a caller that loops on the cookie. With 40, 7 and 2 sent as inum, uniq and snapvn,
// getting the same three back means no progress, while a uniq of 8 is enough to count as some. If
// no cookie was sent, one that has an inum will do.
bool Advances(const GetInodeAttributesRequest& request, const InodeIteratorCookie& next) {
  if (!next.has_inum()) return false;
  const InodeIteratorCookie& sent = request.cookie();
  return !request.has_cookie() || sent.inum() != next.inum() || sent.uniq() != next.uniq() ||
         sent.snapvn() != next.snapvn();
}

// The same guard for snapshot lists, where endsnapid and snapvn make up the position.
bool Advances(const GetSnapshotListRequest& request, const GetSnapshotListResponse& response) {
  if (!response.has_cookie()) return false;
  const SnapshotListCookie& sent = request.cookie();
  const SnapshotListCookie& next = response.cookie();
  return !request.has_cookie() || sent.endsnapid() != next.endsnapid() ||
         sent.snapvn() != next.snapvn();
}

void AddSnapshot(SnapshotList* list, uint32_t snapId, uint32_t snapCid) {
  SnapshotInfo* snapshot = list->add_snapshotinfo();
  snapshot->set_snapid(snapId);
  snapshot->set_snapcid(snapCid);
}

// The error of the call, or else the status of its reply.
template <typename Response>
int AskRadi(TulmClient* client, radi::RADIProg procedure, const MessageLite& request,
            Response* response, bool needsMaster) {
  // The status is looked at only when the call itself went through; before that the reply has
  // nothing to say.
  const int err = client->YELKGwSendReqToRADI(procedure, &request, response, needsMaster);
  return err != 0 ? err : response->status();
}

// The lower bound is outside the range and the upper one inside: with bounds of 100 and 200,
// container 100 is not a snapshot, while 101 and 200 are.
bool IsSnapshotContainer(uint32_t cid) {
  const auto& defaults = VeskClusterDefaults::default_instance();
  return cid > defaults.snapcontainermin() && cid <= defaults.snapcontainermax();
}

// Asks RADI for the container that a snapshot container belongs to. `rwCid` is written only on
// success.
int LookUpRWContainer(TulmClient* client, uint32_t cid, uint32_t* rwCid) {
  radi::ContainerLookupRequest request;
  request.add_containerid(cid);
  if (int err = client->AddCredentials(request.mutable_creds())) return err;
  radi::ContainerLookupResponse response;
  if (int err =
          AskRadi(client, radi::ContainerLookupProc, request, &response, /*needsMaster=*/false)) {
    TRACE(Client, Err, "ContainerLookupProc failed with err %d, cid: %u", err, cid);
    return err;
  }
  // The test for an empty list has to come first, as containers(0) may not be read from one.
  if (response.containers().empty() || !response.containers(0).has_rwcontainerid()) return ENOENT;
  *rwCid = response.containers(0).rwcontainerid();
  return 0;
}

// The two task messages have different enums for their state, and decltype picks the one that
// fits. The cast checks nothing, so the caller must have validated `state` for that enum.
template <typename Task>
void FillTask(Task* task, int64_t gatewayId, int volId, int state, int status) {
  task->set_gatewayid(gatewayId);
  task->set_volid(volId);
  task->set_state(static_cast<decltype(task->state())>(state));
  task->set_status(status);
}

}  // namespace

// Brings one batch. The caller passes the same cookie again until `eof` is set; cookie, `eof` and
// list are written only on success, so after a failure the same batch can be asked for again.
int TulmClient::GetInodes(int cid, int snapCid, InodeIteratorCookie* cookie, bool* eof,
                          InodeListMsg* inodeMsg) {
  TRACE(Client, Debug, "GetInodes: cid: %d, snapCid: %d", cid, snapCid);
  GetInodeAttributesRequest request;
  request.set_cid(cid);
  request.set_snapcid(snapCid);
  // A cookie without an inum marks the first batch, and the request then goes out without one.
  if (cookie->has_inum()) *request.mutable_cookie() = *cookie;
  GetInodeAttributesResponse response;
  int err = ServerCall(this, GetInodeAttributesProc, FidOfContainer(cid), kRead)
                .Profile("GetInodeAttributesProc for cid %d, snapCid %d", cid, snapCid)
                .Send(&request, &response);
  if (err == 0 && !response.eod() && !Advances(request, response.cookie())) err = EIO;
  if (err != 0) {
    TRACE(Client, Err, " GetInodeAttributes failed with err %d for cid %d, snapCid %d", err, cid,
          snapCid);
    return err;
  }

  // The list holds one batch at a time, so the caller must have used the previous one by now.
  inodeMsg->Clear();
  *inodeMsg->mutable_inodemetadata() =
      std::move(*response.mutable_inodelist()->mutable_inodemetadata());
  *cookie = response.cookie();
  *eof = response.eod();
  return 0;
}

// Appends to the list without clearing it first. When a later batch fails, the entries of the
// earlier ones remain in it, so the list counts only if 0 is returned.
int TulmClient::GetSnapshotList(int cid, SnapshotList* snapshotList) {
  TRACE(Client, Debug, "GetSnapshotList, cid: %d", cid);
  GetSnapshotListRequest request;
  request.set_cid(cid);
  // The response outlives a round on purpose: its cookie starts the next request. A fresh one has
  // neither eod nor a cookie, so the first request goes without.
  for (GetSnapshotListResponse response; !response.eod();) {
    if (response.has_cookie()) *request.mutable_cookie() = response.cookie();
    int err = ServerCall(this, GetSnapshotListProc, FidOfContainer(cid), kRead)
                  .Profile("GetSnapshotListProc for cid %d", cid)
                  .Send(&request, &response);
    if (err == 0 && !response.eod() && !Advances(request, response)) err = EIO;
    if (err != 0) {
      TRACE(Client, Err, "GetSnapshotList failed with err %d for cid %d", err, cid);
      return err;
    }
    for (const SnapshotInfo& snapshot : response.snapshotlist().snapshotinfo()) {
      AddSnapshot(snapshotList, snapshot.snapid(), snapshot.snapcid());
    }
  }
  // The container itself comes last, after its snapshots, and is there even when it has none.
  AddSnapshot(snapshotList, kLiveSnapId, cid);
  TRACE(Client, Debug, "GetSnapshotList, cid: %d, snapshot count: %d", cid,
        snapshotList->snapshotinfo_size());
  return 0;
}

// `numCntrs` is the most the caller wants on entry and the number delivered on return;
// `startContainerId` moves on to where the next call should start. Outputs are written only after
// the reply has passed its checks.
int TulmClient::GetContainerList(int volId, std::span<int> cntrs, int* numCntrs,
                                 int* startContainerId, bool* hasMoreContainers) {
  TRACE(Client, Debug, "GetContainerList, volId: %d", volId);
  const int room = static_cast<int>(std::min<size_t>(cntrs.size(), INT_MAX));
  // The caller's number is capped by the room in the span, so the copy below cannot run past its
  // end. A wish for 10 with room for 4 becomes 4.
  const int wanted = std::min(*numCntrs, room);
  if (wanted <= 0) return EINVAL;
  radi::VolumeContainersMapRequest request;
  request.set_volumeid(volId);
  request.set_startcontainerid(*startContainerId);
  request.set_numcontainers(wanted);
  radi::VolumeContainersMapResponse response;
  if (int err =
          AskRadi(this, radi::VolumeContainersMapProc, request, &response, /*needsMaster=*/false)) {
    return err;
  }

  // A reply may hold more than was asked for. With 2 wanted and containers 5, 8 and 9 sent, 5 and
  // 8 are delivered, the next start is 9, and the surplus counts as more to come.
  const int count = std::min(response.containers_size(), wanted);
  const bool hasMore = response.hasmorecontainers() || count < response.containers_size();
  // Computed in 64 bits, because one past a container id of INT_MAX does not fit an int.
  const int64_t next =
      count > 0 ? int64_t{response.containers(count - 1).containerid()} + 1 : *startContainerId;
  // More to come without a higher start would repeat the same request forever. That includes an
  // empty reply that promises more, since the start then stays where it was.
  if (next > INT_MAX || (hasMore && next <= *startContainerId)) return EIO;

  for (int i = 0; i < count; ++i) cntrs[i] = response.containers(i).containerid();
  *numCntrs = count;
  *startContainerId = static_cast<int>(next);
  *hasMoreContainers = hasMore;
  TRACE(Client, Debug,
        "GetContainerList, volId: %d, numCntrs: %d, startContainerId: %d, hasMoreContainers: %d",
        volId, count, next, hasMore);
  return 0;
}

// On entry only the container id of `f` is sent in the request; on success the whole fid is
// replaced by that of the root, and on failure it stays as it was.
int TulmClient::GetRootInfo(Fid* f) {
  GetRootRequest request;
  request.set_cid(f->cid);
  GetRootResponse response;
  int err = ServerCall(this, GetRootProc, *f, kRead).Profile("GetRoot").Send(&request, &response);
  if (err == 0 && !NamesObject(response.fid())) err = EIO;
  if (err != 0) {
    TRACE(Client, Err, "GetRoot rpc failed, error %lld for fid %llu.%llu.%llu", err, FID_ARGS(*f));
    return err;
  }
  *f = Fid::From(response.fid());
  TRACE(Client, Debug, "root fid : %llu.%llu.%llu", FID_ARGS(*f));
  return 0;
}

// A container outside the snapshot range is its own answer and costs no call. After a failed
// lookup the result is 0 and `errp` tells why.
uint32_t TulmClient::GetRWContainerId(uint32_t cid, int* errp) {
  TRACE(Client, Debug, "Enter GetRWContainerId, cid: %d", cid);
  uint32_t rwCid = cid;
  *errp = IsSnapshotContainer(cid) ? LookUpRWContainer(this, cid, &rwCid) : 0;
  if (*errp != 0) rwCid = 0;
  TRACE(Client, Debug, "Exit GetRWContainerId, cid: %u, rwCid: %u, err: %d", cid, rwCid, *errp);
  return rwCid;
}

int TulmClient::SendGWJobStatusToRADI(int64_t gatewayId, int volId, radi::VolumeTierOp op,
                                      int taskState, int taskStatus) {
  TRACE(Client, Debug, "SendGWJobStatusToRADI, volId: %d, op: %d, taskState: %d status %d", volId,
        op, taskState, taskStatus);
  const bool isCompaction = op == radi::COMPACTION;
  // Which enum the state must belong to depends on the operation, and FillTask relies on this
  // check for its cast. Operations other than COMPACTION are held to the offload states.
  const bool isValidState = isCompaction ? radi::CompactionTaskState_IsValid(taskState)
                                         : radi::OffloadTaskState_IsValid(taskState);
  if (!radi::VolumeTierOp_IsValid(op) || !isValidState) return EINVAL;

  radi::UpdateTaskStatusRequest request;
  request.set_op(op);
  if (int err = AddCredentials(request.mutable_creds())) return err;
  if (isCompaction) {
    FillTask(request.mutable_ctask(), gatewayId, volId, taskState, taskStatus);
  } else {
    FillTask(request.mutable_otask(), gatewayId, volId, taskState, taskStatus);
    // The offload task serves more than one operation, so it has to say which; a compaction task
    // needs no such field.
    request.mutable_otask()->set_op(op);
  }
  radi::UpdateTaskStatusResponse response;
  return AskRadi(this, radi::UpdateTaskStatusProc, request, &response, /*needsMaster=*/true);
}

}  // namespace vesk::fs

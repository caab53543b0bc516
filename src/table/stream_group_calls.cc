// The stream server calls of consumer groups: subscriptions and their acknowledgements go to the
// master of the tablet that holds a given key (the streams code passes the empty key, whose
// tablet's server runs the stream's groups); heartbeats go to a server already found.

#include <cstdint>

#include "base/errors.h"
#include "base/program_id.h"
#include "base/server_address.h"
#include "client/client_stats.h"
#include "client/fid.h"
#include "client/inode.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "table/tablet_entry.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

void SetFidMsg(const Fid& fid, FidMsg* msg) {
  msg->set_cid(fid.cid);
  msg->set_cinum(fid.cinum);
  msg->set_uniq(fid.uniq);
}

// A moved or split meta tablet ends the call at once: the subscription queue looks it up again.
class GroupCall final : public CallHooks {
 public:
  GroupCall(TulmClient& client, TovrinProg procId, const Fid& tablet)
      : call_(&client, static_cast<uint16_t>(procId), tablet, kUpdate),
        procId_(procId),
        cid_(tablet.cid) {
    call_.Program(ProgramId::TovrinServer)
        .OwnTraces()
        .ReplicasOfSnapshots()
        .NegateNoServer()
        .Hooks(this);
  }

  template <typename Request, typename Response>
  int Send(Request* request, Response* response) {
    const int err = call_.Send(request, response);
    if (call_.noServerFound()) {
      TRACE(Client, Err, "Rpc failed, %lld.%lld, no server found for cid %llu",
            ProgramId::TovrinServer, procId_, cid_);
    }
    return err;
  }

 private:
  int Inspect(Attempt& attempt) override {
    if (attempt.err == 0 && (attempt.status == ESTALE || attempt.status == ERANGE)) {
      return attempt.status;
    }
    return 0;
  }

  ServerCall call_;
  const TovrinProg procId_;
  const uint32_t cid_;
};

}  // namespace

int TulmClient::TovrinSubscription(Inode& table, StringRef rowKey, SubscriptionRequest* req,
                                   SubscriptionResponse* resp) {
  TabletEntry tablet;
  if (int err = table.GetTabletEntry(*this, rowKey, &tablet)) {
    TRACE(Client, Err, "GetTabletEntry in TovrinSubscription failed with error %d", err);
    return err;
  }
  SetFidMsg(tablet.fid, req->mutable_tabletfid());
  const int err = GroupCall(*this, ListenerSubscriptionProc, tablet.fid).Send(req, resp);
  if (err == ERANGE) {
    TRACE(Client, Debug, "Table %s, ERANGE in TovrrinSubscription.", table.name());
  } else if (err != 0) {
    TRACE(Client, Debug, "TovrinSubscription failed for table %s, error = %s, fid %llu.%llu.%llu",
          table.name(), STRERROR(err), FID_ARGS(tablet.fid));
  }
  return err;
}

int TulmClient::TovrinSubscriptionAck(Inode& table, StringRef rowKey, SubscriptionUpdateAck* req) {
  TabletEntry tablet;
  if (int err = table.GetTabletEntry(*this, rowKey, &tablet)) {
    TRACE(Client, Err, "GetTabletEntry in TovrinSubscriptionAck failed with error %d", err);
    return err;
  }
  SetFidMsg(tablet.fid, req->mutable_tabletfid());
  SubscriptionUpdateAckResponse resp;
  const int err = GroupCall(*this, ListenerSubscrUpdateAckProc, tablet.fid).Send(req, &resp);
  if (err == ERANGE) {
    TRACE(Client, Debug, "Table %s, ERANGE in TovrrinSubscriptionAck", table.name());
  } else if (err != 0) {
    TRACE(Client, Err, "TovrinSubscriptionAck failed for table %s, error = %s, fid %llu.%llu.%llu",
          table.name(), STRERROR(err), FID_ARGS(tablet.fid));
  }
  return err;
}

int TulmClient::TovrinHeartbeat(RpcBinding* binding, const HeartbeatRequest& req,
                                HeartbeatResponse* resp) {
  if (binding == nullptr) return -2;
  ClientStatsRpcStart(ProgramId::TovrinServer, ListenerHeartbeatProc);
  int err = RpcThr::SendRequest(binding, ProgramId::TovrinServer, ListenerHeartbeatProc, req, resp);
  ClientStatsRpcEnd(ProgramId::TovrinServer, ListenerHeartbeatProc);
  if (err == 0 && resp->has_status()) err = resp->status();
  if (err != 0) {
    TRACE(Client, Debug, "Failed to send heartbeat to binding %p, %s err %s",
          static_cast<void*>(binding), FormatServerAddress(binding->GetPeer()).c_str(),
          STRERROR(err));
  }
  return err;
}

}  // namespace vesk::fs

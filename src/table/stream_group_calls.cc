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
#include "client/tulm_client.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "table/table_server_call.h"
#include "table/tablet_entry.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {

int TulmClient::TovrinSubscription(Inode& table, StringRef rowKey, SubscriptionRequest* req,
                                   SubscriptionResponse* resp) {
  TabletEntry tablet;
  if (int err = table.GetTabletEntry(*this, rowKey, &tablet)) {
    TRACE(Client, Err, "GetTabletEntry in TovrinSubscription failed with error %d", err);
    return err;
  }
  tablet.fid.CopyTo(req->mutable_tabletfid());
  const int err =
      TableServerCall(this, ListenerSubscriptionProc, tablet.fid, kUpdate, ProgramId::TovrinServer)
          .EndOnWrongTablet()
          .Send(req, resp);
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
  tablet.fid.CopyTo(req->mutable_tabletfid());
  SubscriptionUpdateAckResponse resp;
  const int err = TableServerCall(this, ListenerSubscrUpdateAckProc, tablet.fid, kUpdate,
                                  ProgramId::TovrinServer)
                      .EndOnWrongTablet()
                      .Send(req, &resp);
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

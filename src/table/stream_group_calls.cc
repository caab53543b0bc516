// The stream server calls of consumer groups: subscriptions and their acknowledgements go to the
// master of the tablet that holds a given key (the streams code passes the empty key, whose
// tablet's server runs the stream's groups); heartbeats go to a server already found.
//
// The tablet comes from the table's tablet cache, which the consumer's other reads of that tablet
// may not touch again for a long time: an answer that calls it stale or not the key's drops it, so
// that the next call, and the next search for the meta server, look the tablet up again. A full
// discovery, which the consumer asks for when it doubts where the stream's groups are run, looks
// it up before it is sent.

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
#include "table/table_state.h"
#include "table/tablet_cache.h"
#include "table/tablet_entry.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The call ends at once on such an answer: the caller decides what follows.
void ForgetWrongTablet(Inode& table, const TabletEntry& tablet, int err) {
  if (err != ESTALE && err != ERANGE) return;
  table.InvalidateTabletEntry(tablet);
  TabletCache::Get().InvalidateTablet(TableOf(table), tablet.fid);
}

}  // namespace

int TulmClient::TovrinSubscription(Inode& table, StringRef rowKey, SubscriptionRequest* req,
                                   SubscriptionResponse* resp) {
  TabletEntry tablet;
  int err = table.GetTabletEntry(*this, rowKey, &tablet);
  if (err == 0 && req->fulldiscovery()) (void)LookUpAgain(table, *this, rowKey, &tablet, &err);
  if (err != 0) {
    TRACE(Client, Err, "GetTabletEntry in TovrinSubscription failed with error %d", err);
    return err;
  }
  tablet.fid.CopyTo(req->mutable_tabletfid());
  err =
      TableServerCall(this, ListenerSubscriptionProc, tablet.fid, kUpdate, ProgramId::TovrinServer)
          .EndOnWrongTablet()
          .Send(req, resp);
  ForgetWrongTablet(table, tablet, err);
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
  ForgetWrongTablet(table, tablet, err);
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

// The questions that fill the tablet cache: which tablet holds a key, a tablet's partitions, and a
// page of a table's tablets. Any server of the table's container may answer.

#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "base/program_id.h"
#include "client/inode.h"
#include "client/server_call.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "dbserver.pb.h"
#include "dbserver_bulkload.pb.h"
#include "dbserver_tablets.pb.h"
#include "table/table_calls.h"
#include "table/tablet_entry.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Measures a whole call for the slow-call line.
class CallTimer {
 public:
  CallTimer() : startMicros_(Settings().slowOpsTraceThreshold > 0 ? MonotonicMicros() : 0) {}

  // The milliseconds since the start, when they reach the threshold; else nothing.
  std::optional<uint64_t> SlowMillis() const {
    const int threshold = Settings().slowOpsTraceThreshold;
    if (threshold <= 0) return {};
    const uint64_t millis = (MonotonicMicros() - startMicros_) / 1000;
    if (millis < static_cast<uint64_t>(threshold)) return {};
    return millis;
  }

 private:
  const uint64_t startMicros_;
};

// A lookup of the table server: the alive test stays on, and the lines are the lookup's own.
template <typename Request, typename Response>
int SendLookup(TulmClient& client, uint16_t procId, const Fid& fid, CallMode mode, Request* request,
               Response* response) {
  SlowTryTrace slowTries;
  ServerCall call(&client, procId, fid, mode);
  call.Program(ProgramId::DBServer).OwnTraces().NegateNoServer().ChangesNothing().Hooks(&slowTries);
  if (mode == kUpdate) call.ReplicasOfSnapshots();
  const int err = call.Send(request, response);
  if (call.noServerFound()) {
    TRACE(Client, Err, "Rpc failed, %lld.%lld, no server found for cid %llu fid %llu.%llu.%llu",
          ProgramId::DBServer, procId, fid.cid, FID_ARGS(fid));
  }
  return err;
}

// Asks for the tablet that holds `key`, or for the tablets from it on.
TabletLookupRequest TabletLookupFor(const Fid& tableFid, StringRef key) {
  TabletLookupRequest request;
  tableFid.CopyTo(request.mutable_table());
  request.set_key(key.data(), key.size());
  return request;
}

// Whether the tablet's range [startKey, endKey) holds `key`; an empty end key lies past every key.
bool HoldsKey(const TabletDesc& desc, StringRef key) {
  const StringRef start = desc.startkey();
  const StringRef end = desc.endkey();
  return start <= key && (end.empty() || key < end);
}

}  // namespace

int TulmClient::LookupTabletRPC(Inode& table, StringRef key, TabletEntry* te, bool isIncrBL) {
  const CallTimer timer;
  const Fid& tableFid = table.primaryFid();
  TRACE(Client, Debug,
        " -- Enter LookupTablet RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu", key,
        table.name(), FID_ARGS(tableFid));

  TabletLookupRequest request = TabletLookupFor(tableFid, key);
  TabletLookupResponse response;
  TRACE(Client, Debug, " -- Enter LookupTablet RPC key=[%s], table name=%s, send rpc", key,
        table.name());
  int err = SendLookup(*this, TabletLookupProc, tableFid, kRead, &request, &response);
  TRACE(Client, Debug, " -- Enter LookupTablet RPC key=[%s], table name=%s, rpc done", key,
        table.name());

  // A reply that names no tablet, or one that does not hold the key, would leave the key without
  // its tablet, and a range that holds nothing could never be found again to be let go.
  if (err == 0 && (response.desc_size() == 0 || !HoldsKey(response.desc(0), key))) {
    TRACE(Client, Err,
          "LookupTabletRPC for key=[%s], table name=%s got no tablet that holds the key", key,
          table.name());
    err = EINVAL;
  }
  if (err == 0) {
    const TabletDesc& desc = response.desc(0);
    te->fid = Fid::From(desc.fid());
    te->startKey.assign(desc.startkey());
    te->endKey.assign(desc.endkey());
    if (const auto millis = timer.SlowMillis()) {
      TRACE(Client, Err, "LookupTablet RPC for table %s took %lld ms", table.name(), *millis);
    }
    if (isIncrBL) err = LookupPartitionRPC(table, te);
  } else {
    TRACE(Client, Err,
          "LookupTabletRPC failed for key=[%s], table name=%s, table fid = %llu.%llu.%llu", key,
          table.name(), FID_ARGS(tableFid));
    TRACE(Client, Err, " -> error %s(%lld)", STRERROR(std::abs(err)), err);
  }
  TRACE(Client, Debug,
        " -- Exit LookupTablet -- RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu, error = "
        "%lld",
        key, table.name(), FID_ARGS(tableFid), err);
  return err;
}

int TulmClient::LookupPartitionRPC(Inode& table, TabletEntry* te) {
  TRACE(Client, Debug, " -- Enter LookupPartitionRPC : table name=%s, tablet fid = %llu.%llu.%llu",
        table.name(), FID_ARGS(te->fid));
  GetPartitionSplitsRequest request;
  te->fid.CopyTo(request.mutable_tablet());
  GetPartitionSplitsResponse response;
  const int err = SendLookup(*this, GetPartitionSplitsProc, te->fid, kUpdate, &request, &response);
  if (err == 0) {
    te->partitionStartKeys.assign(response.startkeys().begin(), response.startkeys().end());
    te->hasPartitionKeys = true;
  } else {
    TRACE(Client, Err,
          "LookupPartitionRPC failed for table name=%s, tablet fid = %llu.%llu.%llu, error = %lld",
          table.name(), FID_ARGS(te->fid), err);
  }
  TRACE(Client, Debug,
        " -- Exit LookupPartitionRPC table name=%s table fid = %llu.%llu.%llu, error = %lld",
        table.name(), FID_ARGS(te->fid), err);
  return err;
}

int TulmClient::GetTabletsRPC(Inode& table, StringRef startKey, int numFids,
                              TabletLookupResponse* resp) {
  const Fid& tableFid = table.primaryFid();
  TRACE(Client, Debug,
        " -- Enter GetTablets RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu", startKey,
        table.name(), FID_ARGS(tableFid));
  TabletLookupRequest request = TabletLookupFor(tableFid, startKey);
  request.set_numfids(static_cast<uint32_t>(numFids));
  const int err = SendLookup(*this, TabletLookupProc, tableFid, kRead, &request, resp);
  if (err != 0) {
    TRACE(Client, Err,
          "GetTabletsRPC failed for key=[%s], table name=%s, table fid = %llu.%llu.%llu, error = "
          "%lld",
          startKey, table.name(), FID_ARGS(tableFid), err);
  }
  TRACE(Client, Debug,
        " -- Exit GetTablets RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu, error = %lld",
        startKey, table.name(), FID_ARGS(tableFid), err);
  return err;
}

}  // namespace vesk::fs

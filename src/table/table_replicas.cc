// The replicas and upstream sources of a table, the backlog of its replication, and the gateways
// that carry replication to a cluster. Each call goes to a table server of the table's container;
// the backlog is gathered from every other container of its volume.

#include "table/table_replicas.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/program_id.h"
#include "client/fid_cache.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "client/write_queue.h"
#include "dbserver.pb.h"
#include "dbserver_replication.pb.h"
#include "location/cid_cache.h"
#include "namespace/options.h"
#include "namespace/path_walk.h"
#include "radi.pb.h"
#include "table/table_server_call.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The most replicas, and the most upstream sources, that a table server keeps for a table.
constexpr int kMaxReplicationLinks = 64;

// What sets the trace lines of one call about a table apart.
struct CallNames {
  // Opens the failure line and stands in the enter and exit lines.
  const char* method;
  // The whole line for a success, kept apart because it does not always follow from the method:
  // ListTableReplicas writes "TableReplicaList: success".
  const char* success;
};

// A listing changes nothing (`reads`).
template <typename Request, typename Response>
int CallAboutTable(TulmClient* client, const CallNames& names, uint16_t procId, const Fid& tFid,
                   Request* request, Response* response, bool reads = false) {
  TRACE(Client, Debug, "-- Enter %s -- table %llu.%llu.%llu", names.method, FID_ARGS(tFid));
  // Filled in here for all callers, so a request type used with this template must have a tablefid
  // field. The same fid also routes the call.
  tFid.CopyTo(request->mutable_tablefid());
  TableServerCall call(client, procId, tFid);
  // The mode stays at its default, kUpdate, even for a listing, so reads and changes alike may
  // move on to the replicas of a snapshot container.
  if (reads) call.ChangesNothing();
  const int err = call.Send(request, response);
  if (err == 0) {
    TRACE(Client, Debug, "%s", names.success);
  } else {
    // A missing server gives a negated error, so the text is looked up by the absolute value while
    // the number is printed with its sign.
    TRACE(Client, Err, "%s failed, error %s(%lld)", names.method, STRERROR(std::abs(err)), err);
  }
  TRACE(Client, Debug, "-- Exit %s table %llu.%llu.%llu", names.method, FID_ARGS(tFid));
  return err;
}

// A table server refuses a link beyond its limit with E2BIG, which callers know as EINVAL.
int MapLinkLimit(int err, const char* method, const char* links) {
  // Everything but a positive E2BIG passes through unchanged, 0 included. CallAboutTable has
  // already traced the server's own error by now, so the log shows both.
  if (err != E2BIG) return err;
  TRACE(Client, Err, "%s failed, number of %s exceeds the maximum supported value (%lld).", method,
        links, kMaxReplicationLinks);
  return EINVAL;
}

// Takes any response with a schemavn field. On an error the caller's variable keeps its value, and
// a null retVN means that the version is not wanted.
template <typename Response>
void HandBackVersion(int err, const Response& response, uint64_t* retVN) {
  if (err == 0 && retVN != nullptr) *retVN = response.schemavn();
}

// One container's share of the backlog, gathered on a queue thread while the caller waits.
struct TableReplicationStatsOnCidWA {
  // Borrowed, like tFid: both must outlive the request, which holds because GatherPage waits for
  // every item before it returns.
  TulmClient* client;
  const Fid* tFid;
  uint32_t cid;
  int err = 0;  // Written by the queue thread.
  // Filled by the queue thread too, and left empty on an error; read it only after the wait.
  TableActivity treport;
  // What the gathering thread waits on. The callback must not touch it, since it may already be
  // running when the handle is stored.
  AsyncReqBuffer::Handle rbuf;
};

// Leaves the outcome in the item, as nobody takes a return value from the queue; GatherPage reads
// it after the wait.
void TableReplicationStatsOnCidCB(TableReplicationStatsOnCidWA* item) {
  item->err = item->client->GetTableReplicationStatsOnCid(*item->tFid, item->cid, &item->treport);
}

// Asks every container of one page but the table's own, and merges what they report, the newest
// request first. Returns the first error in that order; the items of a page are all waited for.
int GatherPage(TulmClient* client, const Fid& tFid, const radi::VolumeContainersMapResponse& page,
               TableActivity* retReport) {
  // The items are held by pointer because each queued request keeps the address of its item, which
  // must not change when the vector grows.
  std::vector<std::unique_ptr<TableReplicationStatsOnCidWA>> items;
  for (const radi::ContainerInfo& info : page.containers()) {
    const auto cid = static_cast<uint32_t>(info.containerid());
    // Comes before the skip and before the request is queued, so the cache learns of every
    // container on the page, the table's own included.
    client->cidCache().AddContainerInfo(cid, info);
    if (cid == tFid.cid) continue;
    auto item = std::make_unique<TableReplicationStatsOnCidWA>(
        TableReplicationStatsOnCidWA{.client = client, .tFid = &tFid, .cid = cid});
    TableReplicationStatsOnCidWA* const work = item.get();
    item->rbuf = g_WriteQueue().ScheduleAsyncRequest(
        [work](JNIEnv*) { TableReplicationStatsOnCidCB(work); });
    items.push_back(std::move(item));
  }
  int err = 0;
  // After an error the loop still waits but merges no more, as leaving early would free items that
  // queue threads may yet write to. With containers 5, 6 and 7 where 6 fails, 7 is merged, 6 gives
  // the error and 5 is only waited for, so the report is then a partial sum.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    TableReplicationStatsOnCidWA& item = **it;
    item.rbuf->WaitOnCompletion();
    if (err == 0) {
      if (item.err != 0) {
        err = item.err;
      } else {
        MergeTableActivityReports(item.treport, retReport);
      }
    }
    // The request is complete here, so its report can be freed now instead of at the end of the
    // page.
    it->reset();
  }
  return err;
}

// Where a path given to the gateway lookup leads. A path that the path cache does not hold is
// found below its cached parent, and then cached itself, with no more of a proof than the parent.
int FindGatewayFile(TulmClient* client, std::string_view file, Fid* fid) {
  FidCache& cache = client->fidCache();
  const uint32_t walker = client->PathWalker();
  // A path that leads out of the cluster is of no use here; whatever follows it is dropped.
  std::string trailpath;
  const LookupOptions whole = {.resolve_last = true, .trailpath = &trailpath};
  Fid parent;
  // Here parent is only a place for the result: a hit tells that the path is cached, and LookupFid
  // then gives the answer.
  if (cache.GetFidFromCache(file, walker, &parent)) return client->LookupFid(file, fid, whole);

  TRACE(Client, Debug, ">GetGatewayIps: file %s not found in cache", file);
  const size_t slash = file.rfind('/');
  // Without a slash there is no parent to look for, so the path takes the common lookup.
  if (slash == std::string_view::npos) return client->LookupFid(file, fid, whole);
  // "/a/b/t" gives the parent "/a/b" and the name "t".
  const std::string_view parentPath = file.substr(0, slash);
  // Taken from the parent's entry and handed on to the new one below, so that the child does not
  // pass for more recently proved than the parent it was reached through.
  uint64_t provenAt = FidCache::kUnproved;
  if (!cache.GetFidFromCache(parentPath, walker, &parent, &provenAt)) {
    TRACE(Client, Debug, ">GetGatewayIps: parent dir %s not found in cache", parentPath);
    return client->LookupFid(file, fid, whole);
  }
  const std::string_view name = file.substr(slash + 1);
  const LookupOptions below = {.resolve_last = true, .startFid = parent, .trailpath = &trailpath};
  // The walk is run directly rather than through LookupFid because its endsInSymlink is needed
  // afterwards.
  PathWalk walk(client, below);
  const int err = walk.Run(name, fid);
  if (err != 0) {
    TRACE(Client, Debug, "GetGatewayIps failed for file %s, LookupFid error %s(%lld)", file,
          STRERROR(std::abs(err)), err);
    return err;
  }
  // A path that ends in a symlink is still answered, but no entry is made for it here.
  if (!walk.endsInSymlink()) cache.CreateFidCacheEntry(file, walker, *fid, provenAt);
  return 0;
}

}  // namespace

// ---- Replicas ----

int TulmClient::AddTableReplica(const Fid& tFid, const TableReplicaDesc& desc, uint64_t* retVN) {
  TableReplicaAddRequest request;
  *request.mutable_desc() = desc;
  TableReplicaAddResponse response;
  const int err = CallAboutTable(this, {"AddTableReplica", "AddTableReplica: success"},
                                 TableReplicaAddProc, tFid, &request, &response);
  HandBackVersion(err, response, retVN);
  // Only adding can raise the number of links, so the limit is mapped here and for upstreams, but
  // not for an edit or a removal.
  return MapLinkLimit(err, "AddTableReplica", "replicas");
}

// The replica to edit is named by cname and rpath, apart from desc, which carries the description
// to send. The two are not compared here.
int TulmClient::EditTableReplica(const Fid& tFid, std::string_view cname, std::string_view rpath,
                                 bool allowAllCfs, const TableReplicaDesc& desc, uint64_t* retVN) {
  TableReplicaEditRequest request;
  request.set_replicaclustername(std::string(cname));
  request.set_replicatablepath(std::string(rpath));
  request.set_allowallcfs(allowAllCfs);
  *request.mutable_replica() = desc;
  TableReplicaEditResponse response;
  const int err = CallAboutTable(this, {"EditTableReplica", "EditTableReplica: success"},
                                 TableReplicaEditProc, tFid, &request, &response);
  HandBackVersion(err, response, retVN);
  return err;
}

// Hands back no schema version, unlike adding and editing.
int TulmClient::RemoveTableReplica(const Fid& tFid, const TableReplicaDesc& desc) {
  TableReplicaRemoveRequest request;
  *request.mutable_desc() = desc;
  TableReplicaRemoveResponse response;
  return CallAboutTable(this, {"RemoveTableReplica", "RemoveTableReplica success"},
                        TableReplicaRemoveProc, tFid, &request, &response);
}

// Without wantStats only the list is fetched and refreshNow has no effect. With wantStats alone
// the server is asked for its statistics too; with both, the list comes first and the statistics
// are then gathered container by container.
int TulmClient::ListTableReplicas(const Fid& tFid, bool wantStats, bool refreshNow,
                                  TableReplicaListResponse* listResp) {
  TableReplicaListRequest request;
  // Fresh statistics are gathered here, so the server need not send its own.
  if (wantStats && !refreshNow) request.set_wantstats(true);
  if (int err = CallAboutTable(this, {"ListTableReplicas", "TableReplicaList: success"},
                               TableReplicaListProc, tFid, &request, listResp, /*reads=*/true)) {
    return err;
  }
  if (!wantStats || !refreshNow) return 0;
  TableActivity report;
  // A failure here fails the whole listing although listResp already holds the replicas, so go by
  // the return value. On success the gathered statuses replace those in the reply, in the order in
  // which the merge first met each replica, which need not be the order of the list.
  if (int err = GetTableReplicationStats(tFid, &report)) {
    TRACE(Client, Err, "GetTableReplicationStats failed, error %s(%lld)", STRERROR(std::abs(err)),
          err);
    return err;
  }
  *listResp->mutable_replicastatus() = std::move(*report.mutable_replicas());
  return 0;
}

// ---- Replication statistics ----

int TulmClient::GetTableReplicationStatsOnCid(const Fid& tFid, uint32_t cid,
                                              TableActivity* treport) {
  TRACE(Client, Debug, "-- Enter GetTableReplicationStatsOnCid -- table %llu.%llu.%llu cid %llu",
        FID_ARGS(tFid), cid);
  // May run on several queue threads at once for one page, so the request and the reply live on
  // its own stack.
  TableReplicaStatsRequest request;
  request.set_cid(cid);
  tFid.CopyTo(request.mutable_tablefid());
  TableReplicaStatsResponse response;
  // Routed by a fid that has only the container set, so the call goes to the container asked about
  // and not to the table's; the table itself travels in the request.
  const int err = TableServerCall(this, TableReplicaStatsProc, Fid{.cid = cid})
                      .ChangesNothing()
                      .Send(&request, &response);
  if (err == 0) {
    TRACE(Client, Debug, "TableReplicaStatsProc: success");
    *treport = response.treport();
  } else {
    TRACE(Client, Err, "TableReplicaStatsProc failed error %s(%lld) on cid %lld",
          STRERROR(std::abs(err)), err, cid);
  }
  TRACE(Client, Debug, "-- Exit GetTableReplicationStatsOnCid -- table %llu.%llu.%llu cid %llu",
        FID_ARGS(tFid), cid);
  return err;
}

// Adds to retReport without clearing it, so pass an empty report to get a fresh sum. After an
// error it may hold what was merged until then.
int TulmClient::GetTableReplicationStats(const Fid& tFid, TableActivity* retReport) {
  TRACE(Client, Debug, "-- Enter GetTableReplicationStats -- table %llu.%llu.%llu", FID_ARGS(tFid));
  // Goes through the volume page by page: when a page ends with container 2070, the next one is
  // asked for from 2071. This relies on the last entry of a page having its highest id.
  for (uint32_t startCid = 0;;) {
    radi::VolumeContainersMapResponse page;
    if (int err = cidCache().ListVolumeContainers(tFid.cid, startCid, &page)) return err;
    if (int err = GatherPage(this, tFid, page, retReport)) return err;
    // An empty page ends the walk even if more are announced, because it has no last container to
    // go on from.
    if (!page.hasmorecontainers() || page.containers().empty()) break;
    startCid = static_cast<uint32_t>(page.containers().rbegin()->containerid()) + 1;
  }
  TRACE(Client, Debug, "-- Exit GetTableReplicationStats -- table %llu.%llu.%llu", FID_ARGS(tFid));
  return 0;
}

void MergeTableActivityReports(const TableActivity& curReport, TableActivity* aggrReport) {
  for (const TableReplicaStatus& cur : curReport.replicas()) {
    auto& replicas = *aggrReport->mutable_replicas();
    // Replicas are matched by index alone, since their order may differ from one report to the
    // next.
    const auto found = std::ranges::find_if(replicas, [&](const TableReplicaStatus& candidate) {
      return candidate.replicaidx() == cur.replicaidx();
    });
    if (found == replicas.end()) {
      *aggrReport->add_replicas() = cur;
      continue;
    }
    TableReplicaStatus& agg = *found;
    // 0 is nothing pending, and never wins against a time.
    const bool curIsOlder = cur.minpendingts() != 0 &&
                            (agg.minpendingts() == 0 || cur.minpendingts() < agg.minpendingts());
    // 0 and 500 give 500, 500 and 300 give 300, and 300 and 0 stay at 300. A plain minimum would
    // turn the last into 0 and hide the backlog.
    agg.set_minpendingts(curIsOlder ? cur.minpendingts() : agg.minpendingts());
    // The newest time needs no such test, as 0 loses to any real time.
    agg.set_maxpendingts(std::max(agg.maxpendingts(), cur.maxpendingts()));
    // Unlike the times, the counts are wrong if a report is merged twice, so each container must
    // be merged once.
    agg.set_bucketspending(agg.bucketspending() + cur.bucketspending());
    agg.set_asyncbuckets(agg.asyncbuckets() + cur.asyncbuckets());
    agg.set_bytespending(agg.bytespending() + cur.bytespending());
    agg.set_putspending(agg.putspending() + cur.putspending());
    // The first error of each kind tells what goes wrong.
    for (const ExtendedError& error : cur.eerrors()) {
      // Also sees errors added earlier in this loop, so two of one code within a report leave one.
      // A replica copied in whole above skips this test.
      const bool seen = std::ranges::any_of(agg.eerrors(), [&](const ExtendedError& known) {
        return known.ecode() == error.ecode();
      });
      if (!seen) *agg.add_eerrors() = error;
    }
  }
}

// ---- Upstream sources ----

int TulmClient::AddTableUpstream(const Fid& tFid, const TableUpstreamDesc& desc, uint64_t* retVN) {
  TableUpstreamAddRequest request;
  *request.mutable_desc() = desc;
  TableUpstreamAddResponse response;
  const int err = CallAboutTable(this, {"AddTableUpstream", "AddTableUpstream: success"},
                                 TableUpstreamAddProc, tFid, &request, &response);
  HandBackVersion(err, response, retVN);
  // If the table already has as many sources as the server keeps, the server answers E2BIG, retVN
  // stays as it was and the caller gets EINVAL.
  return MapLinkLimit(err, "AddTableUpstream", "upstreams");
}

// The error comes back as the call gave it, with no mapping of the limit.
int TulmClient::RemoveTableUpstream(const Fid& tFid, const TableUpstreamDesc& desc) {
  TableUpstreamRemoveRequest request;
  *request.mutable_desc() = desc;
  TableUpstreamRemoveResponse response;
  return CallAboutTable(this, {"RemoveTableUpstream", "RemoveTableUpstream success"},
                        TableUpstreamRemoveProc, tFid, &request, &response);
}

int TulmClient::ListTableUpstreams(const Fid& tFid, TableUpstreamListResponse* listResp) {
  TableUpstreamListRequest request;
  // The reply is received straight into the caller's message.
  return CallAboutTable(this, {"ListTableUpstreams", "TableUpstreamList: success"},
                        TableUpstreamListProc, tFid, &request, listResp, /*reads=*/true);
}

// ---- Gateways ----

int TulmClient::GetGatewayIps(const char* dstClusterName, std::string_view file, bool skipCache,
                              std::vector<uint32_t>* hosts, std::vector<uint64_t>* ips,
                              uint32_t* source) {
  // Both lists are filled only at the very end, so clearing them first means that a failed call
  // leaves them empty and not with an earlier answer.
  hosts->clear();
  ips->clear();
  TRACE(Client, Debug, ">GetGatewayIps: file %s", file);
  Fid fid;
  if (int err = FindGatewayFile(this, file, &fid)) {
    // The error may come with either sign. A path that leads to another cluster is traced at Debug
    // with a text of its own, while other failures are traced as errors.
    if (std::abs(err) == kErrCrossClusterSymlink) {
      TRACE(Client, Debug, "GetGatewayIps failed for file %s, LookupFid error %s(%lld)", file,
            "Path has symlinks to another cluster", err);
    } else {
      TRACE(Client, Err, "GetGatewayIps failed for file %s, LookupFid error %s(%lld)", file,
            STRERROR(std::abs(err)), err);
    }
    return err;
  }

  GatewayLookupRequest request;
  // A null name stands for the client's own cluster.
  request.set_clustername(dstClusterName != nullptr ? std::string(dstClusterName) : clusterName_);
  request.set_skipcache(skipCache);
  GatewayLookupResponse response;
  // Unlike administration, the lookup sends even to a server that has been marked down.
  ServerCall call(this, GatewayLookupProc, fid, kUpdate);
  // Uses ServerCall itself, since TableServerCall offers no SkipAliveTest. The settings which that
  // class makes in its constructor are therefore repeated here, except for its hooks, so no
  // slow-call line is written.
  const int err = call.Program(ProgramId::DBServer)
                      .OwnTraces()
                      .SkipAliveTest()
                      .ReplicasOfSnapshots()
                      .NegateNoServer()
                      .ChangesNothing()
                      .Send(&request, &response);
  // With OwnTraces the line for a missing server is left to the caller, as in TableServerCall.
  if (call.noServerFound()) {
    TRACE(Client, Err,
          "GetGatewayIps failed on file %s, no server found for cid %llu fid %llu.%llu.%llu", file,
          fid.cid, FID_ARGS(fid));
  }
  // Read before the error is checked, so a reply that names its source hands it back even when the
  // call failed. Otherwise the caller's value stays.
  if (source != nullptr && response.has_source()) *source = response.source();
  if (err != 0) {
    TRACE(Client, Err, "GetGatewayIps failed to lookup gateway IPs %s(%lld)",
          STRERROR(std::abs(err)), err);
    return err;
  }
  for (const IPPort& group : response.ipports()) {
    // hosts holds counts, not addresses: groups of 2 and 1 addresses give hosts {2, 1} and three
    // entries in ips, the first two of them for the first group.
    hosts->push_back(group.hosts_size());
    for (const int32_t host : group.hosts()) {
      // The address takes the upper 32 bits and the port the lower: 0x0A000001 with port 80 gives
      // 0x0A00000100000050. It must be widened before the shift, as shifting a 32-bit value by 32
      // is undefined.
      ips->push_back(uint64_t{static_cast<uint32_t>(host)} << 32 |
                     static_cast<uint32_t>(group.port()));
    }
  }
  return 0;
}

}  // namespace vesk::fs

// The calls of the stream server program that measure partitions, and what the streams code asks
// about a stream's servers. Each goes through the common loop of ServerCall.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/program_id.h"
#include "client/fid.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "location/cid_cache.h"
#include "location/host_port.h"
#include "table/table_server_call.h"
#include "table/tablet_cache.h"
#include "table/tablet_entry.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Adds one tablet's measure of the partition to what the walk has gathered.
class FeedStatMerger {
 public:
  // `statp` is borrowed and has to be cleared before the first Add, because the sizes are summed
  // onto whatever it already holds.
  explicit FeedStatMerger(TopicFeedStatInfo* statp) : statp_(statp) {}

  // Expects the tablets in key order, as the walk meets them: the sizes add up, the first minseq
  // stays and the latest maxseq replaces the one before. Sequences 10 to 40 and then 41 to 90 give
  // 10 to 90.
  void Add(const TopicFeedStatInfo& info) {
    statp_->set_physicalsize(statp_->physicalsize() + info.physicalsize());
    statp_->set_logicalsize(statp_->logicalsize() + info.logicalsize());
    if (!haveMinSeq_) {
      statp_->set_minseq(info.minseq());
      haveMinSeq_ = true;
    }
    statp_->set_maxseq(info.maxseq());
    // A tablet that reports no time range counts as one at time 0.
    const int64_t minTs = info.has_timerange() ? info.timerange().mints() : 0;
    const int64_t maxTs = info.has_timerange() ? info.timerange().maxts() : 0;
    if (minTs < minTs_) minTs_ = minTs;
    if (maxTs > maxTs_) maxTs_ = maxTs;
    statp_->mutable_timerange()->set_mints(minTs_);
    statp_->mutable_timerange()->set_maxts(maxTs_);
  }

 private:
  TopicFeedStatInfo* const statp_;
  bool haveMinSeq_ = false;
  // The two limits start crossed so that the first tablet replaces them. Ranges of 100 to 200,
  // then a tablet without a range, then 150 to 300 give 0 to 300.
  int64_t minTs_ = std::numeric_limits<int64_t>::max();
  int64_t maxTs_ = std::numeric_limits<int64_t>::min();
};

// Where the range ends: the tablet and the servers of its container.
void SetLastTablet(TulmClient& client, const Fid& tablet, TopicFeedStatInfo* statp) {
  // The fid goes in before the servers are looked up, so it is kept when that lookup fails. The
  // failure is not reported: the walk still returns 0, with the server fields unset.
  tablet.CopyTo(statp->mutable_fid());
  std::vector<HostPort> replicas;
  HostPort master;
  if (client.cidCache().GetHostsPortsForCid(tablet.cid, &replicas, &master) != 0) return;
  statp->set_master(master.hostname);
  statp->set_masterport(master.port);
  for (const HostPort& replica : replicas) {
    // The two lists run in parallel: entry i of both describes the same replica.
    statp->add_servers(replica.hostname);
    statp->add_serverports(replica.port);
  }
}

}  // namespace

// Walks from startKey towards endKey, one call a round, and merges each successful answer into
// `statp`. A start key that is not below the end key makes no call and returns 0 with `statp`
// cleared. On an error `statp` keeps what the earlier rounds merged, so it is a full measure only
// when the result is 0.
int TulmClient::TovrinTopicFeedStat(Inode& table, StringRef startKey, StringRef endKey,
                                    TopicFeedStatInfo* statp) {
  statp->Clear();
  FeedStatMerger merger(statp);
  std::string key(startKey);
  TabletEntry tablet;
  bool lookedUp = false;  // `tablet` already holds the current key's tablet.
  int result = 0;
  while (StringRef(key) < endKey) {
    if (!lookedUp) {
      if (int err = table.GetTabletEntry(*this, key, &tablet)) {
        TRACE(Client, Err, "GetTabletEntry in TovrinTopicFeedStat failed with error %d", err);
        return err;
      }
    }
    lookedUp = false;

    TopicFeedStatRequest req;
    tablet.fid.CopyTo(req.mutable_tabletfid());
    req.set_startkey(key);
    req.set_endkey(endKey.data(), endKey.size());
    TopicFeedStatResponse resp;
    result = TableServerCall(this, TopicFeedStatProc, tablet.fid, kUpdate, ProgramId::TovrinServer)
                 .EndOnWrongTablet()
                 .ChangesNothing()
                 .Send(&req, &resp);

    if (result == ERANGE) {
      TRACE(Client, Debug, "Table %s, ERANGE in TopicFeedStat. Retrying with new tablet",
            table.name());
      // The key has not moved and the failed call merged nothing, so the next round asks for the
      // same place again without counting a tablet twice.
      table.InvalidateTabletEntry(tablet);
      continue;
    }
    if (result == ESTALE) {
      int err = 0;
      // Finding the same tablet again ends the walk, since repeating the call to it could bring
      // the same stale answer without end.
      switch (LookUpAgain(table, *this, key, &tablet, &err)) {
        case LookedUpAgain::kLookupFailed:
          return err;
        case LookedUpAgain::kSameTablet:
          TRACE(Client, Err, "Error in TopicFeedStat for table %s, error: %s(%lld)", table.name(),
                "Stale File handle", ESTALE);
          return ESTALE;
        case LookedUpAgain::kNewTablet:
          TRACE(Client, Debug,
                "Table %s, ESTALE in TopicFeedStat operation. Retrying with new tablet.",
                table.name());
          // The new entry is already in `tablet`, so the next round skips GetTabletEntry. That
          // round clears the flag before its call, so a later key gets its own lookup.
          lookedUp = true;
          continue;
      }
    }
    if (result != 0) {
      TRACE(Client, Err, "TopicFeedStatProcRPC failed for table %s, error = %s, fid %llu.%llu.%llu",
            table.name(), STRERROR(result), FID_ARGS(tablet.fid));
      return result;
    }

    // A reply without a measure adds nothing, but its next key is still followed.
    if (resp.feedinfos_size() > 0) merger.Add(resp.feedinfos(0));
    if (!resp.has_nextkey()) {
      SetLastTablet(*this, tablet.fid, statp);
      return 0;
    }
    key = resp.nextkey();
  }
  return result;
}

// Makes one call with no key range and hands the whole reply to the caller. Unlike
// TovrinTopicFeedStat it does not look the tablet up again: ESTALE and ERANGE go back to the
// caller.
int TulmClient::TovrinStatFeedsOnTablet(const Fid& tabletFid, TopicFeedStatResponse* resp) {
  TRACE(Client, Debug, "-- Enter TovrinStatFeedsOnTablet -- table %llu.%llu.%llu",
        FID_ARGS(tabletFid));
  TopicFeedStatRequest req;
  tabletFid.CopyTo(req.mutable_tabletfid());
  const int err =
      TableServerCall(this, TopicFeedStatProc, tabletFid, kUpdate, ProgramId::TovrinServer)
          .EndOnWrongTablet()
          .ChangesNothing()
          .Send(&req, resp);
  if (err == 0) {
    TRACE(Client, Debug, "TovrinStatFeedsOnTablet: success");
  } else {
    TRACE(Client, Err, "TopicFeedStat failed, error %s(%lld), tablet %llu.%llu.%llu", STRERROR(err),
          err, FID_ARGS(tabletFid));
  }
  TRACE(Client, Debug, "-- Exit TovrinStatFeedsOnTablet -- table %llu.%llu.%llu",
        FID_ARGS(tabletFid));
  return err;
}

// Hands out the binding; the server id serves only the check that the server is alive.
// `*outBinding` is written only when the result is 0.
int TulmClient::GetMasterServerId(const Fid& fid, RpcBinding** outBinding) {
  int serverId = 0;
  int err = 0;
  RpcBinding* binding = cidCache().GetBinding(fid.cid, /*isUpdate=*/true, &serverId, &err);
  if (binding != nullptr && cidCache().IsServerAlive(serverId)) {
    *outBinding = binding;
    return 0;
  }
  // A master that is known but down is no binding either.
  return err != 0 ? err : EAGAIN;
}

// Judges the table by one tablet, the one that holds the key "a". A failed lookup, a missing
// binding or a dead server also gives false, so false does not prove that the container is an
// ordinary one.
bool TulmClient::VerifySnapshotInode(Inode& table) {
  TabletEntry tablet;
  if (table.GetTabletEntry(*this, StringRef("a", 1), &tablet) != 0) return false;
  int serverId = 0;
  int err = 0;
  RpcBinding* binding = cidCache().GetBinding(tablet.fid.cid, /*isUpdate=*/false, &serverId, &err);
  if (binding == nullptr || !cidCache().IsServerAlive(serverId)) return false;
  return cidCache().IsSnapOrMirror(tablet.fid.cid);
}

}  // namespace vesk::fs

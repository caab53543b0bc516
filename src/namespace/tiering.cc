// What a file server is asked about the data of a tiered volume.

#include <algorithm>
#include <cerrno>

#include "client/server_call.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"
#include "namespace/options.h"
#include "trace/trace.h"

namespace vesk::fs {

// Asks which blocks the file still owns on the server: an empty list means that all data is
// offloaded. On failure *offloaded is false and *hasVcd is left as it was, so the returned error
// has to be looked at before either of them.
int TulmClient::completelyOffloaded(const Fid& fid, bool* offloaded, bool* hasVcd) {
  std::vector<OwnedBlocks> owned;
  bool hasMore = false;
  const int err = GetOwnedBlockOffsets(fid, {.forOffload = true, .includeAllBlocks = true}, &owned,
                                       &hasMore, hasVcd);
  *offloaded = err == 0 && owned.empty();
  if (err != 0) {
    TRACE(Client, Err,
          "CompletelyOffloaded: GetOwnedBlockOffsets failed with err %d for fid %llu.%llu.%llu",
          err, FID_ARGS(fid));
  }
  return err;
}

// Fetches one answer, starting at options.offset. The blocks are appended to what oBlks already
// holds. On failure none of the outputs is touched. hasVcds may be null, but oBlks and hasMore may
// not.
int TulmClient::GetOwnedBlockOffsets(const Fid& offloadFid, const BlockScanOptions& options,
                                     std::vector<OwnedBlocks>* oBlks, bool* hasMore,
                                     bool* hasVcds) {
  TRACE(Client, Debug,
        "GetOwnedBlockOffsets, offloadFid: %llu.%llu.%llu, forOffload: %d, offset: %zu",
        FID_ARGS(offloadFid), options.forOffload, options.offset);
  ScanFileClustersRequest request;
  offloadFid.CopyTo(request.mutable_fid());
  request.set_offset(options.offset);
  request.set_foroffload(options.forOffload);
  // The two flags are opposites: a scan that is not for offload is sent as one for recall.
  request.set_forrecall(!options.forOffload);
  request.set_includeallblocks(options.includeAllBlocks);
  ScanFileClustersResponse response;
  if (int err = ServerCall(this, FileClusterScanProc, offloadFid, kRead)
                    .Profile("FileClusterScanProc for fid %u.%u.%u", FID_ARGS(offloadFid))
                    .Send(&request, &response)) {
    TRACE(Client, Err, "GetOwnedBlockOffsets failed with err %d for fid %llu.%llu.%llu", err,
          FID_ARGS(offloadFid));
    return err;
  }

  oBlks->insert(oBlks->end(), response.ownedblocks().begin(), response.ownedblocks().end());
  *hasMore = response.hasmore();
  if (hasVcds != nullptr) *hasVcds = response.hasvcds();
  TRACE(Client, Debug,
        "GetOwnedBlockOffsets, offloadFid: %llu.%llu.%llu, forOffload: %d, offset: %zu, ownedblock "
        "count: %d, hasMore: %d",
        FID_ARGS(offloadFid), options.forOffload, options.offset, oBlks->size(), *hasMore);
  return 0;
}

// Returns the error of the call, or ESTALE when the call succeeded but the server named stale
// containers, or 0. Up to staleCids.size() of their ids are copied out.
int TulmClient::SendTieredDataPurgeReq(uint32_t rwCid, const TieredDataPurgeRequest& req,
                                       std::span<uint32_t> staleCids, int* numStaleCids) {
  *numStaleCids = 0;
  // The first list is read next, so there has to be one. The count is already 0 at this point.
  if (req.vcdlists().empty()) return EINVAL;
  // The call is addressed with the fid of the first list, but with its container replaced by
  // rwCid.
  Fid target = Fid::From(req.vcdlists(0).fid());
  target.cid = rwCid;

  TieredDataPurgeResponse response;
  const int err = ServerCall(this, TieredDataPurgeProc, target, kUpdate)
                      .Profile("TieredDataPurgeProc for cid %u", rwCid)
                      .Send(&req, &response);
  if (err != 0) TRACE(Client, Err, "TieredDataPurgeProc failed with err %d", err);

  // Copied before err is looked at, so ids in the response reach the caller along with an error as
  // well.
  const auto& stale = response.stalecontainers();
  *numStaleCids = static_cast<int>(std::min<size_t>(stale.size(), staleCids.size()));
  std::copy_n(stale.begin(), *numStaleCids, staleCids.begin());
  // An error of the call itself takes precedence over ESTALE.
  if (err != 0 || stale.empty()) return err;
  TRACE(Client, Err,
        "TieredDataPurgeProc returned stale containers,  Marking error for current request as "
        "ESTALE");
  return ESTALE;
}

}  // namespace vesk::fs

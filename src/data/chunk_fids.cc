// The file server calls behind the map of chunk fids.

#include "base/errors.h"
#include "client/fidmap.h"
#include "client/inode.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"
#include "location/cid_cache.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Lets the map reach the server through the client that the inode belongs to. It has no state of
// its own, so GetFidForOffset simply makes one on the stack for each lookup.
class FileServerFids final : public ChunkFidSource {
 public:
  int FetchFidsForChunks(Inode& inode, uint64_t chunkIndex, std::span<Fid> fids,
                         uint64_t* bitmap) override {
    return inode.client()->FetchFidsForChunks(inode, chunkIndex, fids, bitmap);
  }
  int AllocateFid(Inode& inode, uint64_t chunkIndex, Fid* newFid) override {
    return inode.client()->AllocateFid(inode, chunkIndex, newFid);
  }
};

}  // namespace

// The lookup goes through the map, which gets `source` to call back into FetchFidsForChunks and
// AllocateFid below. `sfid` may be null, as GetFidMap passes it.
int TulmClient::GetFidForOffset(Inode& inode, uint64_t offset, bool create, Fid* fid,
                                SecondaryFid* sfid, bool* eof) {
  FileServerFids source;
  return fidmap().GetFidForOffset(source, inode, offset, create, fid, sfid, eof);
}

// Asks for as many consecutive chunks as `fids` has room for, so that fids[i] belongs to chunk
// `chunkIndex` + i. The server may answer with fewer; the entries after those keep their old
// values, and on an error nothing is written.
int TulmClient::FetchFidsForChunks(Inode& inode, uint64_t chunkIndex, std::span<Fid> fids,
                                   uint64_t* bitmap) {
  const std::string name = inode.name();
  GetFidMapRequest request;
  inode.primaryFid().CopyTo(request.mutable_primaryfid());
  request.set_chunkindex(chunkIndex);
  request.set_nchunks(fids.size());

  GetFidMapResponse response;
  int err = ServerCall(this, GetFidMapProc, inode.primaryFid(), kRead)
                .Profile("GetFidMap chkIdx %lu nchunks %zu name %s", chunkIndex, fids.size(),
                         name.c_str())
                .Send(&request, &response);
  const size_t numFids = response.fid_size();
  // More fids than were asked for would be written past the end of `fids`, so such an answer is
  // refused as a whole.
  if (err == 0 && numFids > fids.size()) err = EIO;
  if (err != 0) {
    TRACE(Client, Err, "Getfidmap failed for file %s, rpc error %s(%lld) for fid %llu.%llu.%llu",
          name, STRERROR(err), err, FID_ARGS(inode.primaryFid()));
    return err;
  }

  if (response.has_eof())
    TRACE(Client, Debug, "GetFidMap: File %s, eof: %lld", name, response.eof());
  TRACE(Client, Debug, "GetFidMap: File %s, numfids %lld", name, numFids);
  for (size_t i = 0; i < numFids; ++i) {
    // The bit goes by the place in the answer, not by the chunk's number: three fids from chunk 70
    // on set bits 0 to 2. Bits are only added, so what the caller had in `*bitmap` remains.
    fids[i] = Fid::From(response.fid(static_cast<int>(i)));
    *bitmap |= uint64_t{1} << i % Fidmap::MaxFids;
    TRACE(Client, Debug, "GetFidMap: %lld FETCHFID: %llu.%llu.%llu for chunk %lld", i,
          FID_ARGS(fids[i]), chunkIndex + i);
  }
  return 0;
}

// Writes `*newFid` only on success.
int TulmClient::AllocateFid(Inode& inode, uint64_t chunkIndex, Fid* newFid) {
  const std::string name = inode.name();
  TRACE(Client, Debug, ">AllocateFid: File %s, primaryFid %llu.%llu.%llu, cIdx %llu", name,
        FID_ARGS(inode.primaryFid()), chunkIndex);
  AllocateFidRequest request;
  inode.primaryFid().CopyTo(request.mutable_primaryfid());
  request.set_chunkindex(chunkIndex);
  request.set_checkpermsforowner(!IsFuseClient());

  AllocateFidResponse response;
  int err = ServerCall(this, AllocateFidProc, inode.primaryFid(), kUpdate)
                .Profile("AllocateFid chunkidx %lu name %s", chunkIndex, name.c_str())
                .Send(&request, &response);
  // A cid of 0 stands for a chunk without storage, as GetFidMap reads it, so it cannot be the
  // result of an allocation that worked.
  if (err == 0 && response.fid().cid() == 0) err = EIO;
  if (err != 0) {
    TRACE(Client, Err, "AllocateFid failed, File %s, error %s(%lld), primaryFid %lld.%lld.%lld",
          name, STRERROR(err), err, FID_ARGS(inode.primaryFid()));
    return err;
  }

  *newFid = Fid::From(response.fid());
  TRACE(Client, Debug, "AllocateFid File %s, resp.fid() %llu.%llu.%llu", name, FID_ARGS(*newFid));
  // The answer may bring the new container's details along. They go into the cache under the new
  // cid, where lookups such as the one in GetFidMap can find them.
  if (response.has_cinfo()) cidCache().AddContainerInfo(newFid->cid, response.cinfo());
  return 0;
}

int TulmClient::GetFidMap(Inode& inode, uint64_t start, std::vector<HostPort>* replicas,
                          HostPort* master, Fid* fid) {
  // Finds the fid that holds `start` and then the servers of its container. `*fid` is cleared
  // first, so that no value from an earlier call can pass for a result.
  const Fid& primary = inode.primaryFid();
  TRACE(Client, Debug, "GetFidMap: %s, %llu.%llu.%llu  getting fid for offset %llu", inode.name(),
        FID_ARGS(primary), start);
  *fid = {};
  bool eof = false;
  // A query must not change the file, so a missing chunk is not allocated.
  const int err = GetFidForOffset(inode, start, /*create=*/false, fid, nullptr, &eof);
  TRACE(Client, Debug, "GetFidMap: %s, %llu.%llu.%llu  looking up offset %llu", inode.name(),
        FID_ARGS(primary), start);
  if (err != 0) {
    TRACE(Client, Err,
          "GetFidMap failed for file %s, Could not get fid for offset %llu, err %lldfor fid "
          "%llu.%llu.%llu",
          inode.name(), start, err, FID_ARGS(primary));
    return err;
  }
  // Reaching the end of the file is traced but is no error; the fid alone decides how the call
  // goes on.
  if (eof) {
    TRACE(Client, Warn, "Received EOF when trying to get fidmap from offset %lu for %lld", start,
          primary.cinum);
  }
  // A hole returns 0 with `replicas` and `master` untouched, so a caller has to look at the fid's
  // cid before using them.
  return fid->cid == 0 ? 0 : cidCache().GetHostsPortsForCid(fid->cid, replicas, master);
}

}  // namespace vesk::fs

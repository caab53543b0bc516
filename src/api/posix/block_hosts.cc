// Which servers hold the chunks of a file.

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "api/posix/c_memory.h"
#include "api/posix/cluster_hop.h"
#include "api/posix/path_operations.h"
#include "client/tulm_client.h"
#include "data/located_pieces.h"
#include "location/host_port.h"
#include "trace/trace.h"

namespace vesk::fs::posix {
namespace {

using Hosts = std::vector<HostPort>;

// Fills `*slot` in a way that leaves it fit for freeHosts at every step.
void CopyHostNames(const Hosts& hosts, char*** slot) {
  *slot = new char*[hosts.size() + 1]();
  for (size_t i = 0; i < hosts.size(); ++i) (*slot)[i] = MallocText(hosts[i].hostname);
}

// The locations of one open file.
struct Locator {
  int Run(uint64_t start, uint64_t len, BlockHosts* result) const {
    const bool isRegular = inode.fattr().isRegular();
    Inode::DataAttrs attrs = inode.dataAttrs();
    if (!isRegular) attrs.fileSize = 0;
    if (isRegular && attrs.fileSize <= start) return 0;
    const uint64_t numChunks = isRegular ? inode.NumChunks(start, len, usePri) : 1;

    Hosts primaryHosts;
    if (int err = HostsAt(0, &primaryHosts)) {
      TRACE(LibHdfsApiSupport, Err,
            "getBlockInfo failed for file %s, could not get primary's fidmap", name);
      return err;
    }
    TRACE(LibHdfsApiSupport, Debug, "getBlockInfo: %s, numChunks %llu, fsize %llu", name, numChunks,
          attrs.fileSize);
    BlockHosts blockHosts(new (std::nothrow) char**[numChunks + 1]());
    if (blockHosts == nullptr) {
      TRACE(LibHdfsApiSupport, Err,
            "getBlockInfo failed for file %s, could not allocate result array", name);
      return ENOMEM;
    }

    for (uint64_t chunk = 0, off = start, remaining = len; chunk < numChunks; ++chunk) {
      const LocatedPiece piece = LocatedPieceAt(attrs, off, remaining, usePri);
      Hosts hosts;
      if (int err = isRegular ? Locate(chunk, off, piece.reqOffset, &hosts) : 0) return err;
      CopyHostNames(hosts.empty() ? primaryHosts : hosts, &blockHosts[chunk]);
      off += piece.length;
      remaining -= piece.length;
    }
    *result = std::move(blockHosts);
    return 0;
  }

  int Locate(uint64_t chunk, uint64_t off, uint64_t reqOff, Hosts* hosts) const {
    TRACE(LibHdfsApiSupport, Debug, "getBlockInfo: File %s, chunk %lld offset %llu, reqOff %llu",
          name, chunk, off, reqOff);
    const int err = HostsAt(reqOff, hosts);
    if (err != 0) {
      TRACE(LibHdfsApiSupport, Err, "getBlockInfo failed for file %s, could not get fidmap", name);
    } else if (hosts->empty()) {
      TRACE(LibHdfsApiSupport, Debug,
            "getBlockInfo: File %s, NO LOCATION for chunk %lld, offset %llu, setting to pfid's",
            name, chunk, off);
    } else {
      TRACE(LibHdfsApiSupport, Debug,
            "getBlockInfo: File %s, Location %s:%lld for chunk %lld, offset %llu", name,
            hosts->front().hostname, hosts->front().port, chunk, off);
    }
    return err;
  }

  // None for a hole.
  int HostsAt(uint64_t offset, Hosts* hosts) const {
    Fid fid;
    return std::abs(inode.client()->GetFidMap(inode, offset, hosts, nullptr, &fid));
  }

  Inode& inode;
  const std::string_view name;
  const bool usePri;
};

}  // namespace

int getBlockInfo(TulmClient* tulmClnt, std::string_view name, uint64_t start, uint64_t len,
                 bool usePrimaryFid, BlockHosts* blockHosts) {
  TRACE(LibHdfsApiSupport, Debug,
        "-- Enter libhdfs getBlockInfo --  File %s, start %llu, len %lld, usePri %lld", name, start,
        len, usePrimaryFid);
  InodeRef inode;
  int err = AcrossClusters(
      tulmClnt, name, [&](TulmClient* client, std::string_view path, std::string* trailpath) {
        return client->Open(path, &inode, /*failIfNotRegular=*/false, trailpath);
      });
  if (err != 0) {
    TRACE(LibHdfsApiSupport, Err, "getBlockInfo failed, Could not open file %s", name);
    return err;
  }

  const bool usePri = usePrimaryFid || inode->chunkSize() <= PrimaryFileSizeMax;
  err = Locator{*inode, name, usePri}.Run(start, len, blockHosts);
  TRACE(LibHdfsApiSupport, Debug,
        "-- Exit libhdfs getBlockInfo --  %s, start %llu, len %lld, usePri %lld", name, start, len,
        usePri);
  TulmClient* owner = inode->client();
  owner->Close(std::move(inode));  // A write error is sticky, so the writer still hears of it.
  return err;
}

void freeHosts(char*** blockHosts) {
  if (blockHosts == nullptr) {
    TRACE(LibHdfsApiSupport, Err, "NULL blockHosts");
    errno = EINVAL;
    return;
  }
  for (char*** chunk = blockHosts; *chunk != nullptr; ++chunk) {
    for (char** host = *chunk; *host != nullptr; ++host) free(*host);
    delete[] *chunk;
  }
  delete[] blockHosts;
}

}  // namespace vesk::fs::posix

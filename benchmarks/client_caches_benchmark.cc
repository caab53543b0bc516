// A hit in the client's caches must cost the same however many files have been touched.

#include <netinet/in.h>

#include <string>
#include <vector>

#include "base/check.h"
#include "base/clock.h"
#include "base/server_address.h"
#include "client/fid_cache.h"
#include "client/inode_table.h"
#include "location/cid_cache.h"
#include "rpc/rpc_thr.h"
#include "security/cluster_options.h"
#include "support/compare.h"

namespace vesk::fs {
namespace {

constexpr uint32_t kHotFiles = 1000;
constexpr uint32_t kManyFiles = 100000;

Fid FidOf(uint32_t file) { return {2049, file, file * 2}; }
std::string PathOf(uint32_t file) { return "/user/analytics/logs/part-" + std::to_string(file); }

// Caches that have seen `numFiles` files, the hot ones last.
struct Caches {
  explicit Caches(uint32_t numFiles) {
    paths.Init(/*dontCache=*/false);
    for (uint32_t file = numFiles; file-- > 0;) {
      paths.CreateFidCacheEntry(PathOf(file), walker, FidOf(file), WallSeconds());
      inodes.CacheThisInode2(FidOf(file), {});
    }
  }

  InodeTab inodes{nullptr};
  FidCache paths{&inodes};
  const FidCache::Walker walker = paths.WalkerOf(0, {}, 0);
};

bench::Measurement PathHits(uint32_t numFiles) {
  return [numFiles] {
    Caches caches(numFiles);
    std::vector<std::string> hot;
    for (uint32_t file = 0; file < kHotFiles; ++file) hot.push_back(PathOf(file));
    return bench::Repeating(kHotFiles, [&] {
      Fid fid;
      for (const std::string& path : hot) {
        VESK_CHECK(caches.paths.GetFidFromCache(path, caches.walker, &fid));
      }
    })();
  };
}

bench::Measurement InodeHits(uint32_t numFiles) {
  return [numFiles] {
    Caches caches(numFiles);
    return bench::Repeating(kHotFiles, [&] {
      TulmClntFileAttr attrs;
      for (uint32_t file = 0; file < kHotFiles; ++file) {
        // Attributes count as fresh for 2 seconds, which one measurement stays well within.
        VESK_CHECK(caches.inodes.FillFattrFromInodeCache(FidOf(file), &attrs, false) == 0);
      }
    })();
  };
}

// Each file is in a container of its own, which is the worst case.
bench::Measurement ContainerHits(uint32_t numFiles) {
  return [numFiles] {
    CidCache containers("c1", /*owner=*/nullptr);  // Only a miss would need one.
    const uint64_t server = MakeServerAddress(INADDR_LOOPBACK, 5660);
    for (uint32_t cid = numFiles; cid > 0; --cid) {
      containers.AddEntriesForCid(cid, {&server, 1}, /*isUpdate=*/false);
    }
    return bench::Repeating(kHotFiles, [&] {
      int serverId = 0;
      int err = 0;
      for (uint32_t cid = 1; cid <= kHotFiles; ++cid) {
        VESK_CHECK(containers.GetBinding(cid, /*isUpdate=*/false, &serverId, &err) != nullptr);
      }
    })();
  };
}

}  // namespace
}  // namespace vesk::fs

int main() {
  using namespace vesk::fs;
  bench::Compare({"Path cache hit: 100,000 files touched against 1,000", "hits", 0.7},
                 PathHits(kManyFiles), PathHits(kHotFiles));
  bench::Compare({"Inode cache hit: 100,000 files touched against 1,000", "hits", 0.7},
                 InodeHits(kManyFiles), InodeHits(kHotFiles));

  SetClusterConfParsingDone();
  VESK_CHECK(RpcThr::Initialize(0) >= 0);
  bench::Compare({"Container cache hit: 100,000 files touched against 1,000", "hits", 0.7},
                 ContainerHits(kManyFiles), ContainerHits(kHotFiles));
}

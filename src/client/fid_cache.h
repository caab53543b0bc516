#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "client/fid.h"

namespace vesk::fs {

class InodeTab;

// The path cache: remembers what fid a full path led to, until 3 seconds after its last use.
// Paths are compared byte by byte.
//
// Thread-safe once Init has returned. Its mutex comes before the inode table's.
class FidCache {
 public:
  static constexpr size_t kMaxEntries = 16410;

  explicit FidCache(InodeTab* itab) : itab_(itab) {}

  // Until this switches the cache on, every lookup misses and nothing is stored.
  void Init(bool dontCache) { dontCache_ = dontCache; }

  bool GetFidFromCache(std::string_view path, Fid* fid) EXCLUDES(fidcacheMutex_);
  void CreateFidCacheEntry(std::string_view path, const Fid& fid) EXCLUDES(fidcacheMutex_);

  // Removes the path. True, with its fid, when the entry was still usable.
  bool DeleteFidCacheEntry(std::string_view path, Fid* fid) EXCLUDES(fidcacheMutex_);

  // Removes every path that begins with one of `prefixes`, and the cached inodes of their fids.
  void PurgeFidCacheEntries(std::span<const std::string_view> prefixes) EXCLUDES(fidcacheMutex_);
  void PurgeFidCacheEntries(std::string_view prefix) { PurgeFidCacheEntries({&prefix, 1}); }

 private:
  struct FidEntry {
    std::string path;
    Fid fid;
    uint64_t lastTouched;  // In seconds of the wall clock.
  };
  using Entries = std::list<FidEntry>;

  // Removes an expired entry instead of returning it.
  Entries::iterator FindUsable(std::string_view path, uint64_t now) REQUIRES(fidcacheMutex_);
  Entries::iterator DelFidCacheEntry(Entries::iterator entry) REQUIRES(fidcacheMutex_);
  void UpdateLRU() REQUIRES(fidcacheMutex_);

  InodeTab* const itab_;
  bool dontCache_ = true;

  Mutex fidcacheMutex_;
  Entries lru_ GUARDED_BY(fidcacheMutex_);  // The most recently used first.
  // The keys are the entries' own paths.
  std::unordered_map<std::string_view, Entries::iterator> fidtable_ GUARDED_BY(fidcacheMutex_);
};

}  // namespace vesk::fs

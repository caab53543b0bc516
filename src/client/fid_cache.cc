#include "client/fid_cache.h"

#include <iterator>

#include "base/clock.h"
#include "client/inode_table.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr uint64_t kEntryLifeSeconds = 3;

}  // namespace

bool FidCache::GetFidFromCache(std::string_view path, Fid* fid) {
  if (dontCache_) return false;
  const uint64_t now = WallSeconds();
  MutexLock lock(fidcacheMutex_);
  const auto entry = FindUsable(path, now);
  if (entry == lru_.end()) return false;
  entry->lastTouched = now;
  lru_.splice(lru_.begin(), lru_, entry);
  *fid = entry->fid;
  return true;
}

void FidCache::CreateFidCacheEntry(std::string_view path, const Fid& fid) {
  if (dontCache_) return;
  const uint64_t now = WallSeconds();
  MutexLock lock(fidcacheMutex_);
  if (const auto entry = FindUsable(path, now); entry != lru_.end()) {
    if (entry->fid != fid) lru_.splice(lru_.begin(), lru_, entry);
    entry->fid = fid;
    entry->lastTouched = now;
    return;
  }
  lru_.push_front({std::string(path), fid, now});
  fidtable_.emplace(lru_.front().path, lru_.begin());
  UpdateLRU();
}

bool FidCache::DeleteFidCacheEntry(std::string_view path, Fid* fid) {
  MutexLock lock(fidcacheMutex_);
  const auto entry = FindUsable(path, WallSeconds());
  if (entry == lru_.end()) return false;
  *fid = entry->fid;
  DelFidCacheEntry(entry);
  return true;
}

void FidCache::PurgeFidCacheEntries(std::span<const std::string_view> prefixes) {
  MutexLock lock(fidcacheMutex_);
  for (const std::string_view prefix : prefixes) {
    for (auto entry = lru_.begin(); entry != lru_.end();) {
      if (entry->path.starts_with(prefix)) {
        itab_->Invalidate(entry->fid, /*force=*/false);
        entry = DelFidCacheEntry(entry);
      } else {
        ++entry;
      }
    }
  }
}

FidCache::Entries::iterator FidCache::FindUsable(std::string_view path, uint64_t now) {
  const auto found = fidtable_.find(path);
  if (found == fidtable_.end()) return lru_.end();
  if (now < found->second->lastTouched + kEntryLifeSeconds) return found->second;
  DelFidCacheEntry(found->second);
  return lru_.end();
}

FidCache::Entries::iterator FidCache::DelFidCacheEntry(Entries::iterator entry) {
  fidtable_.erase(entry->path);
  return lru_.erase(entry);
}

void FidCache::UpdateLRU() {
  if (lru_.size() <= kMaxEntries) return;
  TRACE(Fidcache, Debug,
        "LRU threshold crossed items = %llu limit = %llu ..removing fid (%llu, %llu)", lru_.size(),
        kMaxEntries + 1, lru_.back().fid.cid, lru_.back().fid.cinum);
  DelFidCacheEntry(std::prev(lru_.end()));
}

}  // namespace vesk::fs

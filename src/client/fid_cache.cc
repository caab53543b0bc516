#include "client/fid_cache.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include "base/clock.h"
#include "client/inode_table.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr uint64_t kEntryLifeSeconds = 3;

}  // namespace

bool FidCache::WalkerOrder::Less(const WalkerKey& a, const WalkerKey& b) {
  if (std::tie(a.userName, a.uid, a.egid) != std::tie(b.userName, b.uid, b.egid)) {
    return std::tie(a.userName, a.uid, a.egid) < std::tie(b.userName, b.uid, b.egid);
  }
  return std::ranges::lexicographical_compare(a.gids, b.gids);
}

FidCache::Walker FidCache::WalkerOf(uid_t uid, std::span<const gid_t> gids, gid_t egid) {
  return FindOrAddWalker({{}, uid, egid, gids});
}

FidCache::Walker FidCache::WalkerNamed(std::string_view userName) {
  return FindOrAddWalker({userName, 0, 0, {}});
}

FidCache::Walker FidCache::FindOrAddWalker(const WalkerKey& key) {
  MutexLock lock(walkersMutex_);
  if (const auto found = walkers_.find(key); found != walkers_.end()) return found->second;
  if (walkers_.size() == kMaxWalkers) return kUncachedWalker;
  const auto walker = static_cast<Walker>(walkers_.size());
  walkers_.emplace(StoredWalkerKey{std::string(key.userName), key.uid, key.egid,
                                   std::vector(key.gids.begin(), key.gids.end())},
                   walker);
  return walker;
}

bool FidCache::GetFidFromCache(std::string_view path, Walker walker, Fid* fid) {
  if (dontCache_ || walker == kUncachedWalker) return false;
  const uint64_t now = WallSeconds();
  MutexLock lock(fidcacheMutex_);
  const auto entry = FindUsable(path, now);
  if (entry == lru_.end() || entry->walker != walker) return false;
  entry->lastTouched = now;
  lru_.splice(lru_.begin(), lru_, entry);
  *fid = entry->fid;
  return true;
}

void FidCache::CreateFidCacheEntry(std::string_view path, Walker walker, const Fid& fid) {
  if (dontCache_ || walker == kUncachedWalker) return;
  const uint64_t now = WallSeconds();
  MutexLock lock(fidcacheMutex_);
  if (const auto entry = FindUsable(path, now); entry != lru_.end()) {
    if (entry->fid != fid || entry->walker != walker) lru_.splice(lru_.begin(), lru_, entry);
    entry->fid = fid;
    entry->walker = walker;
    entry->lastTouched = now;
    return;
  }
  lru_.push_front({std::string(path), fid, now, walker});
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

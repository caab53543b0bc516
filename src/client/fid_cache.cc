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

bool FidCache::GetFidFromCache(std::string_view path, Walker walker, Fid* fid, uint64_t* provenAt) {
  if (dontCache_ || walker == kUncachedWalker) return false;
  const uint64_t now = WallSeconds();
  MutexLock lock(fidcacheMutex_);
  const auto entry = FindUsable(path, now);
  if (entry == lru_.end() || entry->walker != walker) return false;
  lru_.splice(lru_.begin(), lru_, entry);
  *fid = entry->fid;
  if (provenAt != nullptr) *provenAt = entry->provenAt;
  return true;
}

void FidCache::CreateFidCacheEntry(std::string_view path, Walker walker, const Fid& fid,
                                   uint64_t provenBy) {
  if (dontCache_ || walker == kUncachedWalker) return;
  const uint64_t now = WallSeconds();
  MutexLock lock(fidcacheMutex_);
  const uint64_t provenAt = std::min(provenBy, ProofOf(path, walker, now));
  const auto entry = FindUsable(path, now);
  if (now >= provenAt + kEntryLifeSeconds) {
    // The proof has run out already, and the entry found may be what the walk has just replaced.
    if (entry != lru_.end()) DelFidCacheEntry(entry);
    return;
  }
  if (entry != lru_.end()) {
    if (entry->fid != fid || entry->walker != walker) {
      lru_.splice(lru_.begin(), lru_, entry);
      entry->provenAt = provenAt;
    } else {
      entry->provenAt = std::max(entry->provenAt, provenAt);
    }
    entry->fid = fid;
    entry->walker = walker;
    return;
  }
  lru_.push_front({std::string(path), fid, provenAt, walker});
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

void FidCache::PurgePathsThrough(const Fid& directory) {
  MutexLock lock(fidcacheMutex_);
  std::vector<std::string> directoryPaths;
  for (const FidEntry& entry : lru_) {
    if (entry.fid == directory) directoryPaths.push_back(entry.path);
  }
  const auto passesThrough = [&](const std::string& path) {
    return directoryPaths.empty() || std::ranges::any_of(directoryPaths, [&](std::string_view dir) {
             if (dir == "/") return true;
             return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
           });
  };
  for (auto entry = lru_.begin(); entry != lru_.end();) {
    entry = passesThrough(entry->path) ? DelFidCacheEntry(entry) : std::next(entry);
  }
}

FidCache::Entries::iterator FidCache::FindUsable(std::string_view path, uint64_t now) {
  const auto found = fidtable_.find(path);
  if (found == fidtable_.end()) return lru_.end();
  if (now < found->second->provenAt + kEntryLifeSeconds) return found->second;
  DelFidCacheEntry(found->second);
  return lru_.end();
}

uint64_t FidCache::ProofOf(std::string_view path, Walker walker, uint64_t now) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return now;
  const auto directory = FindUsable(slash == 0 ? "/" : path.substr(0, slash), now);
  if (directory == lru_.end() || directory->walker != walker) return now;
  return std::min(now, directory->provenAt);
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

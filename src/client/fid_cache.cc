/*
 * Maps full paths to fids for the identity that walked them. A caller turns its identity into a
 * walker number, looks the path up with it and, after a miss and a walk of its own, enters the
 * result with the second at which that walk began. The list lru_ owns the entries and fidtable_
 * indexes them by path, so both change together under fidcacheMutex_; the walker numbers have a
 * mutex of their own. No timer runs: an expired entry goes when its path is next looked up, when a
 * purge takes it or when it is the oldest in a full list.
 */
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

// Groups compare in the order given, so the lists 10, 20 and 20, 10 make two walkers.
bool FidCache::WalkerOrder::Less(const WalkerKey& a, const WalkerKey& b) {
  if (std::tie(a.userName, a.uid, a.egid) != std::tie(b.userName, b.uid, b.egid)) {
    return std::tie(a.userName, a.uid, a.egid) < std::tie(b.userName, b.uid, b.egid);
  }
  return std::ranges::lexicographical_compare(a.gids, b.gids);
}

FidCache::Walker FidCache::WalkerOf(uid_t uid, std::span<const gid_t> gids, gid_t egid) {
  return FindOrAddWalker({{}, uid, egid, gids});
}

// The zero ids are mere filler: a name that is not empty keeps this key apart from the one of uid
// 0.
FidCache::Walker FidCache::WalkerNamed(std::string_view userName) {
  return FindOrAddWalker({userName, 0, 0, {}});
}

FidCache::Walker FidCache::FindOrAddWalker(const WalkerKey& key) {
  MutexLock lock(walkersMutex_);
  if (const auto found = walkers_.find(key); found != walkers_.end()) return found->second;
  // Walkers are never removed, so the size is the next free number and a number is never reused.
  // Once the table is full, identities already in it are still found.
  if (walkers_.size() == kMaxWalkers) return kUncachedWalker;
  const auto walker = static_cast<Walker>(walkers_.size());
  walkers_.emplace(StoredWalkerKey{std::string(key.userName), key.uid, key.egid,
                                   std::vector(key.gids.begin(), key.gids.end())},
                   walker);
  return walker;
}

// The first pass rejects dot names and notes whether the path already has the cache's spelling;
// the second rebuilds it if not. Thus "a//b/" becomes "/a/b", and an empty path becomes "/". The
// result is a view of either `path` or `*spelling`, so both must outlive it.
std::optional<std::string_view> FidCache::KeyOf(std::string_view path, std::string* spelling) {
  bool asGiven = path.starts_with('/') && (path == "/" || !path.ends_with('/'));
  for (size_t at = 0; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, end - at);
    if (name == "." || name == "..") return std::nullopt;
    if (name.empty() && at > 0 && end < path.size()) asGiven = false;
    at = end + 1;
  }
  if (asGiven) return path;

  spelling->clear();
  for (size_t at = 0; at < path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    if (end > at) spelling->append("/").append(path.substr(at, end - at));
    at = end + 1;
  }
  if (spelling->empty()) *spelling = "/";
  return *spelling;
}

bool FidCache::GetFidFromCache(std::string_view path, Walker walker, Fid* fid, uint64_t* provenAt) {
  if (dontCache_ || walker == kUncachedWalker) return false;
  std::string spelling;
  const auto key = KeyOf(path, &spelling);
  if (!key) return false;
  const uint64_t now = WallSeconds();
  MutexLock lock(fidcacheMutex_);
  const auto entry = FindUsable(*key, now);
  // An entry of another walker counts as a miss but stays in place for its owner.
  if (entry == lru_.end() || entry->walker != walker) return false;
  lru_.splice(lru_.begin(), lru_, entry);
  *fid = entry->fid;
  if (provenAt != nullptr) *provenAt = entry->provenAt;
  return true;
}

void FidCache::CreateFidCacheEntry(std::string_view path, Walker walker, const Fid& fid,
                                   uint64_t provenAt) {
  if (dontCache_ || walker == kUncachedWalker) return;
  std::string spelling;
  const auto key = KeyOf(path, &spelling);
  if (!key) return;
  const uint64_t now = WallSeconds();
  MutexLock lock(fidcacheMutex_);
  // FindUsable drops an entry whose proof is later than the present second, so such a proof is cut
  // to now.
  provenAt = std::min(provenAt, now);
  const auto entry = FindUsable(*key, now);
  // kUnproved, being second 0, ends here too.
  if (now >= provenAt + kEntryLifeSeconds) {
    // The proof has run out already, and the entry found may be what the walk has just replaced.
    if (entry != lru_.end()) DelFidCacheEntry(entry);
    return;
  }
  if (entry != lru_.end()) {
    // Walks may finish in another order than they began. With an entry proved at 100, a walk begun
    // at 99 that confirms the same fid for the same walker leaves 100 standing; one that brings
    // another fid or walker sets 99, since the old proof says nothing about the new pair.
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
  lru_.push_front({std::string(*key), fid, provenAt, walker});
  // The key must view the path inside the list node, not `key`, which may point into the local
  // spelling. List nodes keep their address when spliced, so the view and the iterator last as
  // long as the entry.
  fidtable_.emplace(lru_.front().path, lru_.begin());
  UpdateLRU();
}

uint64_t FidCache::ProofBelow(std::string_view directory, Walker walker, const Fid& directoryFid,
                              uint64_t askedAt) {
  std::string spelling;
  const auto key = KeyOf(directory, &spelling);
  if (dontCache_ || !key) return kUnproved;
  if (*key == "/") return askedAt;
  MutexLock lock(fidcacheMutex_);
  const auto entry = FindUsable(*key, WallSeconds());
  if (entry == lru_.end() || entry->walker != walker || entry->fid != directoryFid) {
    return kUnproved;
  }
  // A directory proved at 100 and listed at 102 gives its children 100, so they expire with it at
  // 103. If another walk renewed the directory after `askedAt`, the earlier second counts.
  return std::min(askedAt, entry->provenAt);
}

bool FidCache::DeleteFidCacheEntry(std::string_view path, Fid* fid) {
  std::string spelling;
  const auto key = KeyOf(path, &spelling);
  if (!key) return false;
  MutexLock lock(fidcacheMutex_);
  // The walker is not compared: the path goes whoever learnt it. `*fid` is written only on
  // success.
  const auto entry = FindUsable(*key, WallSeconds());
  if (entry == lru_.end()) return false;
  *fid = entry->fid;
  DelFidCacheEntry(entry);
  return true;
}

void FidCache::PurgeFidCacheEntries(std::span<const std::string_view> prefixes) {
  MutexLock lock(fidcacheMutex_);
  for (const std::string_view given : prefixes) {
    // What a path with "." or ".." names is not known here, so such a prefix takes every path.
    std::string spelling;
    const std::string_view prefix = KeyOf(given, &spelling).value_or("");
    for (auto entry = lru_.begin(); entry != lru_.end();) {
      // This compares plain text, not whole names: the prefix "/a" takes "/ab" as well as "/a/b".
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
  // The directory's paths are gathered first, and copied, because the second loop deletes the very
  // entries they come from. For "/a" it removes "/a" and "/a/b" but keeps "/ab". The cached inodes
  // are left alone.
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

void FidCache::PurgeEntryOf(const Fid& directory, std::string_view name) {
  MutexLock lock(fidcacheMutex_);
  std::vector<std::string> entryPaths;
  for (const FidEntry& entry : lru_) {
    if (entry.fid != directory) continue;
    std::string& path = entryPaths.emplace_back(entry.path);
    // The root already ends in a slash; a second one would give "//x", which matches no key.
    if (path != "/") path += '/';
    path += name;
  }
  const auto leadsThere = [&](const std::string& path) {
    return entryPaths.empty() || std::ranges::any_of(entryPaths, [&](std::string_view there) {
             return path.starts_with(there) &&
                    (path.size() == there.size() || path[there.size()] == '/');
           });
  };
  // With the directory cached as "/a" and the name "x", this drops "/a/x" and "/a/x/y" but keeps
  // "/a" and "/a/xy".
  for (auto entry = lru_.begin(); entry != lru_.end();) {
    if (leadsThere(entry->path)) {
      itab_->Invalidate(entry->fid, /*force=*/false);
      entry = DelFidCacheEntry(entry);
    } else {
      ++entry;
    }
  }
}

FidCache::Entries::iterator FidCache::FindUsable(std::string_view path, uint64_t now) {
  const auto found = fidtable_.find(path);
  if (found == fidtable_.end()) return lru_.end();
  // A proof from a later second than now is one from before the time of day was set back: how long
  // ago it was made is not known, so it no longer serves.
  const uint64_t provenAt = found->second->provenAt;
  // A proof from second 100 serves at 100, 101 and 102; at 103 the entry is removed.
  if (provenAt <= now && now < provenAt + kEntryLifeSeconds) return found->second;
  DelFidCacheEntry(found->second);
  return lru_.end();
}

FidCache::Entries::iterator FidCache::DelFidCacheEntry(Entries::iterator entry) {
  // The table's key views the entry's path, so it has to go before the list frees that string. The
  // iterator returned lets the purge loops carry on.
  fidtable_.erase(entry->path);
  return lru_.erase(entry);
}

void FidCache::UpdateLRU() {
  // Entries are added one at a time, so dropping one restores the limit; the new entry is at the
  // front and is not the one dropped.
  if (lru_.size() <= kMaxEntries) return;
  TRACE(Fidcache, Debug,
        "LRU threshold crossed items = %llu limit = %llu ..removing fid (%llu, %llu)", lru_.size(),
        kMaxEntries + 1, lru_.back().fid.cid, lru_.back().fid.cinum);
  DelFidCacheEntry(std::prev(lru_.end()));
}

}  // namespace vesk::fs

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "client/fid.h"

namespace vesk::fs {

class InodeTab;

// The path cache: remembers what fid a full path led to.
//
// A path has one spelling here, with one "/" between names and none at the end, whichever of the
// spellings a caller gives that the walk takes alike; so a purge by any spelling reaches it. A path
// with "." or ".." among its names is never cached, and always walked: the servers resolve ".."
// from the directory that the walk has reached, which a symbolic link or a volume's root makes
// another than the name before it in the text, and a final "." is a directory where the name before
// it may be a link. Only paths as the servers resolved them, with no symbolic link in them, are
// entered, so that the paths through a directory are those that begin with one of its own.
//
// An entry spares its user the walk in which the servers check the right to pass through each
// directory, so it lasts 3 seconds from the walk that proved it, however often it is used: a right
// taken away elsewhere lasts no longer here. Setting the time of day back ends every proof. A path
// learnt below a cached directory (by a listing, or a lookup that starts there) has no more of a
// proof than that directory, and expires with it.
//
// A walk passes each directory on the rights of one identity, the walker, so a path serves only the
// walker that learnt it; another one walks again. One path holds one walker's entry at a time.
// Walks, opens, creations and listings fill the cache. A listing needs only the right to read the
// directory, so it enters its children only for a lister whom the directory's mode bits allow to
// search it; for anyone else its entries would open a way the servers refuse.
//
// Thread-safe once Init has returned. Its mutex comes before the inode table's.
class FidCache {
 public:
  static constexpr size_t kMaxEntries = 16410;

  // The same number stands for the same identity for the life of the cache.
  using Walker = uint32_t;
  // Stands for the identities beyond kMaxWalkers: nothing is cached for them.
  static constexpr Walker kUncachedWalker = UINT32_MAX;
  static constexpr size_t kMaxWalkers = 4096;

  explicit FidCache(InodeTab* itab) : itab_(itab) {}

  // Until this switches the cache on, every lookup misses and nothing is stored.
  void Init(bool dontCache) { dontCache_ = dontCache; }

  // The walker with these ids, as requests carry them, and with that group for what it creates.
  Walker WalkerOf(uid_t uid, std::span<const gid_t> gids, gid_t egid) EXCLUDES(walkersMutex_);
  // The user of that name, whatever ids the name stands for.
  Walker WalkerNamed(std::string_view userName) EXCLUDES(walkersMutex_);

  // A proof that caches nothing.
  static constexpr uint64_t kUnproved = 0;

  // `provenAt`, when given, receives the second of the walk that proved the path.
  bool GetFidFromCache(std::string_view path, Walker walker, Fid* fid, uint64_t* provenAt = nullptr)
      EXCLUDES(fidcacheMutex_);
  // `provenAt` is the second of the wall clock at which the walk from the root that found the path
  // began, or, for a path found in a directory, that directory's own proof (ProofBelow): never a
  // later one. The entry serves until 3 seconds after it, and not at all once that has passed.
  void CreateFidCacheEntry(std::string_view path, Walker walker, const Fid& fid, uint64_t provenAt)
      EXCLUDES(fidcacheMutex_);

  // The proof for what a call on `directoryFid`, begun at the second `askedAt`, finds in the
  // directory of that path: the proof of the directory's entry, when it leads `walker` to that fid;
  // `askedAt` for the root, which any walk starts from; kUnproved otherwise. Taken before the call,
  // since the entry may run out while the call is on its way.
  uint64_t ProofBelow(std::string_view directory, Walker walker, const Fid& directoryFid,
                      uint64_t askedAt) EXCLUDES(fidcacheMutex_);

  // Removes the path. True, with its fid, when the entry was still usable.
  bool DeleteFidCacheEntry(std::string_view path, Fid* fid) EXCLUDES(fidcacheMutex_);

  // Removes every path that begins with one of `prefixes`, and the cached inodes of their fids.
  void PurgeFidCacheEntries(std::span<const std::string_view> prefixes) EXCLUDES(fidcacheMutex_);
  void PurgeFidCacheEntries(std::string_view prefix) { PurgeFidCacheEntries({&prefix, 1}); }

  // For a directory whose mode, owner or group has changed: removes every path that passes through
  // it, for all walkers. Those are found by the paths of `directory` that are cached; when none is,
  // every path goes.
  void PurgePathsThrough(const Fid& directory) EXCLUDES(fidcacheMutex_);

  // For an entry renamed or removed by a path that may be spelt otherwise than the cached ones, say
  // through a symbolic link: removes every path that leads to `name` in `directory` or through it,
  // for all walkers, and the cached inodes of their fids. Those are found by the paths of
  // `directory` that are cached; when none is, every path goes.
  void PurgeEntryOf(const Fid& directory, std::string_view name) EXCLUDES(fidcacheMutex_);

 private:
  struct FidEntry {
    std::string path;
    Fid fid;
    uint64_t provenAt;  // The second of the wall clock when a walk proved the path.
    Walker walker;
  };
  using Entries = std::list<FidEntry>;

  struct WalkerKey {
    std::string_view userName;  // Empty for a walker given by its ids.
    uid_t uid;
    gid_t egid;
    std::span<const gid_t> gids;
  };
  struct StoredWalkerKey {
    std::string userName;
    uid_t uid;
    gid_t egid;
    std::vector<gid_t> gids;
  };
  // Orders stored keys and the keys of lookups alike, so that a lookup copies nothing.
  struct WalkerOrder {
    using is_transparent = void;
    static WalkerKey View(const WalkerKey& key) { return key; }
    static WalkerKey View(const StoredWalkerKey& key) {
      return {key.userName, key.uid, key.egid, key.gids};
    }
    bool operator()(const auto& a, const auto& b) const { return Less(View(a), View(b)); }
    static bool Less(const WalkerKey& a, const WalkerKey& b);
  };

  Walker FindOrAddWalker(const WalkerKey& key) EXCLUDES(walkersMutex_);

  // The one spelling of `path` that the cache knows it by, in `*spelling` when it differs from the
  // path; nothing for a path that is not cached.
  static std::optional<std::string_view> KeyOf(std::string_view path, std::string* spelling);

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

  Mutex walkersMutex_;  // A leaf.
  std::map<StoredWalkerKey, Walker, WalkerOrder> walkers_ GUARDED_BY(walkersMutex_);
};

}  // namespace vesk::fs

/*
 * Resolves a path to its parent directory and last name, across clusters, and on request drops the
 * entry's and the parent's paths from the client's caches.
 */
#include "api/posix/path_lookup.h"

#include "client/fid_cache.h"
#include "client/inode_table.h"

namespace vesk::fs::posix {

void DirectoryEntry::Forget() const {
  for (const std::string_view cached : {std::string_view(path), parentPath()}) {
    // Only a path that was cached yields a fid, so an uncached one leaves the inode table alone.
    if (Fid fid; client->fidCache().DeleteFidCacheEntry(cached, &fid)) {
      client->itab().Invalidate(fid, /*force=*/false);
    }
  }
}

int FindEntry(TulmClient* tulmClnt, std::string_view name, DirectoryEntry* entry) {
  return AcrossClusters(
      tulmClnt, name, [&](TulmClient* client, std::string_view path, std::string* trailpath) {
        entry->client = client;
        entry->path = path;
        const int err = client->LookupFid(entry->parentPath(), &entry->parentFid,
                                          {.resolve_last = true, .trailpath = trailpath});
        return ExtendTrail(err, trailpath, entry->name());
      });
}

}  // namespace vesk::fs::posix

// Removing files and directories by path.

#include "api/posix/path_lookup.h"
#include "api/posix/path_operations.h"
#include "client/fid_cache.h"
#include "client/inode_table.h"
#include "trace/trace.h"

namespace vesk::fs::posix {
namespace {

// Asks the server what the name stands for now. Failures that `lastTry` excuses are not traced.
int Examine(const DirectoryEntry& entry, bool lastTry, TulmClntFileAttr* fattr) {
  Fid fid;
  int err =
      entry.client->LookupFid(entry.name(), &fid, {.startFid = entry.parentFid, .fattr = fattr});
  // Kept because GetAttr may overwrite `err`, and the trace has to say which of the two calls
  // failed.
  const bool found = err == 0;
  if (found && !fattr->valid) err = entry.client->GetAttr(fid, fattr);
  if (err == 0) return 0;

  // Done before either return, so that the next round of remove walks the path afresh; otherwise
  // FindEntry could hand out the same stale parent again.
  entry.Forget();
  if (IsStaleError(err) && !lastTry) return err;
  if (found) {
    TRACE(LibHdfsApiSupport, Err, "remove failed for file %s, Getattr rpc error, %s(%lld)",
          entry.path, STRERROR(err), err);
  } else {
    TRACE(LibHdfsApiSupport, Err, "remove: File %s, LookupFid rpc error = %s(%lld)", entry.path,
          STRERROR(err), err);
  }
  return err;
}

// Each request names its victim by parent and name, not by the fid that was examined. `recursive`
// has no effect on a file.
int RemoveEntry(const DirectoryEntry& entry, bool isDirectory, bool recursive) {
  if (!isDirectory) {
    TRACE(LibHdfsApiSupport, Debug, "remove: File %s", entry.path);
    return entry.client->Unlink(entry.parentFid, entry.name(), /*seen=*/true);
  }
  if (recursive) {
    TRACE(LibHdfsApiSupport, Debug, "remove: Dir %s, doing recursive rmdir", entry.path);
    return entry.client->Rmdirs(entry.parentFid, entry.name());
  }
  TRACE(LibHdfsApiSupport, Debug, "remove: Dir %s, doing non-recursive rmdir", entry.path);
  return entry.client->Rmdir(entry.parentFid, entry.name(), /*seen=*/true);
}

}  // namespace

// Finds and examines the entry in at most two rounds, the second only after Examine met a stale
// error. The removal that follows is sent once and not repeated here.
int remove(TulmClient* tulmClnt, std::string_view name, bool recursive) {
  DirectoryEntry entry;
  TulmClntFileAttr fattr;
  for (const bool lastTry : {false, true}) {
    if (int err = FindEntry(tulmClnt, name, &entry)) {
      TRACE(LibHdfsApiSupport, Err, "remove: File %s, LookupFid rpc error = %s(%lld)", name,
            STRERROR(err), err);
      return err;
    }
    // In "/a/.." the last name stands for a directory outside "/a", so this stops before Examine
    // asks about it.
    if (!entry.isRealName()) {
      TRACE(
          LibHdfsApiSupport, Err,
          "remove: %s names no entry of a directory: the root, \".\" and \"..\" cannot be removed",
          name.empty() ? "/" : name);
      return EINVAL;
    }
    const int err = Examine(entry, lastTry, &fattr);
    // The only way from the loop to the removal, so below it `entry` and `fattr` describe an
    // object that was found.
    if (err == 0) break;
    if (lastTry || !IsStaleError(err)) return err;
  }

  const int err = RemoveEntry(entry, fattr.isDirectory(), recursive);
  if (err != 0) {
    TRACE(LibHdfsApiSupport, Err, "remove: File %s, rpc error, %s(%lld)", name, STRERROR(err), err);
  }
  // A recursive removal that failed has still removed some.
  entry.client->fidCache().PurgeFidCacheEntries(entry.path);
  // The parent has lost an entry, so what the table holds about it may be outdated.
  entry.client->itab().Invalidate(entry.parentFid, /*force=*/false);
  // Through a symbolic link, another path in the cache may lead to the same object.
  entry.client->itab().Invalidate(fattr.fid, /*force=*/false);
  TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs remove -- %s", name);
  return err;
}

// Looks the path up in `tulmClnt` itself, with neither the hop to other clusters nor the second
// round that remove has.
int removeRecursive(TulmClient* tulmClnt, std::string_view path) {
  if (path.empty()) return EINVAL;
  Fid fid;
  TulmClntFileAttr fattr;
  if (int err = tulmClnt->LookupFid(path, &fid, {.fattr = &fattr})) {
    TRACE(LibHdfsApiSupport, Debug, "RemoveRecursive: Path %s, LookupFid rpc error = %lld", path,
          err);
    return err;
  }
  if (!fattr.isDirectory()) {
    TRACE(LibHdfsApiSupport, Debug, "RemoveRecursive: Path %s is not a directory", path);
    return EINVAL;
  }
  const int err = tulmClnt->RmdirsBatched(fid, std::nullopt);
  if (err != 0) {
    TRACE(LibHdfsApiSupport, Debug, "RemoveRecursive: Path %s failed error =%lld", path, err);
  }
  // Also after a failure, since earlier batches may already be gone.
  tulmClnt->fidCache().PurgeFidCacheEntries(path);
  return err;
}

}  // namespace vesk::fs::posix

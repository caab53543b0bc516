// From a path or a fid to an open inode, and back.

#include "base/errors.h"
#include "client/fid_cache.h"
#include "client/inode_table.h"
#include "client/tulm_client.h"
#include "namespace/path_walk.h"
#include "namespace/paths.h"
#include "namespace/replies.h"

namespace vesk::fs {
namespace {

// The table has just been given these attributes. They serve only if it has dropped them since:
// storing them again could undo what a writer of the open file has done meanwhile.
int TakeReference(InodeTab& itab, TulmClntFileAttr fattr, AskedAt askedAt, InodeRef* inode) {
  fattr.deleteVolAttr();
  *inode = itab.GetInodeWithRef2(fattr.fid, fattr, askedAt);
  return *inode ? 0 : ENFILE;
}

int OpenAs(InodeTab& itab, std::string_view name, const TulmClntFileAttr& fattr, AskedAt askedAt,
           bool failIfNotRegular, InodeRef* inode) {
  if (failIfNotRegular && !fattr.isRegular() && !fattr.isSymboliclink()) {
    TRACE(Client, Err, "Open failed for file %s, attempt to open a %s", name,
          FileTypeName(fattr.fileType));
    return EINVAL;
  }
  if (int err = TakeReference(itab, fattr, askedAt, inode)) return err;
  (*inode)->setName(name);
  TRACE(Client, Debug, "<Open: File %s, chunksize %llu, allocated inode %p", name, fattr.chunkSize,
        inode->get());
  return 0;
}

// The directory that holds `file`, when that is cached and `file` itself is not.
struct CachedParent {
  Fid fid;
  uint64_t provenAt;  // Of its entry.
};
std::optional<CachedParent> CachedParentOf(FidCache& cache, FidCache::Walker walker,
                                           std::string_view file) {
  CachedParent found{};
  if (cache.GetFidFromCache(file, walker, &found.fid)) return {};
  TRACE(Client, Debug, ">Open: file %s not found in cache", file);
  if (file.find('/') == std::string_view::npos || file.size() > kMaxPathLength) return {};

  const std::string_view parent = SplitPath(file).parent;
  if (cache.GetFidFromCache(parent, walker, &found.fid, &found.provenAt)) {
    return found;
  }
  TRACE(Client, Debug, ">Open: parent dir %s not found in cache", parent);
  return {};
}

// Starts from a cached parent if there is one, which saves the passes that lead up to it.
int FindFile(TulmClient* client, std::string_view file, Fid* fid, const LookupOptions& options) {
  const FidCache::Walker walker = client->PathWalker(options.username);
  const std::optional<CachedParent> cachedParent = CachedParentOf(client->fidCache(), walker, file);
  if (!cachedParent) return client->LookupFid(file, fid, options);
  LookupOptions belowParent = options;
  belowParent.startFid = cachedParent->fid;

  const auto [parent, name] = SplitPath(file);
  PathWalk walk(client, belowParent);
  const int err = walk.Run(name, fid);
  if (err == ESTALE) {
    // Each use prolongs the parent's stay in the cache, so a caller who retries would never pass.
    TRACE(Client, Debug, "Open failed for file %s, parent LookupFid error %s(%lld)", file,
          STRERROR(err), err);
    client->DeletePathFromCache(parent);
    return client->LookupFid(file, fid, options);
  }
  if (err == 0 && !walk.endsInSymlink()) {
    // The walk passed only the last directory; the way to it was proved when the parent was.
    client->fidCache().CreateFidCacheEntry(file, walker, *fid, cachedParent->provenAt);
  }
  return err;
}

}  // namespace

int TulmClient::Open(std::string_view file, InodeRef* inode, bool failIfNotRegular,
                     std::string* trailpath) {
  TRACE(Client, Debug, ">Open: file %s", file);
  TulmClntFileAttr fattr;
  const AskedAt askedAt = MonotonicClock::now();
  StalePathRetry retry(this);
  int err = 0;
  do {
    Fid fid;
    err =
        FindFile(this, file, &fid, {.resolve_last = true, .trailpath = trailpath, .fattr = &fattr});
    if (err != 0) {
      TRACE_AT(Module::Client, LevelOfFailure(err),
               "Open failed for file %s, LookupFid error %s(%lld)", file, STRERROR(err), err);
      return err;
    }
    if (!fattr.valid) {
      TRACE(Client, Debug, ">Open: getattr for file %s", file);
      err = GetAttr(fid, &fattr);
    }
  } while (retry.After(err, {file}));

  if (err != 0) {
    TRACE(Client, Err, "Open failed for file %s, GetAttr failed error %s(%lld)", file,
          STRERROR(err), err);
    DeletePathFromCache(file);
    return err;
  }
  return OpenAs(*itab_, file, fattr, askedAt, failIfNotRegular, inode);
}

int TulmClient::Open(const Fid& fid, InodeRef* inode, bool failIfNotRegular) {
  TRACE(Client, Debug, ">Open: file %llu.%llu.%llu", FID_ARGS(fid));
  TulmClntFileAttr fattr;
  const AskedAt askedAt = MonotonicClock::now();
  if (int err = DoGetAttr(fid, &fattr)) {
    TRACE(Client, Err, "GetAttr failed error %s(%lld) when trying to open file %llu.%llu.%llu",
          STRERROR(err), err, FID_ARGS(fid));
    return err;
  }
  itab_->CacheThisInode2(fattr.fid, fattr, askedAt);
  return OpenAs(*itab_, fattr.fid.ToString(), fattr, askedAt, failIfNotRegular, inode);
}

int TulmClient::OpenFid(const Fid& pfid, std::string_view file, std::span<const uint64_t> ipPorts,
                        InodeRef* inode) {
  TRACE(Client, Debug, ">OpenFid: file %s, pfid %llu.%llu.%llu, numIps %lld", OrNil(file),
        FID_ARGS(pfid), ipPorts.size());
  AddIpsToCache(pfid.cid, ipPorts);

  Fid fid;
  TulmClntFileAttr fattr;
  const AskedAt askedAt = MonotonicClock::now();
  if (int err = LookupFid(file, &fid, {.startFid = pfid, .fattr = &fattr})) {
    TRACE_AT(Module::Client, LevelOfFailure(err),
             "OpenFid failed for file %s, LookupFid error %s(%lld)", file, STRERROR(err), err);
    return err;
  }
  if (int err = fattr.valid ? 0 : GetAttr(fid, &fattr)) {
    TRACE(Client, Err, "OpenFid failed for file %s, Gettatr failed error %s(%lld)", file,
          STRERROR(err), err);
    return err;
  }
  if (!fattr.isRegular()) {
    TRACE(Client, Err, "OpenFid failed for file %s, attempt to open a %s", file,
          FileTypeName(fattr.fileType));
    return EINVAL;
  }
  const int err = TakeReference(*itab_, fattr, askedAt, inode);
  TRACE(Client, Debug, "<OpenFid: file %s, pfid %llu.%llu.%llu, allocated inode %p", file,
        FID_ARGS(pfid), inode->get());
  return err;
}

int TulmClient::OpenFidWithParams(const Fid& fid, std::span<const uint64_t> ipPorts,
                                  uint64_t chunkSize, uint64_t fileSize, InodeRef* inode) {
  TRACE(Client, Debug, ">OpenFid: Fid %llu.%llu.%llu, chunksize %llu, filesize %llu", FID_ARGS(fid),
        chunkSize, fileSize);
  AddIpsToCache(fid.cid, ipPorts);
  const int err = TakeReference(
      *itab_, {.chunkSize = chunkSize, .fileSize = fileSize, .fileType = FTRegular, .fid = fid},
      kUpToDate, inode);
  TRACE(Client, Debug,
        "<OpenFid: Fid %llu.%llu.%llu, chunksize %llu,filesize %llu, allocated inode %p",
        FID_ARGS(fid), chunkSize, fileSize, inode->get());
  return err;
}

int TulmClient::Close(InodeRef inode, bool flush) {
  int err = 0;
  if (flush && inode) {
    // A file's write buffers and a table's put buffers both go out; the first error is told.
    err = inode->FlushBuffers();
    const int putErr = inode->FlushTablePuts(*this);
    if (err == 0) err = putErr;
  }
  inode.reset();
  return err;
}

}  // namespace vesk::fs

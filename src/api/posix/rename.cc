// Renaming by path.

#include <optional>

#include "api/posix/path_lookup.h"
#include "api/posix/path_operations.h"
#include "base/text.h"
#include "client/fid_cache.h"
#include "client/inode_table.h"
#include "trace/trace.h"

namespace vesk::fs::posix {
namespace {

// One cluster may have several clients: a private one, and the shared one that a link leads back
// to.
bool InSameCluster(const DirectoryEntry& a, const DirectoryEntry& b) {
  return EqualsIgnoreCase(a.client->clusterName(), b.client->clusterName());
}

bool IsSameEntry(const DirectoryEntry& a, const DirectoryEntry& b) {
  return InSameCluster(a, b) && a.parentFid == b.parentFid && a.name() == b.name();
}

// A server that will not replace the destination by itself: any file, or a file by a directory.
bool IsNameInTheWay(int err) { return err == EEXIST || err == ENOTDIR; }

// One round of a rename.
class Renaming {
 public:
  Renaming(TulmClient* client, std::string_view srcp, std::string_view dstp)
      : client_(client), srcp_(srcp), dstp_(dstp) {}

  int Run() {
    if (int err = FindSource()) return err;
    if (int err = FindDestination()) return err;
    if (IsSameEntry(src_, dst_)) return 0;
    if (!InSameCluster(src_, dst_)) return kErrCrossClusterSymlink;
    if (IsDoomedParent(dst_.client, "Destination", dst_.parentFid)) return ENOENT;
    return replacedFile_ ? Replace() : Move();
  }

  // Whether the error, if there was one, came from the rename itself.
  bool reachedServer() const { return reachedServer_; }
  // The path whose lookup failed, if one did.
  std::string_view unfound() const { return unfound_; }

  void ForgetPaths() const {
    for (const DirectoryEntry* entry : {&src_, &dst_}) {
      if (entry->client != nullptr) entry->Forget();
    }
  }

 private:
  int FailLookup(std::string_view path, int err) {
    TRACE(LibHdfsApiSupport, Debug, "rename: File %s, LookupFid rpc error = %lld", path, err);
    unfound_ = path;
    return err;
  }

  int FindSource() {
    if (int err = FindEntry(client_, srcp_, &src_)) return FailLookup(srcp_, err);
    if (!src_.isRealName()) return EINVAL;
    if (IsDoomedParent(src_.client, "Source", src_.parentFid)) return ENOENT;
    const int err = src_.client->LookupFid(src_.name(), &srcFid_, {.startFid = src_.parentFid});
    return err != 0 ? FailLookup(srcp_, err) : 0;
  }

  int FindDestination() {
    if (int err = FindEntry(client_, dstp_, &dst_)) return FailLookup(dstp_, err);
    if (IsSameEntry(src_, dst_)) return 0;

    TulmClntFileAttr fattr;
    WithObject(client_, dstp_, {.resolve_last = true, .fattr = &fattr},
               [&](TulmClient* client, std::string_view path, const Fid& fid) {
                 if (fattr.isRegular()) replacedFile_ = fid;
                 if (fattr.isDirectory()) dst_ = {{client, JoinPath(path, src_.name())}, fid};
                 return 0;
               });
    return 0;
  }

  // The destination is removed only when nothing else stands in the way, so that a rename which the
  // server refuses has not destroyed it.
  int Replace() {
    if (dst_.path.starts_with(src_.path + '/')) return EINVAL;
    // Between two names of one file a server may report success and leave both.
    if (*replacedFile_ != srcFid_) {
      const int err = Move();
      dst_.client->itab().Invalidate(*replacedFile_, /*force=*/false);
      if (!IsNameInTheWay(err)) return err;
    }
    if (int err = RemoveDestination()) return err;
    return Move();
  }

  int RemoveDestination() {
    reachedServer_ = false;
    const int err = remove(dst_.client, dst_.path, /*recursive=*/false);
    if (err == 0 || IsStaleError(err)) return 0;
    TRACE(LibHdfsApiSupport, Debug, "rename: File %s, Unlink rpc error = %lld", dstp_, err);
    return err;
  }

  int Move() {
    TRACE(LibHdfsApiSupport, Debug,
          "rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu", src_.name(),
          dst_.name(), FID_ARGS(src_.parentFid), FID_ARGS(dst_.parentFid));
    reachedServer_ = true;
    const int err =
        src_.client->Rename(src_.parentFid, dst_.parentFid, src_.name(), dst_.name(), &srcFid_);
    // Also after an error, which may be that of a repetition whose first reply was lost.
    const std::string_view paths[] = {src_.path, dst_.path};
    src_.client->fidCache().PurgeFidCacheEntries(paths);
    if (dst_.client != src_.client) dst_.client->fidCache().PurgeFidCacheEntries(paths);
    return err;
  }

  TulmClient* const client_;
  const std::string_view srcp_;
  const std::string_view dstp_;

  DirectoryEntry src_;
  DirectoryEntry dst_;
  Fid srcFid_;
  std::optional<Fid> replacedFile_;
  bool reachedServer_ = false;
  std::string_view unfound_;
};

}  // namespace

bool IsDoomedParent(TulmClient* client, const char* role, const Fid& directory) {
  if (!client->itab().IsMarkedForDelete(directory)) return false;
  TRACE(LibHdfsApiSupport, Debug, "%s parent fid %llu.%llu.%llu is marked for delete", role,
        FID_ARGS(directory));
  return true;
}

int rename(TulmClient* tulmClnt, std::string_view srcp, std::string_view dstp) {
  TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs rename -- %s <-> %s", srcp, dstp);
  for (bool lastTry = false;; lastTry = true) {
    Renaming renaming(tulmClnt, srcp, dstp);
    const int err = renaming.Run();
    if (err == 0) break;
    renaming.ForgetPaths();
    if (IsStaleError(err) && !lastTry) continue;
    if (renaming.reachedServer()) {
      TRACE(LibHdfsApiSupport, Err, "rename: file %s, errno %lld", srcp, err);
    } else {
      TRACE(LibHdfsApiSupport, Err, "rename of %s to %s failed, %s(%lld)%s%s", srcp, dstp,
            STRERROR(err), err, renaming.unfound().empty() ? "" : ": cannot look up ",
            renaming.unfound());
    }
    return err;
  }
  TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs rename -- ");
  return 0;
}

}  // namespace vesk::fs::posix

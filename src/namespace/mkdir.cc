// New directories, one at a time or along a path.

#include "namespace/mkdir.h"

#include <sys/stat.h>

#include <string>

#include "base/errors.h"
#include "client/fid_cache.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"
#include "namespace/options.h"
#include "namespace/path_walk.h"
#include "namespace/paths.h"
#include "namespace/replies.h"

namespace vesk::fs {
namespace {

// What a name leads to after an attempt to make it a directory.
struct Child {
  std::optional<Fid> fid;  // Nothing for an entry that is neither a directory nor a link.
  bool isDirectory = true;
  bool viaSymlink = false;
};

bool IsOtherThanDirectory(const TulmClntFileAttr& fattr) {
  return fattr.valid && !fattr.isDirectory();
}

MkdirRequest NewMkdirRequest(const Fid& parent, std::string_view name,
                             const MkdirOptions& options) {
  MkdirRequest request;
  parent.CopyTo(request.mutable_parent());
  request.set_name(std::string(name));
  request.set_needrespattrs(true);
  if (options.nameSizeInBytes != nullptr) request.set_needcontainersize(true);

  SetattrMsg* sattr = request.mutable_sattr();
  sattr->set_mode(options.mode);
  if (options.mask & TulmClntFileAttr::AttrMaskCanCompress) {
    sattr->set_cancompress(options.compress);
  }
  if (options.mask & TulmClntFileAttr::AttrMaskChunkSize) sattr->set_chunksize(options.chunkSize);
  return request;
}

// One directory entry in the making.
struct MkdirCall {
  int Run(Child* child) {
    MkdirRequest request = NewMkdirRequest(parent, name, options);
    ServerCall call(client, MkdirSUProc, parent, kUpdate);
    int err = call.SetOwner(request.mutable_sattr())
                  .KeepsAnswer(EEXIST)
                  .Profile("Mkdir compress %d chunksize %lu DirName %s ", options.compress,
                           options.chunkSize, request.name().c_str())
                  .Send(&request, &response);
    if (err == 0) {
      err = TakeNewDirectory(child);
    } else if (err == EEXIST) {
      mayBeOwnDirectory = call.anEarlierTryMayHaveRun() && response.has_postchildattr() &&
                          response.postchildattr().type() == FTDirectory;
      err = TakeExistingEntry(child);
    }
    ReportContainerSize(response, options.nameSizeInBytes);
    TRACE(Client, Debug, "Mkdir: Dir %s, resp status %lld", name, err);
    if (err != 0 && err != EEXIST) return err;

    const Fid entry = Fid::From(response.child());
    ReportAttributes(entry, response.postchildattr(), options.childAttr);
    TRACE(Client, Debug, "Mkdir: Dir %s, resp fid %llu.%llu.%llu", name, FID_ARGS(entry));
    return err;
  }

  int TakeNewDirectory(Child* child) {
    RefreshParent(client->itab(), parent, response);
    if (!NamesObject(response.child())) {
      TRACE(Client, Err, "Mkdir failed for %s in fid %llu.%llu.%llu, child not found in response",
            name, FID_ARGS(parent));
      return EINVAL;
    }
    if (options.childAttr != nullptr && !response.has_postchildattr()) return EIO;
    child->fid = Fid::From(response.child());
    return 0;
  }

  int TakeExistingEntry(Child* child) {
    if (!NamesObject(response.child()) || !response.has_postchildattr()) {
      TRACE(Client, Err,
            "Mkdir failed for %s in fid %llu.%llu.%llu, child/attrs not found in response", name,
            FID_ARGS(parent));
      return EINVAL;
    }
    switch (response.postchildattr().type()) {
      case FTDirectory:
        child->fid = Fid::From(response.child());
        return EEXIST;
      case FTSymlink:
        return FollowSymlink(child);
      case FTVolLink:
        return FollowVolumeLink(child);
      default:
        child->isDirectory = false;
        return EEXIST;
    }
  }

  int FollowSymlink(Child* child) {
    TRACE(Client, Debug, "Mkdir: symlink encountered for %s", name);
    Fid target;
    TulmClntFileAttr fattr;
    if (int err = client->LookupFid(name, &target,
                                    {.resolve_last = true,
                                     .startFid = parent,
                                     .trailpath = options.trailpath,
                                     .fattr = &fattr})) {
      return err;
    }
    *child = {.fid = target, .isDirectory = !IsOtherThanDirectory(fattr), .viaSymlink = true};
    return 0;
  }

  int FollowVolumeLink(Child* child) {
    TRACE(Client, Debug, "Mkdir: vol link encountered for %s", name);
    const AttrMsg& link = response.postchildattr();
    Fid root;
    if (int err = client->GetVolumeRootFidAndAttr(link.volname(), link.vollinkattr().type(), &root,
                                                  nullptr, &parent)) {
      return err;
    }
    child->fid = root;
    return 0;
  }

  TulmClient* const client;
  const Fid parent;
  const std::string_view name;
  const MkdirOptions& options;
  MkdirResponse response = {};
  // The directory found may be the one that a try whose reply was lost made.
  bool mayBeOwnDirectory = false;
};

// Goes down a path one directory at a time, making those that are missing.
class Descent {
 public:
  Descent(TulmClient* client, const MkdirOptions& options) : client_(client), options_(options) {
    options_.childAttr = nullptr;
  }

  const Fid& fid() const { return fid_; }

  bool StartAtCachedPath(std::string_view path) {
    if (!client_->fidCache().GetFidFromCache(path, client_->PathWalker(), &fid_, &provenAt_)) {
      TRACE(Client, Debug, ">TraverseAndCreateDirs:%s path not found in fidcache", path);
      return false;
    }
    TRACE(Client, Debug, "TraverseAndCreateDirs: Path %s fid:%llu.%llu.%llu found in fidcache",
          path, FID_ARGS(fid_));
    path_ = path;
    // What is known to be no directory is left to a walk, which finds out whether it still is so.
    TulmClntFileAttr fattr;
    client_->GetAttrFromCache(fid_, &fattr);
    return !IsOtherThanDirectory(fattr);
  }

  int StartByWalking(std::string_view path) {
    TulmClntFileAttr fattr;
    PathWalk walk(client_,
                  {.resolve_last = true, .trailpath = options_.trailpath, .fattr = &fattr});
    const int err = walk.Run(path, &fid_);
    if (err == ENOENT && options_.createIntermediate) {
      if (const auto gap = walk.FindGap()) return FillGap(path, *gap, walk.startedAt());
    }
    if (err != 0) return err;
    if (IsOtherThanDirectory(fattr)) return ENOTDIR;
    // The walk has cached the path itself, as it resolved it.
    path_ = walk.resolvedPath();
    provenAt_ = walk.startedAt();
    return 0;
  }

  // Does nothing for an empty name.
  int EnterChild(std::string_view name) {
    if (name.empty()) return 0;
    TRACE(Client, Debug, "TraverseAndCreateDirs: creating %s in Fid %llu.%llu.%llu", name,
          FID_ARGS(fid_));
    return Enter(name, options_, EEXIST);
  }

 private:
  int FillGap(std::string_view wanted, const PathWalk::Gap& gap, uint64_t provenAt) {
    TRACE(Client, Debug,
          "TraverseAndCreateDirs: Intermediate dirs don't exist for parentName %s, namesLeft %lld",
          wanted, gap.missing.size());
    fid_ = gap.directory;
    path_ = gap.path;
    provenAt_ = provenAt;
    MkdirOptions forAncestors = options_;
    forAncestors.mode |= S_IWUSR | S_IXUSR;

    for (size_t i = 0; i < gap.missing.size(); ++i) {
      const int err = Enter(gap.missing[i], forAncestors, ENOTDIR);
      if (err == 0) continue;
      TRACE_AT(Module::Client, err == EACCES ? TraceLevel::Debug : TraceLevel::Err,
               "TraverseAndCreateDirs failed, could not create %s in Fid %llu.%llu.%llu",
               gap.missing[i], FID_ARGS(fid_));
      for (const std::string_view name : gap.missing.subspan(i + 1)) {
        ExtendTrail(err, options_.trailpath, name);
      }
      return err;
    }
    return 0;
  }

  int Enter(std::string_view name, const MkdirOptions& options, int errIfNoDirectory) {
    Child child;
    const int err = MkdirCall{client_, fid_, name, options}.Run(&child);
    if (err != 0 && err != EEXIST) return err;
    if (!child.isDirectory) return errIfNoDirectory;
    fid_ = *child.fid;
    AppendToPath(&path_, name);
    // Below a symbolic link the path is no longer one that the servers resolve as it is spelt.
    if (child.viaSymlink) spelledAsResolved_ = false;
    if (spelledAsResolved_) Remember();
    return 0;
  }

  // A directory found in another proves no more than the way to that one did: each entry below
  // carries the proof of where the descent started, never the time of its own call.
  void Remember() {
    TRACE(Client, Debug, ">TraverseAndCreateDirs: adding entry %s-->%llu.%llu.%llu to fid cache",
          path_, FID_ARGS(fid_));
    client_->fidCache().CreateFidCacheEntry(path_, client_->PathWalker(), fid_, provenAt_);
  }

  TulmClient* const client_;
  MkdirOptions options_;
  Fid fid_;
  std::string path_;                         // Of `fid_`, from the cluster's root.
  uint64_t provenAt_ = FidCache::kUnproved;  // When the right to reach `path_` was proved.
  bool spelledAsResolved_ = true;
};

}  // namespace

int TulmClient::Mkdir(const Fid& parentFid, std::string_view name, Fid* childFid,
                      const MkdirOptions& options) {
  Child child;
  MkdirCall call{this, parentFid, name, options};
  const int err = call.Run(&child);
  if (child.fid) *childFid = *child.fid;
  // A directory that stood before the call is EEXIST; one that a lost try may have made is no
  // proof either way.
  return err == EEXIST && call.mayBeOwnDirectory ? ETIMEDOUT : err;
}

int MkdirsBelow(TulmClient* client, Fid parent, std::string_view path, const MkdirOptions& options,
                Fid* last) {
  for (;;) {
    const size_t slash = path.find('/');
    Child child;
    const int err = MkdirCall{client, parent, path.substr(0, slash), options}.Run(&child);
    if (err != 0 && err != EEXIST) return err;
    if (slash == std::string_view::npos) {
      *last = child.isDirectory ? *child.fid : Fid();
      return child.isDirectory ? err : EEXIST;
    }
    if (!child.isDirectory) return ENOTDIR;
    parent = *child.fid;
    path.remove_prefix(slash + 1);
  }
}

int TulmClient::TraverseAndCreateDirs(std::string_view parentName, std::string_view childName,
                                      Fid* returnFid, const MkdirOptions& options) {
  TRACE(Client, Debug, ">TraverseAndCreateDirs: parentName %s, child %s", parentName,
        OrNil(childName));
  const size_t length = parentName.size() + (childName.empty() ? 0 : childName.size() + 1);
  if (length > kMaxPathLength) {
    TRACE(Client, Err, "mkdirs failed, path length %lld greater than %lld or less than minimum",
          length + 1, kMaxPathLength + 1);
    return EINVAL;
  }

  Descent descent(this, options);
  int err = ESTALE;
  if (descent.StartAtCachedPath(parentName)) {
    err = descent.EnterChild(childName);
    if (err == ESTALE) {
      TRACE(Client, Debug, ">TraverseAndCreateDirs:%s stale fid, doing lookup again", parentName);
      DeletePathFromCache(parentName);
    } else if (err != 0) {
      TRACE(Client, Err,
            "TraverseAndCreateDirs failed, could not create %s, error %s(%lld), parentFid "
            "%llu.%llu.%llu",
            childName, STRERROR(err), err, FID_ARGS(descent.fid()));
      return err;
    }
  }
  if (err == ESTALE) {
    err = descent.StartByWalking(parentName);
    if (err == 0) err = descent.EnterChild(childName);
  }

  if (err == 0) *returnFid = descent.fid();
  TRACE(Client, Debug, "<TraverseAndCreateDirs: parentName %s, childName %s, err %lld", parentName,
        OrNil(childName), err);
  return err;
}

}  // namespace vesk::fs

// The native of DuveDadent that moves a file or a directory.

#include <jni.h>

#include <string>

#include "client/fid_cache.h"
#include "client/file_attr.h"
#include "client/tulm_client.h"
#include "jni/common/client_call.h"
#include "jni/support/guarded.h"
#include "jni/support/strings.h"
#include "namespace/failure_level.h"
#include "namespace/options.h"
#include "namespace/paths.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// Moves a file or directory by the FIDs of its two parent directories, not by path. The native
// below checks both names and hands them to a Renaming, whose Run looks up the parents, settles
// the final path and sends the request. A stale error clears cached lookups and earns one more
// attempt; if that ends stale too, the destination is looked up to see whether the source is
// already there. newPath_, targetFid_ and renameFailed_ carry over between the attempts, so each
// object serves a single Run.
class Renaming {
 public:
  Renaming(ClientCall& call, std::string_view src, std::string_view dst)
      : client_(call.client()), trailpath_(call.trailpath()), src_(src), dst_(dst) {}

  int Run() {
    int err = Attempt();
    // Tests the error of the request, not err: a lookup that fails before the request leaves
    // renameFailed_ at 0, so there is no retry. A stale error also means that newPath_ has been
    // set, which the purge of its parent relies on.
    if (IsStaleError(renameFailed_)) {
      // The file's own inode is spared: it may have been moved after all, and be open.
      PurgeBothPaths();
      client_->DeletePathFromCache(SplitPath(src_).parent);
      client_->DeletePathFromCache(SplitPath(newPath_).parent);
      err = Attempt();
    }
    if (renameFailed_ != 0) {
      TRACE(JniCommon, Debug, "rename: file %s, errno %lld", src_, renameFailed_);
    }
    // If the second attempt stops at a lookup, renameFailed_ still holds the first one's stale
    // error, so the arrival check runs even then; when that finds nothing, the lookup's error is
    // returned.
    return IsStaleError(renameFailed_) && HasArrived() ? 0 : err;
  }

 private:
  int Attempt() {
    Fid srcParentFid;
    Fid dstParentFid;
    if (int err = FindSourceParent(&srcParentFid)) return err;
    if (int err = FindDestinationParent(&dstParentFid)) return err;
    Fid fid;
    const bool found = client_->LookupFid(src_, &fid, {}) == 0;
    // A retry that no longer finds the source keeps the FID from the first attempt, by which
    // HasArrived recognises the moved file.
    if (found) targetFid_ = fid;
    TRACE(JniCommon, Debug,
          "rename: src %s, dst %s, srcParnetFid %llu.%llu.%llu, dstParentFid %llu.%llu.%llu, "
          "targetFid %llu.%llu.%llu",
          src_, dst_, FID_ARGS(srcParentFid), FID_ARGS(dstParentFid), FID_ARGS(targetFid_));

    // A source not found just now goes out as a null target, even if targetFid_ remembers one.
    renameFailed_ = client_->Rename(srcParentFid, dstParentFid, SplitPath(src_).name,
                                    SplitPath(newPath_).name, found ? &targetFid_ : nullptr);
    if (renameFailed_ == 0) PurgeBothPaths();
    return renameFailed_;
  }

  int FindSourceParent(Fid* fid) {
    const auto [parent, name] = SplitPath(src_);
    const int err =
        client_->LookupFid(parent, fid, {.resolve_last = true, .trailpath = trailpath_});
    if (err != 0) TRACE(JniCommon, Debug, "rename: File %s, LookupFid rpc error = %lld", src_, err);
    return ExtendTrail(err, trailpath_, name);
  }

  // An existing directory takes the source in, unless it is the source after an earlier attempt.
  int FindDestinationParent(Fid* fid) {
    TulmClntFileAttr fattr;
    // Renaming /x/f to an existing directory /d gives the parent /d and the path /d/f. If a first
    // request moved directory /a to /b but seemed to fail, /b now is the source itself; without
    // the FID comparison the retry would aim at /b/a.
    if (client_->LookupFid(dst_, fid, {.resolve_last = true, .fattr = &fattr}) == 0 &&
        fattr.isDirectory() && *fid != targetFid_) {
      newPath_ = JoinPath(dst_, SplitPath(src_).name);
      return 0;
    }
    newPath_ = dst_;
    const int err = client_->LookupFid(SplitPath(dst_).parent, fid,
                                       {.resolve_last = true, .trailpath = trailpath_});
    if (err != 0) {
      TRACE_AT(Module::JniCommon, LevelOfFailure(err),
               "rename: File %s, LookupFid rpc error = %lld", dst_, err);
    }
    return err;
  }

  // A rename whose reply was lost is sent again, and then fails for having succeeded.
  bool HasArrived() {
    PurgeBothPaths();
    Fid fid;
    TulmClntFileAttr fattr;
    // Existence is not enough: another file may have held the destination's name before, so the
    // FID must match too.
    if (client_->LookupFid(newPath_, &fid, {.fattr = &fattr}) != 0 || fid != targetFid_) {
      return false;
    }
    TRACE(JniCommon, Debug,
          "rename: The rename RPC returned error code %i but the target FID %llu.%llu.%llu "
          "resolves to the destination path, rename was successful",
          renameFailed_, FID_ARGS(fid));
    return true;
  }

  void PurgeBothPaths() {
    const std::string_view paths[] = {src_, dst_};
    client_->fidCache().PurgeFidCacheEntries(paths);
  }

  TulmClient* const client_;
  std::string* const trailpath_;
  // Views of strings that the native holds, which must outlive this object.
  const std::string_view src_;
  const std::string_view dst_;
  std::string newPath_;   // `dst_`, or the source's name in that directory.
  Fid targetFid_;         // What `src_` last led to.
  int renameFailed_ = 0;  // The error of the last request that was sent.
};

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_rename(JNIEnv* env, jobject,
                                                                         jlong clntPtr,
                                                                         jstring jsrc, jstring jdst,
                                                                         jobject errorValue,
                                                                         jobject userInfo) {
  return Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "rename");
    const JavaString src(env, jsrc);
    const JavaString dst(env, jdst);
    if (!src || !dst) {
      TRACE(JniCommon, Err, "rename failed, could not get name");
      return call.Report(-1);
    }
    TRACE(JniCommon, Debug, " -- Enter JNI rename -- %s <-> %s", src.str(), dst.str());
    int err = RefuseEmpty(src, "rename failed, invalid source, NULL source path name");
    if (err == 0) {
      err = call.Begin(dst, "rename failed, invalid destination, NULL destination path name",
                       userInfo);
    }
    if (err == 0) err = Renaming(call, src, dst).Run();
    TRACE(JniCommon, Debug, " -- Exit JNI rename -- ");
    return call.Report(err);
  });
}

}  // namespace vesk::fs::jni

// The native of DuveDadent that removes a file, a directory or a whole tree.

#include <jni.h>

#include "base/errors.h"
#include "client/fid_cache.h"
#include "client/inode_table.h"
#include "jni/file_client/path_native.h"
#include "jni/support/guarded.h"

namespace vesk::fs::jni {
namespace {

// What happens to a directory.
enum class Depth { kOnlyIfEmpty, kWholeTree, kWholeTreeInBatches };

struct Target {
  Fid parentFid;
  Fid fid;
  TulmClntFileAttr fattr;
};

int FindTarget(ClientCall& call, std::string_view path, Target* target) {
  TulmClient* const client = call.client();
  const auto [parent, name] = SplitPath(path);
  StalePathRetry lookupRetry(client);
  StalePathRetry getattrRetry(client);
  for (;;) {
    *target = {};
    if (int err = client->LookupFid(parent, &target->parentFid,
                                    {.resolve_last = true, .trailpath = call.trailpath()})) {
      TRACE(JniCommon, Debug, "remove: File %s, LookupFid rpc error = %lld", path, err);
      return ExtendTrail(err, call.trailpath(), name);
    }

    int err = client->LookupFid(name, &target->fid,
                                {.startFid = target->parentFid, .fattr = &target->fattr});
    if (lookupRetry.After(err, {path, parent})) continue;
    if (err != 0) {
      TRACE(JniCommon, Debug, "remove: File %s, LookupFid rpc error = %s(%lld)", path,
            STRERROR(err), err);
      return err;
    }

    if (!target->fattr.valid) err = client->GetAttr(target->fid, &target->fattr);
    if (getattrRetry.After(err, {path})) continue;
    if (err != 0) {
      TRACE(JniCommon, Err, "remove failed for file %s, Getattr rpc error, %s(%lld)", path,
            STRERROR(err), err);
    }
    return err;
  }
}

int RemoveTarget(TulmClient* client, std::string_view path, const Target& target, Depth depth) {
  const std::string_view name = SplitPath(path).name;
  if (!target.fattr.isDirectory()) {
    TRACE(JniCommon, Debug, "remove: File %s", path);
    return client->Unlink(target.parentFid, name, /*seen=*/true);
  }
  if (depth == Depth::kOnlyIfEmpty) {
    TRACE(JniCommon, Debug, "remove: Dir %s, doing non-recursive rmdir", path);
    return client->Rmdir(target.parentFid, name, /*seen=*/true);
  }
  if (depth == Depth::kWholeTreeInBatches) {
    TRACE(JniCommon, Debug, "remove: Dir %s, doing recursive batched rmdir", path);
    return client->RmdirsBatched(target.parentFid, name);
  }
  TRACE(JniCommon, Debug, "remove: Dir %s, doing recursive rmdir", path);
  return client->Rmdirs(target.parentFid, name);
}

// A removal whose reply was lost is sent again, and then fails for having succeeded. Only the
// server can tell: the look-up has just cached the target.
bool IsGoneAnyway(TulmClient* client, int err, const Fid& fid) {
  TulmClntFileAttr fattr;
  if (!IsStaleError(err) || fid.cid == 0 || client->DoGetAttr(fid, &fattr) != ESTALE) return false;
  TRACE(
      JniCommon, Debug,
      "remove: The unlink/rmdir RPC returned %i but the target FID %llu.%llu.%llu does not exist, "
      "considering the unlink/rmdir as successful",
      err, FID_ARGS(fid));
  return true;
}

int Remove(ClientCall& call, std::string_view path, Depth depth) {
  TulmClient* const client = call.client();
  Target target;
  if (int err = FindTarget(call, path, &target)) return err;

  int err = RemoveTarget(client, path, target, depth);
  if (IsGoneAnyway(client, err, target.fid)) err = 0;
  if (err != 0) {
    TRACE(JniCommon, Err, "remove: File %s, rpc error, %s(%lld)", path, STRERROR(err), err);
  }
  // A recursive removal that failed has still removed some.
  if (err == 0 || depth != Depth::kOnlyIfEmpty) client->fidCache().PurgeFidCacheEntries(path);
  client->itab().Invalidate(target.parentFid, /*force=*/false);
  // Through a symbolic link, another path in the cache may lead to the same object.
  client->itab().Invalidate(target.fid, /*force=*/false);
  return err;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_remove(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jboolean recursive, jboolean batched,
    jobject errorValue, jobject userInfo) {
  return Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "remove");
    const JavaString path(env, jpath);
    if (!call.Given(path, "remove failed, could not get path name ")) return -1;
    const Depth treeDepth = batched ? Depth::kWholeTreeInBatches : Depth::kWholeTree;
    return RunPathNative(call, "remove", path, userInfo, [&](const std::string& file) {
      return Remove(call, file, recursive ? treeDepth : Depth::kOnlyIfEmpty);
    });
  });
}

}  // namespace vesk::fs::jni

// The natives of DuveDadent that make directories and links by path.

#include <jni.h>

#include "base/errors.h"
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

int Mkdirs(TulmClient* client, std::string_view path, const MkdirOptions& options, Fid* fid) {
  if (path.size() > kMaxPathLength) return ENAMETOOLONG;
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto [parent, child] = SplitPath(path);

  StalePathRetry retry(client);
  int err = 0;
  do {
    err = client->TraverseAndCreateDirs(parent, child, fid, options);
  } while (retry.After(err, {parent}));

  // When the child itself is the link to the other cluster, the trail is complete.
  Fid parentFid;
  if (err == kErrCrossClusterSymlink &&
      client->LookupFid(parent, &parentFid, {.resolve_last = true}) != 0) {
    ExtendTrail(err, options.trailpath, child);
  }
  return err;
}

void TraceMkdirs(std::string_view path, const MkdirOptions& options, const Fid& fid, int err) {
  if (err != 0) {
    TRACE_AT(Module::JniCommon, LevelOfFailure(err), "mkdirs failed for %s, error %lld", path, err);
    return;
  }
  TRACE(JniCommon, Debug,
        "mkdirs created %s, compress = %s, mask = %o mode = %o, Fid = %llu.%llu.%llu, "
        "chunkSize = %llu",
        path, options.compress ? "true" : "false", options.mask, options.mode, FID_ARGS(fid),
        options.chunkSize);
}

// The directory that a hard link goes into. `*linkName` stays as it is when that is `dst` itself.
int PlaceLink(TulmClient* client, std::string_view dst, Fid* dirFid, std::string_view* linkName) {
  TulmClntFileAttr fattr;
  if (client->LookupFid(dst, dirFid, {.resolve_last = true, .fattr = &fattr}) == 0) {
    if (fattr.isDirectory()) return 0;
    TRACE(JniCommon, Err, "link: Destination path exists: %s, fid = %llu.%llu.%llu", dst,
          FID_ARGS(*dirFid));
    return EEXIST;
  }

  fattr = {};
  if (int err = client->GetParentFid(dst, dirFid, &fattr)) {
    TRACE(JniCommon, Err, "link: Path %s, LookupFid rpc error = %lld", dst, err);
    return err;
  }
  if (!fattr.isDirectory()) {
    TRACE(JniCommon, Err, "link: Parent path not a directory %s, fid = %llu.%llu.%llu", dst,
          FID_ARGS(*dirFid));
    return ENOTDIR;
  }
  *linkName = SplitPath(dst).name;
  return 0;
}

int CreateHardlink(ClientCall& call, std::string_view src, std::string_view dst) {
  TulmClient* const client = call.client();
  Fid srcFid;
  TulmClntFileAttr fattr;
  if (int err = client->LookupFid(src, &srcFid, {.trailpath = call.trailpath(), .fattr = &fattr})) {
    TRACE(JniCommon, Debug, "link: Path %s, LookupFid rpc error = %lld", src, err);
    return err;
  }
  if (fattr.isDirectory()) {
    TRACE(JniCommon, Err, "link: Source path is a directory %s, fid = %llu.%llu.%llu", src,
          FID_ARGS(srcFid));
    return EISDIR;
  }

  Fid dstDirFid;
  std::string_view linkName = SplitPath(src).name;
  if (int err = PlaceLink(client, dst, &dstDirFid, &linkName)) return err;
  TRACE(JniCommon, Debug, "link: name: %s ", linkName);
  const int err = client->Link(srcFid, dstDirFid, linkName);
  if (err != 0) {
    TRACE(JniCommon, Err, "link: failed with error code %d from %s <-> %s", err, src, dst);
  }
  return err;
}

int CreateSymlink(TulmClient* client, std::string_view target, std::string_view link,
                  const MkdirOptions& parents) {
  const auto [parent, name] = SplitPath(link);
  const std::string_view end = link.substr(parent.size());
  TRACE(JniCommon, Debug, "start = %s, end = %s", link, end);
  TRACE(JniCommon, Debug, "parent = %s, end = %s", parent, end);

  StalePathRetry retry(client);
  int err = 0;
  do {
    Fid parentFid;
    err = client->TraverseAndCreateDirs(parent, "", &parentFid, parents);
    if (err != 0) {
      TRACE_AT(Module::JniCommon, LevelOfFailure(err),
               "createsymlink: File %s, TraverseAndCreateDirs rpc error = %lld", link, err);
      return ExtendTrail(err, parents.trailpath, name);
    }
    err = client->createSymlink(parentFid, target, name);
  } while (retry.After(err, {link, parent}));

  if (err != 0) {
    TRACE(JniCommon, Err, "createsymlink failed for file %s, rpc error %s(%lld)", link,
          STRERROR(err), err);
  }
  return err;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_mkdirs(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring jpath, jint mask, jint mode,
                                                              jboolean compress, jlong chunkSize,
                                                              jobject errorValue, jboolean needFid,
                                                              jboolean createParent,
                                                              jobject userInfo) {
  return Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "mkdirs");
    const JavaString path(env, jpath);
    if (!call.Given(path, "mkdirs failed, could not get name")) return EINVAL;
    TRACE(JniCommon, Debug, " -- Enter JNI mkdirs -- %s", path.str());
    const MkdirOptions options = {.mask = mask,
                                  .mode = mode,
                                  .compress = compress != JNI_FALSE,
                                  .chunkSize = static_cast<uint64_t>(chunkSize),
                                  .createIntermediate = createParent != JNI_FALSE,
                                  .trailpath = call.trailpath()};
    Fid fid;
    int err = call.Begin(path, "mkdirs failed, invalid path, path name length of 0", userInfo);
    if (err == 0) {
      err = Mkdirs(call.client(), path, options, &fid);
      TraceMkdirs(path, options, fid, err);
    }
    TRACE(JniCommon, Debug, " -- Exit JNI mkdirs -- %s", path.str());
    return call.Report(err, needFid ? &fid : nullptr);
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_createHardlink(JNIEnv* env, jobject,
                                                                      jlong clntPtr, jstring jsrc,
                                                                      jstring jdst,
                                                                      jobject errorValue,
                                                                      jobject userInfo) {
  Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "createHardlink");
    const JavaString src(env, jsrc);
    const JavaString dst(env, jdst);
    if (!src || !dst) {
      TRACE(JniCommon, Err, "link failed, could not get name");
      return call.Report(-1);
    }
    TRACE(JniCommon, Debug, " -- Enter JNI link -- %s <-> %s", src.str(), dst.str());
    int err = RefuseEmpty(src, "link failed, invalid source, NULL source path name");
    if (err == 0) {
      err =
          call.Begin(dst, "link failed, invalid destination, NULL destination path name", userInfo);
    }
    if (err == 0) err = CreateHardlink(call, src, dst);
    TRACE(JniCommon, Debug, " -- Exit JNI link -- ");
    return call.Report(err);
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_createSymlink(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtarget, jstring src, jboolean createParent,
    jint mask, jint mode, jlong chunkSize, jobject errorValue, jobject userInfo) {
  Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "createSymlink");
    const JavaString target(env, jtarget);
    const JavaString link(env, src);
    if (!call.Given(target, "Open failed, Could not get target name")) return EINVAL;
    if (!call.Given(
            link,
            "Open failed, Could not get the character represention of the symlink name from Java"))
      return EINVAL;
    TRACE(JniCommon, Debug, " -- Enter JNI CreateSymlink -- %s -> %s", link.str(), target.str());
    const MkdirOptions parents = {.mask = mask,
                                  .mode = mode,
                                  .chunkSize = static_cast<uint64_t>(chunkSize),
                                  .createIntermediate = createParent != JNI_FALSE,
                                  .trailpath = call.trailpath()};
    int err =
        call.Begin(link, "createsymlink failed, invalid path, path name length of 0", userInfo);
    if (err == 0) err = CreateSymlink(call.client(), target, link, parents);
    TRACE(JniCommon, Debug, " -- Exit JNI CreateSymlink -- ");
    return call.Report(err);
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni

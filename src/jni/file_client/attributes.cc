// The natives of DuveDadent that read and change the attributes of a file.

#include <jni.h>

#include "base/errors.h"
#include "client/file_attr.h"
#include "jni/common/file_status.h"
#include "jni/common/type_names.h"
#include "jni/common/user_info.h"
#include "jni/file_client/path_native.h"
#include "jni/support/guarded.h"

namespace vesk::fs::jni {
namespace {

// In Java's mask this bit says that the path is the text of a fid. It is never sent.
constexpr jint kPathIsFid = 0x400;
constexpr int kNotGiven = -1;

int GetAttrOfPath(ClientCall& call, const std::string& path, TulmClntFileAttr* fattr) {
  const auto complete = [&](const Fid& fid) {
    const int err = fattr->valid ? 0 : call.client()->GetAttr(fid, fattr);
    fattr->fid = fid;
    return err;
  };
  const PathOutcome outcome = WithFidOf(call, path, PathTarget::kEntry, complete, fattr);
  TraceLookupFailure("getattr", path, outcome);
  if (outcome.operationFailed()) {
    TRACE(JniCommon, Err, "getattr failed for file %s, rpc error %s(%lld)", path,
          STRERROR(outcome.err), outcome.err);
  }
  return outcome.err;
}

// Each name may be null.
int ResolveNames(JNIEnv* env, jstring user, jstring group, jstring compressionName,
                 TulmClntFileAttr* fattr) {
  fattr->uid = fattr->gid = kNotGiven;
  if (int err = user ? GetUid(env, user, &fattr->uid) : 0) return err;
  if (int err = group ? GetGid(env, group, &fattr->gid) : 0) return err;
  return compressionName ? GetCompressionId(env, compressionName, &fattr->compressorType) : 0;
}

// Changes the file `givenFid`, or without one the file at `path`.
int SetAttr(ClientCall& call, const std::string& path, const std::optional<Fid>& givenFid,
            const TulmClntFileAttr& fattr) {
  TRACE(JniCommon, Debug, "setattr: File %s, mode %o", path, fattr.mode);
  const auto set = [&](const Fid& fid) {
    return call.client()->SetAttr(fid, fattr, {.perm = true, .flush = true});
  };
  // A link has no mode of its own.
  const PathTarget target = fattr.mode != kNotGiven ? PathTarget::kFollowed : PathTarget::kEntry;
  const PathOutcome outcome =
      givenFid ? PathOutcome{set(*givenFid)} : WithFidOf(call, path, target, set);
  TraceLookupFailure("setattr", path, outcome);
  if (outcome.operationFailed()) {
    TRACE(JniCommon, Err, "setattr failed for file %s, %s(%lld)", path, STRERROR(outcome.err),
          outcome.err);
  }
  return outcome.err;
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_com_vesk_fs_jni_DuveDadent_getattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jboolean needSlashVesk, jstring authority,
    jobject errorValue, jobject userInfo) {
  return Guarded(env, [&]() -> jobject {
    ClientCall call(env, clntPtr, errorValue, "getattr");
    const JavaString path(env, jpath);
    if (!call.Given(path, "getattr failed, could not get name")) return nullptr;
    TulmClntFileAttr fattr;
    const auto get = [&](const std::string& file) { return GetAttrOfPath(call, file, &fattr); };
    if (RunPathNative(call, "getattr", path, userInfo, get) != 0) return nullptr;

    const auto sympath =
        fattr.isSymboliclink() ? LinkTarget(call.client(), fattr.fid) : std::nullopt;
    const StatusNaming naming = {needSlashVesk != JNI_FALSE, JavaString(env, authority).str()};
    return createJNIFileStatus(env, *call.client(), path.str(), fattr, sympath, naming).release();
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_setattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jint mask, jstring user, jstring group,
    jlong mtime, jlong atime, jint mode, jshort replication, jboolean canCompress,
    jstring compressionName, jlong chunkSize, jboolean wireSecurityEnabled, jboolean audit,
    jobject errorValue, jobject userInfo) {
  return Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "setattr");
    const JavaString path(env, jpath);
    if (!call.Given(path, "setattr failed, could not get name")) return -1;
    TulmClntFileAttr fattr = {.mask = mask & ~kPathIsFid,
                              .replication = replication,
                              .chunkSize = static_cast<uint64_t>(chunkSize),
                              .mode = mode,
                              .mtime = static_cast<uint64_t>(mtime),
                              .atime = static_cast<uint64_t>(atime),
                              .canCompress = canCompress != JNI_FALSE,
                              .wireSecurityEnabled = wireSecurityEnabled != JNI_FALSE,
                              .audit = audit && (mask & TulmClntFileAttr::AttrMaskAudit)};
    return RunPathNative(call, "setattr", path, userInfo, [&](const std::string& file) {
      std::optional<Fid> fid;
      if (int err = mask & kPathIsFid ? createFidFromStr(file, &fid.emplace()) : 0) return err;
      if (int err = ResolveNames(env, user, group, compressionName, &fattr)) return err;
      return SetAttr(call, file, fid, fattr);
    });
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni

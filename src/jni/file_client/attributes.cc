// The natives of DuveDadent that read and change the attributes of a file.

#include <jni.h>

#include "base/errors.h"
#include "client/file_attr.h"
#include "client/tulm_client.h"
#include "jni/common/client_call.h"
#include "jni/common/fid_text.h"
#include "jni/common/file_status.h"
#include "jni/common/type_names.h"
#include "jni/common/user_info.h"
#include "jni/support/guarded.h"
#include "jni/support/strings.h"
#include "namespace/options.h"
#include "namespace/paths.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// In Java's mask this bit says that the path is the text of a fid. It is never sent.
constexpr jint kPathIsFid = 0x400;
constexpr int kNotGiven = -1;

int GetAttrOfPath(ClientCall& call, std::string_view path, TulmClntFileAttr* fattr) {
  TulmClient* const client = call.client();
  StalePathRetry retry(client);
  Fid fid;
  int err = 0;
  do {
    *fattr = {};
    err = client->LookupFid(path, &fid, {.trailpath = call.trailpath(), .fattr = fattr});
    if (err != 0) {
      TRACE(JniCommon, Debug, "getattr: File %s, LookupFid rpc error = %lld", path, err);
      return err;
    }
    if (!fattr->valid) err = client->GetAttr(fid, fattr);
  } while (retry.After(err, {path}));

  if (err != 0) {
    TRACE(JniCommon, Err, "getattr failed for file %s, rpc error %s(%lld)", path, STRERROR(err),
          err);
  }
  fattr->fid = fid;
  return err;
}

// Nothing for what is no symbolic link, or one that cannot be read.
std::optional<std::string> LinkTarget(TulmClient* client, const TulmClntFileAttr& fattr) {
  std::string target;
  if (!fattr.isSymboliclink() || client->Readlink(fattr.fid, &target) != 0) return std::nullopt;
  return target;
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
int SetAttr(ClientCall& call, std::string_view path, const std::optional<Fid>& givenFid,
            const TulmClntFileAttr& fattr) {
  TRACE(JniCommon, Debug, "setattr: File %s, mode %o", path, fattr.mode);
  TulmClient* const client = call.client();
  // A link has no mode of its own.
  const LookupOptions lookup = {.resolve_last = fattr.mode != kNotGiven,
                                .trailpath = call.trailpath()};
  StalePathRetry retry(client);
  int err = 0;
  do {
    Fid fid = givenFid.value_or(Fid());
    if (!givenFid && (err = client->LookupFid(path, &fid, lookup)) != 0) {
      TRACE(JniCommon, Debug, "setattr: File %s, LookupFid rpc error = %lld", path, err);
      return err;
    }
    err = client->SetAttr(fid, fattr, {.perm = true, .flush = true});
  } while (!givenFid && retry.After(err, {path}));

  if (err != 0) {
    TRACE(JniCommon, Err, "setattr failed for file %s, %s(%lld)", path, STRERROR(err), err);
  }
  return err;
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_com_vesk_fs_jni_DuveDadent_getattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jboolean needSlashVesk, jstring authority,
    jobject errorValue, jobject userInfo) {
  return Guarded(env, [&]() -> jobject {
    ClientCall call(env, clntPtr, errorValue);
    const JavaString path(env, jpath);
    if (!path) {
      TRACE(JniCommon, Err, "getattr failed, could not get name");
      return nullptr;
    }
    TRACE(JniCommon, Debug, " -- Enter JNI getattr -- %s", path.str());
    TulmClntFileAttr fattr;
    int err = call.Begin(path, "getattr failed, invalid path, path name length of 0", userInfo);
    if (err == 0) err = GetAttrOfPath(call, path, &fattr);
    const auto sympath = err == 0 ? LinkTarget(call.client(), fattr) : std::nullopt;
    TRACE(JniCommon, Debug, " -- Exit JNI getattr -- %s", path.str());
    if (call.Report(err) != 0) return nullptr;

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
    ClientCall call(env, clntPtr, errorValue);
    const JavaString path(env, jpath);
    if (!path) {
      TRACE(JniCommon, Err, "setattr failed, could not get name");
      return -1;
    }
    TRACE(JniCommon, Debug, " -- Enter JNI setattr -- %s", path.str());
    TulmClntFileAttr fattr = {.mask = mask & ~kPathIsFid,
                              .replication = replication,
                              .chunkSize = static_cast<uint64_t>(chunkSize),
                              .mode = mode,
                              .mtime = static_cast<uint64_t>(mtime),
                              .atime = static_cast<uint64_t>(atime),
                              .canCompress = canCompress != JNI_FALSE,
                              .wireSecurityEnabled = wireSecurityEnabled != JNI_FALSE,
                              .audit = audit && (mask & TulmClntFileAttr::AttrMaskAudit)};
    std::optional<Fid> fid;
    int err = call.Begin(path, "setattr failed, invalid path, path name length of 0", userInfo);
    if (err == 0 && (mask & kPathIsFid)) err = createFidFromStr(path.str(), &fid.emplace());
    if (err == 0) err = ResolveNames(env, user, group, compressionName, &fattr);
    if (err == 0) err = SetAttr(call, path, fid, fattr);
    TRACE(JniCommon, Debug, " -- Exit JNI setattr -- %s", path.str());
    return call.Report(err);
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni

// The natives of DuveDadent for volumes, their snapshots and their tiers. They give -1 for an
// argument that is missing or is no path.

#include <jni.h>

#include <string>

#include "base/errors.h"
#include "client/fid_cache.h"
#include "jni/file_client/path_native.h"
#include "jni/support/guarded.h"

namespace vesk::fs::jni {
namespace {

constexpr int kBadArgument = -1;

bool HasParent(std::string_view path) { return path.find('/') != std::string_view::npos; }

int LookUpParent(TulmClient* client, const char* native, std::string_view path, Fid* parentFid,
                 const char* user = nullptr) {
  const int err = client->LookupFid(SplitPath(path).parent, parentFid,
                                    {.resolve_last = true, .username = user});
  if (err != 0) {
    TRACE(JniCommon, Debug, "%s: LookupFid failed for %s, error = %lld", native, path, err);
  }
  return err;
}

int CreateVolLink(TulmClient* client, std::string_view volName, std::string_view volLink,
                  bool writeable, bool hidden) {
  Fid parentFid;
  if (int err = LookUpParent(client, "createVolLink", volLink, &parentFid)) return err;
  const int err =
      client->createVolLink(volName, parentFid, SplitPath(volLink).name, writeable, hidden);
  if (err != 0) {
    TRACE(JniCommon, Err, "createVolLink failed for link %s, error %s(%lld)", volLink,
          STRERROR(err), err);
  }
  return err;
}

int DeleteVolLink(TulmClient* client, std::string_view volLink) {
  Fid parentFid;
  if (LookUpParent(client, "deleteLink", volLink, &parentFid) != 0) return kBadArgument;
  if (int err = client->deleteVolLink(parentFid, SplitPath(volLink).name)) {
    TRACE(JniCommon, Err, "deleteVolLink failed for volumeLink %s, error %lld", volLink, err);
    return err;
  }
  client->fidCache().PurgeFidCacheEntries(volLink);
  return 0;
}

int Mount(TulmClient* client, std::string_view volName, std::string_view mountPath,
          const char* user, int mode) {
  if (!HasParent(mountPath)) return kBadArgument;
  Fid parentFid;
  if (int err = LookUpParent(client, "mountVolume", mountPath, &parentFid, user)) return err;
  const int err =
      client->MountVolume(parentFid, SplitPath(mountPath).name, mountPath, volName, user, mode);
  if (err != 0) {
    TRACE(JniCommon, Err, ": Could not mount volume %s at %s, error = %lld", volName, mountPath,
          err);
  }
  return err;
}

int Unmount(TulmClient* client, std::string_view volName, const JavaString& mountPath,
            const Fid& parentFid, const char* user) {
  if (!mountPath) TRACE(JniCommon, Err, "unmount volume failed, could not get mount point name");
  if (!HasParent(mountPath)) return kBadArgument;
  if (int err = client->UnmountVolume(parentFid, SplitPath(mountPath).name, volName, user)) {
    TRACE(JniCommon, Err, "unmount volume failed, could not unmount volume at %serror %s(%lld)",
          mountPath.str(), STRERROR(err), err);
    return err;
  }
  client->fidCache().PurgeFidCacheEntries(mountPath.str());
  return 0;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_createVolLink(
    JNIEnv* env, jobject, jlong clntPtr, jstring jvolName, jstring jvolLink, jboolean writeable,
    jboolean hidden, jobject userInfo) {
  return Guarded(env, [&] {
    const ClientCall call(env, clntPtr, nullptr, "createVolLink");
    const JavaString volName(env, jvolName);
    const JavaString volLink(env, jvolLink);
    if (!volName) {
      TRACE(JniCommon, Err, "createVolLink failed, could not extract volume name");
      return kBadArgument;
    }
    if (!volLink) {
      TRACE(JniCommon, Err, "createVolLink failed for volume %s, could not extract volLink",
            volName.str());
      return kBadArgument;
    }
    if (!HasParent(volLink)) {
      TRACE(JniCommon, Err, "createVolLink failed for volume %s, Invalid path", volLink.str());
      return kBadArgument;
    }
    TRACE(JniCommon, Debug, " -- Enter JNI createVolLink -- volume %s, volLink %s", volName.str(),
          volLink.str());
    int err = call.ActAs(userInfo);
    if (err == 0) err = CreateVolLink(call.client(), volName, volLink, writeable, hidden);
    TRACE(JniCommon, Debug, " -- Exit JNI createVolLink  -- volume %s ", volName.str());
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_deleteVolLink(JNIEnv* env, jobject,
                                                                     jlong clntPtr,
                                                                     jstring jvolLink,
                                                                     jobject userInfo) {
  return Guarded(env, [&] {
    const ClientCall call(env, clntPtr, nullptr, "deleteVolLink");
    const JavaString volLink(env, jvolLink);
    if (!volLink) TRACE(JniCommon, Err, "deleteVolLink failed, could not extract volume name");
    if (!HasParent(volLink)) return kBadArgument;
    TRACE(JniCommon, Debug, " -- Enter JNI deleteVolLink -- volLink %s", volLink.str());
    int err = call.ActAs(userInfo);
    if (err == 0) err = DeleteVolLink(call.client(), volLink);
    TRACE(JniCommon, Debug, " -- Exit JNI deleteVolLink  -- volLink %s", volLink.str());
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_mountVolume(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jstring jvolName,
                                                                   jstring jmountPath, jstring user,
                                                                   jobject userInfo, jint mode) {
  return Guarded(env, [&] {
    const ClientCall call(env, clntPtr, nullptr, "mountVolume");
    const JavaString volName(env, jvolName);
    const JavaString mountPath(env, jmountPath);
    if (!volName) {
      TRACE(JniCommon, Err, "volume mount failed, could not get volume name");
      return kBadArgument;
    }
    if (!mountPath) {
      TRACE(JniCommon, Err, "mount failed for volume %s, could not get mount point name",
            volName.str());
      return kBadArgument;
    }
    TRACE(JniCommon, Debug, " -- Enter JNI mountVolume -- %s", volName.str());
    int err = call.ActAs(userInfo);
    if (err == 0) {
      err = Mount(call.client(), volName, mountPath, JavaString(env, user).c_str(), mode);
    }
    TRACE(JniCommon, Debug, " -- Exit JNI mountVolume -- %s", volName.str());
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_unmountVolume(
    JNIEnv* env, jobject, jlong clntPtr, jstring jvolName, jstring jmountPath, jstring user,
    jint pCid, jint pCinum, jint pUniq, jobject userInfo) {
  return Guarded(env, [&] {
    const ClientCall call(env, clntPtr, nullptr, "unmountVolume");
    const JavaString volName(env, jvolName);
    const JavaString mountPath(env, jmountPath);
    if (!volName) {
      TRACE(JniCommon, Err, "unmount volume failed, could not get volume name");
      return kBadArgument;
    }
    TRACE(JniCommon, Debug, " -- Enter JNI unmountVolume -- %s (path %s)", volName.str(),
          mountPath.str());
    int err = call.ActAs(userInfo);
    if (err == 0) {
      err = Unmount(call.client(), volName, mountPath, FidOf(pCid, pCinum, pUniq),
                    JavaString(env, user).c_str());
    }
    TRACE(JniCommon, Debug, " -- Exit JNI unmountVolume -- %s", volName.str());
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_createSnapshot(
    JNIEnv* env, jobject, jlong clntPtr, jstring jvolName, jint volId, jint rootCid,
    jstring jsnapshot, jboolean mirrorSnapshot, jstring user, jobject userInfo) {
  return Guarded(env, [&] {
    const ClientCall call(env, clntPtr, nullptr, "createSnapshot");
    const JavaString snapshot(env, jsnapshot);
    const JavaString volName(env, jvolName);
    if (!snapshot || !volName) {
      TRACE(JniCommon, Err, "create snapshot failed, could not get %s name",
            snapshot ? "volume" : "snapshot");
      return kBadArgument;
    }
    TRACE(JniCommon, Debug, " -- Enter JNI createSnapshot -- volume %s, snapshot %s", volName.str(),
          snapshot.str());
    int err = call.ActAs(userInfo);
    if (err == 0) {
      err = call.client()->createSnapshot(volName, volId, rootCid, snapshot, mirrorSnapshot,
                                          JavaString(env, user).c_str());
      if (err != 0) {
        TRACE(JniCommon, Err, "create snapshot failed for snapshot %s error %s(%lld)",
              snapshot.str(), STRERROR(err), err);
      }
    }
    TRACE(JniCommon, Debug, " -- Exit JNI createSnapshot -- ");
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_tierOp(JNIEnv* env, jobject, jlong clntPtr,
                                                              jint op, jstring jpath,
                                                              jboolean verbose, jobject errorValue,
                                                              jobject userInfo) {
  return Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "tierOp");
    const JavaString path(env, jpath);
    if (!call.Given(path, "tierOp " + std::to_string(op) + " failed, could not get name")) {
      return kBadArgument;
    }
    int status = 0;
    RunPathNative(call, "tierOp", path, userInfo, [&](const std::string& file) {
      status = call.client()->TierOp(file, op, verbose);
      return 0;
    });
    return status;
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni

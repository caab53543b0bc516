// The natives of DuveDadent for extended attributes, and for the access-control expressions that
// one of them holds.

#include <jni.h>

#include "base/errors.h"
#include "fileserver.pb.h"
#include "jni/file_client/path_native.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "namespace/aces.h"

namespace vesk::fs::jni {
namespace {

// Traces the outcome; `failure` is how the native's message about its own operation begins.
int Conclude(const char* native, const char* failure, std::string_view path,
             const PathOutcome& outcome) {
  TraceLookupFailure(native, path, outcome);
  if (outcome.operationFailed()) {
    TRACE(JniCommon, Debug, "%s failed for file %s, %s(%lld)", failure, path, STRERROR(outcome.err),
          outcome.err);
  }
  return outcome.err;
}

int SetXAttr(ClientCall& call, const std::string& path, std::string_view name,
             std::string_view value) {
  TRACE(JniCommon, Debug, "setxattr %s xvalLen %d", path, value.size());
  if (name == kAceName) {
    TRACE(JniCommon, Err, "Invalid xattr: ace, use setace command to set fileace");
    return EINVAL;
  }
  const auto set = [&](const Fid& fid) { return call.client()->SetXAttr(fid, name, value); };
  return Conclude("setxattr", "setxattr: setxattr", path,
                  WithFidOf(call, path, PathTarget::kEntry, set));
}

PathOutcome RemoveXAttr(ClientCall& call, const std::string& path, std::string_view name) {
  return WithFidOf(call, path, PathTarget::kAttribute,
                   [&](const Fid& fid) { return call.client()->RemoveXAttr(fid, name); });
}

// ENOENT stands for a missing attribute as for a missing file.
int GetXAttrJNI(ClientCall& call, const std::string& path, std::string_view xname,
                GetXAttrResponse* getxResp) {
  const PathOutcome outcome = WithFidOf(call, path, PathTarget::kAttribute, [&](const Fid& fid) {
    return call.client()->GetXAttr(fid, xname, getxResp);
  });
  TraceLookupFailure("GetXAttr", path, outcome);
  return outcome.err;
}

// The whole of a native that returns the reply about one attribute.
jbyteArray GetXAttr(ClientCall&& call, const char* native, const JavaString& file,
                    std::string_view name, jobject userInfo) {
  GetXAttrResponse resp;
  const int status = RunPathNative(call, native, file, userInfo, [&](const std::string& path) {
    const int err = GetXAttrJNI(call, path, name, &resp);
    if (err != 0) {
      TRACE(JniCommon, Debug, "%s: getxattr failed for file %s, %s(%lld)", native, path,
            STRERROR(err), err);
    }
    return err;
  });
  return status == 0 ? NewByteArray(call.env(), resp).release() : nullptr;
}

int ReadAces(JNIEnv* env, jbyteArray bytes, FileACEs* faceIn) {
  if (ReadMessage(env, bytes, faceIn) != 0) {
    TRACE(JniCommon, Err, "setace failed, FileACEs could not be parsed.");
    return EINVAL;
  }
  for (int i = 0; i < faceIn->aces_size(); ++i) {
    const FileACE& ace = faceIn->aces(i);
    TRACE(JniCommon, Debug, "setace %d: accessType %d ace %s", i, ace.accesstype(), ace.boolexp());
  }
  return 0;
}

// Works on a copy of the call: the trail of this look-up is not for Java.
int MergeCurrentFileAces(ClientCall& call, const std::string& path, FileACEs* faceIn) {
  GetXAttrResponse resp;
  if (int err = GetXAttrJNI(call, path, kAceName, &resp)) return err == ENOENT ? 0 : err;
  FileACEs current;
  if (ParseMessage(resp.value(), &current) != 0) {
    TRACE(JniCommon, Err, "MergeCurrentFileAces failed, Current FileACEs could not be parsed");
    return EIO;
  }
  MergeAces(current, faceIn);
  return 0;
}

PathOutcome StoreAces(ClientCall& call, const std::string& path, std::string_view value,
                      const JavaString& hintPath) {
  TulmClient* const client = call.client();
  const LookupOptions lookup = {.trailpath = call.trailpath()};
  for (StalePathRetry retry(client);;) {
    Fid hintFid;
    Fid fid;
    if (int err = hintPath ? client->LookupFid(hintPath, &hintFid, lookup) : 0) return {err, true};
    if (int err = client->LookupFid(path, &fid, lookup)) return {err, true};
    const int err = client->SetXAttr(fid, kAceName, value, hintPath ? &hintFid : nullptr);
    if (!retry.After(err, {path})) return {err};
  }
}

int SetAces(ClientCall& call, const std::string& path, jbyteArray aces, bool isSet,
            const JavaString& hintPath) {
  if (hintPath && hintPath.empty()) {
    TRACE(JniCommon, Err, "setace failed, invalid hintace path, hintace path name length of 0");
    return EINVAL;
  }
  FileACEs faceIn;
  if (int err = ReadAces(call.env(), aces, &faceIn)) return err;
  if (int err = isSet ? 0 : MergeCurrentFileAces(call, path, &faceIn)) return err;

  const FileACEs stored = InStoredOrder(faceIn);
  std::string value;
  if (int err = SerializeMessage(stored, &value)) return err;
  TRACE(JniCommon, Debug, "setace %s xvalLen %d numAces %d %d", path, value.size(),
        faceIn.aces_size(), stored.aces_size());

  const PathOutcome outcome = StoreAces(call, path, value, hintPath);
  if (outcome.lookupFailed || outcome.err != ENOSYS) {
    return Conclude("setace", "setace: setxattr", path, outcome);
  }
  TRACE(JniCommon, Err,
        "FileAce feature is not supported. Please enable RADI feature - "
        "\"vkfs.feature.fileace.support\"");
  return ENOSYS;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_setxattr(JNIEnv* env, jobject, jlong clntPtr,
                                                                jstring jpath, jstring name,
                                                                jbyteArray jvalue,
                                                                jobject errorValue,
                                                                jobject userInfo) {
  return Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "setxattr");
    const std::optional<std::string> value = ReadBytes(env, jvalue);
    if (!value) {
      TRACE(JniCommon, Debug, "setxattr failed, value not provided");
      return call.Report(EINVAL);
    }
    return RunPathNative(call, "setxattr", {env, jpath}, userInfo, [&](const std::string& path) {
      return SetXAttr(call, path, JavaString(env, name), *value);
    });
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_DuveDadent_getxattr(JNIEnv* env, jobject,
                                                                      jlong clntPtr, jstring jpath,
                                                                      jstring name,
                                                                      jobject errorValue,
                                                                      jobject userInfo) {
  return Guarded(env, [&] {
    return GetXAttr({env, clntPtr, errorValue, "getxattr"}, "getxattr", {env, jpath},
                    JavaString(env, name), userInfo);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_DuveDadent_listxattr(JNIEnv* env, jobject,
                                                                       jlong clntPtr, jstring jpath,
                                                                       jobject errorValue,
                                                                       jobject userInfo) {
  return Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "listxattr");
    ListXAttrResponse resp;
    const auto list = [&](const Fid& fid) { return call.client()->ListXAttr(fid, &resp); };
    const int err =
        RunPathNative(call, "listxattr", {env, jpath}, userInfo, [&](const std::string& path) {
          return Conclude("listxattr", "listxattr", path,
                          WithFidOf(call, path, PathTarget::kEntry, list));
        });
    return err == 0 ? NewByteArray(env, resp).release() : nullptr;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_removexattr(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jstring jpath,
                                                                   jstring jname,
                                                                   jobject errorValue,
                                                                   jobject userInfo) {
  return Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "removexattr");
    const JavaString name(env, jname);
    return RunPathNative(call, "removexattr", {env, jpath}, userInfo, [&](const std::string& path) {
      if (name.str() == kAceName) {
        TRACE(JniCommon, Err, "Invalid xattr: ace, use delace command to remove fileace");
        return EINVAL;
      }
      return Conclude("removexattr", "removexattr", path, RemoveXAttr(call, path, name));
    });
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_DuveDadent_getace(JNIEnv* env, jobject,
                                                                    jlong clntPtr, jstring jpath,
                                                                    jobject errorValue,
                                                                    jobject userInfo) {
  return Guarded(env, [&] {
    return GetXAttr({env, clntPtr, errorValue, "getace"}, "getace", {env, jpath}, kAceName,
                    userInfo);
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_delace(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring jpath, jobject errorValue,
                                                              jobject userInfo) {
  return Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "delace");
    return RunPathNative(call, "delace", {env, jpath}, userInfo, [&](const std::string& path) {
      return Conclude("delace", "delace: removexattr", path, RemoveXAttr(call, path, kAceName));
    });
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_setace(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring jpath, jbyteArray aces,
                                                              jboolean isSet, jstring hintAcePath,
                                                              jobject errorValue,
                                                              jobject userInfo) {
  return Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "setace");
    return RunPathNative(call, "setace", {env, jpath}, userInfo, [&](const std::string& path) {
      return SetAces(call, path, aces, isSet, JavaString(env, hintAcePath));
    });
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni

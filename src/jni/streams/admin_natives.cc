// The natives of TovrinJniAdmin: Java administers topics through one TovrinAdmin, acting as the
// VeskUserInfo user it passes on each call. Results are int statuses, or serialized messages with
// the error left in the "error" field of the caller's ErrorValue.

#include <jni.h>

#include <cerrno>
#include <string>

#include "base/errors.h"
#include "client/fid.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/references.h"
#include "jni/support/strings.h"
#include "stream/tovrin_admin.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// The caller's object carries the error only if its class has the field.
void SetErrorField(JNIEnv* env, jobject errorValue, int error) {
  if (errorValue == nullptr) return;
  const LocalRef<jclass> cls(env, env->GetObjectClass(errorValue));
  const jfieldID field = env->GetFieldID(cls.get(), "error", "I");
  if (field == nullptr) {
    env->ExceptionClear();  // NoSuchFieldError: this class has nowhere to put it.
    return;
  }
  env->SetIntField(errorValue, field, error);
}

// The name argument of a native as the admin operation takes it, with the caller's identity set
// up for the thread on the name's cluster. `error()` is 0 when the operation may go ahead.
class AdminCall {
 public:
  AdminCall(JNIEnv* env, jlong clntPtr, jstring jname, jobject userInfo, const char* what)
      : admin_(FromHandle<TovrinAdmin>(clntPtr)), name_(env, jname) {
    // A zero handle must not read as done.
    if (admin_ == nullptr) {
      error_ = EINVAL;
      return;
    }
    if (!name_) {
      TRACE(StreamsClient, Err, "Could not extract %s from java string", what);
      error_ = EINVAL;
      return;
    }
    error_ = admin_->SetThreadUserInfo(env, userInfo, name_.str());
  }

  int error() const { return error_; }
  TovrinAdmin& admin() const { return *admin_; }
  StringRef name() const { return name_.str(); }

 private:
  TovrinAdmin* const admin_;
  const JavaString name_;
  int error_ = 0;
};

// The serialized reply on success; otherwise null, with the error in `errorValue`.
jbyteArray Reply(JNIEnv* env, int error, const MessageLite& reply, jobject errorValue) {
  if (error == 0) return NewByteArray(env, reply).release();
  SetErrorField(env, errorValue, error);
  return nullptr;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_OpenAdmin(JNIEnv* env, jobject) {
  return Guarded(env, [&] { return ToHandle(new TovrinAdmin(nullptr, env)); });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_CreateTopic(JNIEnv* env, jobject,
                                                                       jlong clntPtr, jstring topic,
                                                                       jint nfeeds,
                                                                       jobject userInfo) {
  return Guarded(env, [&]() -> jint {
    const AdminCall call(env, clntPtr, topic, userInfo, "topic");
    if (call.error() != 0) return call.error();
    return call.admin().CreateTopic(call.name(), nfeeds);
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_CreateTopicWithDefaultFeeds(
    JNIEnv* env, jobject, jlong clntPtr, jstring topic, jobject userInfo) {
  return Guarded(env, [&]() -> jint {
    const AdminCall call(env, clntPtr, topic, userInfo, "topic");
    if (call.error() != 0) return call.error();
    return call.admin().CreateTopic(call.name());
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_EditTopic(JNIEnv* env, jobject,
                                                                     jlong clntPtr, jstring topic,
                                                                     jint nfeeds,
                                                                     jobject userInfo) {
  return Guarded(env, [&]() -> jint {
    const AdminCall call(env, clntPtr, topic, userInfo, "topic");
    if (call.error() != 0) return call.error();
    return call.admin().EditTopic(call.name(), nfeeds);
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_DeleteTopic(JNIEnv* env, jobject,
                                                                       jlong clntPtr, jstring topic,
                                                                       jobject userInfo) {
  return Guarded(env, [&]() -> jint {
    const AdminCall call(env, clntPtr, topic, userInfo, "topic");
    if (call.error() != 0) return call.error();
    return call.admin().DeleteTopic(call.name());
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_GetTopicMetaEntry(
    JNIEnv* env, jobject, jlong clntPtr, jstring topic, jobject errorValue, jobject userInfo) {
  return Guarded(env, [&]() -> jbyteArray {
    const AdminCall call(env, clntPtr, topic, userInfo, "topic");
    TovrinTopicMetaEntry entry;
    int err = call.error();
    if (err == 0) err = call.admin().GetTopicMetaEntry(call.name(), &entry);
    return Reply(env, err, entry, errorValue);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_StatTopicFeed(
    JNIEnv* env, jobject, jlong clntPtr, jstring topic, jint feedId, jboolean headOnly,
    jobject errorValue, jobject userInfo) {
  return Guarded(env, [&]() -> jbyteArray {
    const AdminCall call(env, clntPtr, topic, userInfo, "topic");
    TopicFeedStatInfo stat;
    int err = call.error();
    if (err == 0) err = call.admin().StatTopicFeed(call.name(), feedId, headOnly, &stat);
    return Reply(env, err, stat, errorValue);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_StatFeedsOnTablet(
    JNIEnv* env, jobject, jlong clntPtr, jstring stream, jint cid, jint cinum, jint uniq,
    jobject errorValue, jobject userInfo) {
  return Guarded(env, [&]() -> jbyteArray {
    const AdminCall call(env, clntPtr, stream, userInfo, "stream");
    TopicFeedStatResponse reply;
    int err = call.error();
    if (err == 0) {
      const Fid fid{static_cast<uint32_t>(cid), static_cast<uint32_t>(cinum),
                    static_cast<uint32_t>(uniq)};
      err = call.admin().StatFeedsOnTablet(call.name(), fid, &reply);
    }
    return Reply(env, err, reply, errorValue);
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_CloseAdmin(JNIEnv* env, jobject,
                                                                      jlong clntPtr) {
  Guarded(env, [&] {
    TRACE(StreamsClient, Debug, " -- Enter JNI CloseAdmin -- ");
    delete FromHandle<TovrinAdmin>(clntPtr);
    TRACE(StreamsClient, Debug, " -- Exit JNI CloseAdmin -- ");
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni

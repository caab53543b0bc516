// The natives of TovrinJniAdmin: Java administers topics through one TovrinAdmin, acting as the
// VeskUserInfo user it passes on each call. Results are int statuses, or serialized messages with
// the error left in the "error" field of the caller's ErrorValue.

#include <jni.h>

#include <cerrno>
#include <string>

#include "base/errors.h"
#include "client/fid.h"
#include "jni/streams/stream_handles.h"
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

// The name argument of the native `native` as the admin operation takes it, with the caller's
// identity set up for the thread on the name's cluster. `error()` is 0 when the operation may go
// ahead.
class AdminCall {
 public:
  AdminCall(JNIEnv* env, const char* native, jlong clntPtr, jstring jname, jobject userInfo,
            const char* what)
      : admin_(clntPtr, kTopicAdminKind, native), name_(env, jname) {
    // A zero or closed handle must not read as done.
    if (!admin_) {
      error_ = admin_.error();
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
  TovrinAdmin& admin() const { return *admin_.get(); }
  StringRef name() const { return name_.str(); }

 private:
  const JavaHandle<TovrinAdmin> admin_;
  const JavaString name_;
  int error_ = 0;
};

// An int native: the operation's result, or why it could not be called.
template <typename Operation>
jint IntNative(JNIEnv* env, const char* native, jlong clntPtr, jstring topic, jobject userInfo,
               Operation operation) {
  return Guarded(env, [&]() -> jint {
    const AdminCall call(env, native, clntPtr, topic, userInfo, "topic");
    if (call.error() != 0) return call.error();
    return operation(call.admin(), call.name());
  });
}

// A byte[] native: the serialized reply on success; otherwise null, with the error in
// `errorValue`.
template <typename Reply, typename Operation>
jbyteArray ReplyNative(JNIEnv* env, const char* native, jlong clntPtr, jstring name,
                       const char* what, jobject errorValue, jobject userInfo,
                       Operation operation) {
  return Guarded(env, [&]() -> jbyteArray {
    const AdminCall call(env, native, clntPtr, name, userInfo, what);
    Reply reply;
    int err = call.error();
    if (err == 0) err = operation(call.admin(), call.name(), &reply);
    if (err == 0) return NewByteArray(env, reply).release();
    SetErrorField(env, errorValue, err);
    return nullptr;
  });
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_OpenAdmin(JNIEnv* env, jobject) {
  if (CreateRefused("OpenAdmin") != 0) return 0;
  return Guarded(env, [&] { return HandOut(new TovrinAdmin(nullptr, env), kTopicAdminKind); });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_CreateTopic(JNIEnv* env, jobject,
                                                                       jlong clntPtr, jstring topic,
                                                                       jint nfeeds,
                                                                       jobject userInfo) {
  return IntNative(
      env, "CreateTopic", clntPtr, topic, userInfo,
      [&](TovrinAdmin& admin, StringRef name) { return admin.CreateTopic(name, nfeeds); });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_CreateTopicWithDefaultFeeds(
    JNIEnv* env, jobject, jlong clntPtr, jstring topic, jobject userInfo) {
  return IntNative(env, "CreateTopicWithDefaultFeeds", clntPtr, topic, userInfo,
                   [](TovrinAdmin& admin, StringRef name) { return admin.CreateTopic(name); });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_EditTopic(JNIEnv* env, jobject,
                                                                     jlong clntPtr, jstring topic,
                                                                     jint nfeeds,
                                                                     jobject userInfo) {
  return IntNative(
      env, "EditTopic", clntPtr, topic, userInfo,
      [&](TovrinAdmin& admin, StringRef name) { return admin.EditTopic(name, nfeeds); });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_DeleteTopic(JNIEnv* env, jobject,
                                                                       jlong clntPtr, jstring topic,
                                                                       jobject userInfo) {
  return IntNative(env, "DeleteTopic", clntPtr, topic, userInfo,
                   [](TovrinAdmin& admin, StringRef name) { return admin.DeleteTopic(name); });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_GetTopicMetaEntry(
    JNIEnv* env, jobject, jlong clntPtr, jstring topic, jobject errorValue, jobject userInfo) {
  return ReplyNative<TovrinTopicMetaEntry>(
      env, "GetTopicMetaEntry", clntPtr, topic, "topic", errorValue, userInfo,
      [](TovrinAdmin& admin, StringRef name, TovrinTopicMetaEntry* entry) {
        return admin.GetTopicMetaEntry(name, entry);
      });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_StatTopicFeed(
    JNIEnv* env, jobject, jlong clntPtr, jstring topic, jint feedId, jboolean headOnly,
    jobject errorValue, jobject userInfo) {
  return ReplyNative<TopicFeedStatInfo>(
      env, "StatTopicFeed", clntPtr, topic, "topic", errorValue, userInfo,
      [&](TovrinAdmin& admin, StringRef name, TopicFeedStatInfo* stat) {
        return admin.StatTopicFeed(name, feedId, headOnly != JNI_FALSE, stat);
      });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_StatFeedsOnTablet(
    JNIEnv* env, jobject, jlong clntPtr, jstring stream, jint cid, jint cinum, jint uniq,
    jobject errorValue, jobject userInfo) {
  const Fid fid{static_cast<uint32_t>(cid), static_cast<uint32_t>(cinum),
                static_cast<uint32_t>(uniq)};
  return ReplyNative<TopicFeedStatResponse>(
      env, "StatFeedsOnTablet", clntPtr, stream, "stream", errorValue, userInfo,
      [&](TovrinAdmin& admin, StringRef name, TopicFeedStatResponse* reply) {
        return admin.StatFeedsOnTablet(name, fid, reply);
      });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_CloseAdmin(JNIEnv* env, jobject,
                                                                      jlong clntPtr) {
  Guarded(env, [&] {
    TRACE(StreamsClient, Debug, " -- Enter JNI CloseAdmin -- ");
    // Nothing for 0; a closed or made-up handle is refused with a trace line.
    if (clntPtr == 0) return;
    if (const int err = CloseHandle(AddressOf(clntPtr), kTopicAdminKind)) {
      TRACE_TEXT(StreamsClient, Err,
                 HandleCall(AddressOf(clntPtr), kTopicAdminKind).Refusal("CloseAdmin"));
      (void)err;
      return;
    }
    delete FromHandle<TovrinAdmin>(clntPtr);
    TRACE(StreamsClient, Debug, " -- Exit JNI CloseAdmin -- ");
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni

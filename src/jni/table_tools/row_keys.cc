#include "jni/table_tools/row_keys.h"

#include <memory>

#include "dbfilters.pb.h"
#include "jni/support/references.h"
#include "trace/trace.h"

namespace vesk::fs::jni {

void jniCopyKey(JNIEnv* env, jbyteArray array, StringRef* key) {
  if (array == nullptr) {
    *key = {};
    return;
  }
  const jsize len = env->GetArrayLength(array);
  auto* copy = new char[static_cast<size_t>(len) + 1];
  env->GetByteArrayRegion(array, 0, len, reinterpret_cast<jbyte*>(copy));
  copy[len] = '\0';
  *key = StringRef(copy, static_cast<size_t>(len));
}

void jniGetKey(JNIEnv* env, jobject object, jfieldID field, StringRef* key) {
  const LocalRef<jbyteArray> array(env,
                                   static_cast<jbyteArray>(env->GetObjectField(object, field)));
  jniCopyKey(env, array.get(), key);
}

StringRef* jniGetKey(JNIEnv* env, jobject object, jfieldID field) {
  auto key = std::make_unique<StringRef>();
  jniGetKey(env, object, field, key.get());
  return key.release();
}

void jniReleaseKeyCopy(StringRef* key) {
  delete[] key->data();
  *key = {};
}

void jniReleaseKey(StringRef* key) {
  if (key == nullptr) return;
  jniReleaseKeyCopy(key);
  delete key;
}

FilterMsg* jniGetFilterMsg(JNIEnv* env, jobject object, jfieldID field, JavaFilter* kind) {
  JavaFilter ignored;
  JavaFilter& outcome = kind != nullptr ? *kind : ignored;
  auto filter = std::make_unique<FilterMsg>();
  outcome = JavaFilter::kNone;
  const LocalRef<jbyteArray> array(env,
                                   static_cast<jbyteArray>(env->GetObjectField(object, field)));
  const jsize len = array ? env->GetArrayLength(array.get()) : 0;
  if (len == 0) return filter.release();
  const auto bytes = std::make_unique<char[]>(static_cast<size_t>(len) + 1);
  env->GetByteArrayRegion(array.get(), 0, len, reinterpret_cast<jbyte*>(bytes.get()));
  bytes[len] = '\0';
  TRACE(JniCommon, Debug, "Using filter");
  if (!filter->ParseFromArray(bytes.get(), len)) {
    TRACE(JniCommon, Err, "Failed to parse filter object");
    outcome = JavaFilter::kUnusable;
    return nullptr;
  }
  outcome = JavaFilter::kParsed;
  return filter.release();
}

}  // namespace vesk::fs::jni

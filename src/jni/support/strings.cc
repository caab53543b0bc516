/*
 * Copies Java strings into C++ ones and makes new Java strings, where a failure either unwinds or
 * is cleared.
 */
#include "jni/support/strings.h"

namespace vesk::fs::jni {

JavaString::JavaString(JNIEnv* env, jstring string) : present_(string != nullptr) {
  if (!present_) return;
  text_.resize(env->GetStringUTFLength(string));
  // The region is counted in UTF-16 units but the buffer in bytes: "é" is 1 unit and 2 bytes.
  env->GetStringUTFRegion(string, 0, env->GetStringLength(string), text_.data());
}

LocalRef<jstring> NewString(JNIEnv* env, const char* text) {
  if (text == nullptr) return {};
  LocalRef string(env, env->NewStringUTF(text));
  if (!string) throw PendingJavaException();
  return string;
}

LocalRef<jstring> TryNewString(JNIEnv* env, const char* text) {
  LocalRef string(env, env->NewStringUTF(text));
  if (!string) env->ExceptionClear();
  return string;
}

}  // namespace vesk::fs::jni

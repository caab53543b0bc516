/*
 * Looks up a class and then its member ids in a chain, where a step asks the VM only if the one
 * before it succeeded.
 */
#include "jni/support/fields_info.h"

#include "jni/support/trace_text.h"

namespace vesk::fs::jni {

template <typename Id>
Id JavaIds::Expect(Id found, const char* complaint) {
  initSuccess_ = found != nullptr;
  if (!initSuccess_ && complaint != nullptr) TraceErrorText(complaint);
  return found;
}

JavaIds::JavaIds(JNIEnv* env, jclass javaClass, const char* complaint)
    : env_(env),
      class_(javaClass != nullptr ? static_cast<jclass>(env->NewGlobalRef(javaClass)) : nullptr) {
  Expect(class_, complaint);
}

jfieldID JavaIds::FindField(const char* name, const char* signature, const char* complaint) {
  // A failed lookup leaves a Java error pending, under which GetFieldID must not be called; later
  // ids are simply null.
  return initSuccess_ ? Expect(env_->GetFieldID(class_, name, signature), complaint) : nullptr;
}

jmethodID JavaIds::FindMethod(const char* name, const char* signature, const char* complaint) {
  return initSuccess_ ? Expect(env_->GetMethodID(class_, name, signature), complaint) : nullptr;
}

}  // namespace vesk::fs::jni

/*
 * Fills caches of classes and constructor ids on demand; Cache must succeed before NewArray or a
 * constructor lookup uses the class.
 */
#include "jni/support/java_class.h"

#include <cstdio>

#include "jni/support/arrays.h"
#include "jni/support/trace_text.h"

namespace vesk::fs::jni {

JavaClass::Outcome JavaClass::Cache(JNIEnv* env) {
  if (get() != nullptr) return Outcome::kCached;
  const LocalRef found(env, env->FindClass(name_));
  if (!found) return Outcome::kNotFound;
  auto* const global = static_cast<jclass>(env->NewGlobalRef(found.get()));
  if (global == nullptr) return Outcome::kNoGlobalRef;
  // Of two threads that get here together one stores its reference; the other deletes its own and
  // shares the stored one.
  if (jclass none = nullptr; !class_.compare_exchange_strong(none, global)) {
    env->DeleteGlobalRef(global);
  }
  return Outcome::kCached;
}

void JavaClass::UnRef(JNIEnv* env) {
  // The exchange hands the reference to one caller, so two calls cannot delete it twice.
  if (jclass global = class_.exchange(nullptr)) env->DeleteGlobalRef(global);
}

LocalRef<jobjectArray> JavaClass::NewArray(JNIEnv* env, size_t length) const {
  return {env, env->NewObjectArray(ArrayLength(length), get(), nullptr)};
}

jmethodID JavaConstructor::Find(JNIEnv* env) {
  if (jmethodID known = id_.load(std::memory_order_acquire)) return known;
  jmethodID found = env->GetMethodID(class_.get(), "<init>", signature_);
  // Threads that race here store the same id.
  if (found != nullptr) return id_ = found;
  TraceErrorText(complaint_);
  if (audience_ == kTraceAndStderr) fputs(complaint_, stderr);
  return nullptr;
}

}  // namespace vesk::fs::jni

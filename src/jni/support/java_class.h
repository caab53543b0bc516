// Java classes that the natives make objects of. Both types are meant as process-wide constants,
// and are thread-safe without a lock.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstddef>

#include "jni/support/references.h"

namespace vesk::fs::jni {

// A global reference to a class, null until Cache has succeeded.
class JavaClass {
 public:
  enum class Outcome { kCached, kNotFound, kNoGlobalRef };

  constexpr explicit JavaClass(const char* name) : name_(name) {}

  // Does nothing when the class is cached. kNotFound leaves Java's error pending.
  Outcome Cache(JNIEnv* env);
  void UnRef(JNIEnv* env);

  const char* name() const { return name_; }
  jclass get() const { return class_.load(std::memory_order_acquire); }

  // An array of nulls. When it is null itself, Java's error is pending and the native is to return.
  LocalRef<jobjectArray> NewArray(JNIEnv* env, size_t length) const;

 private:
  const char* const name_;
  std::atomic<jclass> class_ = nullptr;
};

// A constructor of a cached class; its id is looked up on first use.
class JavaConstructor {
 public:
  // Where the complaint about a missing constructor goes.
  enum Audience { kTrace, kTraceAndStderr };

  constexpr JavaConstructor(const JavaClass& javaClass, const char* signature,
                            const char* complaint, Audience audience)
      : class_(javaClass), signature_(signature), complaint_(complaint), audience_(audience) {}

  // Each argument has the width that the signature says. When the result is null, Java's error is
  // pending and the native is to return.
  template <typename... Args>
  LocalRef<> New(JNIEnv* env, Args... args) {
    const jmethodID id = Find(env);
    return {env, id != nullptr ? env->NewObject(class_.get(), id, args...) : nullptr};
  }

 private:
  jmethodID Find(JNIEnv* env);

  const JavaClass& class_;
  const char* const signature_;
  const char* const complaint_;
  const Audience audience_;
  std::atomic<jmethodID> id_ = nullptr;
};

}  // namespace vesk::fs::jni

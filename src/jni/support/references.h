// References to Java objects, and handles to native ones. The classes belong to one thread.
#pragma once

#include <jni.h>

#include <cstdint>
#include <utility>

#include "jni/support/guarded.h"

namespace vesk::fs::jni {

// Owns a local reference, which may be null. `release` is how a native returns it to Java.
template <typename T = jobject>
class LocalRef {
 public:
  LocalRef() = default;
  LocalRef(JNIEnv* env, T object) : env_(env), object_(object) {}
  LocalRef(LocalRef&& other) noexcept : env_(other.env_), object_(other.release()) {}
  LocalRef& operator=(LocalRef other) noexcept {
    std::swap(env_, other.env_);
    std::swap(object_, other.object_);
    return *this;
  }
  ~LocalRef() {
    if (object_ != nullptr) env_->DeleteLocalRef(object_);
  }

  T get() const { return object_; }
  [[nodiscard]] T release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  JNIEnv* env_ = nullptr;
  T object_ = nullptr;
};

// Room for `capacity` local references, all of which go at the end of the scope. A LocalRef made
// inside must not outlive it.
class LocalFrame {
 public:
  LocalFrame(JNIEnv* env, int capacity) : env_(env) {
    if (env->PushLocalFrame(capacity) != JNI_OK) throw PendingJavaException();
  }
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;
  ~LocalFrame() { env_->PopLocalFrame(nullptr); }

 private:
  JNIEnv* const env_;
};

// A handle is the address of a native object. FromHandle reads the address alone: a native looks
// its handle up first, through JavaHandle (jni/support/handles.h).
inline jlong ToHandle(const void* object) { return reinterpret_cast<intptr_t>(object); }

template <typename T>
T* FromHandle(jlong handle) {
  return reinterpret_cast<T*>(handle);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace vesk::fs::jni

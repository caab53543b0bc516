// Elements of Java arrays pinned for one step of a row adapter, and given back without copying
// anything back. Nothing here throws: the put adapter runs on write-queue threads too, where no
// native frame would catch it. A failed pin leaves Java's error pending; `failed` tells. A native
// call's own pins, which may unwind, are those of jni/support/pinned.h.
#pragma once

#include <jni.h>

#include <utility>

#include "base/string_ref.h"
#include "jni/support/references.h"

namespace vesk::fs::jni {

// A null array pins as an empty one.
class AdapterPinnedInts {
 public:
  AdapterPinnedInts(JNIEnv* env, LocalRef<jintArray> array) : env_(env), array_(std::move(array)) {
    if (!array_) return;
    size_ = env->GetArrayLength(array_.get());
    elements_ = env->GetIntArrayElements(array_.get(), nullptr);
    if (elements_ == nullptr) size_ = 0;
  }
  AdapterPinnedInts(const AdapterPinnedInts&) = delete;
  AdapterPinnedInts& operator=(const AdapterPinnedInts&) = delete;
  ~AdapterPinnedInts() {
    if (elements_ != nullptr) env_->ReleaseIntArrayElements(array_.get(), elements_, JNI_ABORT);
  }

  bool failed() const { return array_ && elements_ == nullptr; }
  jsize size() const { return size_; }
  jint operator[](jsize i) const { return elements_[i]; }

 private:
  JNIEnv* env_;
  LocalRef<jintArray> array_;
  jint* elements_ = nullptr;
  jsize size_ = 0;
};

class AdapterPinnedBytes {
 public:
  AdapterPinnedBytes(JNIEnv* env, LocalRef<jbyteArray> array)
      : env_(env), array_(std::move(array)) {
    if (!array_) return;
    size_ = env->GetArrayLength(array_.get());
    bytes_ = env->GetByteArrayElements(array_.get(), nullptr);
    if (bytes_ == nullptr) size_ = 0;
  }
  AdapterPinnedBytes(AdapterPinnedBytes&& other) noexcept
      : env_(other.env_),
        array_(std::move(other.array_)),
        bytes_(std::exchange(other.bytes_, nullptr)),
        size_(other.size_) {}
  AdapterPinnedBytes(const AdapterPinnedBytes&) = delete;
  AdapterPinnedBytes& operator=(const AdapterPinnedBytes&) = delete;
  AdapterPinnedBytes& operator=(AdapterPinnedBytes&&) = delete;
  ~AdapterPinnedBytes() {
    if (bytes_ != nullptr) env_->ReleaseByteArrayElements(array_.get(), bytes_, JNI_ABORT);
  }

  bool isNull() const { return !array_; }
  bool failed() const { return array_ && bytes_ == nullptr; }
  StringRef bytes() const {
    return bytes_ != nullptr ? StringRef(reinterpret_cast<const char*>(bytes_), size_)
                             : StringRef();
  }

 private:
  JNIEnv* env_;
  LocalRef<jbyteArray> array_;
  jbyte* bytes_ = nullptr;
  jsize size_ = 0;
};

}  // namespace vesk::fs::jni

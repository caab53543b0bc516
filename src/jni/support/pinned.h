// Elements of Java arrays pinned for the length of one native call, which runs inside Guarded: a
// failed pin unwinds it with Java's error pending. Code that runs outside a native frame (the
// write-queue threads) cannot unwind and pins for one step with jni/table_tools/pinned_arrays.h.
// Nothing stays pinned after the step or call that pinned it: elements needed later (by an
// asynchronous commit, or by a row that a flusher sends) are copied with jni/support/arrays.h.
#pragma once

#include <jni.h>

#include <cstdint>

#include "jni/support/guarded.h"

namespace vesk::fs::jni {

// The elements of a Java array, for the length of a call, given back unwritten. A null array gives
// none.
template <typename Array, typename Element, Element* (JNIEnv::*kPin)(Array, jboolean*),
          void (JNIEnv::*kUnpin)(Array, Element*, jint)>
class Pinned {
 public:
  Pinned(JNIEnv* env, Array array) : env_(env), array_(array) {
    if (array == nullptr) return;
    size_ = env->GetArrayLength(array);
    if (size_ == 0) return;
    elements_ = (env->*kPin)(array, nullptr);
    if (elements_ == nullptr) throw PendingJavaException();
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  ~Pinned() {
    if (elements_ != nullptr) (env_->*kUnpin)(array_, elements_, JNI_ABORT);
  }

  bool given() const { return array_ != nullptr; }
  Element* data() const { return elements_; }
  Element operator[](int64_t i) const { return elements_[i]; }
  jsize size() const { return size_; }

 private:
  JNIEnv* const env_;
  const Array array_;
  Element* elements_ = nullptr;
  jsize size_ = 0;
};

using PinnedBytes =
    Pinned<jbyteArray, jbyte, &JNIEnv::GetByteArrayElements, &JNIEnv::ReleaseByteArrayElements>;
using PinnedInts =
    Pinned<jintArray, jint, &JNIEnv::GetIntArrayElements, &JNIEnv::ReleaseIntArrayElements>;
using PinnedLongs =
    Pinned<jlongArray, jlong, &JNIEnv::GetLongArrayElements, &JNIEnv::ReleaseLongArrayElements>;

}  // namespace vesk::fs::jni

// JNISecurity.MutableErr, in which a security native that returns an object leaves its error.
#pragma once

#include <jni.h>

#include "jni/support/arrays.h"
#include "jni/support/guarded.h"

namespace vesk::fs::jni {

// Keeps the holder's class loaded. Returns 0 or 1; Java's error may then be pending.
[[nodiscard]] int SecurityCacheAndRefClasses(JNIEnv* env);
void SecurityUnRefClasses(JNIEnv* env);

// A null holder is ignored. Unwinds with Java's error when the holder lacks its method.
void SetMutableInt(JNIEnv* env, jobject mutableIntObj, int value);

// The whole of such a native. `produce` fills a `Result`, bytes or a message, and returns 0 or an
// error; Java gets the result as a byte array, or else null and the error in `errobj`.
template <typename Result, typename Produce>
jbyteArray BytesOrError(JNIEnv* env, jobject errobj, Produce produce) {
  return Guarded(env, [&]() -> jbyteArray {
    Result result;
    const int err = produce(&result);
    if (err == 0) return NewByteArray(env, result).release();
    SetMutableInt(env, errobj, err);
    return nullptr;
  });
}

}  // namespace vesk::fs::jni

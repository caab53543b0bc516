#pragma once

#include <jni.h>

#include "base/string_printf.h"
#include "jni/support/guarded.h"

namespace vesk::fs::jni {

// Unless the condition holds, ends the JNISecurity method `native` with an
// IllegalArgumentException.
inline void CheckArgument(JNIEnv* env, bool condition, const char* native, const char* problem) {
  if (condition) return;
  ThrowInJava(env, "java/lang/IllegalArgumentException",
              StringPrintf("JNISecurity_%s: %s", native, problem).c_str());
  throw PendingJavaException();
}

inline constexpr char kNoClusterName[] = "NULL cluster name argument";

}  // namespace vesk::fs::jni

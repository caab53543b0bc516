#pragma once

#include <jni.h>

#include "cluster/init_params.h"

namespace vesk::fs::jni {

// The parameters that a Java TulmClientInitParams holds. For a null object, or one that lacks a
// field, they are the defaults; nothing is left pending.
TulmClientInitParams ReadJavaInitParams(JNIEnv* env, jobject initObj);

}  // namespace vesk::fs::jni

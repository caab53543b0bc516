#include "jni/security/error_holder.h"

#include "jni/support/fields_info.h"
#include "jni/support/java_class.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

constinit JavaClass mutableErrClass("com/vesk/security/JNISecurity$MutableErr");

struct MutableErrInfo : FieldsInfo<MutableErrInfo> {
  Method<void(jint)> setValue{this, "SetValue", "(I)V",
                              "Could not find JNI methodid for mutableIntSerValue method"};
};

}  // namespace

int SecurityCacheAndRefClasses(JNIEnv* env) {
  const JavaClass::Outcome outcome = mutableErrClass.Cache(env);
  if (outcome == JavaClass::Outcome::kNotFound) {
    TRACE(JniCommon, Err, "Could not find Key class %s", mutableErrClass.name());
  } else if (outcome == JavaClass::Outcome::kNoGlobalRef) {
    TRACE(JniCommon, Err, "Could not get global ref for class %s", mutableErrClass.name());
  }
  return outcome == JavaClass::Outcome::kCached ? 0 : 1;
}

void SecurityUnRefClasses(JNIEnv* env) { mutableErrClass.UnRef(env); }

void SetMutableInt(JNIEnv* env, jobject mutableIntObj, int value) {
  if (mutableIntObj == nullptr) return;
  MutableErrInfo::Of(env, mutableIntObj).setValue.Call(env, mutableIntObj, value);
}

}  // namespace vesk::fs::jni

/*
 * Looks up the Java classes that the natives share and holds global references to them until they
 * are dropped again. Loading stops at the first required class or method that is missing and
 * leaves the earlier ones cached, while unloading goes through them all.
 */
#include "jni/common/classes.h"

#include <cstring>

#include "jni/security/error_holder.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// Whether Java gets to see its own error about a class that it cannot find.
enum class JavaError { kShown, kHidden };

bool Cache(JNIEnv* env, JavaClass& javaClass, JavaError javaError) {
  // The name must contain a slash: "java/nio/Buffer" is traced as "Buffer".
  const char* simpleName = strrchr(javaClass.name(), '/') + 1;
  const JavaClass::Outcome outcome = javaClass.Cache(env);
  if (outcome == JavaClass::Outcome::kNotFound) {
    // The look-ups that follow a tolerated failure must not run with a Java exception pending.
    if (javaError == JavaError::kHidden) env->ExceptionClear();
    TRACE(JniCommon, Err, "Could not find %s class", simpleName);
  } else if (outcome == JavaClass::Outcome::kNoGlobalRef) {
    TRACE(JniCommon, Err, "Could not create global ref for %s Class", simpleName);
  }
  return outcome == JavaClass::Outcome::kCached;
}

}  // namespace

int CacheAndRefClass(JNIEnv* env) {
  for (JavaClass* required :
       {&JNIFileStatusClass, &veskblockLocationClass, &inodeAttrClass, &stringClass}) {
    if (!Cache(env, *required, JavaError::kShown)) return 1;
  }
  // The result is ignored because the client can be opened without this class.
  Cache(env, fsStatusClass, JavaError::kHidden);
  for (JavaClass* required : {&bytebufferClass, &bufferClass}) {
    if (!Cache(env, *required, JavaError::kHidden)) return 1;
  }
  if (ByteBufferMethods::GetInfo(env) == nullptr) return 1;
  return SecurityCacheAndRefClasses(env);
}

void UnRefClass(JNIEnv* env) {
  for (JavaClass* javaClass : {&stringClass, &JNIFileStatusClass, &veskblockLocationClass,
                               &inodeAttrClass, &fsStatusClass, &bytebufferClass, &bufferClass}) {
    javaClass->UnRef(env);
  }
  SecurityUnRefClasses(env);
}

}  // namespace vesk::fs::jni

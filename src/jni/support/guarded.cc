/*
 * Turns a caught C++ exception into a pending Java one, which Java sees once the native returns.
 */
#include "jni/support/guarded.h"

#include <exception>
#include <new>

#include "jni/support/references.h"

namespace vesk::fs::jni {

void ThrowInJava(JNIEnv* env, const char* className, const char* message) noexcept {
  if (env->ExceptionCheck()) return;
  // If the class is not found, the error that FindClass raised stays pending in its place.
  if (const LocalRef type(env, env->FindClass(className)); type) env->ThrowNew(type.get(), message);
}

void RethrowInJava(JNIEnv* env) noexcept {
  constexpr char kInternalError[] = "java/lang/InternalError";
  try {
    // Needs an exception being handled: with none, this terminates the process.
    throw;
  } catch (const std::bad_alloc&) {
    ThrowInJava(env, "java/lang/OutOfMemoryError", "Out of native memory");
  } catch (const std::exception& error) {
    ThrowInJava(env, kInternalError, error.what());
  } catch (...) {
    // After a PendingJavaException this changes nothing.
    ThrowInJava(env, kInternalError, "A native method failed");
  }
}

}  // namespace vesk::fs::jni

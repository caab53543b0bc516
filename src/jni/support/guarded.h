// The border between C++ and Java exceptions. The body of every native runs inside Guarded:
//
//   JNIEXPORT jstring JNICALL Java_com_example_Greeter_greet(JNIEnv* env, jclass, jstring name) {
//     return Guarded(env, [&] { return NewString(env, Greet(JavaString(env, name))).release(); });
//   }
#pragma once

#include <jni.h>

#include <type_traits>

#include "client/identity.h"

namespace vesk::fs::jni {

// Unwinds a native once Java has thrown, since hardly any JNI call is allowed from then on.
struct PendingJavaException {};

inline void UnwindIfJavaThrew(JNIEnv* env) {
  if (env->ExceptionCheck()) throw PendingJavaException();
}

// Makes an exception of that class pending; the native is to return next. An exception that is
// pending already goes first.
void ThrowInJava(JNIEnv* env, const char* className, const char* message) noexcept;

// Inside a catch block: makes the Java counterpart of the C++ exception pending.
void RethrowInJava(JNIEnv* env) noexcept;

// The result of `body`; or, when it throws, a zero that Java never sees. The user that the native
// acts as, which its VeskUserInfo names, is the thread's for this call alone: the thread has its
// own identity back when the native returns, so that nothing it calls next acts as that user.
template <typename Body>
std::invoke_result_t<Body> Guarded(JNIEnv* env, Body body) noexcept {
  try {
    const ScopedIdentity callersOwn(SaveThreadLocalUserInfo());
    return body();
  } catch (...) {
    RethrowInJava(env);
    return std::invoke_result_t<Body>();
  }
}

// Calls a void method of the program's Java code back, as the process user, as CallBack calls a C
// callback: what the thread did before (a flush as its writer, a native as its caller's user) is
// not lent to what the method does. A pending exception is the caller's to judge.
template <typename... Args>
void CallJavaBack(JNIEnv* env, jobject object, jmethodID method, Args... args) {
  CallBack([&] { env->CallVoidMethod(object, method, args...); });
}

}  // namespace vesk::fs::jni

// Strings cross the border in Java's modified UTF-8.
#pragma once

#include <jni.h>

#include <string>
#include <string_view>

#include "jni/support/references.h"

namespace vesk::fs::jni {

// A copy of a Java string, so there is nothing to give back. For a null reference it is false and
// empty, and `c_str` is null.
class JavaString {
 public:
  JavaString(JNIEnv* env, jstring string);

  explicit operator bool() const { return present_; }
  bool empty() const { return text_.empty(); }
  const char* c_str() const { return present_ ? text_.c_str() : nullptr; }
  const std::string& str() const { return text_; }
  operator std::string_view() const { return text_; }

 private:
  bool present_;
  std::string text_;
};

// Null gives null. Unwinds with Java's error when there is no memory.
LocalRef<jstring> NewString(JNIEnv* env, const char* text);
inline LocalRef<jstring> NewString(JNIEnv* env, const std::string& text) {
  return NewString(env, text.c_str());
}

// For a string that the native can do without: null, with nothing pending, when it cannot be made.
LocalRef<jstring> TryNewString(JNIEnv* env, const char* text);

}  // namespace vesk::fs::jni

// Row keys and filters as they cross from Java byte arrays into native memory. Every row adapter
// hands out keys of this one shape and frees them one way.
#pragma once

#include <jni.h>

#include "base/string_ref.h"

namespace vesk::fs {
class FilterMsg;
}  // namespace vesk::fs

namespace vesk::fs::jni {

// A key copy is a StringRef over a new[] buffer of its size + 1 bytes, the last of them a zero
// byte that the size does not count. A null or missing array gives an empty key without buffer.
//
// Copies `array` into `*key`, which must hold no copy yet.
void jniCopyKey(JNIEnv* env, jbyteArray array, StringRef* key);
// Copies the byte[] field `field` of `object` into `*key`, which must hold no copy yet.
void jniGetKey(JNIEnv* env, jobject object, jfieldID field, StringRef* key);
// The same, into a new StringRef that the caller gives back to jniReleaseKey.
StringRef* jniGetKey(JNIEnv* env, jobject object, jfieldID field);
// Frees the copy, when there is one, and the StringRef. Null is allowed.
void jniReleaseKey(StringRef* key);
// Frees only the copy of a caller's StringRef, which is left empty.
void jniReleaseKeyCopy(StringRef* key);

// What a byte[] filter field holds.
enum class JavaFilter {
  kNone,      // Null or empty: the read is not filtered.
  kParsed,    // A filter message.
  kUnusable,  // Bytes that are no filter message.
};

// A new message for the byte[] field `field` of `object`, which the caller deletes. Empty when the
// field is null or its array empty; null when the bytes do not parse (traced), which the read must
// take as a failure and never as the absence of a filter: `*kind` tells the cases apart.
FilterMsg* jniGetFilterMsg(JNIEnv* env, jobject object, jfieldID field, JavaFilter* kind = nullptr);

}  // namespace vesk::fs::jni

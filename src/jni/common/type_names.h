// The names by which Java knows file types and kinds of compression.
#pragma once

#include <jni.h>

#include <cstdint>

#include "jni/support/references.h"

namespace vesk::fs {
enum FileSubType : int;
enum FileType : int;
}  // namespace vesk::fs

namespace vesk::fs::jni {

// Null, with nothing pending, when the string cannot be made.
LocalRef<jstring> GetTypeName(JNIEnv* env, FileType type);
LocalRef<jstring> GetSubTypeName(JNIEnv* env, FileType type, FileSubType subType);
LocalRef<jstring> GetCompressionName(JNIEnv* env, uint8_t compressionType);

// Returns 0, or -1 for a name that is null or none of a compression type.
[[nodiscard]] int GetCompressionId(JNIEnv* env, jstring compressionName, uint8_t* compressionType);

}  // namespace vesk::fs::jni

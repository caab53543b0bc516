// Java arrays, and the messages that travel in them. Elements are copied, so there is nothing to
// give back. The functions that make an array unwind with Java's error when there is no memory.
#pragma once

#include <jni.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/messages.h"
#include "jni/support/references.h"

namespace vesk::fs::jni {

// Nothing for a null reference.
std::optional<std::string> ReadBytes(JNIEnv* env, jbyteArray array);
// Empty for a null reference.
std::vector<uint32_t> ReadInts(JNIEnv* env, jintArray array);
std::vector<uint64_t> ReadLongs(JNIEnv* env, jlongArray array);
// Returns 0, EINVAL for a null reference, or EPROTO for bytes that are not such a message.
[[nodiscard]] int ReadMessage(JNIEnv* env, jbyteArray array, MessageLite* message);

// 0 for a null reference.
inline jsize LengthOf(JNIEnv* env, jarray array) {
  return array != nullptr ? env->GetArrayLength(array) : 0;
}
inline LocalRef<> ElementOf(JNIEnv* env, jobjectArray array, jsize index) {
  return {env, env->GetObjectArrayElement(array, index)};
}

LocalRef<jbyteArray> NewByteArray(JNIEnv* env, std::string_view bytes);
// Holds the serialized message, which must have its required fields.
LocalRef<jbyteArray> NewByteArray(JNIEnv* env, const MessageLite& message);
LocalRef<jintArray> NewIntArray(JNIEnv* env, std::span<const uint32_t> values);
LocalRef<jlongArray> NewLongArray(JNIEnv* env, std::span<const uint64_t> values);

// A size as the length of a Java array; throws std::bad_alloc when no array can be that long.
jsize ArrayLength(size_t size);

}  // namespace vesk::fs::jni

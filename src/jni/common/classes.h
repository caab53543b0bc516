// The classes that are cached when a client is opened, and so may be relied on by every native that
// is given a client. Thread-safe.
#pragma once

#include <jni.h>

#include "jni/support/fields_info.h"
#include "jni/support/java_class.h"

namespace vesk::fs::jni {

inline constinit JavaClass JNIFileStatusClass("com/vesk/fs/jni/JNIFileStatus");
inline constinit JavaClass veskblockLocationClass("com/vesk/fs/jni/JNIBlockLocation");
inline constinit JavaClass inodeAttrClass("com/vesk/fs/jni/InodeAttributes");
inline constinit JavaClass stringClass("java/lang/String");
// This one alone may be missing.
inline constinit JavaClass fsStatusClass("com/vesk/fs/jni/JNIFsStatus");
inline constinit JavaClass bytebufferClass("java/nio/ByteBuffer");
inline constinit JavaClass bufferClass("java/nio/Buffer");

// Takes the capacity, the bytes used and the bytes free, each a jlong.
inline constinit JavaConstructor fsStatusCtor(fsStatusClass, "(JJJ)V",
                                              "Could not find JNIFsStatus constructor",
                                              JavaConstructor::kTraceAndStderr);

struct ByteBufferMethods : FieldsInfo<ByteBufferMethods> {
  static constexpr char kClassName[] = "java/nio/ByteBuffer";

  Method<jbyteArray()> bytebufferArrayMethod{this, "array", "()[B",
                                             "Could not find java ByteBuffer's array() method."};
  Method<jboolean()> bytebufferIsDirectMethod{
      this, "isDirect", "()Z", "Could not find java ByteBuffer's isDirect() method."};
  Method<jint()> bytebufferArrayOffsetMethod{
      this, "arrayOffset", "()I", "Could not find java ByteBuffer's arrayOffset() method."};
  Method<jint()> bytebufferPositionMethod{this, "position", "()I",
                                          "Could not find java ByteBuffer's position() method."};
  Method<jint()> bytebufferLimitMethod{this, "limit", "()I",
                                       "Could not find java ByteBuffer's limit() method."};
};

// Returns 0, or 1 when a class or method is missing; Java's error may then be pending.
[[nodiscard]] int CacheAndRefClass(JNIEnv* env);
// Drops the class references again. No other native may be using them.
void UnRefClass(JNIEnv* env);

}  // namespace vesk::fs::jni

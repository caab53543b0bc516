/*
 * Copies arrays between Java and C++ in both directions, and carries messages as byte arrays on
 * top of that. The public functions choose the JNI calls and two templates do the work: Read sizes
 * a C++ container and fills it, Make creates a Java array and fills it from a view. Elements pass
 * bit for bit, so a Java int of -1 is read as 4294967295. A Java array that cannot be made ends in
 * a C++ exception.
 */
#include "jni/support/arrays.h"

#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>

namespace vesk::fs::jni {
namespace {

template <typename Elements, typename Array, typename Element>
Elements Read(JNIEnv* env, Array array, void (JNIEnv::*getRegion)(Array, jsize, jsize, Element*)) {
  static_assert(sizeof(typename Elements::value_type) == sizeof(Element));
  const jsize length = LengthOf(env, array);
  // Parentheses matter: braces would mean a list of two elements, length and 0, not length zeros.
  Elements elements(length, 0);
  if (length > 0) (env->*getRegion)(array, 0, length, reinterpret_cast<Element*>(elements.data()));
  return elements;
}

template <typename Elements, typename Array, typename Element>
LocalRef<Array> Make(JNIEnv* env, Elements elements, Array (JNIEnv::*newArray)(jsize),
                     void (JNIEnv::*setRegion)(Array, jsize, jsize, const Element*)) {
  static_assert(sizeof(typename Elements::value_type) == sizeof(Element));
  const jsize length = ArrayLength(elements.size());
  LocalRef array(env, (env->*newArray)(length));
  // A null array means that the VM has an exception pending, such as OutOfMemoryError, and
  // setRegion must not be called on top of it.
  if (!array) throw PendingJavaException();
  (env->*setRegion)(array.get(), 0, length, reinterpret_cast<const Element*>(elements.data()));
  return array;
}

}  // namespace

std::optional<std::string> ReadBytes(JNIEnv* env, jbyteArray array) {
  // A null array stays apart from an empty one, which gives an empty string; ReadMessage turns the
  // null into EINVAL.
  if (array == nullptr) return std::nullopt;
  return Read<std::string>(env, array, &JNIEnv::GetByteArrayRegion);
}

std::vector<uint32_t> ReadInts(JNIEnv* env, jintArray array) {
  return Read<std::vector<uint32_t>>(env, array, &JNIEnv::GetIntArrayRegion);
}

std::vector<uint64_t> ReadLongs(JNIEnv* env, jlongArray array) {
  return Read<std::vector<uint64_t>>(env, array, &JNIEnv::GetLongArrayRegion);
}

int ReadMessage(JNIEnv* env, jbyteArray array, MessageLite* message) {
  const std::optional<std::string> bytes = ReadBytes(env, array);
  return bytes ? ParseMessage(*bytes, message) : EINVAL;
}

LocalRef<jbyteArray> NewByteArray(JNIEnv* env, std::string_view bytes) {
  return Make(env, bytes, &JNIEnv::NewByteArray, &JNIEnv::SetByteArrayRegion);
}

LocalRef<jbyteArray> NewByteArray(JNIEnv* env, const MessageLite& message) {
  std::string bytes;
  const int err = SerializeMessage(message, &bytes);
  if (err == EINVAL) throw std::logic_error("A message lacks a required field");
  if (err != 0) throw std::bad_alloc();
  return NewByteArray(env, bytes);
}

LocalRef<jintArray> NewIntArray(JNIEnv* env, std::span<const uint32_t> values) {
  return Make(env, values, &JNIEnv::NewIntArray, &JNIEnv::SetIntArrayRegion);
}

LocalRef<jlongArray> NewLongArray(JNIEnv* env, std::span<const uint64_t> values) {
  return Make(env, values, &JNIEnv::NewLongArray, &JNIEnv::SetLongArrayRegion);
}

jsize ArrayLength(size_t size) {
  // jsize is a signed 32-bit int: 2147483647 passes, while 2147483648 would turn negative in the
  // cast.
  if (size > std::numeric_limits<jsize>::max()) throw std::bad_alloc();
  return static_cast<jsize>(size);
}

}  // namespace vesk::fs::jni

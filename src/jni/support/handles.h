// The handles that the natives hand to Java, and the one check by which every native that takes one
// finds the object behind it. Java may hand back a handle of 0, one it closed, one of another kind
// or one it made up; such a handle is refused with a trace line and never read.
#pragma once

#include <jni.h>

#include "base/handle_registry.h"
#include "jni/support/references.h"

namespace vesk::fs::jni {

// The kinds of handle. A client serves the file, table and store natives alike; a file handle is
// an open file's inode, which a table's handle is too, and which each open of that file hands out
// once more.
// The natives' own words for some refusals, such as "getAttrs: null inode".
const char* RefusalWords(const HandleKind& kind, const char* native, RefusalReason why);
inline constexpr HandleKind kClientHandle{"client", nullptr, /*manyThreads=*/true};
inline constexpr HandleKind kFileHandle{"file", RefusalWords, /*manyThreads=*/true};
inline constexpr HandleKind kBulkLoaderHandle{"bulk loader"};
inline constexpr HandleKind kScannerHandle{"scanner"};
inline constexpr HandleKind kArenaHandle{"arena"};
inline constexpr HandleKind kBindingHandle{"binding"};

// Hands `object` to Java as a handle of `kind`; 0 for no object.
inline jlong HandOut(const void* object, const HandleKind& kind) {
  if (object != nullptr) EnterHandle(object, kind);
  return ToHandle(object);
}

// Traces why `call` refused the handle of `native`, and returns its error.
int Refused(const HandleCall& call, const char* native);

// A native's call on the handle that Java passed it, for as long as this object lives: while it
// does, a close of the handle waits for it.
template <typename T>
class JavaHandle {
 public:
  JavaHandle(jlong handle, const HandleKind& kind, const char* native)
      : call_(FromHandle<const void>(handle), kind),
        object_(call_ ? FromHandle<T>(handle) : nullptr),
        error_(call_ ? 0 : Refused(call_, native)) {}

  // 0, or the error with which the native refuses the handle: EINVAL, or ECHILD in a forked child.
  int error() const { return error_; }
  explicit operator bool() const { return error_ == 0; }

  // Null while refused.
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }

 private:
  const HandleCall call_;
  T* const object_;
  const int error_;
};

}  // namespace vesk::fs::jni

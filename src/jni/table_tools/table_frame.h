// What the static table natives share: the handles Java gives them, the check that a handle names
// an open table, the caller's identity, and the table path that a stale table drops.
#pragma once

#include <jni.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "base/string_ref.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "jni/common/classes.h"
#include "jni/common/open_files.h"
#include "jni/support/guarded.h"
#include "jni/support/handles.h"
#include "jni/support/pinned.h"
#include "jni/support/references.h"
#include "table/slow_op_timer.h"

namespace vesk::fs::jni {

class VeskJniPut;

// References a native makes beside the ones it counts.
inline constexpr int kSpareReferences = 16;

// The handles that Java gives the table natives, each looked up for the native's length.
using ClientHandle = JavaHandle<TulmClient>;
inline ClientHandle ClientFor(jlong clntPtr, const char* native) {
  return {clntPtr, kClientHandle, native};
}

// The file handle of a table native: an open of the client it is handed, whose cluster holds the
// rows. The scanners and loaders of its table are checked against it.
using FileHandle = ClientFile;

// The open table behind `file`: null for a refused handle, an invalidated inode, or a file that is
// not a table.
Inode* TableOf(const FileHandle& file);

// The file id of `inode` for the "%llu.%llu.%llu" of a trace; zeros for no inode.
struct TracedFid {
  explicit TracedFid(const Inode* inode);
  unsigned long long cid = 0;
  unsigned long long cinum = 0;
  unsigned long long uniq = 0;
};

// As TableOf; a handle that names no table is traced as an invalid `operation` on its file id.
Inode* TableFor(const FileHandle& file, const char* operation);
// The same for the natives that trace such a handle at DEBUG, in words of their own.
Inode* TableForQuietly(const FileHandle& file, const char* operation);

// Whether the Java put has a row key. An empty one is none: no get or scan could name its row.
bool HasRowKey(VeskJniPut& put);

// Gives the calling thread the identity of `userInfo` (null: the process user). A refusal is
// traced and returned; it is small and so never taken for a handle.
[[nodiscard]] int ActAsCaller(JNIEnv* env, TulmClient* client, jobject userInfo);

// A table that has gone stale leaves the client's path cache, so that the next open of its path
// looks it up again. Returns `err`.
int ForgetIfStale(TulmClient* client, const Inode& table, int err);

// The bytes of a pinned array, or none.
inline StringRef BytesOf(const PinnedBytes& pinned) {
  return {reinterpret_cast<const char*>(pinned.data()), static_cast<size_t>(pinned.size())};
}

// The bytes of a java.nio.ByteBuffer. A direct buffer lends its memory, which stays Java's; a heap
// buffer's remaining bytes are copied.
struct BufferBytes {
  StringRef bytes;
  std::unique_ptr<char[]> copy;  // Of a heap buffer.
  jlong capacity = -1;           // Of a direct buffer; -1 when JNI does not know it.
  jsize arrayLength = 0;         // Of a heap buffer's backing array.
};

// How the buffers of one call are all read: the first buffer that is asked decides, and each
// later one must be of its kind, since direct and heap buffers are read in different ways.
class BufferReader {
 public:
  explicit BufferReader(JNIEnv* env);

  // Whether `buffer` is direct; the first answer becomes the call's kind.
  bool IsDirect(jobject buffer);
  // Whether the call's kind is known and differs from `direct`.
  bool Mixes(bool direct) const { return kind_.has_value() && *kind_ != direct; }
  // The address and capacity of a direct buffer (null and -1 when JNI does not know them).
  void ReadDirect(jobject buffer, BufferBytes* out);
  // Copies the bytes from position to limit; `zeroAfter` adds a zero byte that the length does
  // not count. 0, or EINVAL for a buffer that lends no array (a read-only one), with nothing of
  // Java left pending.
  [[nodiscard]] int CopyHeap(jobject buffer, bool zeroAfter, BufferBytes* out);

 private:
  JNIEnv* const env_;
  const ByteBufferMethods& methods_;
  std::optional<bool> kind_;
};

}  // namespace vesk::fs::jni

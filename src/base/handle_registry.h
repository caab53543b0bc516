// The handles that the library has handed to its callers, C and Java alike, and the calls in them.
//
// A caller's handle is an address that the caller may hand back after it was destroyed, or
// one of another kind, or one that it made up. Every entry point looks its handle up here before
// it touches the object behind it: the object is used only while the registry knows its address
// as a live handle of the kind the entry point expects. Each call counts itself in the handle for
// as long as it runs (HandleCall), so that a close waits for the calls in it to leave before the
// object goes, and a call that comes after the close is refused instead of reading freed memory.
//
// An address of a handle that was closed may be handed out again for a new handle of the same
// kind; a call then reaches the new one, as a stale file descriptor reaches the file opened under
// its number.
//
// An object made in handle memory (HandleMemory: the streams and table handles, hdfs file systems,
// files and builders, Java's clients and files) is told by a word just before it, which a call
// reads and counts itself in without a lock: such memory stays mapped and stays handle memory for
// the life of the process, so that a destroyed or made-up address is read safely. It grows to the
// most handle memory live at once (at most kHandleMemoryBytes; past that, objects come from the
// heap), and a 64 KiB slab more of a size for each thread but one that found the free blocks of
// that size used up at the same moment, with 512 bytes of the heap more for each block that has
// held a handle of many threads (its counts), stays resident once touched, and is reused for
// handles only. A thread keeps fewer than two batches of the blocks that it freed of each size for
// its next objects (32 KiB, or three blocks of a size over 8 KiB), and gives them back at its exit.
// Other handles (Java's pages, tables, scanners and bindings, FUSE's secondary fids, hdfs lists)
// are looked up in a table by their address.
//
// Thread-safe. The registry's locks are leaves: nothing is called while one is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>

namespace vesk::fs {

// Why a call was refused its handle.
enum class RefusalReason { kNull, kUnknown, kOtherKind, kClosing, kForkedChild };

struct HandleKind;
// A front's own words for `call`'s refusal of a handle of `kind`, which its line gives before the
// registry's reason; null for none.
using RefusalWords = const char* (*)(const HandleKind& kind, const char* call, RefusalReason why);

// What a handle is, by the address of one constant for each kind; `name` is what refusals call it,
// and `words` gives the words of the front that hands it out, where it has its own. A handle that
// many threads call at once (`manyThreads`: a producer, a consumer, a table client) counts its
// calls in stripes of their own cache lines, so that the threads do not meet at one.
struct HandleKind {
  const char* name;
  RefusalWords words = nullptr;
  bool manyThreads = false;
};

// The most memory that objects made in handle memory take at once.
inline constexpr size_t kHandleMemoryBytes = size_t{32} << 30;

// The base of a class whose objects are handles: they are made in handle memory, the handle being
// the address of the object (of this base, which is the first). Blocks are aligned to 64 bytes; an
// object of a class aligned more, or larger than the largest block, comes from the heap.
class HandleMemory {
 public:
  static void* operator new(size_t size);
  static void* operator new(size_t size, std::align_val_t alignment);
  static void operator delete(void* object);
  static void operator delete(void* object, std::align_val_t alignment);
  // An object placed in memory of the caller's is no handle of handle memory.
  static void* operator new(size_t, void* place) noexcept { return place; }
  static void operator delete(void*, void*) noexcept {}
};

// From now on `handle` is a live handle of `kind`. An object that each open hands out again, such
// as a file's inode, is entered at each open, and stays live until it has been closed as often.
void EnterHandle(const void* handle, const HandleKind& kind);

// One call on a handle, for the lifetime of this object.
//
// Not shared between threads. Calls nest: a callback that runs inside a call may make calls of its
// own, on the same handle too.
class HandleCall {
 public:
  HandleCall(const void* handle, const HandleKind& kind);
  ~HandleCall();
  HandleCall(const HandleCall&) = delete;
  HandleCall& operator=(const HandleCall&) = delete;

  // 0 while the call may use the handle. EINVAL for a null handle, one that is not live (never
  // handed out, or closed), one of another kind, or one being closed; ECHILD in the child of a
  // fork(), which has none of the threads that would serve its handles.
  int error() const { return error_; }
  explicit operator bool() const { return error_ == 0; }

  // The line that says why `call` (the entry point's name) was refused, such as "hb_get_send:
  // the get handle is a put, not a get", after the front's own words for it where the kind has
  // some: "get handle is NULL (hb_get_send: the get handle is null)". Empty while the call may go
  // on. Every front's refusal lines are made here.
  std::string Refusal(const char* call) const;

  // For a handle of another kind, the name of its kind; else empty.
  const char* otherKind() const;

  // Whether the calling thread is inside a call on `handle`.
  static bool OnThisThread(const void* handle);

 private:
  friend class HandleRegistry;

  static bool OnThisThread(const void* handle, const HandleCall* besides);
  // As above, from the thread's innermost call.
  static bool OnThisThread(const HandleCall* innermost, const void* handle,
                           const HandleCall* besides);

  const void* const handle_;
  void* block_ = nullptr;                  // Of handle memory; else the table has the handle.
  std::atomic<int64_t>* count_ = nullptr;  // Where this call is counted in its block.
  const HandleKind* const kind_;
  const HandleKind* other_ = nullptr;  // The kind that the handle turned out to be, if another.
  int error_ = 0;
  // kForgotten: a close's own probe, which the registry has stopped counting.
  enum { kNone, kNull, kUnknown, kOtherKind, kClosing, kForkedChild, kForgotten } why_ = kNone;
  HandleCall* outer_ = nullptr;  // The call that this one is nested in, on its thread.
  void* thread_ = nullptr;       // The registry's state of its thread, while it may go on.
};

// The door of every call that makes a handle with nothing of the parent's to check (a connection,
// a producer, a consumer, a builder, a get): 0, or ECHILD in the child of a fork(), which has none
// of the library's threads that would serve the handle, with the line on standard error that says
// so. Asked before anything of the handle is made: no thread starts, no socket opens, no lock is
// taken. A create on a handle of the parent's (a client of a connection) is refused by its
// HandleCall.
int CreateRefused(const char* call);

// Ends a handle, or one of its opens while others remain (then it returns 0 at once, and the
// object stays): from now on no call enters it, and this waits until the calls in it have left.
// Then `mayClose`, when given, says whether it may go: 0, or an error (such as EBUSY for work
// that still needs it), with which the handle is live again. Returns 0 once the registry has
// forgotten the handle, which the caller then destroys; the error of a HandleCall for a handle
// that cannot be used; EDEADLK when the calling thread is itself inside a call on it, such as a
// callback, which would wait for itself; or what `mayClose` returned.
int CloseHandle(const void* handle, const HandleKind& kind,
                const std::function<int()>& mayClose = nullptr);

// As CloseHandle, by `call`, a call in the handle that has checked what it needed before the close:
// the close takes it over, so that it counts no more as a call in the handle, and no other call
// comes between the check and the close. The caller does no more with the handle after it.
int CloseHandle(HandleCall& call, const std::function<int()>& mayClose = nullptr);

// As CloseHandle, for a close that must be carried out even when it comes from inside a call on
// the handle, from a callback: the handle is refused to new calls at once, and `finish`, which
// destroys it, runs when the last call in it leaves, on that thread. From outside any call on the
// handle it waits for the calls in it and runs `finish` before it returns. Returns 0 once `finish`
// has run or is sure to, or the error of a HandleCall for a handle that cannot be used.
int CloseHandleWhenFree(const void* handle, const HandleKind& kind, std::function<void()> finish);

}  // namespace vesk::fs

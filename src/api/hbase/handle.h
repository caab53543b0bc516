// The base of every object that the asynchronous table interface hands to C callers as an opaque
// pointer, and the process-wide numbering that orders mutations against flushes.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "base/forked_child.h"
#include "base/handle_registry.h"
#include "table/row_interfaces.h"

namespace vesk::db {

using fs::ClientAsyncHandle;

enum VKDB_HANDLE_TYPE : uint32_t {
  INVAL_HANDLE = 0,
  CONNECTION = 1,
  CLIENT = 2,
  ADMIN = 3,
  COLDESC = 4,
  RESULT = 5,
  TABLE = 6,
  OP = 7,
  INODE_FLUSHER = 8,
};

class VeskDBClientHandle;

// A handle is a work item of the worker pools, though only operations, admins and the table
// cache's flusher are ever queued. Its fields belong to whoever holds the handle; the client's
// mutex guards `sequenceNumber` while the handle is being queued.
class VeskDBHandle : public ClientAsyncHandle, public fs::HandleMemory {
 public:
  explicit VeskDBHandle(VKDB_HANDLE_TYPE type) : handleType(type) {}
  VeskDBHandle(const VeskDBHandle&) = delete;
  VeskDBHandle& operator=(const VeskDBHandle&) = delete;
  virtual ~VeskDBHandle();

  void doWork() override {}

  // Runs under the client's mutex when a mutation has drawn its number and is about to be
  // queued: the mutation resets the state of its previous send here.
  virtual void resetForSend() {}
  // Runs under the client's mutex as a prepared mutation is queued: its table and row, which
  // name the row's send queue (VeskDBClientHandle). Empty for a handle of no row.
  virtual std::string rowOfSend() const { return {}; }
  // The open copy of its table that the operation is bound to, which only names it: a table made
  // again at the same path is another copy, with buffers of its own. Null for a handle of no
  // table.
  virtual const void* tableCopy() const { return nullptr; }
  // Only while the failed flush of the put buffer holding this mutation calls its rows back:
  // whether `later`, a mutation handed on after it, is in the same buffer and gets the same 116.
  virtual bool failsAlongside(const VeskDBHandle& /*later*/) const { return false; }

  VeskDBClientHandle* vkdbClient = nullptr;  // Null for handles that belong to no client.
  VKDB_HANDLE_TYPE handleType;
  uint64_t sequenceNumber = UINT64_MAX;  // All ones until the client numbers a mutation.
  // The client's, under its mutex: the row whose turns the mutation takes (VeskDBClientHandle),
  // from its queueing on.
  std::string sendRow;
};

// The next number of the process-wide counter; numbers increase in the order they are drawn.
uint64_t getNextSequenceNumber();

// Writes out the calling thread's buffered trace records, before a disconnect or destroy hands
// control back to the caller, who may end the process.
void flushThreadTraceOutput();

// What each kind of handle handed to callers is called in refusals. A handle's address is entered
// with the registry as its kind by the constructor of its class and closed by its destroy call, so
// that every call that the caller makes on it passes the registry's gate first (HandleUse). The
// four kinds of mutation are one kind there; the calls that take one of them check `mutType`.
// A refusal's line starts with the interface's own words where it has some, such as "get handle
// is NULL" for a null get.
const char* RefusalWords(const fs::HandleKind& kind, const char* call, fs::RefusalReason why);
inline constexpr fs::HandleKind kConnectionHandle{"connection", RefusalWords,
                                                  /*manyThreads=*/true};
inline constexpr fs::HandleKind kClientHandle{"client", RefusalWords, /*manyThreads=*/true};
inline constexpr fs::HandleKind kAdminHandle{"table admin", RefusalWords};
inline constexpr fs::HandleKind kColumnDescriptorHandle{"column descriptor", RefusalWords};
inline constexpr fs::HandleKind kResultHandle{"result", RefusalWords};
inline constexpr fs::HandleKind kGetHandle{"get", RefusalWords};
inline constexpr fs::HandleKind kMutationHandle{"mutation", RefusalWords};
inline constexpr fs::HandleKind kScannerHandle{"scanner", RefusalWords};

// The address that the caller is given for `handle`, and the object behind such an address once the
// gate has said that it is a live one of T's kind.
inline void* HandedOut(VeskDBHandle* handle) { return handle; }
template <typename T>
T* HandleObject(void* handle) {
  return static_cast<T*>(static_cast<VeskDBHandle*>(handle));
}

// Traces why `call` (the exported name) was refused its handle: the registry's line, or in the
// child of a fork() the line written straight to standard error, since the tracer's locks may be
// held by a thread that the child does not have.
void TraceRefusal(const char* call, const fs::HandleCall& refused);

// One call of the interface on a handle that the caller hands in, for the life of this object: the
// handle passes the registry's gate (fs::HandleCall) before anything of it is touched, and stays
// alive until the call has left. get() is the object while the call may use it; else null, and the
// refusal has been traced. Not shared between threads.
template <typename T>
class HandleUse {
 public:
  HandleUse(const char* call, void* handle, const fs::HandleKind& kind)
      : handle_(handle), call_(handle, kind) {
    if (!call_) TraceRefusal(call, call_);
  }

  T* get() const { return call_ ? HandleObject<T>(handle_) : nullptr; }
  T* operator->() const { return get(); }
  explicit operator bool() const { return static_cast<bool>(call_); }
  // 0, EINVAL or ECHILD (fs::HandleCall::error).
  int error() const { return call_.error(); }
  // A null handle outside a forked child: the sends tell it through their callbacks.
  bool isNull() const { return handle_ == nullptr && call_.error() == EINVAL; }

 private:
  void* const handle_;
  const fs::HandleCall call_;
};

// Ends `handle` as CloseHandle does: 0 once the registry has forgotten it, which the caller then
// destroys; else the error, traced as `call`'s (EINVAL, ECHILD, EDEADLK, or what `mayClose`
// returned, which the caller traces).
int CloseHandleOf(const char* call, void* handle, const fs::HandleKind& kind,
                  const std::function<int()>& mayClose = nullptr);
// As CloseHandleWhenFree, for a destroy that the library carries out later, such as a client's
// disconnect: `finish` starts it once the last call in the handle has left.
int CloseHandleWhenFreeOf(const char* call, void* handle, const fs::HandleKind& kind,
                          std::function<void()> finish);

}  // namespace vesk::db

// The base of every object that the asynchronous table interface hands to C callers as an opaque
// pointer, and the process-wide numbering that orders mutations against flushes.
#pragma once

#include <cstdint>
#include <string>

#include "base/forked_child.h"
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
class VeskDBHandle : public ClientAsyncHandle {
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

// The handle behind a caller's pointer when it is a `T`, else null. The pointer must be null or
// one this interface handed out and not yet destroyed; a handle of another kind gives null, so
// that the call answers EINVAL instead of working on the wrong object.
template <typename T>
T* handle_cast(void* handle) {
  if (fs::RefusedInForkedChild("A call on an hb_* handle")) return nullptr;
  return handle == nullptr ? nullptr : dynamic_cast<T*>(static_cast<VeskDBHandle*>(handle));
}

}  // namespace vesk::db

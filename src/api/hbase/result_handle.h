// One row handed to a C caller by a get, an append or increment, or a scanner batch. The handle
// owns the row and keeps its table open, so that the caller may read it after the operation and
// its buffers are gone, until it destroys the handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/hbase/handle.h"
#include "table/c_row_result.h"

namespace vesk::db {

using fs::VeskCResult;

class VeskDBConnectionHandle;
class VeskDBTableInode;

// The one reference on a table entry that the results of one scanner batch share: the last of
// them to be destroyed lets it go. Results of a batch may be destroyed on different threads.
struct SharedTableHold {
  VeskDBTableInode* const entry;
  std::atomic<uint32_t> holders;
};

// Used by one thread at a time. Callers destroy it before its client; it reaches its table
// through the client's connection alone, which outlives the client, so that a result destroyed
// late frees what it holds all the same. `vkdbClient` only names the client it came from.
class VeskDBResultHandle final : public VeskDBHandle {
 public:
  // Takes a reference of its own on `entry`, and `result`.
  VeskDBResultHandle(VeskDBClientHandle* client, VeskDBTableInode* entry, VeskCResult* result);
  // Shares `hold`, which the connection has counted it in (holdForResults), and takes `result`.
  VeskDBResultHandle(VeskDBClientHandle* client, SharedTableHold* hold, VeskCResult* result);
  ~VeskDBResultHandle() override;

  VeskDBConnectionHandle* const vkdbConn;
  VeskDBTableInode* vkdbInode;
  std::unique_ptr<VeskCResult> result;

 private:
  SharedTableHold* const sharedHold;  // Null when the result holds its table alone.
};

}  // namespace vesk::db

// One row handed to a C caller by a get, an append or increment, or a scanner batch. The handle
// owns the row and keeps its table open, so that the caller may read it after the operation and
// its buffers are gone, until it destroys the handle.
#pragma once

#include <memory>

#include "api/hbase/handle.h"
#include "table/c_row_result.h"

namespace vesk::db {

using fs::VeskCResult;

class VeskDBTableInode;

// Used by one thread at a time. Its client, and the client's connection, outlive it.
class VeskDBResultHandle final : public VeskDBHandle {
 public:
  // Takes a reference of its own on `entry`, and `result`.
  VeskDBResultHandle(VeskDBClientHandle* client, VeskDBTableInode* entry, VeskCResult* result);
  ~VeskDBResultHandle() override;

  VeskDBTableInode* vkdbInode;
  std::unique_ptr<VeskCResult> result;
};

}  // namespace vesk::db

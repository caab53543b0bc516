// The locks of a file's write buffers and of a table's state. They are process-wide and chosen by
// fid, so they outlive any inode, and unrelated files may share one: never hold two of a kind.
#pragma once

#include "base/mutex.h"
#include "client/fid.h"

namespace vesk::fs {

struct FlushWaitLock {
  Mutex m;
  CondVar c;
};

FlushWaitLock& GetFWLock(const Fid& primaryFid);
Mutex& GetTableLock(const Fid& primaryFid);

}  // namespace vesk::fs

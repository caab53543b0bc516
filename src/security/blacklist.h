#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/mutex.h"

namespace vesk::fs {

// Blacklisted users, each with the time (milliseconds since the epoch) up to which the user's
// tickets are refused.
//
// Each RPC thread has a table of its own. The lock is for threads that have none and look into
// that of the main RPC thread.
class AeHashTable {
 public:
  // A user's time is only ever raised.
  void AddOrModify(uint32_t id, uint64_t blacklistTime) EXCLUDES(mutex_);
  // 0 for a user who is not blacklisted.
  uint64_t GetBlacklistTime(uint32_t id) EXCLUDES(mutex_);
  void Remove(uint32_t id) EXCLUDES(mutex_);
  void Clear() EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::unordered_map<uint32_t, uint64_t> times_ GUARDED_BY(mutex_);
};

}  // namespace vesk::fs

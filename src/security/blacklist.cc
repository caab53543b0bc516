/*
 * Keeps the latest time given for each user id in a hash map, and holds the table's mutex for the
 * whole of each operation.
 */
#include "security/blacklist.h"

#include <algorithm>

namespace vesk::fs {

void AeHashTable::AddOrModify(uint32_t id, uint64_t blacklistTime) {
  MutexLock lock(mutex_);
  // A new id starts at 0 here, so the maximum below is the given time.
  uint64_t& time = times_[id];
  time = std::max(time, blacklistTime);
}

uint64_t AeHashTable::GetBlacklistTime(uint32_t id) {
  MutexLock lock(mutex_);
  const auto entry = times_.find(id);
  return entry == times_.end() ? 0 : entry->second;
}

void AeHashTable::Remove(uint32_t id) {
  MutexLock lock(mutex_);
  times_.erase(id);
}

void AeHashTable::Clear() {
  MutexLock lock(mutex_);
  times_.clear();
}

}  // namespace vesk::fs

/*
 * Answers group queries from a table of earlier results; on a miss it asks GetGroupsForUid with
 * the lock released and stores the answer. Failures are not stored, so an unknown user is looked
 * up every time.
 */
#include "client/uid_cache.h"

#include <utility>

#include "base/clock.h"
#include "client/user_database.h"

namespace vesk::fs {
namespace {

constexpr uint64_t kEntryLifeMillis = uint64_t{30} * 60 * 1000;

}  // namespace

int UidCache::getGroups(uid_t uid, std::vector<gid_t>* gids) {
  {
    MutexLock lock(lock_);
    if (const UidEntry* entry = FindUsable(uid)) {
      *gids = entry->gids;
      return 0;
    }
  }
  std::optional<std::vector<gid_t>> found = GetGroupsForUid(uid);
  if (!found) return -1;
  *gids = *found;
  setGroups(uid, std::move(*found));
  return 0;
}

void UidCache::setGroups(uid_t uid, std::vector<gid_t> gids) {
  MutexLock lock(lock_);
  // Of two threads that miss together, the later one finds the other's entry usable and drops its
  // own result.
  if (FindUsable(uid) == nullptr) uidTable_[uid] = {std::move(gids), MonotonicMillis()};
}

const UidCache::UidEntry* UidCache::FindUsable(uid_t uid) const {
  const auto found = uidTable_.find(uid);
  if (found == uidTable_.end()) return nullptr;
  const UidEntry& entry = found->second;
  return MonotonicMillis() - entry.lastModified < kEntryLifeMillis ? &entry : nullptr;
}

}  // namespace vesk::fs

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace vesk::fs {

// Remembers the groups of users for 30 minutes.
//
// Thread-safe; the lock is not held across a look-up in the system's databases.
class UidCache {
 public:
  // The user's groups, the primary one first. Returns 0, or -1 for an unknown user.
  [[nodiscard]] int getGroups(uid_t uid, std::vector<gid_t>* gids) EXCLUDES(lock_);

  // Enters the user's groups, unless a usable entry exists.
  void setGroups(uid_t uid, std::vector<gid_t> gids) EXCLUDES(lock_);

 private:
  struct UidEntry {
    std::vector<gid_t> gids;
    uint64_t lastModified;  // In milliseconds.
  };

  const UidEntry* FindUsable(uid_t uid) const REQUIRES(lock_);

  Mutex lock_;
  std::unordered_map<uid_t, UidEntry> uidTable_ GUARDED_BY(lock_);
};

}  // namespace vesk::fs

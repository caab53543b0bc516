#pragma once

#include <sys/types.h>

namespace vesk::fs {

// System V shared memory for the statistics that outside tools read. Keeps no state; failures are
// traced.
class Stats {
 public:
  // A zero-filled private segment, open to its owner and root alone, that disappears with its last
  // user; or null.
  static void* CreateAnonymousShm(int size, int* shmid);

  // The segment under `key`, or null. One that this process cannot use is replaced.
  static void* CreateShm(key_t key, int size);

  // Both return what shmat does, so (void*)-1 when attaching fails; an unknown key gives null.
  static void* AttachShm(int shmid);
  static void* AttachShm(key_t key, int size);

  // Gives the segment under `key`, made if missing, to a user and a group (null: unchanged) and
  // sets its permissions (0: unchanged). Returns 0 or an error number.
  [[nodiscard]] static int ShmChangePerms(key_t key, int size, unsigned mode, const char* user,
                                          const char* group);
};

}  // namespace vesk::fs

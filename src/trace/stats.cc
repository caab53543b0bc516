/*
 * Creates and attaches System V shared memory, and changes who may use it. shmget turns a key into
 * an id, which the shmat and shmctl calls then take. The callers get bare addresses and do the
 * detaching themselves.
 */
#include "trace/stats.h"

#include <sys/shm.h>

#include <cerrno>
#include <cstdint>

#include "base/account_record.h"
#include "base/shared_segment.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr int kOpenToAll = 0666;
constexpr int kCreateForAll = IPC_CREAT | kOpenToAll;
// Any local user can find a private segment by its id: the counters are for its owner and root.
constexpr int kOwnerOnly = 0600;

// The shmget message has no id to show, since a failed shmget yields none.
void ReportFailure(const SharedSegment::Failure& failure, int err) {
  switch (failure.step) {
    case SharedSegment::Step::kGet:
      TRACE(Client, Warn, "***shmget failed, errno %d", err);
      break;
    case SharedSegment::Step::kAttach:
      TRACE(Client, Warn, "shmat: could not attach to shared memory id %d, errno %d", failure.id,
            err);
      break;
    case SharedSegment::Step::kMarkForRemoval:
      TRACE(Client, Warn, "Failed shm-rmid for shmid %d, error %d", failure.id, err);
      break;
  }
}

// Must directly follow the failed shmget, because it reads errno itself. The null result lets
// callers return it as their own.
void* ReportGetFailure(key_t key) {
  TRACE(Client, Warn, "***shmget failed, key %d, errno %d", key, errno);
  return nullptr;
}

// Stores the `field` of the user or group called `name`. Returns 0 or an error code.
template <typename Account, typename Id>
int LookUpId(int (*lookUp)(const char*, Account*, char*, size_t, Account**), const char* name,
             Id Account::* field, Id* id) {
  constexpr size_t kFirstSize = 1024;
  constexpr size_t kMaxSize = 64 << 20;
  const AccountRecord<Account> account(lookUp, name, kFirstSize, kMaxSize);
  // An unknown name is no error to libc.
  if (!account) return account.error() != 0 ? account.error() : ENOENT;
  *id = (*account).*field;
  return 0;
}

}  // namespace

void* Stats::CreateAnonymousShm(int size, int* shmid) {
  SharedSegment segment;
  SharedSegment::Failure failure;
  // A failure is traced but does not leave the function: `*shmid` is written either way.
  if (int err = segment.Create(IPC_PRIVATE, size, kOwnerOnly, &failure))
    ReportFailure(failure, err);
  *shmid = segment.id();
  return segment.Release();
}

void* Stats::CreateShm(key_t key, int size) {
  int id;
  while ((id = shmget(key, size, kCreateForAll)) == -1) {
    // Without permission bits, shmget finds a segment whose mode shuts this process out. Other
    // causes, such as a `size` above the segment's own, fail here too and end the loop.
    const int unusable = shmget(key, size, IPC_CREAT);
    if (unusable == -1) return ReportGetFailure(key);
    // Removal frees the key at once, so the next turn can create a new segment, while processes
    // still attached keep the old one. It takes the owner or a privileged process.
    if (shmctl(unusable, IPC_RMID, nullptr) != 0) return nullptr;
  }
  void* address = AttachShm(id);
  // shmat reports failure as -1, not null.
  if (reinterpret_cast<intptr_t>(address) != -1) return address;
  TRACE(Client, Warn, "shmat: could not attach, errno %d", errno);
  return nullptr;
}

void* Stats::AttachShm(int shmid) { return shmat(shmid, nullptr, 0); }

void* Stats::AttachShm(key_t key, int size) {
  // Flags of 0 neither create a segment nor ask for access; permissions are checked on attaching.
  const int id = shmget(key, size, 0);
  return id == -1 ? ReportGetFailure(key) : AttachShm(id);
}

int Stats::ShmChangePerms(key_t key, int size, unsigned mode, const char* user, const char* group) {
  const int id = shmget(key, size, kCreateForAll);
  if (id == -1) {
    // Saved first, since tracing may change errno.
    const int err = errno;
    TRACE(Client, Warn, "Could not get the shared memory with key %d", key);
    return err;
  }
  shmid_ds settings;
  // IPC_SET writes owner, group and mode together, so the current values are read first and those
  // not asked for go back unchanged. Both name lookups come before it, so an unknown name leaves
  // the segment's settings as they were.
  if (shmctl(id, IPC_STAT, &settings) != 0) {
    const int err = errno;
    TRACE(Client, Warn, "Could not perform IPC_STAT on shared memory with id %d", id);
    return err;
  }
  if (int err = user ? LookUpId(getpwnam_r, user, &passwd::pw_uid, &settings.shm_perm.uid) : 0) {
    TRACE(Client, Warn, "Could not get the %s user details", user);
    return err;
  }
  if (int err = group ? LookUpId(getgrnam_r, group, &group::gr_gid, &settings.shm_perm.gid) : 0) {
    TRACE(Client, Warn, "Could not get %s group details", group);
    return err;
  }
  if (mode != 0) settings.shm_perm.mode = mode;
  if (shmctl(id, IPC_SET, &settings) != 0) {
    const int err = errno;
    TRACE(Client, Warn, "Could not set appropriate permissions to shared memory with id %d", id);
    return err;
  }
  return 0;
}

}  // namespace vesk::fs

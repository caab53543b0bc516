/*
 * Hands out fixed-size pages from one System V shared memory segment that a configured group may
 * also attach. Init creates the segment, opens it to that group and lists its pages as free; the
 * alloc and free calls then take from and return to that one list under mtx_. Read-ahead pages
 * come from the same list, with a counter that caps how many are out at once.
 */
#include "client/shmem.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "base/check.h"
#include "base/errors.h"
#include "base/install_root.h"
#include "base/local_file.h"
#include "base/no_destructor.h"
#include "base/text.h"
#include "client/user_database.h"

namespace vesk::fs {
namespace {

constexpr int kMaxPages = INT_MAX / Shmem::kPageSize;
constexpr int kOwnerOnly = 0600;
constexpr int kOwnerAndGroup = 0660;

int CreateSegment(size_t size, SharedSegment* segment) {
  SharedSegment::Failure failure;
  const int err = segment->Create(IPC_PRIVATE, size, kOwnerOnly, &failure);
  if (err == 0) return 0;
  switch (failure.step) {
    case SharedSegment::Step::kGet:
      fprintf(stderr, "Failed to create shared memory, %s(%d)\n", STRERROR(err), err);
      break;
    case SharedSegment::Step::kAttach:
      fprintf(stderr, "Failed to attach to shared memory id %d, error %d\n", failure.id, err);
      break;
    case SharedSegment::Step::kMarkForRemoval:
      fprintf(stderr, "Failed shm-rmid for shmid %d, error %d\n", failure.id, err);
      break;
  }
  return err;
}

int ControlSegment(int shmid, int command, const char* commandName, shmid_ds* status) {
  if (shmctl(shmid, command, status) == 0) return 0;
  const int err = errno;
  fprintf(stderr, "Failed %s for shmid %d, %s error %d\n", commandName, shmid, STRERROR(err), err);
  return err;
}

int ShareWithDaemons(int shmid) {
  shmid_ds status{};
  // IPC_SET writes owner, group and mode together, so the present values are read first; a zeroed
  // struct would hand the segment to uid 0.
  if (int err = ControlSegment(shmid, IPC_STAT, "shm-stat", &status)) return err;
  status.shm_perm.gid = GetVeskGid();
  status.shm_perm.mode = kOwnerAndGroup;
  return ControlSegment(shmid, IPC_SET, "shm-set", &status);
}

}  // namespace

// A page count outside 1 to kMaxPages creates no segment, yet returns 0.
int Shmem::Init(int numTotalPages, int numRAPages) {
  if (numTotalPages > 0 && numTotalPages <= kMaxPages) {
    SharedSegment segment;
    if (int err = CreateSegment(numTotalPages * kPageSize, &segment)) return err;
    if (int err = ShareWithDaemons(segment.id())) return err;
    // Kept only once it is shared, so a failure above leaves segment_ as it was.
    segment_ = std::move(segment);
  }

  MutexLock lock(mtx_);
  avail_.reserve(TotalPages());
  for (int i = 0; i < TotalPages(); ++i) avail_.push_back(GetShmBase() + i * kPageSize);
  numRAPages_ = availRAPages_ = numRAPages;
  return 0;
}

// The caller holds mtx_. The page freed last goes out first, with its old contents.
uint8_t* Shmem::AllocUnlocked() {
  if (avail_.empty()) return nullptr;
  uint8_t* page = avail_.back();
  avail_.pop_back();
  return page;
}

// Any address within a page stands for it, since users advance their iovecs.
void Shmem::FreeUnlocked(void* page) {
  VESK_CHECK(Contains(page));
  avail_.push_back(GetShmBase() + GetPageIndex(page) * kPageSize);
}

uint8_t* Shmem::AllocPage() {
  MutexLock lock(mtx_);
  return AllocUnlocked();
}

void Shmem::FreePage(void* page) {
  MutexLock lock(mtx_);
  FreeUnlocked(page);
}

uint8_t* Shmem::AllocRAPage() {
  MutexLock lock(mtx_);
  // Both tests come before the decrement, so an empty pool costs no read-ahead allowance.
  if (availRAPages_ <= 0 || avail_.empty()) return nullptr;
  --availRAPages_;
  return AllocUnlocked();
}

// Only for pages from AllocRAPage: any other would raise the allowance above numRAPages_.
void Shmem::FreeRAPage(void* page) {
  MutexLock lock(mtx_);
  FreeUnlocked(page);
  ++availRAPages_;
}

// All or nothing: with 3 pages free, a request for 4 takes none and leaves `iov` untouched.
bool Shmem::AllocIov(std::span<iovec> iov) {
  MutexLock lock(mtx_);
  if (avail_.size() < iov.size()) return false;
  for (iovec& entry : iov) entry = {AllocUnlocked(), kPageSize};
  return true;
}

// Stops at the first null entry, so pages must fill `iov` from the front. Freed entries become
// null, which makes a second call harmless.
void Shmem::FreeIov(std::span<iovec> iov) {
  MutexLock lock(mtx_);
  for (iovec& entry : iov) {
    if (entry.iov_base == nullptr) return;
    FreeUnlocked(std::exchange(entry.iov_base, nullptr));
  }
}

// The pages stay out of avail_ for good: after 2 of 10 are abandoned, at most 8 can be handed out.
void Shmem::AbandonIov(std::span<iovec> iov) {
  MutexLock lock(mtx_);
  for (iovec& entry : iov) {
    if (entry.iov_base == nullptr) return;
    VESK_CHECK(Contains(entry.iov_base));
    entry.iov_base = nullptr;
    ++abandoned_;
  }
}

int Shmem::GetNumAvailRAPages() {
  MutexLock lock(mtx_);
  return availRAPages_;
}

int Shmem::GetNumAvailPages() {
  MutexLock lock(mtx_);
  return static_cast<int>(avail_.size());
}

int Shmem::GetNumAbandonedPages() {
  MutexLock lock(mtx_);
  return abandoned_;
}

Shmem& shmem() {
  static NoDestructor<Shmem> pool;
  return *pool;
}

// The first matching line decides. An unreadable file, no such line or an unknown group gives 0.
int GetVeskGid() {
  std::string text;
  if (ReadLocalFile(InstallPath("conf/daemon.conf"), &text) != 0) return 0;
  for (const std::string_view line : SplitWords(text, "\n")) {
    const std::vector<std::string_view> pieces = SplitWords(line, "=");
    if (pieces.size() < 2 || pieces[0] != "vesk.daemon.group") continue;
    int gid = 0;
    return GetGid(std::string(pieces[1]).c_str(), &gid) == 0 ? gid : 0;
  }
  return 0;
}

}  // namespace vesk::fs

#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "base/shared_segment.h"

namespace vesk::fs {

// Pages in a System V segment that a file server on the same node attaches, so that file data
// need not cross a socket. The pool does not know who holds a page; when it is empty, callers use
// ordinary memory.
//
// Thread-safe once Init has returned. The lock is a leaf, held only to move pointers.
class Shmem {
 public:
  static constexpr size_t kPageSize = 8192;

  // Creates the segment; with 0 pages, or 2 GiB and more, the pool stays empty. Read-ahead may hold
  // `numRAPages` of the pages. Returns 0 or an errno value.
  [[nodiscard]] int Init(int numTotalPages, int numRAPages) EXCLUDES(mtx_);

  // Null when no page is free.
  uint8_t* AllocPage() EXCLUDES(mtx_);
  void FreePage(void* page) EXCLUDES(mtx_);

  // The same, within read-ahead's share.
  uint8_t* AllocRAPage() EXCLUDES(mtx_);
  void FreeRAPage(void* page) EXCLUDES(mtx_);

  // One whole page for each entry, or none at all.
  [[nodiscard]] bool AllocIov(std::span<iovec> iov) EXCLUDES(mtx_);
  // Takes back the pages up to the first null one, and makes their entries null.
  void FreeIov(std::span<iovec> iov) EXCLUDES(mtx_);
  // Gives up for good the pages up to the first null one, which a file server may still be reading,
  // so that it cannot store a later user's data in their place. They are counted, and their entries
  // made null.
  void AbandonIov(std::span<iovec> iov) EXCLUDES(mtx_);

  bool Contains(const void* address) const { return GetShmOff(address) < GetShmSize(); }
  // For an address within the segment.
  uint64_t GetShmOff(const void* address) const {
    return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(GetShmBase());
  }
  uint32_t GetPageIndex(const void* address) const {
    return static_cast<uint32_t>(GetShmOff(address) / kPageSize);
  }

  int GetShmid() const { return segment_.id(); }
  uint8_t* GetShmBase() const { return segment_.data(); }
  size_t GetShmSize() const { return segment_.size(); }
  int TotalPages() const { return static_cast<int>(GetShmSize() / kPageSize); }
  int GetNumRAPages() const { return numRAPages_; }
  int GetNumAvailRAPages() EXCLUDES(mtx_);
  int GetNumAvailPages() EXCLUDES(mtx_);
  // The pages given up so far. They count as in use, and stay so.
  int GetNumAbandonedPages() EXCLUDES(mtx_);

 private:
  uint8_t* AllocUnlocked() REQUIRES(mtx_);
  void FreeUnlocked(void* page) REQUIRES(mtx_);

  SharedSegment segment_;
  int numRAPages_ = 0;

  Mutex mtx_;
  // The free pages, the next one last. The list is kept outside the segment, which others can
  // write to, and so a page costs no memory until it is used.
  std::vector<uint8_t*> avail_ GUARDED_BY(mtx_);
  int availRAPages_ GUARDED_BY(mtx_) = 0;
  int abandoned_ GUARDED_BY(mtx_) = 0;
};

// The process's pool, created with the first client.
Shmem& shmem();

// The group that the installation's daemons run in; 0 when it is unknown.
int GetVeskGid();

}  // namespace vesk::fs

#include "data/page_pool.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "base/intrusive_list.h"
#include "base/mutex.h"
#include "client/shmem.h"

namespace vesk::fs {
namespace {

static_assert(Shmem::kPageSize == BlockSize);

// FreeOnePage keeps a page only while fewer than this many wait on the free list.
constexpr uint64_t kMaxSinglePages = 1000;

// Heap pages start on a page of memory, as those of the shared pool do, so that the transport can
// hand them to the kernel whole instead of copying their ends apart.
constexpr size_t kMemoryPageSize = 4096;

void* AllocAligned(size_t size) {
  return aligned_alloc(kMemoryPageSize,
                       (size + kMemoryPageSize - 1) / kMemoryPageSize * kMemoryPageSize);
}

// What lies at the start of a page that is free.
struct FreePage : StackNode {};

constinit Mutex availMtx_;
constinit IntrusiveStack<FreePage> availM_ GUARDED_BY(availMtx_);
// The pages on the free list. Pages pass between the single-page and the vector calls, so only
// the list itself can say how many wait there.
constinit uint64_t availCount_ GUARDED_BY(availMtx_) = 0;

void* Pop() REQUIRES(availMtx_) {
  void* page = availM_.Pop();
  if (page != nullptr) --availCount_;
  return page;
}

void Push(void* page) REQUIRES(availMtx_) {
  availM_.Push(new (page) FreePage);
  ++availCount_;
}

}  // namespace

// No page is smaller than a block, so that any page may go on the free list.
bool AllocRegIov(std::span<iovec> iov, size_t pageSize) {
  {
    MutexLock lock(availMtx_);
    for (iovec& entry : iov) entry = {pageSize <= BlockSize ? Pop() : nullptr, pageSize};
  }
  for (iovec& entry : iov) {
    if (entry.iov_base == nullptr)
      entry.iov_base = AllocAligned(std::max<size_t>(pageSize, BlockSize));
    if (entry.iov_base == nullptr) {
      FreeRegIov(iov);
      return false;
    }
  }
  return true;
}

void FreeRegIov(std::span<iovec> iov) {
  MutexLock lock(availMtx_);
  for (iovec& entry : iov) {
    if (entry.iov_base != nullptr) Push(std::exchange(entry.iov_base, nullptr));
  }
}

uint8_t* AllocOnePage() {
  {
    MutexLock lock(availMtx_);
    if (void* page = Pop()) return static_cast<uint8_t*>(page);
  }
  return static_cast<uint8_t*>(AllocAligned(BlockSize));
}

void FreeOnePage(uint8_t* page) {
  if (page == nullptr) return;
  {
    MutexLock lock(availMtx_);
    if (availCount_ < kMaxSinglePages) {
      Push(page);
      return;
    }
  }
  free(page);
}

const PageSupply kPooledPages = {
    [](size_t size) -> void* {
      void* page = size == BlockSize ? static_cast<void*>(AllocOnePage()) : new char[size];
      if (page == nullptr) throw std::bad_alloc();
      return page;
    },
    [](void* page, size_t size) {
      size == BlockSize ? FreeOnePage(static_cast<uint8_t*>(page))
                        : delete[] static_cast<char*>(page);
    },
};

DataPage::DataPage(PageSource source) {
  if (source == PageSource::kSharedIfFree) base_ = shmem().AllocPage();
  if (base_ == nullptr) base_ = AllocOnePage();
}

DataPage::~DataPage() { shmem().Contains(base_) ? shmem().FreePage(base_) : FreeOnePage(base_); }

bool PageSet::Take(size_t count, PageSource source) {
  Trim(0);
  pages_.resize(count);
  shared_ = source == PageSource::kSharedIfFree && shmem().AllocIov(pages_);
  if (shared_ || AllocRegIov(pages_)) return true;
  pages_.clear();
  return false;
}

void PageSet::Trim(size_t count) {
  if (count >= pages_.size()) return;
  const std::span<iovec> surplus = std::span(pages_).subspan(count);
  shared_ ? shmem().FreeIov(surplus) : FreeRegIov(surplus);
  pages_.resize(count);
}

void PageSet::AbandonIfShared() {
  if (!shared_) return;
  shmem().AbandonIov(pages_);
  pages_.clear();
}

}  // namespace vesk::fs

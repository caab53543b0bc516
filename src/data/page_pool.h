// Pages of 8 KiB for file data. The functions draw on the process's pool of heap pages; the classes
// own pages from there or from the shared-memory pool (client/shmem.h).
//
// The functions are thread-safe, and the pool's lock is a leaf.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/fixed_iov_writer.h"
#include "data/blocks.h"

namespace vesk::fs {

// One page of `pageSize` bytes for each entry; or, when memory has run out, none at all.
[[nodiscard]] bool AllocRegIov(std::span<iovec> iov, size_t pageSize = BlockSize);
// Keeps the pages for reuse and makes their entries null. Null entries are skipped.
void FreeRegIov(std::span<iovec> iov);

// Null when memory has run out.
uint8_t* AllocOnePage();
// Keeps the page for reuse, or frees it when many already wait there. Null is ignored.
void FreeOnePage(uint8_t* page);

// The pool above for streams in pages of a block, which refill it as they are released; other
// sizes come from the heap.
extern const PageSupply kPooledPages;

enum class PageSource {
  kHeap,
  kSharedIfFree,  // The heap when the shared-memory pool cannot give all that is asked for.
};

// One page, for as long as the object lives.
class DataPage {
 public:
  explicit DataPage(PageSource source);
  DataPage(const DataPage&) = delete;
  DataPage& operator=(const DataPage&) = delete;
  ~DataPage();

  // Null when memory has run out.
  uint8_t* base() const { return base_; }

 private:
  uint8_t* base_ = nullptr;
};

// Pages that all come from one pool. One thread at a time uses a set.
class PageSet {
 public:
  PageSet() = default;
  PageSet(const PageSet&) = delete;
  PageSet& operator=(const PageSet&) = delete;
  ~PageSet() { Trim(0); }

  // Replaces the pages held by `count` others. False when memory has run out.
  [[nodiscard]] bool Take(size_t count, PageSource source);
  // Gives back all but the first `count` pages.
  void Trim(size_t count);
  // Forgets shared pages without giving them back, for when a server may still be reading them.
  void AbandonIfShared();

  size_t size() const { return pages_.size(); }
  bool empty() const { return pages_.empty(); }
  bool shared() const { return shared_ && !empty(); }
  uint8_t* operator[](size_t index) const { return BaseOf(pages_[index]); }

  // The whole pages.
  std::span<const iovec> vectors() const { return pages_; }
  // Shortens the last vector so that all of them add up to `length`, which ends in the last page.
  void EndAt(size_t length) { pages_.back().iov_len = length - (size() - 1) * BlockSize; }

 private:
  std::vector<iovec> pages_;
  bool shared_ = false;
};

}  // namespace vesk::fs

#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <vector>

namespace vesk::fs {

// Where a writer's pages come from and go back to: a pool may hand out pages that are already
// mapped, so that a stream that is refilled again and again does not fault fresh memory in.
struct PageSupply {
  // A page of the writer's size; never null (it throws std::bad_alloc instead).
  void* (*take)(size_t size);
  void (*give)(void* page, size_t size);
};

// An append-only byte stream in pages of one size, which it owns. One thread at a time uses it.
class FixedIOVWriter {
 public:
  static constexpr size_t kDefaultPageSize = 8192;

  // Pages from the heap.
  static const PageSupply kHeapPages;

  explicit FixedIOVWriter(size_t allocSz = kDefaultPageSize, const PageSupply* supply = &kHeapPages)
      : supply_(supply) {
    Init(allocSz);
  }
  FixedIOVWriter(const FixedIOVWriter&) = delete;
  FixedIOVWriter& operator=(const FixedIOVWriter&) = delete;
  ~FixedIOVWriter() { ReleaseMem(); }

  // Starts an empty stream with pages of this size.
  void Init(size_t allocSz);

  // Appends.
  void CopyIn(const void* source, size_t byteCount);

  // Reads back a range of what has been written.
  void CopyOut(void* destination, size_t byteCount, size_t offset) const;

  // The number of bytes written.
  size_t CurrentOffset() const { return size_; }

  // The pages, each as long as what it holds. Appending may move this array, but not the pages.
  iovec* vecs() { return pages_.data(); }
  int NVecsUsed() const { return static_cast<int>(pages_.size()); }

  // Gives the pages back and empties the stream.
  void ReleaseMem();

 private:
  const PageSupply* supply_;
  size_t allocSz_ = 0;
  size_t size_ = 0;
  std::vector<iovec> pages_;
};

}  // namespace vesk::fs

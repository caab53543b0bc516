#pragma once

#include <sys/uio.h>

#include <cstddef>

#include "base/iov.h"

namespace vesk::fs {

// An append-only byte stream in pages of one size, which it owns. One thread at a time uses it.
class FixedIOVWriter {
 public:
  static constexpr int kNumInlineVecs = 32;
  static constexpr size_t kDefaultPageSize = 8192;

  explicit FixedIOVWriter(size_t allocSz = kDefaultPageSize) { Init(allocSz); }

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
  int NVecsUsed() const { return pages_.size(); }

  // Frees the pages and empties the stream.
  void ReleaseMem();

 private:
  size_t allocSz_;
  size_t size_ = 0;
  OwnedIovs<kNumInlineVecs> pages_;
};

}  // namespace vesk::fs

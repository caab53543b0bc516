// Data that travels as scatter/gather vectors. One thread at a time uses each of these objects.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

namespace vesk::fs {

// Vectors that each own a heap buffer. The first `kInline` vectors need no array on the heap.
template <int kInline>
class OwnedIovs {
 public:
  OwnedIovs() = default;
  OwnedIovs(const OwnedIovs&) = delete;
  OwnedIovs& operator=(const OwnedIovs&) = delete;
  ~OwnedIovs() { Clear(); }

  iovec* data() { return grown_ ? grown_.get() : inline_.data(); }
  const iovec* data() const { return grown_ ? grown_.get() : inline_.data(); }
  int size() const { return size_; }
  int capacity() const { return capacity_; }

  // Appends a vector over a new, uncleared buffer. A full array grows by `growth` vectors.
  iovec& Add(size_t length, int growth) {
    if (size_ == capacity_) {
      auto larger = std::make_unique<iovec[]>(capacity_ + growth);
      std::copy_n(data(), size_, larger.get());
      grown_ = std::move(larger);
      capacity_ += growth;
    }
    char* buffer = new char[length];
    return data()[size_++] = {buffer, length};
  }

  // Hands a buffer over and leaves its vector empty.
  std::unique_ptr<char[]> Take(int index) {
    return std::unique_ptr<char[]>(static_cast<char*>(std::exchange(data()[index], {}).iov_base));
  }

  // Frees the buffers and keeps the capacity.
  void Clear() {
    while (size_ > 0) Take(--size_);
  }

 private:
  std::array<iovec, kInline> inline_ = {};
  std::unique_ptr<iovec[]> grown_;
  int capacity_ = kInline;
  int size_ = 0;
};

// A growing array of buffers to receive data into.
class IovArray {
 public:
  static constexpr int kMinIovs = 8;

  // Appends a new, uncleared buffer. Pointers to the vectors, though not to their buffers, lapse.
  void AddIov(int length) { iovs_.Add(length, kMinIovs); }

  iovec* iov(int index) { return iovs() + index; }
  iovec* iovs() { return iovs_.data(); }
  int niovs() const { return iovs_.size(); }

  // Hands a buffer over and leaves its vector empty.
  std::unique_ptr<char[]> Take(int index) { return iovs_.Take(index); }

  void Clear() { iovs_.Clear(); }

 private:
  OwnedIovs<kMinIovs> iovs_;
};

// Treats an array of vectors as one range of bytes. It remembers where it left off, so a series of
// consecutive ranges is never searched for. A range outside the total length is the caller's bug.
class IOVHandler {
 public:
  static constexpr int kBufferSize = 8192;

  IOVHandler() = default;
  IOVHandler(const iovec* iov, int niov, int totalLen) { Init(iov, niov, totalLen); }

  // Over the caller's vectors.
  void Init(const iovec* iov, int niov, int totalLen);
  // Over buffers of its own, which last until ReleaseMem, another Init or its end.
  void AllocInit(int byteCount);
  void ReleaseMem();

  const iovec* Vecs() const { return iov_; }
  int NVecs() const { return niov_; }

  void SeekToOffset(int offset);
  void CopyIn(const void* source, int byteCount, int offset);
  void CopyOut(void* destination, int byteCount, int offset);

  // Describes a range by vectors that point into the buffers. Returns 0, or E2BIG when `capacity`
  // vectors describe only its start; `*count` is the number filled either way.
  int Map(int offset, int byteCount, iovec* out, int capacity, int* count);

 private:
  void StartRange(int offset, int byteCount);
  std::span<char> NextChunk(int maxBytes);

  const iovec* iov_ = nullptr;
  int niov_ = 0;
  int totalLen_ = 0;
  std::unique_ptr<IovArray> owned_;

  // The cursor: its offset in the range, its vector, and its offset in that vector.
  int curOff_ = 0;
  int curIdx_ = 0;
  size_t curoffInIov_ = 0;
};

}  // namespace vesk::fs

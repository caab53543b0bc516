#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vesk::fs {

// One frame as a list of buffers, and how much of it has been written.
//
// The frame owns its first buffer; the others are the caller's. The list is divided into groups,
// each of which is written with one system call. A frame that is reused allocates nothing unless
// its own buffer is larger than TmpAreaLen.
class OutgoingFrame {
 public:
  static constexpr size_t TmpAreaLen = 512;
  static constexpr size_t kMaxGroupVecs = 1024;

  // What is left of a group.
  struct IovecGroup {
    std::span<const iovec> vecs;
    size_t groupLen;
    bool canSplice;  // It consists of whole, aligned pages.
  };

  // Building.

  // Begins a new frame whose first `size` bytes the caller writes into the buffer returned.
  std::span<uint8_t> Start(size_t size);
  void Append(const iovec& buffer);
  // The same, but sets the buffer's whole pages apart in groups that can be spliced.
  void AppendForSplice(const iovec& buffer);
  // Forgets the frame and returns a large buffer to the heap.
  void Clear();

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  bool HasSeveralGroups() const { return groups_.size() > 1; }

  // Writing.

  bool AllWritten() const { return currentGroup_ == groups_.size(); }
  IovecGroup CurrentGroup() const;
  // `bytes` is at most the length of the current group.
  void Advance(size_t bytes);
  // Starts over from the first byte.
  void Rewind();

 private:
  struct Group {
    size_t startVec = 0;
    size_t numVec = 0;
    size_t length = 0;
    bool canSplice = false;
  };

  void Add(const iovec& buffer, bool canSplice);
  void RestoreCurrentVec();

  std::vector<iovec> vecs_;  // None is empty. The current one is trimmed to its unwritten part.
  std::vector<Group> groups_;
  size_t size_ = 0;
  size_t currentGroup_ = 0;
  size_t currentVec_ = 0;
  size_t writtenOfGroup_ = 0;
  size_t writtenOfVec_ = 0;
  std::unique_ptr<uint8_t[]> heapArea_;
  uint8_t tmpArea_[TmpAreaLen];
};

}  // namespace vesk::fs

#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vesk::fs {

// Optional process-wide counts of arenas and their bytes, by use.
struct ArenaDbg {
  enum Id : int32_t {
    TagMisc,
    TagPut,
    TagLogWriter,
    TagMemIndex,
    TagBucketRec,
    TagSpill,
    TagPrefetchScanner,
    TagColSet,
    TagValueCache,
    TagSpillGet,
    TagSpillScan,
    TagTovrin,
    TagMax,
  };
  static constexpr std::array<const char*, TagMax> Names = {
      "TagMisc",       "TagPut",      "TagLogWriter",       "TagMemIndex",
      "TagBucketRec",  "TagSpill",    "TagPrefetchScanner", "TagColSet",
      "TagValueCache", "TagSpillGet", "TagSpillScan",       "TagTovrin"};

  // Only the arenas made while this is on are counted.
  static inline std::atomic<bool> MemDebugEnabled = false;
  static inline std::array<std::atomic<uint64_t>, TagMax> AllocCnt = {};
  static inline std::array<std::atomic<uint64_t>, TagMax> AllocByteCnt = {};
};

// A bump allocator whose memory is freed all at once. One thread at a time uses it.
class Arena {
 public:
  static constexpr size_t kDefaultBlockSz = 4096;  // The largest, too.
  static constexpr size_t kAlignment = 8;

  explicit Arena(ArenaDbg::Id tag = ArenaDbg::TagMisc, size_t blockSize = kDefaultBlockSz);
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // Uncleared memory that lasts until FreeMem; null for 0 bytes.
  char* Allocate(size_t bytes) { return AllocateAfter(0, bytes); }
  char* AllocateAligned(size_t bytes) {
    return AllocateAfter(-reinterpret_cast<uintptr_t>(allocPtr_) % kAlignment, bytes);
  }

  // Frees everything and goes back to the default block size.
  void FreeMem();

  // The bytes of all blocks.
  size_t MemoryUsage() const { return blocksMemSz_; }

  // A link for an owner that keeps a chain of arenas; the arena never follows it.
  void setNext(Arena* next) { next_ = next; }
  Arena* getNext() const { return next_; }

 private:
  struct Block;

  char* AllocateAfter(size_t padding, size_t bytes) {
    if (bytes == 0) return nullptr;
    if (bytes > allocBytesLeft_ || padding > allocBytesLeft_ - bytes)
      return AllocateFallback(bytes);
    char* result = allocPtr_ + padding;
    allocPtr_ = result + bytes;
    allocBytesLeft_ -= padding + bytes;
    return result;
  }
  char* AllocateFallback(size_t bytes);
  char* NewBlock(size_t bytes);

  Block* blocks_ = nullptr;  // Newest first.
  size_t blockSize_;
  const ArenaDbg::Id tag_;
  const bool counted_ = ArenaDbg::MemDebugEnabled;
  size_t blocksMemSz_ = 0;
  char* allocPtr_ = nullptr;
  size_t allocBytesLeft_ = 0;
  Arena* next_ = nullptr;
};

}  // namespace vesk::fs

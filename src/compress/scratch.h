// The working memory that keeps the compressors off the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::fs {

// A bump allocator that serves one zlib call. It has no constructor, since it lives in a union.
class MemInfo {
 public:
  void Init(std::span<uint8_t> memory);
  // Checks that everything was given back.
  void DeInit() const;

  // Null when the memory is used up, which zlib reports as Z_MEM_ERROR.
  void* DumbAlloc(size_t size);
  // Only counts: memory is reused after the next Init.
  void DumbFree(const void* pointer);

 private:
  uint8_t* scratch_;
  uint8_t* curr_;
  uint8_t* end_;
  int32_t numAllocs_;
  int32_t numFrees_;
};

// In each layout `ioBuf` holds compressed bytes on their way to or from the caller's vectors.
struct LZFScratchMem {
  uint16_t hashTable[8192];
  uint8_t ioBuf[8192];
};

struct LZ4ScratchMem {
  uint8_t ioBuf[16384];  // The library keeps its hash table on the stack.
};

struct ZLIBScratchMem {
  MemInfo mi;
  uint8_t scratch[71680];
  uint8_t ioBuf[9216];
};

// Used by one call at a time, and holds nothing between calls.
union CompressorScratchMem {
  LZFScratchMem lzfScratch;
  LZ4ScratchMem lz4Scratch;
  ZLIBScratchMem zlibScratch;
};

static_assert(sizeof(CompressorScratchMem) == 80928);

}  // namespace vesk::fs

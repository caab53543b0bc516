// The units in which file data is stored and sent, and the arithmetic on them.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/iov_cursor.h"

namespace vesk::fs {

// Check words, compression and pages of memory all go by the aligned block.
inline constexpr uint32_t BlockSize = 8192;
// A write enters its buffer one aligned cluster at a time.
inline constexpr uint32_t ClusterSize = 8 * BlockSize;
// The most file data in one write request, before compression.
inline constexpr uint32_t MaxWriteRequestLen = 8 * ClusterSize;

constexpr uint32_t OffsetInLastBlock(uint64_t offset) { return offset % BlockSize; }

// How much of `length` bytes at `offset` lies before the next multiple of `unit`.
constexpr uint32_t LengthWithin(uint32_t unit, uint64_t offset, uint64_t length) {
  const uint32_t room = unit - offset % unit;
  return length < room ? static_cast<uint32_t>(length) : room;
}

// The number of blocks that a range touches.
constexpr size_t calculateNumIovs(uint64_t offset, uint64_t length) {
  return length == 0 ? 0 : (OffsetInLastBlock(offset) + length - 1) / BlockSize + 1;
}

// The start of a range, as far as it lies in one fid: the file's own or a chunk's.
struct ChunkPiece {
  uint64_t offsetInFid;
  uint64_t length;
};
ChunkPiece FirstPiece(uint64_t fileOffset, uint64_t length, uint64_t chunkSize);

// Describes `length` bytes of `buffer`, which belong at `fileOffset`, by one vector for each block
// they touch, as far as `iov` has room. Returns the vectors that it filled.
std::span<iovec> fillIov(std::span<iovec> iov, const void* buffer, uint64_t fileOffset,
                         size_t length);

}  // namespace vesk::fs

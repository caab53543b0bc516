#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::fs {

// The check word of file data and compressed chunks. Despite its name it is no CRC: it is the XOR
// of the bytes taken as little-endian 32-bit words, partial words padded with zeros.
struct XorCrc32 {
  // The word of `length` bytes, aligned or not, that stand `position` bytes into their stream.
  // A stream's word is the XOR of the words of its pieces.
  static uint32_t ComputeUnalign(const void* bytes, size_t position, size_t length);

  // The word of the vectors taken as one stream.
  static uint32_t Compute(std::span<const iovec> vectors, size_t position = 0);
};

}  // namespace vesk::fs

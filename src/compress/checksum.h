// The check word of file data and compressed chunks. Despite its name it is no CRC: it is the XOR
// of the bytes taken as little-endian 32-bit words, the last one padded with zeros.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::fs {

// The check word of `length` bytes that stand `position` bytes into their stream. A stream's word
// is the XOR of the words of its pieces. The bytes need no alignment.
uint32_t XorCrc32(const void* bytes, size_t length, size_t position = 0);

// The check word of the vectors taken as one stream.
uint32_t XorCrc32(std::span<const iovec> vectors);

}  // namespace vesk::fs

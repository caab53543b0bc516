// Identifiers that no other process will pick. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/byte_reader.h"

namespace vesk::fs {

struct GUID {
  // A hash of the host, the time and a random number; then the seconds since the epoch, shifted
  // left by 24, with the microseconds.
  std::array<uint64_t, 2> id64 = {};

  ByteSpan id8() const { return AsBytes(id64.data(), sizeof id64); }
};

// The room that callers give for the 36 characters and the NUL.
inline constexpr size_t kGuidTextSize = 40;

void GenerateGuid(GUID* guid);

// A new GUID's bytes as upper-case hexadecimal, in groups of 4, 2, 2, 2 and 6.
void GenerateGuidAsString(char* text);

// For a HashTable of up to 8192 buckets.
inline uint64_t GUIDHashFunc(const GUID* guid) { return (guid->id64[0] + guid->id64[1]) % 8192; }
inline bool GUIDEquals(const GUID* a, const GUID* b) { return a->id64 == b->id64; }

// Copies `size` bytes (at most 14) of the hardware address of the first interface that is neither a
// loopback nor a slave of a bond. Returns 0; 1 when there is none; -1 when no socket can be had.
int GetMACAddress(uint8_t* address, uint32_t size);

uint64_t MurmurHash64A(ByteSpan bytes, uint64_t seed);

}  // namespace vesk::fs

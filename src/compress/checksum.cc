#include "compress/checksum.h"

#include <bit>
#include <cstring>

namespace vesk::fs {
namespace {

static_assert(std::endian::native == std::endian::little);

using Lanes = uint64_t __attribute__((vector_size(16)));

template <typename T>
T Load(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

// XOR is the same at any width, so the bytes go through the widest registers and are folded last.
// Four sums keep the loads independent of each other.
uint64_t XorOfWords(const uint8_t* bytes, size_t length) {
  constexpr size_t kStep = sizeof(Lanes);
  Lanes a{}, b{}, c{}, d{};
  size_t at = 0;
  for (; length - at >= 4 * kStep; at += 4 * kStep) {
    a ^= Load<Lanes>(bytes + at);
    b ^= Load<Lanes>(bytes + at + kStep);
    c ^= Load<Lanes>(bytes + at + 2 * kStep);
    d ^= Load<Lanes>(bytes + at + 3 * kStep);
  }
  const Lanes lanes = a ^ b ^ c ^ d;
  uint64_t sum = lanes[0] ^ lanes[1];
  for (; length - at >= sizeof(sum); at += sizeof(sum)) sum ^= Load<uint64_t>(bytes + at);
  for (; at < length; ++at) sum ^= uint64_t{bytes[at]} << (at % sizeof(sum) * 8);
  return sum;
}

}  // namespace

uint32_t XorCrc32::ComputeUnalign(const void* bytes, size_t position, size_t length) {
  const uint64_t sum = XorOfWords(static_cast<const uint8_t*>(bytes), length);
  return std::rotl(static_cast<uint32_t>(sum ^ (sum >> 32)), static_cast<int>(position % 4 * 8));
}

uint32_t XorCrc32::Compute(std::span<const iovec> vectors, size_t position) {
  uint32_t crc = 0;
  for (const iovec& vector : vectors) {
    crc ^= ComputeUnalign(vector.iov_base, position, vector.iov_len);
    position += vector.iov_len;
  }
  return crc;
}

}  // namespace vesk::fs

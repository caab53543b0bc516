/*
 * Encodes the 12-byte spill header and sets a key's bits in the bloom filter, where two chained
 * hashes yield k positions. The filter's buffer must not be empty, since positions are taken
 * modulo its bit count.
 */
#include "bulkload/spill_format.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "base/byte_reader.h"
#include "base/coding.h"
#include "base/guid.h"

namespace vesk::fs {

namespace {

constexpr uint64_t kBloomSeed = 0xdeadf00d;

}  // namespace

void SpillHeader::EncodeTo(char out[kSize]) const {
  EncodeFixed32(out, magic);
  EncodeFixed32(out + 4, keyIndexLength);
  // For spillIndex 2 and smeSize 300 the word is 2 + 300 * 256 = 76802.
  EncodeFixed32(out + 8, uint32_t{spillIndex} | uint32_t{smeSize} << 8 | uint32_t{unused} << 24);
}

int BloomFilter::ProbesFor(int bitsPerKey) {
  // 7 bits per key give 4.83, cut to 4 probes.
  const int probes = static_cast<int>(bitsPerKey * 0.69);
  return std::clamp(probes, 1, 30);
}

void BloomFilter::Hash(StringRef key, uint64_t* h1, uint64_t* h2) {
  *h1 =
      MurmurHash64A(ByteSpan(reinterpret_cast<const uint8_t*>(key.data()), key.size()), kBloomSeed);
  uint8_t bytes[8];
  StoreLe<uint64_t>(bytes, *h1);
  *h2 = MurmurHash64A(ByteSpan(bytes, sizeof bytes), kBloomSeed);
}

void BloomFilter::AddKey(StringRef key) {
  uint64_t h1;
  uint64_t h2;
  Hash(key, &h1, &h2);
  const uint64_t bits = uint64_t{bufLen_} * 8;
  for (int i = 0; i < k_; ++i) {
    const uint64_t bit = (h1 + i * h2) % bits;
    buf_[bit / 8] = static_cast<char>(buf_[bit / 8] | 1 << (bit % 8));
  }
}

}  // namespace vesk::fs

/*
 * Turns integers into varint or fixed-width bytes; the writer variants encode into a small stack
 * buffer and pass it on in one CopyIn.
 */
#include "base/coding.h"

#include "base/fixed_iov_writer.h"

namespace vesk::fs {
namespace {

constexpr int kVarintBits = 7;
constexpr uint32_t kMoreFollows = 1 << kVarintBits;

}  // namespace

// 300 becomes 0xAC 0x02: the low seven bits with the top bit set, then 300 >> 7 = 2. Zero still
// takes one byte, and the destination needs room for up to five.
char* EncodeVarint32(char* destination, uint32_t value) {
  for (; value >= kMoreFollows; value >>= kVarintBits) {
    *destination++ = static_cast<char>(value | kMoreFollows);
  }
  *destination++ = static_cast<char>(value);
  return destination;
}

const char* GetVarint32Ptr(const char* source, uint32_t* value) {
  uint32_t result = 0;
  for (int i = 0; i < kMaxVarint32Bytes; ++i) {
    const uint32_t byte = static_cast<uint8_t>(source[i]);
    result |= (byte & ~kMoreFollows) << (i * kVarintBits);
    if (byte < kMoreFollows) {
      *value = result;
      return source + i + 1;
    }
  }
  // The fifth byte still had its top bit set; `*value` is left untouched.
  return nullptr;
}

void PutVarint32(FixedIOVWriter* writer, uint32_t value) {
  char bytes[kMaxVarint32Bytes];
  writer->CopyIn(bytes, EncodeVarint32(bytes, value) - bytes);
}

void PutFixed16(FixedIOVWriter* writer, uint16_t value) {
  char bytes[sizeof value];
  EncodeFixed16(bytes, value);
  writer->CopyIn(bytes, sizeof bytes);
}

void PutFixed32(FixedIOVWriter* writer, uint32_t value) {
  char bytes[sizeof value];
  EncodeFixed32(bytes, value);
  writer->CopyIn(bytes, sizeof bytes);
}

}  // namespace vesk::fs

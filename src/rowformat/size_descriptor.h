#pragma once

#include <cstdint>

#include "rowformat/byte_streams.h"

namespace vesk::fs {

// Two lengths in a byte: the value's in the high bits, the key's in the rest. The four highest
// codes of each say that the length follows in 1 to 4 more bytes, the key's before the value's.
// A length without bits is not stored, and one with a single bit is a boolean.
class KeyValueSizeDescriptor {
 public:
  static constexpr size_t kMaxSize = 9;

  explicit constexpr KeyValueSizeDescriptor(uint32_t numBitsForValue)
      : keyBits_(8 - numBitsForValue), valueBits_(numBitsForValue) {}

  [[gnu::always_inline]] uint32_t GetSerializedSize(uint32_t keySize, uint32_t valueSize) const {
    return 1 + ExtraBytes(keySize, keyBits_) + ExtraBytes(valueSize, valueBits_);
  }

  // `out` has room for kMaxSize + kStoreSlack bytes. Returns the end.
  [[gnu::always_inline]] char* Serialize(char* out, uint32_t keySize, uint32_t valueSize) const {
    char* end = out + 1;
    const uint32_t keyCode = Encode(keySize, keyBits_, &end);
    const uint32_t valueCode = Encode(valueSize, valueBits_, &end);
    *out = static_cast<char>(keyCode | valueCode << keyBits_);
    return end;
  }

  void Deserialize(DocByteReader* reader, uint32_t* keySize, uint32_t* valueSize) const {
    const uint32_t codes = reader->ReadByte();
    *keySize = Decode(codes & Mask(keyBits_), keyBits_, reader);
    *valueSize = Decode(codes >> keyBits_, valueBits_, reader);
  }

 private:
  static constexpr uint32_t kEscapeCodes = 4;

  static constexpr uint32_t Mask(uint32_t bits) { return (1u << bits) - 1; }
  // For fewer than two bits, which have no room for escapes, this wraps around to above any length.
  static constexpr uint64_t LargestInline(uint32_t bits) {
    return uint64_t{Mask(bits)} - kEscapeCodes;
  }

  static uint32_t ExtraBytes(uint32_t length, uint32_t bits) {
    if (length <= LargestInline(bits)) [[likely]]
      return 0;
    return WidthOf(length);
  }

  static uint32_t Encode(uint32_t length, uint32_t bits, char** extra) {
    if (length <= LargestInline(bits)) [[likely]]
      return length & Mask(bits);
    *extra = StoreLow(*extra, length, WidthOf(length));
    return LargestInline(bits) + WidthOf(length);
  }

  static uint32_t Decode(uint32_t code, uint32_t bits, DocByteReader* reader) {
    return code <= LargestInline(bits) ? code : reader->ReadLow(code - LargestInline(bits));
  }

  uint32_t keyBits_;
  uint32_t valueBits_;
};

// A field's insertion order is stored like a key's length on its own.
inline constexpr KeyValueSizeDescriptor kFieldOrderDescriptor(0);

}  // namespace vesk::fs

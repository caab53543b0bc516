#pragma once

#include <cstdint>
#include <string>

#include "rowformat/byte_streams.h"
#include "rowformat/small_vector.h"

namespace vesk::fs {

class Arena;

// The number `data` / 10^scale. It does not own the bytes.
struct DecimalValue {
  StringRef bytes() const { return {data, len}; }

  uint32_t scale = 0;
  uint32_t precision = 0;  // Carried, but not interpreted.
  uint32_t len = 0;
  const char* data = nullptr;  // Big-endian two's complement.
};

// A serialized decimal: a byte with the width codes of the precision (bits 0-1) and the scale (bits
// 2-3) and the length (bits 4-7, or 15 and then a uint32); the precision; the scale; the bytes.
class DecimalSizeDescriptor {
 public:
  static uint32_t GetSerializedSize(const DecimalValue& decimal);
  static void Serialize(const DecimalValue& decimal, DocByteWriter* writer);
  // Copies the bytes into the arena. Fails only when they are cut short.
  [[nodiscard]] static int Deserialize(DocByteReader* reader, DecimalValue* decimal, Arena* arena);
};

// A decimal as a sign and a magnitude, for printing and comparing.
class Decimal {
 public:
  explicit Decimal(int64_t value) { SetValue(value); }
  explicit Decimal(const DecimalValue& value) { SetValue(value); }

  void SetValue(int64_t value);
  void SetValue(const DecimalValue& value);

  // The unscaled integer in hexadecimal, like -0x1f. SPrint behaves as snprintf; the text of AsCStr
  // lasts until the next SetValue.
  int32_t SPrint(char* buff, size_t buffLen) const;
  const char* AsCStr() const;

  // Exact only for differing signs, or equal scales and magnitudes of one word. Otherwise it sets
  // `*err`, if given, and returns the other's scale minus this one.
  int CompareTo(const Decimal* other, bool* err) const;

  // By numeric value: -1, 0 or 1.
  int CompareExactly(const Decimal& other) const;

 private:
  static constexpr size_t kNumInlineUInt64s = 2;
  using Words = SmallVector<uint64_t, kNumInlineUInt64s>;

  uint32_t scale_ = 0;  // Unsigned as stored: a scale of 2^31 or more is still a scale.
  int32_t signum_ = 0;
  Words magnitude_;  // The least significant first; the last is not zero.
  mutable std::string strVal_;
};

}  // namespace vesk::fs

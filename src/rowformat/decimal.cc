/*
 * Reads and writes serialized decimals, and turns their big-endian two's complement bytes into a
 * sign and a magnitude for printing and comparing. SetValue builds the magnitude without zero
 * words at the top, which the comparisons rely on when they take a longer magnitude for a greater
 * one. CompareTo may give up on unequal scales and long numbers, while CompareExactly scales one
 * side up to match the other.
 */
#include "rowformat/decimal.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

#include "base/string_printf.h"
#include "rowformat/arena_objects.h"

namespace vesk::fs {
namespace {

constexpr int kScaleShift = 2;
constexpr int kLengthShift = 4;
constexpr uint32_t kWidthCodeMask = 3;
constexpr uint32_t kLengthFollows = 15;

using Magnitude = std::span<const uint64_t>;

int Sign(std::strong_ordering order) { return order < 0 ? -1 : order > 0; }

int CompareMagnitudes(Magnitude a, Magnitude b) {
  if (a.size() != b.size()) return Sign(a.size() <=> b.size());
  return Sign(std::lexicographical_compare_three_way(a.rbegin(), a.rend(), b.rbegin(), b.rend()));
}

// Needs a nonzero last word: {0, 1} has 128 - 63 = 65 bits.
double BitLength(Magnitude words) {
  return static_cast<double>(64 * words.size() - std::countl_zero(words.back()));
}

std::vector<uint64_t> TimesPowerOfTen(Magnitude magnitude, int64_t exponent) {
  // 10^19 is the largest power of ten below 2^64, so an exponent of 25 takes two passes, 10^19 and
  // then 10^6.
  constexpr int kDigitsInWord = 19;
  std::vector<uint64_t> product(magnitude.begin(), magnitude.end());
  while (exponent > 0) {
    uint64_t factor = 1;
    for (int i = 0; i < kDigitsInWord && exponent > 0; ++i, --exponent) factor *= 10;
    uint64_t carry = 0;
    for (uint64_t& word : product) {
      const __uint128_t wide = static_cast<__uint128_t>(word) * factor + carry;
      word = static_cast<uint64_t>(wide);
      carry = static_cast<uint64_t>(wide >> 64);
    }
    if (carry != 0) product.push_back(carry);
  }
  return product;
}

// Compares a * 10^exponent with b, neither being zero. A stored scale can be huge, so the product
// is worked out only when it is about as long as b.
int CompareScaled(Magnitude a, int64_t exponent, Magnitude b) {
  if (exponent < 0) return -CompareScaled(b, -exponent, a);
  // A bit length exceeds the base-2 logarithm by at most 1, so the estimate is off by less than 1,
  // and the other bit absorbs rounding. 5 * 10^3 against 4999 gives 3 + 9.97 - 13, about 0, and is
  // multiplied out.
  constexpr double kUncertainBits = 2;
  const double excessBits =
      BitLength(a) + static_cast<double>(exponent) * std::log2(10.0) - BitLength(b);
  if (std::abs(excessBits) > kUncertainBits) return excessBits > 0 ? 1 : -1;
  return CompareMagnitudes(TimesPowerOfTen(a, exponent), b);
}

}  // namespace

// Has to add up the same parts that Serialize writes.
uint32_t DecimalSizeDescriptor::GetSerializedSize(const DecimalValue& decimal) {
  return 1 + (decimal.len >= kLengthFollows ? sizeof decimal.len : 0) + WidthOf(decimal.precision) +
         WidthOf(decimal.scale) + decimal.len;
}

void DecimalSizeDescriptor::Serialize(const DecimalValue& decimal, DocByteWriter* writer) {
  const uint32_t precisionWidth = WidthOf(decimal.precision);
  const uint32_t scaleWidth = WidthOf(decimal.scale);
  writer->WriteLow(CodeOfWidth(precisionWidth) | CodeOfWidth(scaleWidth) << kScaleShift |
                       std::min(decimal.len, kLengthFollows) << kLengthShift,
                   1);
  if (decimal.len >= kLengthFollows) writer->WriteLow(decimal.len, sizeof decimal.len);
  writer->WriteLow(decimal.precision, precisionWidth);
  writer->WriteLow(decimal.scale, scaleWidth);
  writer->Write(decimal.bytes());
}

int DecimalSizeDescriptor::Deserialize(DocByteReader* reader, DecimalValue* decimal, Arena* arena) {
  const uint8_t descriptor = reader->ReadByte();
  uint32_t length = descriptor >> kLengthShift;
  if (length == kLengthFollows) length = reader->ReadLe<uint32_t>();
  *decimal = {};
  decimal->precision = reader->ReadLow(WidthOfCode(descriptor & kWidthCodeMask));
  decimal->scale = reader->ReadLow(WidthOfCode(descriptor >> kScaleShift & kWidthCodeMask));
  // Tested before the copy, so a length beyond the input takes no arena memory.
  if (length > reader->remaining()) return reader->ShortReadError();
  decimal->len = length;
  decimal->data = AllocAndCopy(arena, reader->ReadString(length)).data();
  return 0;
}

void Decimal::SetValue(int64_t value) {
  char bytes[sizeof value];
  StoreBe<int64_t>(bytes, value);
  SetValue(DecimalValue{.len = sizeof bytes, .data = bytes});
}

// Leading sign bytes are dropped and the rest is read from the end, eight bytes to a word. For
// -256, or ff 00, the ff goes, 00 is inverted to ff, and the carry makes 0x100.
void Decimal::SetValue(const DecimalValue& value) {
  const ByteSpan bytes = AsBytes(value.bytes());
  const bool negative = !bytes.empty() && bytes.front() >= 0x80;
  const uint8_t signByte = negative ? 0xff : 0;
  const ByteSpan digits(std::ranges::find_if(bytes, [&](uint8_t b) { return b != signByte; }),
                        bytes.end());

  // The magnitude of a negative number is its complement plus one.
  magnitude_.clear();
  bool carry = negative;
  for (size_t end = digits.size(); end > 0;) {
    const size_t width = std::min(end, sizeof(uint64_t));
    end -= width;
    uint64_t word = 0;
    for (const uint8_t byte : digits.subspan(end, width)) word = word << 8 | (byte ^ signByte);
    word += carry;
    carry = carry && word == 0;
    magnitude_.push_back(word);
  }
  // Reached when every word wrapped to 0 or no digits were left: -2^64 becomes {0, 1}, and -1, all
  // ff bytes, becomes {1}.
  if (carry) magnitude_.push_back(1);

  scale_ = value.scale;
  signum_ = negative ? -1 : !magnitude_.empty();
  strVal_.clear();
}

int32_t Decimal::SPrint(char* buff, size_t buffLen) const {
  return std::snprintf(buff, buffLen, "%s", AsCStr());
}

// Built on first use. Only the top word goes unpadded; the others need all 16 digits, so {0, 1}
// prints as 0x1 and sixteen zeros.
const char* Decimal::AsCStr() const {
  if (strVal_.empty()) {
    size_t left = magnitude_.size();
    strVal_ = StringPrintf("%s0x%" PRIx64, signum_ < 0 ? "-" : "", left ? magnitude_[--left] : 0);
    while (left > 0) strVal_ += StringPrintf("%016" PRIx64, magnitude_[--left]);
  }
  return strVal_.c_str();
}

int Decimal::CompareTo(const Decimal* other, bool* err) const {
  if (!other) return 1;
  const bool compact = magnitude_.size() <= 1 && other->magnitude_.size() <= 1;
  if ((compact && scale_ == other->scale_) || signum_ != other->signum_ || signum_ == 0) {
    return CompareExactly(*other);
  }
  // Only ever set to true, so the caller has to clear it beforehand.
  if (err) *err = true;
  return std::clamp<int64_t>(int64_t{other->scale_} - int64_t{scale_}, INT32_MIN, INT32_MAX);
}

// Compares 15 at scale 1 with 150 at scale 2 as 15 * 10^1 and 150, which are equal. Zeros leave
// early because CompareScaled needs nonzero operands, and `signum_` reverses the order for
// negatives.
int Decimal::CompareExactly(const Decimal& other) const {
  if (signum_ != other.signum_ || signum_ == 0) return Sign(signum_ <=> other.signum_);
  return signum_ *
         CompareScaled(magnitude_, int64_t{other.scale_} - int64_t{scale_}, other.magnitude_);
}

}  // namespace vesk::fs

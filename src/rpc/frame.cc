#include "rpc/frame.h"

#include <cstring>

namespace vesk::fs {
namespace {

// Where the fields that both forms share begin.
constexpr size_t CommonFieldsOffset(bool secure) { return secure ? 8 : kTotalLenFieldSize; }

uint32_t LoadBigEndian(std::span<const uint8_t> bytes) {
  uint32_t value = 0;
  for (uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

uint32_t LoadLittleEndian(std::span<const uint8_t> bytes) {
  uint32_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

uint8_t* StoreBigEndian(uint8_t* out, uint32_t value, int width) {
  while (width-- > 0) *out++ = static_cast<uint8_t>(value >> (8 * width));
  return out;
}

uint8_t* StoreLittleEndian(uint8_t* out, uint32_t value, int width) {
  for (; width > 0; --width, value >>= 8) *out++ = static_cast<uint8_t>(value);
  return out;
}

}  // namespace

FramePrefix FramePrefix::Decode(std::span<const uint8_t> bytes) {
  FramePrefix prefix;
  prefix.secure = bytes.size() == kSecurePrefixSize;
  prefix.totalLen = LoadBigEndian(bytes.first(kTotalLenFieldSize));
  if (prefix.secure) {
    prefix.encryptMsg = bytes[4] & 1;
    prefix.ticketLen = LoadLittleEndian(bytes.subspan(5, 2));
  }
  const auto common = bytes.subspan(CommonFieldsOffset(prefix.secure));
  prefix.hdrLen = static_cast<uint16_t>(LoadBigEndian(common.first(2)));
  prefix.msgLen = LoadLittleEndian(common.subspan(2, 3));
  prefix.hdrXor = common[5];
  prefix.msgXor = common[6];
  return prefix;
}

void FramePrefix::Encode(uint8_t* out) const {
  out = StoreBigEndian(out, totalLen, kTotalLenFieldSize);
  if (secure) {
    *out++ = encryptMsg;
    out = StoreLittleEndian(out, ticketLen, 3);
  }
  out = StoreBigEndian(out, hdrLen, 2);
  out = StoreLittleEndian(out, msgLen, 3);
  *out++ = hdrXor;
  *out = msgXor;
}

FrameFault FramePrefix::Check() const {
  if (totalLen < FrameLimits::MinTotalLen || totalLen > FrameLimits::MaxTotalLen) {
    return FrameFault::kTotalLen;
  }
  if (hdrLen < FrameLimits::MinHdrLen || hdrLen > FrameLimits::MaxHdrLen) {
    return FrameFault::kHdrLen;
  }
  if (BytesAfterPrefix() < ticketLen + hdrLen + msgLen) return FrameFault::kLengths;
  return FrameFault::kNone;
}

uint8_t ComputeXor(std::span<const uint8_t> bytes) {
  uint64_t sum = 0;
  for (; bytes.size() >= sizeof(sum); bytes = bytes.subspan(sizeof(sum))) {
    uint64_t word;
    std::memcpy(&word, bytes.data(), sizeof(word));
    sum ^= word;
  }
  for (uint8_t byte : bytes) sum ^= byte;
  for (int shift = 32; shift >= 8; shift /= 2) sum ^= sum >> shift;
  return static_cast<uint8_t>(sum);
}

int SplitVec(const iovec& buffer, std::span<iovec, 3> parts) {
  auto* next = static_cast<uint8_t*>(buffer.iov_base);
  size_t left = buffer.iov_len;
  int count = 0;
  const auto take = [&](size_t length) {
    parts[count++] = {next, length};
    next += length;
    left -= length;
  };

  if (left <= kSplicePageSize) {
    take(left);
    return count;
  }
  if (const size_t offset = reinterpret_cast<uintptr_t>(next) % kSplicePageSize) {
    take(kSplicePageSize - offset);
  }
  take(left - left % kSplicePageSize);
  if (left > 0) take(left);
  return count;
}

}  // namespace vesk::fs

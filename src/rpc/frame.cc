#include "rpc/frame.h"

#include <cstring>

#include "base/byte_reader.h"

namespace vesk::fs {
namespace {

uint32_t ReadLe24(ByteReader& reader) {
  const uint32_t low = reader.ReadLe<uint16_t>();
  return uint32_t{reader.ReadByte()} << 16 | low;
}

void WriteLe24(ByteWriter& writer, uint32_t value) {
  writer.WriteLe<uint16_t>(value);
  writer.WriteByte(value >> 16);
}

}  // namespace

FramePrefix FramePrefix::Decode(std::span<const uint8_t> bytes) {
  ByteReader reader(bytes);
  FramePrefix prefix;
  prefix.secure = bytes.size() == kSecurePrefixSize;
  prefix.totalLen = reader.ReadBe<uint32_t>();
  if (prefix.secure) {
    prefix.encryptMsg = reader.ReadByte() & 1;
    prefix.ticketLen = static_cast<uint16_t>(ReadLe24(reader));
  }
  prefix.hdrLen = reader.ReadBe<uint16_t>();
  prefix.msgLen = ReadLe24(reader);
  prefix.hdrXor = reader.ReadByte();
  prefix.msgXor = reader.ReadByte();
  return prefix;
}

void FramePrefix::Encode(uint8_t* out) const {
  ByteWriter writer({out, size()});
  writer.WriteBe<uint32_t>(totalLen);
  if (secure) {
    writer.WriteByte(encryptMsg);
    WriteLe24(writer, ticketLen);
  }
  writer.WriteBe<uint16_t>(hdrLen);
  WriteLe24(writer, msgLen);
  writer.WriteByte(hdrXor);
  writer.WriteByte(msgXor);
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

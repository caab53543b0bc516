#include "rpc/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "base/byte_reader.h"
#include "support/bytes.h"

namespace vesk::fs::test {
namespace {

FramePrefix Decode(std::string_view hex) { return FramePrefix::Decode(AsBytes(FromHex(hex))); }

TEST(FrameTest, LengthsMixByteOrders) {
  const FramePrefix prefix{.secure = true,
                           .totalLen = 0x01020304,
                           .encryptMsg = true,
                           .ticketLen = 0x050607,
                           .hdrLen = 0x0809,
                           .msgLen = 0x0a0b0c,
                           .hdrXor = 0x0d,
                           .msgXor = 0x0e};
  std::array<uint8_t, kSecurePrefixSize> bytes;
  prefix.Encode(bytes.data());
  EXPECT_EQ(ToHex(AsStringView(bytes)), "01 02 03 04 01 07 06 05 08 09 0c 0b 0a 0d 0e");
  EXPECT_EQ(FramePrefix::Decode(bytes).ticketLen, 0x0607u) << "the high byte is not read";
  EXPECT_FALSE(Decode("00000100 fe 000000 0020 000000 00 00").encryptMsg);
}

TEST(FrameTest, LimitsAreExact) {
  const std::pair<const char*, FrameFault> cases[] = {
      {"0000000b 000a 000000 0000", FrameFault::kTotalLen},
      {"0000000c 000a 000000 0000", FrameFault::kLengths},
      {"00000011 000a 000000 0000", FrameFault::kNone},
      {"82010007 000a 000000 0000", FrameFault::kNone},
      {"82010008 000a 000000 0000", FrameFault::kTotalLen},
      {"00001000 0009 000000 0000", FrameFault::kHdrLen},
      {"00001000 0096 000000 0000", FrameFault::kNone},
      {"00001000 0097 000000 0000", FrameFault::kHdrLen},
      {"00000018 01 010000 000a 020000 0000", FrameFault::kNone},
      {"00000017 01 010000 000a 020000 0000", FrameFault::kLengths},
  };
  for (const auto& [hex, fault] : cases) EXPECT_EQ(Decode(hex).Check(), fault) << hex;
}

TEST(FrameTest, BuffersAreCutAtPageBoundaries) {
  alignas(kSplicePageSize) static uint8_t pages[4 * kSplicePageSize];
  const struct {
    size_t offset, length;
    std::vector<size_t> parts;
  } cases[] = {
      {2048, 4096, {4096}},
      {0, 8192, {8192}},
      {0, 5000, {4096, 904}},
      {2048, 6144, {2048, 4096}},
      {2048, 10'000, {2048, 4096, 3856}},
      {2048, 5000, {2048, 0, 2952}},
  };
  for (const auto& c : cases) {
    std::array<iovec, 3> parts;
    std::vector<size_t> lengths;
    const uint8_t* next = pages + c.offset;
    for (const iovec& part :
         std::span(parts).first(SplitVec({pages + c.offset, c.length}, parts))) {
      EXPECT_EQ(part.iov_base, next);
      next += lengths.emplace_back(part.iov_len);
    }
    EXPECT_EQ(lengths, c.parts);
  }
}

}  // namespace
}  // namespace vesk::fs::test

/*
 * Checks the byte-level helpers against hex strings and random bytes: readers and writers with a
 * sticky failure state, varints, and buffers scattered over several iovecs. Scattered contents are
 * flattened by Join, so that one string comparison covers both the bytes and the way they are
 * split. The sizes are chosen to fall on or next to page and buffer boundaries.
 */
#include "support/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "base/byte_reader.h"
#include "base/coding.h"
#include "base/fixed_iov_writer.h"
#include "base/iov.h"

namespace vesk::fs {
namespace {

using test::FromHex;
using test::RandomBytes;
using test::ToHex;

// Concatenates the vectors in order; an empty one adds nothing and a count of 0 gives an empty
// string.
std::string Join(const iovec* vectors, int count) {
  std::string bytes;
  for (const iovec& vector : std::span(vectors, count)) {
    bytes += AsStringView(AsBytes(vector.iov_base, vector.iov_len));
  }
  return bytes;
}

TEST(ByteReader, ReadsBothByteOrdersAndFailsForGoodAtTheEnd) {
  // Bytes ff fe read high byte first are -2, and 04 03 02 01 read low byte first are 0x01020304.
  // The last three bytes are left over for the failing read.
  const std::string bytes = FromHex("fffe 04030201 0102030405060708 aabbcc");
  ByteReader reader(bytes);
  EXPECT_EQ(reader.ReadBe<int16_t>(), -2);
  EXPECT_EQ(reader.ReadLe<uint32_t>(), 0x01020304u);
  EXPECT_EQ(reader.ReadBe<uint64_t>(), 0x0102030405060708u);
  EXPECT_TRUE(reader.ok());

  // Three bytes are left where four are needed, so this read yields 0 and fails the reader. The
  // single byte asked for next would have fitted, yet it reads as 0 too, because the failure
  // lasts.
  EXPECT_EQ(reader.ReadLe<uint32_t>(), 0u);
  EXPECT_EQ(reader.ReadByte(), 0);
  EXPECT_TRUE(reader.ReadBytes(SIZE_MAX).empty());
  EXPECT_FALSE(reader.ok());
}

TEST(ByteWriter, StoresNothingOnceAWriteDoesNotFit) {
  std::string buffer(7, '\0');
  ByteWriter writer(AsMutableBytes(buffer));
  writer.WriteBe<uint16_t>(0x0102);
  writer.WriteLe<uint32_t>(0x03040506);
  EXPECT_TRUE(writer.ok());
  // Six of the seven bytes are used, so two more do not fit. The single 0xff after it would, but
  // the writer has failed by then and the last byte stays 00.
  writer.WriteString("xy");
  writer.WriteByte(0xff);
  EXPECT_FALSE(writer.ok());
  EXPECT_EQ(ToHex(buffer), "01 02 06 05 04 03 00");
}

TEST(Coding, Varints) {
  // The values sit on both sides of a length change: 127 is the last in one byte, 1 << 28 the
  // first in five. For 300 = 2 * 128 + 44, the low seven bits 44 get the continuation bit and
  // become ac, and 02 follows.
  const struct {
    uint32_t value;
    const char* hex;
  } cases[] = {{0, "00"},
               {127, "7f"},
               {128, "80 01"},
               {300, "ac 02"},
               {(1 << 28) - 1, "ff ff ff 7f"},
               {1 << 28, "80 80 80 80 01"},
               {0xffffffff, "ff ff ff ff 0f"}};
  for (const auto& c : cases) {
    char bytes[kMaxVarint32Bytes];
    const char* end = EncodeVarint32(bytes, c.value);
    const std::string_view encoded(bytes, end);
    EXPECT_EQ(ToHex(encoded), c.hex);
    // Not 0, so that decoding the first case has to store something to pass.
    uint32_t value = 1;
    EXPECT_EQ(GetVarint32Ptr(bytes, &value), end);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(ByteReader(encoded).ReadVarint<uint32_t>(), c.value);
  }
}

TEST(Coding, RefusesVarintsThatAreCutShortOrTooLong) {
  // Five bytes with the continuation bit set and a sixth that ends it, while 32 bits need five
  // bytes at most. Cut to 0 or 2 bytes it ends too early instead.
  const std::string too_long = FromHex("80 80 80 80 80 01");
  uint32_t value;
  EXPECT_EQ(GetVarint32Ptr(too_long.data(), &value), nullptr);
  for (size_t size : {0, 2, 6}) {
    ByteReader reader(std::string_view(too_long).substr(0, size));
    reader.ReadVarint<uint32_t>();
    EXPECT_FALSE(reader.ok()) << size;
  }
}

TEST(FixedIOVWriter, ValuesStraddlePagesAndManyPagesReadBackWhole) {
  // On pages of four bytes the first value takes offsets 0 and 1, and the second, at 2 to 5, is
  // split between two pages. The varint's two bytes then fill the second page exactly, so two
  // vectors are in use.
  FixedIOVWriter writer(4);
  PutFixed16(&writer, 0x0a0b);
  PutFixed32(&writer, 0x01020304);
  PutVarint32(&writer, 300);
  EXPECT_EQ(writer.NVecsUsed(), 2);
  // Brings the total to 309 bytes, 77 full pages and one byte on the last.
  const std::string rest = RandomBytes(301);
  writer.CopyIn(rest.data(), rest.size());

  const std::string all = FromHex("0b0a 04030201 ac02") + rest;
  EXPECT_EQ(writer.CurrentOffset(), all.size());
  EXPECT_EQ(Join(writer.vecs(), writer.NVecsUsed()), all);
  // Copying from offset 3 starts inside the first page, in the middle of the 32-bit value.
  std::string tail(all.size() - 3, '\0');
  writer.CopyOut(tail.data(), tail.size(), 3);
  EXPECT_EQ(tail, all.substr(3));
}

// Every page taken from a supply goes back to it once, on release and on destruction alike.
TEST(FixedIOVWriter, GivesEachPageBackToItsSupplyOnce) {
  // Static so that the supply's functions, which capture nothing, can reach it.
  static int outstanding = 0;
  static const PageSupply counting = {
      [](size_t size) -> void* {
        ++outstanding;
        return new char[size];
      },
      [](void* page, size_t) {
        --outstanding;
        delete[] static_cast<char*>(page);
      },
  };
  const std::string bytes = RandomBytes(20);
  {
    FixedIOVWriter writer(8, &counting);
    writer.CopyIn(bytes.data(), bytes.size());
    // 20 bytes on pages of 8 take three, the last one half full.
    EXPECT_EQ(outstanding, 3);
    writer.ReleaseMem();
    EXPECT_EQ(outstanding, 0);
    EXPECT_EQ(writer.CurrentOffset(), 0u);
    // The writer is used again after its release, so the pages of this second round have to go
    // back through the destructor.
    writer.CopyIn(bytes.data(), bytes.size());
    EXPECT_EQ(Join(writer.vecs(), writer.NVecsUsed()), bytes);
  }
  EXPECT_EQ(outstanding, 0);
}

TEST(IovArray, KeepsItsBuffersAsItGrowsAndHandsThemOver) {
  IovArray array;
  std::string expected;
  for (int i = 1; i <= 20; ++i) {
    array.AddIov(i);
    // Buffer i holds i copies of its own letter, so a lost, swapped or cut buffer shows in the
    // joined string.
    memset(array.iov(i - 1)->iov_base, 'a' + i, i);
    expected.append(i, static_cast<char>('a' + i));
  }
  EXPECT_EQ(Join(array.iovs(), array.niovs()), expected);
  // Index 1 is the second buffer, two bytes of 'a' + 2. It now belongs to the caller and has to
  // outlive the Clear that follows.
  const std::unique_ptr<char[]> taken = array.Take(1);
  array.Clear();
  EXPECT_EQ(array.niovs(), 0);
  EXPECT_EQ(std::string_view(taken.get(), 2), "cc");
}

TEST(IOVHandler, CopiesAndMapsEveryRangeAcrossEmptyVectors) {
  std::string first = "0123", second = "456789";
  const std::string all = first + second;
  const iovec vectors[] = {{}, {first.data(), 4}, {}, {second.data(), 6}, {}};
  IOVHandler handler(vectors, 5, 10);
  // Two slots are enough for ranges over two filled vectors only if the empty ones take up none.
  std::array<iovec, 2> mapped;
  int count;
  for (int offset = 0; offset <= 10; ++offset) {
    for (int size = 0; offset + size <= 10; ++size) {
      std::string out(size, '\0');
      handler.CopyOut(out.data(), size, offset);
      EXPECT_EQ(out, all.substr(offset, size));
      EXPECT_EQ(handler.Map(offset, size, mapped.data(), 2, &count), 0);
      EXPECT_EQ(Join(mapped.data(), count), out);
    }
  }

  // The range covers parts of both filled vectors but there is one slot. The call reports E2BIG
  // and still maps the part that fits.
  EXPECT_EQ(handler.Map(1, 9, mapped.data(), 1, &count), E2BIG);
  EXPECT_EQ(Join(mapped.data(), count), "123");
  // Offsets 3 to 5 cross from the first string into the second. Below, an empty copy at the very
  // end, offset 10, is allowed, while two bytes at 9 would reach 11 of 10 and abort.
  handler.CopyIn("abc", 3, 3);
  EXPECT_EQ(first + second, "012abc6789");
  handler.CopyIn("", 0, 10);
  EXPECT_DEATH(handler.CopyIn("ab", 2, 9), "offset \\+ byteCount <= totalLen_");
}

TEST(IOVHandler, AllocatesWholeBuffersAndARemainder) {
  const struct {
    int size, vectors;
    size_t last;
  } cases[] = {{20000, 3, 3616}, {16384, 2, 8192}};
  IOVHandler handler;
  for (const auto& c : cases) {
    // The second round allocates on a handler that still holds the first round's buffers.
    handler.AllocInit(c.size);
    ASSERT_EQ(handler.NVecs(), c.vectors);
    EXPECT_EQ(handler.Vecs()[c.vectors - 1].iov_len, c.last);
    const std::string bytes = RandomBytes(c.size);
    handler.CopyIn(bytes.data(), c.size, 0);
    EXPECT_EQ(Join(handler.Vecs(), handler.NVecs()), bytes);
  }
  handler.ReleaseMem();
  EXPECT_EQ(handler.Vecs(), nullptr);
}

}  // namespace
}  // namespace vesk::fs

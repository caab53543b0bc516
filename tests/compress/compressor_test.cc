/*
 * Checks the codecs directly, without queues or threads: the XOR check word, round trips for the
 * accepted types, and the errors for input or room that does not fit. The helpers Compress and
 * Decompress put data into heap blocks of exact size, call Compressor and return its code with the
 * bytes. Compress also compares the check word it is given with a plain byte-by-byte version.
 * CodecTest runs the rules shared by the codecs once per type; the tests after it pin what is
 * particular to LZ4, zlib or LZF, partly against the libraries and partly against streams worked
 * out by hand.
 */
#include "compress/compressor.h"

#include <gmock/gmock.h>
#include <lz4.h>
#include <zlib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace vesk::fs::test {
namespace {

constexpr int kChunk = CompressChunkSize;
constexpr uint8_t kLzf = CompressionType::LZF;
constexpr uint8_t kLz4 = CompressionType::LZ4;
constexpr uint8_t kZlib = CompressionType::ZLIB;

// Type 0 compares as if it were 1, and 31 ranks above 3 although its name is "unknown".
static_assert(CompressionType::Equal(0, 1) && !CompressionType::GreaterThan(1, 0));
static_assert(CompressionType::GreaterThanEqual(0, 1) && CompressionType::GreaterThan(31, 3));
static_assert(std::string_view(CompressionName(CompressionType::OFF)) == "unknown");

// A byte goes into the lane given by its position modulo 4. "abc" at position 0 gives 0x61, 0x62
// << 8 and 0x63 << 16, together 0x636261; at position 1 it would give 0x63626100. No bytes give 0.
uint32_t CheckWordByBytes(std::string_view bytes, size_t position = 0) {
  uint32_t word = 0;
  for (const uint8_t byte : bytes) word ^= uint32_t{byte} << (position++ % 4 * 8);
  return word;
}

// Heap blocks of exactly the given sizes, so that AddressSanitizer sees any overrun.
struct Pieces {
  explicit Pieces(const std::vector<size_t>& sizes, std::string_view contents = "") {
    for (const size_t size : sizes) {
      std::vector<char>& block = blocks.emplace_back(size);
      // copy() returns how much it took, so the next block goes on from there; once the contents
      // run out, blocks stay zero.
      contents.remove_prefix(contents.copy(block.data(), size));
      // The pointer stays good when `blocks` grows, because moving a vector keeps its heap
      // storage.
      vectors.push_back({block.data(), size});
    }
  }

  std::vector<std::vector<char>> blocks;
  std::vector<iovec> vectors;
};

struct Result {
  int code;
  std::string bytes;
};

Result Compress(uint32_t type, std::string_view plain, const std::vector<size_t>& room = {kChunk}) {
  const Pieces in({plain.size()}, plain);
  const Pieces out(room);
  uint16_t length = 0;
  uint32_t crc = 0;
  Result result = {Compressor::Compress(type, in.blocks[0].data(), plain.size(), out.vectors.data(),
                                        out.vectors.size(), &length, &crc)};
  for (const auto& block : out.blocks) result.bytes.append(block.begin(), block.end());
  // The output blocks may have more room than was used; `length` says how much of the joined bytes
  // counts. It starts at 0, so a failure that leaves it alone yields no bytes.
  result.bytes.resize(length);
  EXPECT_EQ(crc, CheckWordByBytes(result.bytes));
  return result;
}

// With a `split`, the chunk comes in two vectors.
Result Decompress(uint32_t type, std::string_view chunk, int expected, size_t split = 0) {
  const Pieces in(split ? std::vector{split, chunk.size() - split} : std::vector{chunk.size()},
                  chunk);
  std::vector<char> out(expected);
  const int code =
      Compressor::Decompress(type, in.vectors.data(), in.vectors.size(), out.data(), expected);
  // A failure gives empty bytes, which lets the tables of cases leave out the plain text.
  return {code, code < 0 ? "" : std::string(out.begin(), out.end())};
}

TEST(ChecksumTest, AgreesWithTheByteRuleAtAnyLengthAndPosition) {
  EXPECT_EQ(XorCrc32::ComputeUnalign("abc", 0, 3), 0x636261);
  const std::string bytes = RandomBytes(300);
  // The start varies the alignment and length / 3 varies the lane. Length 286 starts at 6 and ends
  // at 292, within the 300 bytes.
  for (size_t length = 0; length < 290; ++length) {
    const std::string_view piece = std::string_view(bytes).substr(length % 7, length);
    ASSERT_EQ(XorCrc32::ComputeUnalign(piece.data(), length / 3, length),
              CheckWordByBytes(piece, length / 3));
  }
  // The sizes add up to 300. The piece after the first starts in lane 1, so the position has to
  // carry over from vector to vector, also across the empty one.
  EXPECT_EQ(XorCrc32::Compute(Pieces({5, 0, 131, 164}, bytes).vectors), CheckWordByBytes(bytes));
}

class CodecTest : public testing::TestWithParam<uint32_t> {
 protected:
  // The order matters: chunk_ is built from the two members above it.
  const uint32_t type_ = GetParam();
  const std::string text_ = RandomText(kChunk);
  const std::string chunk_ = Compress(type_, text_).bytes;
};

INSTANTIATE_TEST_SUITE_P(Types, CodecTest, testing::Values(0, kLzf, kLz4, kZlib));

TEST_P(CodecTest, RoundTripsHoweverTheVectorsAreCut) {
  ASSERT_THAT(chunk_.size(), testing::AllOf(testing::Gt(101), testing::Le(7168)));
  EXPECT_EQ(Compress(type_, text_, {101, chunk_.size() - 101}).bytes, chunk_);
  // Cuts at every byte up to 40, where headers and first tokens lie, then in steps of 101. Split 0
  // means a single vector.
  for (size_t split = 0; split <= chunk_.size(); split += split < 40 ? 1 : 101) {
    const auto [code, bytes] = Decompress(type_, chunk_, kChunk, split);
    ASSERT_EQ(code, kChunk);
    ASSERT_TRUE(bytes == text_) << split;
  }
}

TEST_P(CodecTest, RoundTripsRunsAndRepeatsOfAnyLength) {
  std::mt19937 random(type_);
  for (int round = 0; round < 200; ++round) {
    std::string plain = RandomBytes(1 + random() % 50, round);
    const size_t size = round % 2 ? kChunk : 1000 + random() % 7000;
    while (plain.size() < size) {
      // Every third round keeps the distance within 12 bytes, for short patterns and runs; the
      // others may reach back to the very start.
      const size_t distance = 1 + random() % (round % 3 ? plain.size() : 1 + plain.size() % 12);
      // Appending byte by byte lets a repeat overlap itself: distance 1 makes a run of one byte.
      for (size_t n = 40 + random() % 400; n > 0; --n) plain += plain[plain.size() - distance];
      plain += RandomBytes(random() % 40, random());
    }
    plain.resize(size);
    ASSERT_TRUE(Decompress(type_, Compress(type_, plain).bytes, size).bytes == plain) << round;
  }
}

TEST_P(CodecTest, AsksToKeepRawWhatItCannotStore) {
  EXPECT_EQ(Compress(type_, RandomBytes(kChunk)).code, -7);
  // The zeros shrink to almost nothing, but the 7400 random bytes alone exceed the 7168 that a
  // chunk may take.
  EXPECT_EQ(Compress(type_, RandomBytes(7400) + std::string(792, 0)).code, -7);
  EXPECT_EQ(Compress(type_, "").code, -7);
  EXPECT_EQ(Compress(type_, std::string(kChunk + 1, 0)).code, -7);
  EXPECT_EQ(Compress(type_, text_, {}).code, -7);
  // The two vectors together are one byte short of what the chunk needs.
  EXPECT_EQ(Compress(type_, text_, {100, chunk_.size() - 101}).code, -7);
}

TEST_P(CodecTest, GivesExactlyTheExpectedLengthOrAnError) {
  // Asking for less than the chunk holds is no error and gives its beginning; asking for more is
  // one.
  EXPECT_EQ(Decompress(type_, chunk_, 100).bytes, text_.substr(0, 100));
  EXPECT_EQ(Decompress(type_, chunk_, kChunk + 1).code, -EBADE);
  EXPECT_EQ(Decompress(type_, Compress(type_, text_.substr(1)).bytes, kChunk).code, -EBADE);
  // The codecs report a cut stream with different codes, so just the sign is checked.
  EXPECT_LT(Decompress(type_, chunk_.substr(0, chunk_.size() - 1), kChunk).code, 0);
  EXPECT_EQ(Decompress(type_, "", kChunk).code, -EINVAL);
}

TEST_P(CodecTest, StaysInsideItsBuffersOnDamagedInput) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(1);
  testing::internal::CaptureStderr();
  for (int round = 0; round < 1000; ++round) {
    // Every fourth round also cuts the chunk, to at least two bytes, so the modulo below has no
    // zero divisor.
    std::string damaged = chunk_.substr(0, round % 4 ? chunk_.size() : 2 + random() % 500);
    damaged[random() % damaged.size()] = static_cast<char>(random());
    const int expected = round % 3 ? kChunk : 1 + random() % kChunk;
    const int code = Decompress(type_, damaged, expected, random() % damaged.size()).code;
    // Some damage still decodes, to other bytes, so the content is not compared; a partial length
    // must not be returned.
    EXPECT_TRUE(code < 0 || code == expected);
  }
  testing::internal::GetCapturedStderr();
}

TEST(CompressorTest, RefusesUnknownTypes) {
  // 257 has the low byte 1, so a type narrowed to eight bits would pass for 1.
  for (const uint32_t type : {4, 31, 257}) {
    EXPECT_EQ(Compress(type, RandomText(kChunk)).code, -EINVAL);
    EXPECT_EQ(Decompress(type, "x", kChunk).code, -EINVAL);
  }
}

TEST(CompressorTest, PlainZlibAndLz4DecodeTheOutput) {
  const std::string text = RandomText(kChunk);
  std::string out(kChunk, 0);
  const std::string lz4 = Compress(kLz4, text).bytes;
  EXPECT_EQ(LZ4_decompress_safe(lz4.data(), out.data(), lz4.size(), kChunk), kChunk);
  EXPECT_TRUE(out == text);

  const std::string zlib = Compress(kZlib, text).bytes;
  // The first byte names deflate with a window of 8 KiB, which spans one chunk.
  EXPECT_EQ(ToHex(zlib.substr(0, 2)), "58 85");
  uLongf size = kChunk;
  out.assign(kChunk, 0);
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(zlib.data()), zlib.size()),
            Z_OK);
  EXPECT_TRUE(out == text);
  // This is zlib's own code and not a negative errno, so a negative result cannot be read as an
  // errno in general.
  EXPECT_EQ(Decompress(kZlib, zlib.substr(0, 100), kChunk).code, Z_DATA_ERROR);
}

// `count` bytes of 'a' as an LZF stream: one literal, then repeats of the byte before.
std::string LzfRun(size_t count) {
  constexpr size_t kLongest = 264;
  std::string stream = FromHex("00 61");
  // A long repeat stores its length less 9 in one byte, so 264 is the most. What is left at the
  // end must be at least 9: for 16384 bytes there are 62 repeats of 264 and one of 15.
  for (size_t left = count - 1; left > 0; left -= std::min(left, kLongest)) {
    stream += FromHex("e0") + static_cast<char>(std::min(left, kLongest) - 9) + FromHex("00");
  }
  return stream;
}

TEST(CompressorTest, ExpandsChunksOfUpToSevenBlocks) {
  constexpr int kLargest = 7 * kChunk;
  const std::string text = RandomText(kLargest);
  // Compress refuses more than one chunk, so the libraries make these larger inputs.
  std::string lz4(LZ4_compressBound(kLargest), 0);
  lz4.resize(LZ4_compress_default(text.data(), lz4.data(), kLargest, lz4.size()));
  uLongf size = compressBound(kLargest);
  std::string zlib(size, 0);
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(zlib.data()), &size,
                      reinterpret_cast<const Bytef*>(text.data()), kLargest, 6),
            Z_OK);
  zlib.resize(size);

  EXPECT_TRUE(Decompress(kLz4, lz4, kLargest).bytes == text);
  EXPECT_TRUE(Decompress(kZlib, zlib, kLargest).bytes == text);
  EXPECT_EQ(Decompress(kLzf, LzfRun(2 * kChunk), 2 * kChunk).bytes, std::string(2 * kChunk, 'a'));
  EXPECT_EQ(Decompress(kLz4, lz4, kLargest + 1).code, -EBADE);
}

TEST(CompressorTest, AChunkMayTakeSevenEighthsAndNotAByteMore) {
  std::map<int, int> codeByBareSize;
  std::string bare(2 * kChunk, 0);
  for (size_t noise = 7100; noise < 7168; ++noise) {
    const std::string plain = RandomBytes(noise) + std::string(kChunk - noise, 0);
    const int size = LZ4_compress_default(plain.data(), bare.data(), kChunk, bare.size());
    codeByBareSize[size] = Compress(kLz4, plain).code;
  }
  // Requiring both sizes makes the test fail if the loop did not happen to hit the limit and the
  // byte after it.
  EXPECT_THAT(codeByBareSize, testing::IsSupersetOf({std::pair{7168, 0}, std::pair{7169, -7}}));
}

TEST(CompressorTest, Lz4IgnoresTrailingBytesButNotABlockThatRunsOn) {
  const std::string text = RandomText(kChunk + 50);
  const std::string whole = text.substr(0, kChunk);
  EXPECT_TRUE(Decompress(kLz4, Compress(kLz4, whole).bytes + "junk", kChunk).bytes == whole);

  std::string tooLong(kChunk, 0);
  tooLong.resize(LZ4_compress_default(text.data(), tooLong.data(), text.size(), kChunk));
  // The block would decode to 50 bytes more than a chunk.
  EXPECT_EQ(Decompress(kLz4, tooLong, kChunk).code, -EBADE);
}

// A first byte below 0x20 announces that many literals plus one. Otherwise its top three bits plus
// 2 are the repeat's length, or 9 plus an extra byte when they are all set, and the other bits
// with the last byte are the distance less one. "21 09" thus copies 3 bytes from 266 back. A
// stream that ends cleanly but short gives EBADE; a cut token or a distance before the start gives
// E2BIG.
TEST(LzfTest, DecodesHandMadeStreams) {
  const struct {
    const char* stream;
    int expected;
    int code;
    std::string plain;
  } cases[] = {
      {"02 616263", 3, 3, "abc"},
      {"01 6162  60 01  00 63", 8, 8, "abababac"},
      {"00 61  e0 ff 00", 265, 265, std::string(265, 'a')},
      {"00 62 00 61  e0 ff 00  21 09", 269, 269, "b" + std::string(265, 'a') + "baa"},
      {"02 616263", 4, -EBADE},
      {"02 6162", 2, -E2BIG},
      {"00 61  20", 1, -E2BIG},
      {"00 61  e0 00", 1, -E2BIG},
      {"00 61  20 01", 4, -E2BIG},
  };
  for (const auto& [stream, expected, code, plain] : cases) {
    EXPECT_THAT(Decompress(kLzf, FromHex(stream), expected), testing::FieldsAre(code, plain))
        << stream;
  }
  EXPECT_LT(Decompress(kLzf, std::string(kChunk, 0), 10).code, 0);
}

// A host's standard output may be its data: a stream that ends short is told on the trace, which
// is standard error before there is a tracer.
TEST(LzfTest, AShortStreamIsToldOnTheTraceAndNotOnStandardOutput) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Decompress(kLzf, FromHex("02 616263"), 4).code, -EBADE);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // ret is what was decoded and outLen what was asked for.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "inflate EBADE: ret:3 outLen:4\n");
}

TEST(LzfTest, WritesTheStreamWorkedOutByHand) {
  // Three literals, a repeat of 9 + 6 = 15 bytes from three back, then two literals: 20 bytes.
  EXPECT_EQ(ToHex(Compress(kLzf, "abcabcabcabcabcabcXY").bytes), "02 61 62 63 e0 06 02 01 58 59");
  // 1 + 264 + 33 + 2 = 300; the last two bytes are literals although they would fit the run.
  EXPECT_EQ(ToHex(Compress(kLzf, std::string(300, 'a')).bytes), "00 61 e0 ff 00 e0 18 00 01 61 61");
  // Seven bytes are just enough for eight, and one too many for six.
  EXPECT_EQ(ToHex(Compress(kLzf, "aaaaaaaa").bytes), "00 61 60 00 01 61 61");
  EXPECT_EQ(Compress(kLzf, "aaaaaa").code, -7);
  // The room is ample, yet LZF gives up with these three vectors, while two are fine in the round
  // trips above.
  EXPECT_EQ(Compress(kLzf, RandomText(kChunk), {100, 100, kChunk}).code, -7);
}

}  // namespace
}  // namespace vesk::fs::test

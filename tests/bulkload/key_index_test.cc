// The blocks and tables of a spill's key index, pinned by bytes worked out by hand.

#include "bulkload/key_index.h"

#include <gtest/gtest.h>

#include <string>

#include "spill_reader.h"

namespace vesk::fs::test {
namespace {

using namespace std::string_literals;

// Sizing the string from the writer's current offset makes it cover what has been appended so far,
// so callers can compare whole images byte for byte.
std::string Pages(FixedIOVWriter& writer) {
  std::string bytes(writer.CurrentOffset(), '\0');
  writer.CopyOut(bytes.data(), bytes.size(), 0);
  return bytes;
}

// An entry is three one-byte lengths, the unshared key tail and the value. A restart entry takes 3
// + 3 + 1 = 7 bytes and the others 3 + 1 + 1 = 5, so a group of five takes 27. Two groups plus two
// restart offsets and their count, 4 bytes apiece, give 54 + 12 = 66.
TEST(KeyIndexTest, ABlockOfTenEntriesPrefixCompressesAndRestartsEveryFifth) {
  FixedIOVWriter pages;
  LDBBlockBuilder block;
  block.InitBlockBuilder(&pages);
  for (int i = 0; i < 10; ++i) block.Add("k0"s + char('0' + i), "v");
  BlockHandle handle;
  block.Finish(&handle);

  // Restart entries store "k0N" whole (shared 0, non-shared 3, value 1); the others share "k0".
  const std::string restart0 = "\x00\x03\x01k00v"s;
  const std::string restart5 = "\x00\x03\x01k05v"s;
  std::string expected = restart0;
  // The s suffix matters: looping over a plain literal would also visit its terminating NUL and
  // append one entry too many.
  for (char c : "1234"s) expected += "\x02\x01\x01"s + c + 'v';
  expected += restart5;
  for (char c : "6789"s) expected += "\x02\x01\x01"s + c + 'v';
  expected +=
      "\x00\x00\x00\x00"s
      "\x1b\x00\x00\x00"s
      "\x02\x00\x00\x00"s;  // Restarts 0 and 27.
  EXPECT_EQ(Pages(pages), expected);
  EXPECT_EQ(handle.offset_, 0u);
  EXPECT_EQ(handle.size_, 66u);
}

// Without entries a block still holds one restart offset, 0, and the count 1, which makes 8 bytes;
// two such blocks add up to 16.
TEST(KeyIndexTest, AnEmptyTableIsAnEmptyIndexBlockAndTheClosingBlock) {
  LDBTableBuilder table(8192);
  EXPECT_EQ(table.Finish(), 16u);
  EXPECT_EQ(Pages(table.idxFiov()), "\x00\x00\x00\x00\x01\x00\x00\x00"s);
  EXPECT_EQ(Pages(table.dataFiov()), "\x00\x00\x00\x00\x01\x00\x00\x00"s);
}

// For "abcd" and "abzz" the first differing byte c can become d and stay below z, giving "abd".
// Between "abc" and "abd" the raised byte would equal the limit's, so the start stays whole. A
// successor raises the first byte that is not 0xff and drops the rest.
TEST(KeyIndexTest, SeparatorsAreShortWhereOneByteCanTellTheBlocksApart) {
  const struct {
    std::string start;
    std::string limit;
    std::string separator;
    std::string successor;
  } cases[] = {
      {"abcd", "abzz", "abd", "b"},
      {"abc", "abd", "abc", "b"},
      {"row0099", "row0100", "row0099", "s"},
      {"row0099", "row0200", "row01", "s"},
      {"ab", "abc", "ab", "b"},
      {"\xff\xff\x41\x41"s, "\xff\xff\x43"s, "\xff\xff\x42"s, "\xff\xff\x42"s},
      {"\xff\xff"s, "\xff\xff\x01"s, "\xff\xff"s, "\xff\xff"s},
  };
  for (const auto& row : cases) {
    std::string separator = row.start;
    FindShortestSeparator(&separator, row.limit);
    EXPECT_EQ(separator, row.separator) << row.start << " / " << row.limit;
    std::string successor = row.start;
    FindShortSuccessor(&successor);
    EXPECT_EQ(successor, row.successor) << row.start;
  }
}

TEST(KeyIndexTest, BlocksCloseAtTheirSizeOnlyAfterTenEntriesAndTheIndexFindsEveryKey) {
  // Values of 2000 bytes pass 8192 after five entries; blocks still hold ten. The hundred restarts
  // of a small-value block outgrow the inline restart storage.
  for (const size_t valueSize : {size_t{2000}, size_t{3}}) {
    LDBTableBuilder table(8192);
    std::vector<std::string> keys;
    // Starting at 100000 keeps the numbers six digits wide, so the keys are added in ascending
    // byte order.
    for (int i = 0; i < 3000; ++i) keys.push_back("row" + std::to_string(100000 + i));
    for (const std::string& key : keys) table.Add(key, std::string(valueSize, key.back()));
    const uint32_t total = table.Finish();
    const std::string index = Pages(table.idxFiov());
    const std::string data = Pages(table.dataFiov());
    ASSERT_EQ(total, index.size() + data.size());
    EXPECT_EQ(data.substr(data.size() - 8), "\x00\x00\x00\x00\x01\x00\x00\x00"s);

    // This cursor runs on across blocks, so a lost, repeated or misplaced key fails the comparison
    // with keys[found].
    size_t found = 0;
    std::string previous;
    for (const auto& [separator, handleBytes] : ParseBlock(index)) {
      BlockHandle handle;
      ASSERT_TRUE(handle.DecodeFrom(handleBytes));
      const auto entries = ParseBlock(data.substr(handle.offset_, handle.size_));
      if (valueSize == 2000) {
        EXPECT_GE(entries.size(), 10u);
      }
      for (const auto& [key, value] : entries) {
        ASSERT_EQ(key, keys[found]);
        EXPECT_EQ(value, std::string(valueSize, key.back()));
        EXPECT_LE(key, separator);
        ++found;
      }
      EXPECT_GT(separator, previous);
      previous = separator;
    }
    EXPECT_EQ(found, keys.size());
  }
}

}  // namespace
}  // namespace vesk::fs::test

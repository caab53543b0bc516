// The rows of a conditional update laid out in pages: key order, skipped rows, the condition's
// bytes last, and pages trimmed to what they hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dbserver.pb.h"
#include "support/row_bytes.h"
#include "table/c_row_cells.h"
#include "table/c_row_mutations.h"
#include "table/put_buffer.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;

// Fixture that builds puts in memory and gives them straight to PrepareCompressedRowWithCond, so
// no server or client takes part. Each test compares two outputs that must agree: the page bytes
// in the IovBuffer, and the row message whose lengths and check words describe those bytes. The
// fixture owns the puts and the bytes they were given, while the tests hold only references and
// raw pointers. Those are valid until the fixture is destroyed at the end of the test.
class ConditionalRowsTest : public testing::Test {
 protected:
  // A put of one cell of family 1; an empty value makes a row without cells.
  VeskCPut& Put(const std::string& key, const std::string& value, char type = kPutAsync) {
    // The put is given a bare pointer into this string. A deque does not move its elements when it
    // grows at the end, so the pointer survives later calls; in a vector, short strings would move
    // with their bytes.
    const std::string& k = kept_.emplace_back(key);
    // The vector may reallocate as more puts are added, but that moves only the unique_ptrs. The
    // reference returned below is to the heap object, so a test can hold several puts at once.
    auto& put = puts_.emplace_back(std::make_unique<VeskCPut>(
        type, reinterpret_cast<const uint8_t*>(k.data()), k.size(), false));
    if (!value.empty()) {
      const std::string& v = kept_.emplace_back(value);
      // Family name, qualifier "q" and timestamp 7 are fixed, so a test can predict the encoded
      // cell as test::Cell("q", 7, value).
      put->addCell("cf", 2, reinterpret_cast<const uint8_t*>("q"), 1,
                   reinterpret_cast<const uint8_t*>(v.data()), v.size(), 7, false);
      for (VeskCColumnFamily* f : put->getRowConstraint()->columnFamilies) {
        f->setFamilyId(1);
        f->preparePutRequest();
      }
    }
    return *put;
  }

  // The bytes of the pages, one after the other.
  static std::string Bytes(const IovBuffer& buffer) {
    std::string bytes;
    for (int i = 0; i < buffer.nsiov_; ++i) {
      // Appending by length keeps zero bytes inside the encoded cells, where a C string append
      // would stop at the first one.
      bytes.append(static_cast<const char*>(buffer.sendIov_[i].iov_base),
                   buffer.sendIov_[i].iov_len);
    }
    return bytes;
  }

  // Declared before puts_ and so destroyed after it: the bytes outlive the puts that were given
  // pointers to them.
  std::deque<std::string> kept_;
  std::vector<std::unique_ptr<VeskCPut>> puts_;
};

TEST_F(ConditionalRowsTest, RowsGoInKeyOrderEqualKeysAsGivenAndTheFilterLast) {
  VeskCPut& b1 = Put("b", "1");
  VeskCPut& a = Put("a", "2");
  VeskCPut& empty = Put("c", "");
  VeskCPut& b2 = Put("b", "3");
  // Given as b, a, c, b. The call sorts this vector itself, so the caller sees a, b, b, c
  // afterwards, with b1 still ahead of b2. The row without cells stays in the vector and is left
  // out only of the message and the pages.
  std::vector<ApiCommonPut*> rows = {&b1, &a, &empty, &b2};
  const std::string filter(40, 'f');
  const StringRef filterRef = filter;
  const StringRef key = "b";
  IovBuffer buffer;
  UpdateAndGetRequest_RowWithCondition row;
  ASSERT_EQ(buffer.PrepareCompressedRowWithCond(&key, &filterRef, rows, &row, false), 0);
  EXPECT_THAT(rows, ElementsAre(&a, &b1, &b2, &empty));

  // Values in sorted row order: "2" belongs to a, "1" and "3" to the two puts of b.
  const std::string cells[] = {test::Cell("q", 7, "2"), test::Cell("q", 7, "1"),
                               test::Cell("q", 7, "3")};
  EXPECT_EQ(Bytes(buffer), "a" + cells[0] + "b" + cells[1] + "b" + cells[2] + filter);
  ASSERT_EQ(row.mutations_size(), 3);  // The row without cells is skipped.
  const std::string keys[] = {"a", "b", "b"};
  for (int i = 0; i < 3; ++i) {
    const CompressedRow& m = row.mutations(i);
    EXPECT_EQ(m.compressedkeylength(), 1U);
    // The payload is the key's one byte plus the cell bytes. The check word covers the same range,
    // row by row, and the condition's bytes are counted in filtermsglength alone.
    EXPECT_EQ(m.payloadlength(), 1 + cells[i].size());
    EXPECT_EQ(m.crc(), test::CheckWord(keys[i] + cells[i]));
    ASSERT_EQ(m.families_size(), 1);
    EXPECT_EQ(m.families(0).length(), cells[i].size());
  }
  EXPECT_EQ(row.filtermsglength(), 40U);
}

TEST_F(ConditionalRowsTest, SkippedRowsLeaveOnlyTheFilterOrNoPages) {
  VeskCPut& empty = Put("k", "");
  for (const size_t filterSize : {size_t{40}, size_t{0}}) {
    SCOPED_TRACE(filterSize);
    // A list holding one row without cells is accepted and yields no mutation, while the empty
    // list at the end of this test gives EINVAL.
    std::vector<ApiCommonPut*> rows = {&empty};
    const std::string filter(filterSize, 'f');
    const StringRef filterRef = filter;
    IovBuffer buffer;
    UpdateAndGetRequest_RowWithCondition row;
    ASSERT_EQ(buffer.PrepareCompressedRowWithCond(nullptr, filterSize > 0 ? &filterRef : nullptr,
                                                  rows, &row, false),
              0);
    EXPECT_EQ(row.mutations_size(), 0);
    EXPECT_EQ(row.filtermsglength(), filterSize);
    EXPECT_EQ(Bytes(buffer), filter);
    // With 40 condition bytes there is one page holding just them. With a null condition and the
    // row skipped, there is no page at all.
    EXPECT_EQ(buffer.nsiov_, filterSize > 0 ? 1 : 0);
  }
  std::vector<ApiCommonPut*> none;
  IovBuffer buffer;
  UpdateAndGetRequest_RowWithCondition row;
  EXPECT_EQ(buffer.PrepareCompressedRowWithCond(nullptr, nullptr, none, &row, false), EINVAL);
}

TEST_F(ConditionalRowsTest, RowsAndFilterAboveTheLimitAreRefusedBeforeAnyPage) {
  VeskCPut& put = Put("k", "v");
  std::vector<ApiCommonPut*> rows = {&put};
  // The row's estimate is its bytes, 7 a cell and 1 a family; the filter's bytes are never read.
  const uint64_t estimate = static_cast<uint64_t>(put.getRowSize()) + 7 + 1;
  const char filterBytes = 'f';
  // The length is chosen so that estimate and condition add up to 2147483647, one more than
  // 2147483646. Only one real byte stands behind the pointer, so the size check has to come before
  // any copying.
  const StringRef filter(&filterBytes, 2147483646 - estimate + 1);
  IovBuffer buffer;
  UpdateAndGetRequest_RowWithCondition row;
  EXPECT_EQ(buffer.PrepareCompressedRowWithCond(nullptr, &filter, rows, &row, false), E2BIG);
  // A refusal leaves both outputs empty, with no page and no mutation from the row that would have
  // fitted by itself.
  EXPECT_EQ(buffer.nsiov_, 0);
  EXPECT_EQ(row.mutations_size(), 0);
}

TEST_F(ConditionalRowsTest, PagesAreTrimmedToTheBytesWritten) {
  // Key and tokens take 16 bytes: the row's 9000 spill into a second page of 8192.
  VeskCPut& big = Put("k", std::string(9000 - 16, 'v'));
  std::vector<ApiCommonPut*> rows = {&big};
  IovBuffer buffer;
  UpdateAndGetRequest_RowWithCondition row;
  ASSERT_EQ(buffer.PrepareCompressedRowWithCond(nullptr, nullptr, rows, &row, false), 0);
  ASSERT_EQ(row.mutations_size(), 1);
  EXPECT_EQ(row.mutations(0).payloadlength(), 9000U);
  ASSERT_EQ(buffer.nsiov_, 2);
  EXPECT_EQ(buffer.sendIov_[0].iov_len, 8192U);
  // 9000 - 8192 = 808: the last page's length is what was written to it, not its capacity, so no
  // unused bytes are sent.
  EXPECT_EQ(buffer.sendIov_[1].iov_len, 808U);
}

}  // namespace
}  // namespace vesk::fs

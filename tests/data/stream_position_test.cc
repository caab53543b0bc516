// Where a stream's position is after writes on several threads that fail.

#include "data/stream_position.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vesk::fs::test {
namespace {

TEST(StreamPositionTest, AFailedWriteGivesItsBytesBackOrStopsTheWritesBehindItsHole) {
  StreamPosition position;
  StreamPosition::Claim a, b, c;

  // Alone, or the last of those that claimed: the position is where the write found it.
  ASSERT_EQ(position.ClaimWrite(10, &a), 0);
  position.WriteFailed(a, EIO);
  EXPECT_EQ(position.get(), 0U);
  ASSERT_EQ(position.ClaimWrite(10, &a), 0);
  ASSERT_EQ(position.ClaimWrite(20, &b), 0);
  EXPECT_EQ(b.start, 10U);
  position.WriteFailed(b, EIO);
  position.WriteFailed(a, EIO);
  EXPECT_EQ(position.get(), 0U);
  ASSERT_EQ(position.ClaimWrite(0, &a), 0);
  position.WriteFailed(a, EIO);
  ASSERT_EQ(position.ClaimWrite(5, &a), 0);
  EXPECT_EQ(a.start, 0U);

  // Bytes claimed behind it: a hole that no write at the position may pass, until a seek.
  ASSERT_EQ(position.ClaimWrite(20, &b), 0);
  position.WriteFailed(a, ENOSPC);
  EXPECT_EQ(position.get(), 25U);
  EXPECT_EQ(position.ClaimWrite(1, &c), ENOSPC);
  position.WriteFailed(b, EIO);
  EXPECT_EQ(position.ClaimWrite(1, &c), ENOSPC);
  position.set(0);
  ASSERT_EQ(position.ClaimWrite(1, &c), 0);
  EXPECT_EQ(c.start, 0U);

  // A write that fails after a seek leaves the position where the seek put it.
  ASSERT_EQ(position.ClaimWrite(10, &a), 0);
  ASSERT_EQ(position.ClaimWrite(10, &b), 0);
  position.set(100);
  position.WriteFailed(a, EIO);
  position.WriteFailed(b, EIO);
  ASSERT_EQ(position.ClaimWrite(1, &c), 0);
  EXPECT_EQ(c.start, 100U);
}

TEST(StreamPositionTest, AReadMovesThePositionUnlessAWriteClaimedBytesMeanwhile) {
  StreamPosition position;
  position.ReadEnded(0, 7);
  EXPECT_EQ(position.get(), 7U);
  StreamPosition::Claim claim;
  ASSERT_EQ(position.ClaimWrite(3, &claim), 0);
  position.ReadEnded(7, 100);
  EXPECT_EQ(position.get(), 10U);
}

}  // namespace
}  // namespace vesk::fs::test

// How closing a file and changing its attributes deal with writes that are still buffered.

#include "namespace_fixture.h"

namespace vesk::fs {
namespace {

using enum TulmClntFileAttr::BitMask;

// Chunk 0 ends at byte 131071, so offsets of kChunkSize and 2 * kChunkSize below start chunks 1
// and 2.
constexpr uint64_t kChunkSize = 1 << 17;

class FlushTest : public NamespaceTest {
 protected:
  int Truncate(uint64_t size) {
    return client_->SetAttr(file_, {.mask = AttrMaskSize, .fileSize = size}, {});
  }

  // This has to be declared before inode_: members are built in that order, and Open throws when
  // the path does not exist.
  const Fid file_ = cluster_.WriteFile("/file", "", {.chunkSize = kChunkSize});
  InodeRef inode_ = Open("/file");
};

TEST_F(FlushTest, CloseSendsTheWritesOnlyWhenAskedTo) {
  Write(inode_, 0, "abc");
  // Passed without a move, so the reference stays usable for the second close, which does send
  // "abc".
  EXPECT_EQ(client_->Close(inode_, /*flush=*/false), 0);
  EXPECT_EQ(cluster_.Count(FileWriteProc), 0);
  EXPECT_EQ(client_->Close(std::move(inode_)), 0);
  EXPECT_EQ(cluster_.ReadFile("/file"), "abc");
}

TEST_F(FlushTest, CloseReportsAWriteThatFailedInTheFlushOfAnAttributeChange) {
  Write(inode_, 0, "abc");
  cluster_.FailNext(FileWriteProc, EDQUOT);
  // The failed write does not show here, as the mode change itself succeeds. EDQUOT is kept for
  // Close, and the size of 3 is no longer served from the cache afterwards.
  EXPECT_EQ(client_->SetAttr(file_, {.mask = AttrMaskMode, .mode = 0600}, {.flush = true}), 0);
  EXPECT_EQ(client_->Close(std::move(inode_)), EDQUOT);
  uint64_t size = 0;
  EXPECT_EQ(client_->GetFileSizeFromCache(file_, &size), -1);
}

TEST_F(FlushTest, AChangeWithoutAFlushKeepsTheBufferedSize) {
  Write(inode_, 0, "abc");
  EXPECT_EQ(client_->SetAttr(file_, {.mask = AttrMaskMode, .mode = 0600}, {}), 0);
  EXPECT_EQ(cluster_.Count(FileWriteProc), 0);
  // No write has reached the server, so the 3 can only come from what the client has buffered.
  EXPECT_EQ(AttrOf(file_).fileSize, 3);
}

// The second write is to a chunk that is not the last, so the client owes the server a time as
// well.
TEST_F(FlushTest, ATimeThatIsSetWithAFlushOutlastsEarlierWrites) {
  Write(inode_, 2 * kChunkSize, "last");
  ASSERT_EQ(inode_->FlushBuffers(), 0);
  Write(inode_, kChunkSize, "inner");
  EXPECT_EQ(client_->SetAttr(file_, {.mask = AttrMaskMtime, .mtime = 1500}, {.flush = true}), 0);
  EXPECT_EQ(client_->Close(std::move(inode_)), 0);
  EXPECT_EQ(cluster_.Stat("/file").mtimeMillis, 1500);
}

TEST_F(FlushTest, ATruncationCutsOffEarlierWritesAndForgetsTheirChunks) {
  Write(inode_, 0, "abcdef");
  Write(inode_, kChunkSize, "cut off");
  cluster_.FailNext(SetattrProc, EACCES);
  EXPECT_EQ(Truncate(3), EACCES);
  // The refused truncation leaves the size at the end of "cut off": 131072 + 7 = 131079.
  EXPECT_EQ(AttrOf(file_).fileSize, kChunkSize + 7);

  Write(inode_, 6, "ghi");
  ASSERT_EQ(Truncate(3), 0);
  EXPECT_EQ(AttrOf(file_).fileSize, 3);
  Write(inode_, kChunkSize + 1, "z");
  EXPECT_EQ(client_->Close(std::move(inode_)), 0);
  // "abc" fills bytes 0 to 2 and "z" lies at kChunkSize + 1, so kChunkSize - 2 zeros lie between
  // them. Anything left of "def", "ghi" or "cut off" would break that run.
  EXPECT_TRUE(cluster_.ReadFile("/file") == "abc" + std::string(kChunkSize - 2, '\0') + "z");
  for (const test::Request& write : cluster_.Requests(FileWriteProc)) EXPECT_EQ(write.status, 0);
}

}  // namespace
}  // namespace vesk::fs

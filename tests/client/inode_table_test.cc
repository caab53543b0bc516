#include "client/inode_table.h"

#include <gmock/gmock.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common.pb.h"
#include "support/fake_clock.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr Fid kFile{2049, 40, 7};
constexpr Fid kDirectory{2049, 16, 2};
constexpr uint64_t kMiB = 1 << 20;

std::vector<std::string> unlinked;

int RecordUnlink(TulmClient*, const Fid& parent, const char* name) {
  unlinked.push_back(parent.ToString() + "/" + name);
  return 0;
}

struct FakeWrites final : InodeWrites {
  explicit FakeWrites(Inode&) {}
  int FlushBuffers(uint64_t, bool) override { return onFlush(); }
  bool HasPendingBuffers() const override { return pending; }

  std::function<int()> onFlush = [] { return 0; };
  bool pending = false;
};

// Attributes as a server sends them.
TulmClntFileAttr Attrs(uint64_t fileSize, uint64_t chunkSize = 0) {
  return {.chunkSize = chunkSize, .fileSize = fileSize, .fileType = FTRegular, .valid = true};
}

class InodeTabTest : public testing::Test {
 protected:
  InodeTabTest() { unlinked.clear(); }

  InodeRef Open(const Fid& fid = kFile) { return itab_.GetInodeWithRef(fid, Attrs(100)); }
  InodeRef Mark() { return itab_.MarkDelete(kFile, kDirectory, RecordUnlink); }
  bool Known(const Fid& fid) { return itab_.FillFattrFromInodeCache(fid, nullptr, false) == 0; }

  InodeTab itab_{nullptr};
};

TEST_F(InodeTabTest, OpensShareAnInodeThatTheLastCloseForgets) {
  InodeRef first = Open();
  InodeRef second = itab_.GetInodeWithRef2(kFile, Attrs(5));
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(second->fileSize(), 100);

  first.reset();
  itab_.Invalidate(kFile, /*force=*/false);
  EXPECT_TRUE(Known(kFile));
  second.reset();
  EXPECT_FALSE(Known(kFile));
}

TEST_F(InodeTabTest, AReusedInodeKeepsNothingOfItsLastFile) {
  InodeRef old = itab_.AllocateInode(kFile, AttrMsg(), "old");
  old->writes<FakeWrites>().onFlush = [] { return EIO; };
  old->setPrimary(false);
  Mark();
  old.reset();

  const InodeRef reused = Open(kDirectory);
  EXPECT_EQ(itab_.numInodes(), 1);
  EXPECT_EQ(reused->FlushBuffers(), 0);
  EXPECT_EQ(reused->name(), "");
  EXPECT_TRUE(reused->primary());
  EXPECT_FALSE(itab_.IsMarkedForDelete(kDirectory));
}

TEST_F(InodeTabTest, CachedInodesAreBoundedAndOpenOnesAreNot) {
  const InodeRef open = Open();
  for (uint32_t i = 0; i < 20000; ++i) itab_.CacheThisInode2({1, i, 1}, Attrs(i));
  EXPECT_EQ(itab_.numInodes(), InodeTab::LruSz);
  EXPECT_TRUE(Known(kFile));
  EXPECT_FALSE(Known({1, 0, 1}));

  std::vector<InodeRef> held;
  for (uint32_t i = 0; i < InodeTab::LruSz; ++i) held.push_back(Open({2, i, 1}));
  EXPECT_EQ(itab_.numInodes(), InodeTab::LruSz + 1);
}

TEST_F(InodeTabTest, StaleAttributesServeOnlyOpenFilesOutsideFuse) {
  test::FakeClock clock;
  const InodeRef open = itab_.AllocateInode(kFile, AttrMsg(), "file");
  itab_.CacheThisInode2(kDirectory, Attrs(9));
  TulmClntFileAttr attrs;
  bool usable = false;
  EXPECT_EQ(itab_.FillFattrFromInodeCache(kDirectory, &attrs, /*isFuse=*/true, &usable), 0);
  EXPECT_TRUE(usable);
  EXPECT_EQ(attrs.fileSize, 9);
  EXPECT_EQ(itab_.FileSizeFromCache(kDirectory, &attrs.fileSize), -1);

  clock.Advance(3s);
  EXPECT_FALSE(Known(kDirectory));
  for (const bool isFuse : {true, false}) {
    EXPECT_EQ(itab_.FillFattrFromInodeCache(kFile, &attrs, isFuse, &usable), 0);
    EXPECT_EQ(usable, !isFuse);
  }
}

TEST_F(InodeTabTest, AHiddenFileIsUnlinkedOnceUnderItsWholeHiddenName) {
  const std::string hidden = ".fuse" + std::string(250, 'x');
  InodeRef first = itab_.AllocateInode(kFile, AttrMsg(), "visible");
  {
    const InodeRef mark = Mark();
    itab_.RenameInInode(kFile, kDirectory, hidden);
  }
  InodeRef again = Open();
  again->setName(kFile.ToString());

  first.reset();
  EXPECT_THAT(unlinked, IsEmpty());
  again.reset();
  Open();
  EXPECT_THAT(unlinked, ElementsAre("2049.16.2/" + hidden));
}

TEST_F(InodeTabTest, ALastCloseDuringAnotherThreadsFlushStillUnlinks) {
  InodeRef inode = itab_.AllocateInode(kFile, AttrMsg(), "file");
  Mark();
  std::latch flushing(1);
  std::latch closed(1);
  inode->writes<FakeWrites>().onFlush = [&] {
    flushing.count_down();
    closed.wait();
    return ENOSPC;
  };

  std::thread flusher([&] { EXPECT_EQ(itab_.FlushBuffers(kFile), ENOSPC); });
  flushing.wait();
  inode.reset();
  EXPECT_THAT(unlinked, IsEmpty());
  closed.count_down();
  flusher.join();
  EXPECT_THAT(unlinked, ElementsAre("2049.16.2/file"));
}

TEST_F(InodeTabTest, OnlyAStandingMarkInThePrimaryInstanceUnlinks) {
  itab_.CacheThisInode2(kFile, Attrs(1));
  EXPECT_FALSE(Mark());
  {
    const InodeRef secondary = Open();
    secondary->setPrimary(false);
    EXPECT_TRUE(Mark());
  }
  {
    const InodeRef notHidden = Open();
    Mark();
    itab_.UnmarkDelete(kFile);
  }
  {
    const InodeRef detached = Open();
    Mark();
    itab_.Invalidate(kFile, /*force=*/true);
    EXPECT_NE(Open().get(), detached.get());
  }
  EXPECT_THAT(unlinked, IsEmpty());
}

TEST_F(InodeTabTest, TruncatingAMerelyCachedFileLeavesItCachedAndReusable) {
  itab_.CacheThisInode2(kFile, Attrs(100));
  uint64_t previous = 0;
  EXPECT_TRUE(itab_.FlushBuffersOnTruncate(kFile, 50, &previous));
  EXPECT_EQ(previous, 100);
  TulmClntFileAttr attrs;
  ASSERT_EQ(itab_.FillFattrFromInodeCache(kFile, &attrs, false), 0);
  EXPECT_EQ(attrs.fileSize, 50);

  for (uint32_t i = 0; i < InodeTab::LruSz; ++i) itab_.CacheThisInode2({1, i, 1}, Attrs(i));
  EXPECT_FALSE(itab_.FlushBuffersOnTruncate(kFile, 0));
}

TEST_F(InodeTabTest, TheServersSizeDoesNotHideBufferedWrites) {
  const InodeRef inode = Open();
  bool& pending = inode->writes<FakeWrites>().pending;
  pending = true;
  inode->set_filesize(300);
  inode->set_filesize(200);
  AttrMsg older;
  older.set_size(100);
  Open();
  itab_.CacheThisInode(kFile, older);
  EXPECT_EQ(inode->fileSize(), 300);

  pending = false;
  itab_.CacheThisInode(kFile, older);
  EXPECT_EQ(inode->fileSize(), 100);
}

TEST_F(InodeTabTest, AWriteReplyChangesNeitherTypeNorSizeAndNeverTurnsTheMtimeBack) {
  const InodeRef inode = Open();
  AttrMsg reply;
  reply.set_type(FTFilelet);
  reply.set_size(1);
  reply.mutable_mtime()->set_sec(5);
  reply.mutable_mtime()->set_husec(1234);
  inode->UpdateAttrsExceptFiletypeSize(reply);

  reply.set_nblocks(8);
  MillisToFileTime(4321, reply.mutable_mtime());
  EXPECT_EQ(reply.mtime().husec(), 3210);
  inode->UpdateAttrsExceptFiletypeSize(reply);
  itab_.UpdateFattrMTime(kFile, reply);

  const TulmClntFileAttr attrs = inode->fattr();
  EXPECT_TRUE(attrs.isRegular());
  EXPECT_EQ(attrs.fileSize, 100);
  EXPECT_EQ(attrs.mtime, 5123);
  EXPECT_EQ(attrs.nblocks, 8);
}

TEST_F(InodeTabTest, ReadersDistrustOnlyWhatLiesBeyondAChange) {
  const InodeRef inode = Open();
  const uint64_t before = inode->version();
  itab_.IncrementVersion(kFile, 4096);  // Extends the file, which ends at 100.
  EXPECT_FALSE(inode->isRangeOverwritten(99, before));
  EXPECT_TRUE(inode->isRangeOverwritten(100, before));
  EXPECT_FALSE(inode->isRangeOverwritten(100, inode->version()));
}

TEST_F(InodeTabTest, CountsTheChunksOfARange) {
  const struct {
    uint64_t fileSize, chunkSize, start, len;
    bool usePrimaryFid;
    uint64_t chunks;
  } cases[] = {
      {0, kMiB, 0, 0, false, 1},
      {1024 * kMiB, 256 * kMiB, 0, 1024 * kMiB, true, 5},
      {4 * kMiB, kMiB, kMiB - 1, 2, false, 2},
      {4 * kMiB, kMiB, kMiB, UINT64_MAX, true, 3},
      {4 * kMiB, 65536, 0, 65537, true, 2},
      {4 * kMiB, 0, 0, 4 * kMiB, true, 1},
      {kMiB, kMiB, kMiB, 1, false, 0},
  };
  for (const auto& c : cases) {
    const InodeRef inode = itab_.GetInodeWithRef(kFile, Attrs(c.fileSize, c.chunkSize));
    EXPECT_EQ(inode->NumChunks(c.start, c.len, c.usePrimaryFid), c.chunks) << &c - cases;
  }
}

}  // namespace
}  // namespace vesk::fs

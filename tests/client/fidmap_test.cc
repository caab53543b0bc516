#include "client/fidmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "client/inode_table.h"
#include "support/fake_clock.h"

namespace vesk::fs {
namespace {

constexpr Fid kFile{2049, 40, 7};
constexpr uint64_t kChunkSize = 1 << 20;
constexpr uint64_t kHole = 5;
constexpr uint32_t kFetchedCid = 3000;
constexpr uint32_t kAllocatedCid = 4000;

// A file whose chunk i has the inode number i.
class FidmapTest : public testing::Test, public ChunkFidSource {
 protected:
  int FetchFidsForChunks(Inode&, uint64_t first, std::span<Fid> fids, uint64_t* bitmap) override {
    ++requests_;
    for (uint32_t i = 0; i < fids.size() && first + i < numChunks_; ++i) {
      if (first + i != kHole) fids[i] = {kFetchedCid, static_cast<uint32_t>(first + i), 1};
      *bitmap |= uint64_t{1} << i;
    }
    return duringFetch_();
  }

  int AllocateFid(Inode&, uint64_t chunk, Fid* fid) override {
    ++requests_;
    *fid = {kAllocatedCid, static_cast<uint32_t>(chunk), 1};
    return 0;
  }

  Fid Chunk(uint64_t chunk, bool isUpdate = false, SecondaryFid* sfid = nullptr) {
    Fid fid;
    const uint64_t lastByte = (chunk + 1) * kChunkSize - 1;
    EXPECT_EQ(map_.GetFidForOffset(*this, *inode_, lastByte, isUpdate, &fid, sfid), 0);
    return fid;
  }

  int TakeRequests() { return requests_.exchange(0); }

  InodeTab itab_{nullptr};
  InodeRef inode_ = itab_.GetInodeWithRef(kFile, {.chunkSize = kChunkSize});
  Fidmap map_;
  uint64_t numChunks_ = 110;
  std::atomic<int> requests_ = 0;
  std::function<int()> duringFetch_ = [] { return 0; };
};

TEST_F(FidmapTest, TheFirst64KiBAreTheFilesOwn) {
  Fid fid;
  ASSERT_EQ(map_.GetFidForOffset(*this, *inode_, 65535, false, &fid), 0);
  EXPECT_EQ(fid, kFile);
  EXPECT_EQ(TakeRequests(), 0);
  ASSERT_EQ(map_.GetFidForOffset(*this, *inode_, 65536, false, &fid), 0);
  EXPECT_EQ(fid, (Fid{kFetchedCid, 0, 1}));
}

TEST_F(FidmapTest, OneFetchServes64ChunksForAMinute) {
  test::FakeClock clock;
  EXPECT_EQ(Chunk(70).cinum, 70);
  EXPECT_EQ(Chunk(100, /*isUpdate=*/true), (Fid{kFetchedCid, 100, 1}));
  EXPECT_EQ(TakeRequests(), 1);
  EXPECT_EQ(Chunk(63).cinum, 63);
  EXPECT_EQ(TakeRequests(), 1);
  clock.Advance(60s);
  Chunk(70);
  EXPECT_EQ(TakeRequests(), 1);
}

TEST_F(FidmapTest, AReadPastTheEndChangesNothingOfTheCallers) {
  SecondaryFid sfid;
  Fid fid = Chunk(109, false, &sfid);
  bool eof = false;
  ASSERT_EQ(map_.GetFidForOffset(*this, *inode_, 110 * kChunkSize, false, &fid, &sfid, &eof), 0);
  EXPECT_TRUE(eof);
  EXPECT_EQ(fid.cinum, 109);
  EXPECT_EQ(sfid.chunkIdx, 109);
}

TEST_F(FidmapTest, AWriteFillsAHoleForEveryoneWhoHasSeenIt) {
  SecondaryFid reader;
  EXPECT_EQ(Chunk(kHole, false, &reader).cid, 0);
  SecondaryFid writer = reader;
  EXPECT_EQ(Chunk(kHole, true, &writer).cid, kAllocatedCid);
  EXPECT_EQ(Chunk(kHole, false, &reader).cid, kAllocatedCid);
  EXPECT_EQ(Chunk(kHole + 1).cid, kFetchedCid);
  EXPECT_EQ(TakeRequests(), 2);
}

TEST_F(FidmapTest, ClearedChunksAreAskedForAgainEvenIfAFetchWasUnderWay) {
  Chunk(1);
  map_.ClearEntryForOffset(*inode_, 2 * kChunkSize);
  map_.ClearAllEntriesForFid({2049, 41, 7});
  Chunk(1);
  EXPECT_EQ(TakeRequests(), 1);

  duringFetch_ = [&] {
    map_.ClearAllEntriesForFid(kFile);
    return 0;
  };
  Chunk(2);
  Chunk(1);
  EXPECT_EQ(TakeRequests(), 2);
}

TEST_F(FidmapTest, ThreadsShareAFetchAndSurviveAFailedOne) {
  constexpr int kThreads = 16;
  std::latch started(kThreads);
  duringFetch_ = [&] {
    started.wait();
    return requests_ == 1 ? EIO : 0;
  };
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> threads;
    for (uint32_t chunk = 10; chunk < 10 + kThreads; ++chunk) {
      threads.emplace_back([&, chunk] {
        started.count_down();
        Fid fid;
        if (map_.GetFidForOffset(*this, *inode_, chunk * kChunkSize, false, &fid) != 0) {
          ++failures;
        } else {
          EXPECT_EQ(fid.cinum, chunk);
        }
      });
    }
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(TakeRequests(), 2);
}

TEST_F(FidmapTest, AFetchThatRunsOutOfMemoryLeavesNobodyWaiting) {
  duringFetch_ = [&] { return requests_ == 1 ? throw std::bad_alloc() : 0; };
  EXPECT_THROW(Chunk(10), std::bad_alloc);
  EXPECT_EQ(Chunk(10).cinum, 10u);
}

TEST_F(FidmapTest, TheOldestEntryMakesRoom) {
  numChunks_ = UINT64_MAX;
  for (uint64_t entry = 0; entry < Fidmap::FidLruSz + 2; ++entry) Chunk(entry * Fidmap::MaxFids);
  TakeRequests();
  Chunk(Fidmap::MaxFids);
  EXPECT_EQ(TakeRequests(), 0);
  Chunk(0);
  EXPECT_EQ(TakeRequests(), 1);
}

}  // namespace
}  // namespace vesk::fs

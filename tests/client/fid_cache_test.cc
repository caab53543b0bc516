#include "client/fid_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "base/clock.h"
#include "client/inode_table.h"
#include "support/fake_clock.h"

namespace vesk::fs {
namespace {

constexpr gid_t kGroups[] = {100, 200};

class FidCacheTest : public testing::Test {
 protected:
  FidCacheTest() { cache_.Init(/*dontCache=*/false); }

  // 0 for a miss.
  uint32_t InodeNumberOf(std::string_view path) {
    Fid fid;
    return cache_.GetFidFromCache(path, walker_, &fid) ? fid.cinum : 0;
  }

  // As a walk that begins now.
  void Add(std::string_view path, const Fid& fid, FidCache::Walker walker) {
    cache_.CreateFidCacheEntry(path, walker, fid, WallSeconds());
  }
  void Add(std::string_view path, const Fid& fid) { Add(path, fid, walker_); }

  InodeTab itab_{nullptr};
  FidCache cache_{&itab_};
  FidCache::Walker walker_ = cache_.WalkerOf(1000, kGroups, 100);
};

// Use does not prolong a path: its walk proved the right to reach it at one moment only.
TEST_F(FidCacheTest, APathLastsAFixedTimeFromItsWalkHoweverOftenItIsUsed) {
  test::FakeClock clock;
  Add("/used", {1, 10, 1});
  Add("/used", {1, 11, 1});
  Add("/idle", {1, 12, 1});
  for (int second = 1; second < 3; ++second) {
    clock.Advance(1s);
    EXPECT_EQ(InodeNumberOf("/used"), 11) << second;
  }
  clock.Advance(1s);
  EXPECT_EQ(InodeNumberOf("/used"), 0);
  Fid fid;
  EXPECT_FALSE(cache_.DeleteFidCacheEntry("/idle", &fid));

  Add("/used", {1, 11, 1});  // A new walk.
  clock.Advance(2s);
  EXPECT_TRUE(cache_.DeleteFidCacheEntry("/used", &fid));
  EXPECT_EQ(fid.cinum, 11);
  EXPECT_EQ(InodeNumberOf("/used"), 0);
}

// A path learnt from a cached directory rests on that directory's proof, not on one of its own, and
// only while the entry leads the same walker to the same directory.
TEST_F(FidCacheTest, APathLearntBelowACachedDirectoryHasNoMoreProofThanIt) {
  test::FakeClock clock;
  const FidCache::Walker other = cache_.WalkerOf(1001, kGroups, 100);
  const Fid d{1, 10, 1};
  Add("/d", d);
  clock.Advance(2s);
  const uint64_t now = WallSeconds();
  EXPECT_EQ(cache_.ProofBelow("/d", walker_, d, now), now - 2);
  EXPECT_EQ(cache_.ProofBelow("//d/", walker_, d, now), now - 2);
  EXPECT_EQ(cache_.ProofBelow("/", walker_, {1, 30, 1}, now), now);
  EXPECT_EQ(cache_.ProofBelow("", walker_, {1, 30, 1}, now), now);
  for (const auto& [directory, walker, fid] : {std::tuple{"/d", other, d},
                                               {"/d", walker_, Fid{1, 11, 1}},
                                               {"/e", walker_, d},
                                               {"/d/.", walker_, d}}) {
    EXPECT_EQ(cache_.ProofBelow(directory, walker, fid, now), FidCache::kUnproved) << directory;
  }

  cache_.CreateFidCacheEntry("/d/f", walker_, {1, 12, 1}, cache_.ProofBelow("/d", walker_, d, now));
  EXPECT_EQ(InodeNumberOf("/d/f"), 12);
  clock.Advance(1s);
  EXPECT_EQ(InodeNumberOf("/d/f"), 0);
  // The directory has gone from the cache meanwhile: what was found in it is not kept at all.
  EXPECT_EQ(cache_.ProofBelow("/d", walker_, d, WallSeconds()), FidCache::kUnproved);
  cache_.CreateFidCacheEntry("/d/g", walker_, {1, 13, 1}, FidCache::kUnproved);
  EXPECT_EQ(InodeNumberOf("/d/g"), 0);
}

// Every spelling that a walk takes alike finds the one entry, and a purge by any of them drops it.
// Names "." and ".." are left to the servers, who resolve them from what the walk has reached.
TEST_F(FidCacheTest, APathHasOneSpellingAndThoseWithDotsAreNotCached) {
  Add("//a//b/", {1, 10, 1});
  for (const char* path : {"/a/b", "//a/b", "/a//b", "/a/b/", "a/b", "/a/b//"}) {
    EXPECT_EQ(InodeNumberOf(path), 10) << path;
  }
  Add("", {1, 9, 1});
  EXPECT_EQ(InodeNumberOf("/"), 9);
  EXPECT_EQ(InodeNumberOf("//"), 9);

  for (const char* path : {"/a/./b", "/a/b/.", "/a/x/../b", "/a/b/..", "/."}) {
    Add(path, {1, 11, 1});
    EXPECT_EQ(InodeNumberOf(path), 0) << path;
  }
  EXPECT_EQ(InodeNumberOf("/a/b"), 10);
  EXPECT_EQ(InodeNumberOf("/a/.b"), 0);
  Add("/a/.b", {1, 12, 1});
  EXPECT_EQ(InodeNumberOf("/a/.b"), 12);

  cache_.PurgeFidCacheEntries("//a/");
  EXPECT_EQ(InodeNumberOf("/a/b"), 0);
  EXPECT_EQ(InodeNumberOf("/"), 9);
  Add("/c/d", {1, 13, 1});
  Fid fid;
  EXPECT_TRUE(cache_.DeleteFidCacheEntry("/c//d/", &fid));
  EXPECT_EQ(fid.cinum, 13);

  // What a prefix with a dot names is not known here, so it takes every path.
  Add("/c/d", {1, 13, 1});
  cache_.PurgeFidCacheEntries("/x/../c");
  EXPECT_EQ(InodeNumberOf("/c/d"), 0);
  EXPECT_EQ(InodeNumberOf("/"), 0);
}

TEST_F(FidCacheTest, TheLeastRecentlyUsedPathMakesRoom) {
  Add("/used", {1, 10, 1});
  Add("/idle", {1, 11, 1});
  for (uint32_t i = 1; i < FidCache::kMaxEntries; ++i) {
    ASSERT_EQ(InodeNumberOf("/used"), 10);
    Add("/" + std::to_string(i), {2, i, 1});
  }
  EXPECT_EQ(InodeNumberOf("/idle"), 0);
}

TEST_F(FidCacheTest, APurgeDropsEveryPathWithThePrefixAndItsInode) {
  uint32_t cinum = 0;
  for (const char* path : {"/a", "/a/b", "/ab", "/b"}) {
    Add(path, {1, ++cinum, 1});
  }
  itab_.CacheThisInode2({1, 2, 1}, {});
  cache_.PurgeFidCacheEntries("/a");

  for (const char* path : {"/a", "/a/b", "/ab"}) EXPECT_EQ(InodeNumberOf(path), 0) << path;
  EXPECT_EQ(InodeNumberOf("/b"), 4);
  EXPECT_EQ(itab_.FillFattrFromInodeCache({1, 2, 1}, nullptr, false), 1);
}

// Whoever may pass through a directory changes with its mode, owner or group, for all walkers.
TEST_F(FidCacheTest, AChangeOfADirectorysRightsDropsThePathsThroughIt) {
  const FidCache::Walker other = cache_.WalkerOf(1001, kGroups, 100);
  const Fid directory{1, 10, 1};
  Add("/a/d", directory);
  Add("/a/d/f", {1, 11, 1}, other);
  Add("/link/sub/g", {1, 12, 1}, other);
  Add("/link", directory, other);
  for (const char* path : {"/a/dx", "/a", "/b/f"}) Add(path, {2, 13, 1});

  cache_.PurgePathsThrough(directory);
  Fid fid;
  for (const char* path : {"/a/d", "/link"}) EXPECT_EQ(InodeNumberOf(path), 0) << path;
  for (const char* path : {"/a/d/f", "/link/sub/g"}) {
    EXPECT_FALSE(cache_.GetFidFromCache(path, other, &fid)) << path;
  }
  for (const char* path : {"/a/dx", "/a", "/b/f"}) EXPECT_EQ(InodeNumberOf(path), 13) << path;

  // Without a path of the directory, nothing tells which paths pass through it.
  cache_.PurgePathsThrough({3, 10, 1});
  for (const char* path : {"/a/dx", "/a", "/b/f"}) EXPECT_EQ(InodeNumberOf(path), 0) << path;
}

// A rename may name its entry through a symbolic link: the paths to drop are found by the cached
// paths of the directory that holds it, whichever walker cached them.
TEST_F(FidCacheTest, ARenamedEntryDropsEveryPathToItAndThroughIt) {
  const FidCache::Walker other = cache_.WalkerOf(1001, kGroups, 100);
  const Fid directory{1, 10, 1};
  Add("/real", directory, other);
  Add("/", {1, 16, 2});
  Add("/root/d", directory);
  for (const char* path : {"/real/d", "/real/d/f", "/root/d/d/g"}) Add(path, {1, 11, 1});
  for (const char* path : {"/real/dx", "/real/e/d", "/d"}) Add(path, {1, 12, 1});

  cache_.PurgeEntryOf(directory, "d");
  for (const char* path : {"/real/d", "/real/d/f", "/root/d/d/g"}) {
    EXPECT_EQ(InodeNumberOf(path), 0) << path;
  }
  for (const char* path : {"/real/dx", "/real/e/d", "/d"}) {
    EXPECT_EQ(InodeNumberOf(path), 12) << path;
  }
  cache_.PurgeEntryOf({1, 16, 2}, "d");
  EXPECT_EQ(InodeNumberOf("/d"), 0);

  // Without a path of the directory, nothing tells where the entry was.
  cache_.PurgeEntryOf({3, 10, 1}, "d");
  for (const char* path : {"/real/dx", "/real/e/d"}) EXPECT_EQ(InodeNumberOf(path), 0) << path;
}

// The time of day set back says nothing of how long ago a walk was.
TEST_F(FidCacheTest, APathStopsServingWhenTheTimeOfDayIsSetBack) {
  test::FakeClock clock;
  Add("/a", {1, 10, 1});
  clock.ShiftWall(-std::chrono::seconds(10));
  EXPECT_EQ(InodeNumberOf("/a"), 0);
  Add("/a", {1, 10, 1});
  EXPECT_EQ(InodeNumberOf("/a"), 10);
}

TEST_F(FidCacheTest, APathServesOnlyTheIdentityThatWalkedIt) {
  const gid_t otherGroups[] = {100, 300};
  const FidCache::Walker others[] = {
      cache_.WalkerOf(1001, kGroups, 100), cache_.WalkerOf(1000, otherGroups, 100),
      cache_.WalkerOf(1000, kGroups, 200), cache_.WalkerNamed("user1000")};
  EXPECT_EQ(cache_.WalkerOf(1000, kGroups, 100), walker_);
  Add("/a", {1, 10, 1});
  for (const FidCache::Walker other : others) {
    SCOPED_TRACE(other);
    EXPECT_NE(other, walker_);
    Fid fid;
    EXPECT_FALSE(cache_.GetFidFromCache("/a", other, &fid));
    EXPECT_EQ(InodeNumberOf("/a"), 10);
  }

  Add("/a", {1, 11, 1}, others[0]);
  EXPECT_EQ(InodeNumberOf("/a"), 0);
}

TEST_F(FidCacheTest, StoresNothingWhenSwitchedOff) {
  cache_.Init(/*dontCache=*/true);
  Add("/a", {1, 10, 1});
  EXPECT_EQ(InodeNumberOf("/a"), 0);
}

}  // namespace
}  // namespace vesk::fs

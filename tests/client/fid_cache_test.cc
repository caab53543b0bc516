#include "client/fid_cache.h"

#include <gtest/gtest.h>

#include <string>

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

  void Add(std::string_view path, const Fid& fid) {
    cache_.CreateFidCacheEntry(path, walker_, fid);
  }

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

// A path learnt from a cached directory rests on that directory's proof, not on one of its own.
TEST_F(FidCacheTest, APathLearntBelowACachedDirectoryExpiresWithIt) {
  test::FakeClock clock;
  const FidCache::Walker other = cache_.WalkerOf(1001, kGroups, 100);
  Add("/d", {1, 10, 1});
  Add("/", {1, 30, 1});
  cache_.CreateFidCacheEntry("/e", other, {1, 20, 1});
  clock.Advance(2s);
  Add("/d/f", {1, 11, 1});
  Add("/e/f", {1, 21, 1});
  Add("/g", {1, 31, 1});
  clock.Advance(1s);
  EXPECT_EQ(InodeNumberOf("/d/f"), 0);
  EXPECT_EQ(InodeNumberOf("/g"), 0);
  EXPECT_EQ(InodeNumberOf("/e/f"), 21);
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
  cache_.CreateFidCacheEntry("/a/d/f", other, {1, 11, 1});
  cache_.CreateFidCacheEntry("/link/sub/g", other, {1, 12, 1});
  cache_.CreateFidCacheEntry("/link", other, directory);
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

  cache_.CreateFidCacheEntry("/a", others[0], {1, 11, 1});
  EXPECT_EQ(InodeNumberOf("/a"), 0);
}

TEST_F(FidCacheTest, StoresNothingWhenSwitchedOff) {
  cache_.Init(/*dontCache=*/true);
  Add("/a", {1, 10, 1});
  EXPECT_EQ(InodeNumberOf("/a"), 0);
}

}  // namespace
}  // namespace vesk::fs

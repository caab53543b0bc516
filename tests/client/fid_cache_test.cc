#include "client/fid_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "client/inode_table.h"
#include "support/fake_clock.h"

namespace vesk::fs {
namespace {

class FidCacheTest : public testing::Test {
 protected:
  FidCacheTest() { cache_.Init(/*dontCache=*/false); }

  // 0 for a miss.
  uint32_t InodeNumberOf(std::string_view path) {
    Fid fid;
    return cache_.GetFidFromCache(path, &fid) ? fid.cinum : 0;
  }

  InodeTab itab_{nullptr};
  FidCache cache_{&itab_};
};

TEST_F(FidCacheTest, APathLastsWhileItIsUsed) {
  test::FakeClock clock;
  cache_.CreateFidCacheEntry("/used", {1, 10, 1});
  cache_.CreateFidCacheEntry("/used", {1, 11, 1});
  cache_.CreateFidCacheEntry("/idle", {1, 12, 1});
  for (int second = 0; second < 5; ++second) {
    clock.Advance(1s);
    EXPECT_EQ(InodeNumberOf("/used"), 11);
  }
  Fid fid;
  EXPECT_FALSE(cache_.DeleteFidCacheEntry("/idle", &fid));
  EXPECT_TRUE(cache_.DeleteFidCacheEntry("/used", &fid));
  EXPECT_EQ(fid.cinum, 11);
  EXPECT_EQ(InodeNumberOf("/used"), 0);
}

TEST_F(FidCacheTest, TheLeastRecentlyUsedPathMakesRoom) {
  cache_.CreateFidCacheEntry("/used", {1, 10, 1});
  cache_.CreateFidCacheEntry("/idle", {1, 11, 1});
  for (uint32_t i = 1; i < FidCache::kMaxEntries; ++i) {
    ASSERT_EQ(InodeNumberOf("/used"), 10);
    cache_.CreateFidCacheEntry("/" + std::to_string(i), {2, i, 1});
  }
  EXPECT_EQ(InodeNumberOf("/idle"), 0);
}

TEST_F(FidCacheTest, APurgeDropsEveryPathWithThePrefixAndItsInode) {
  uint32_t cinum = 0;
  for (const char* path : {"/a", "/a/b", "/ab", "/b"}) {
    cache_.CreateFidCacheEntry(path, {1, ++cinum, 1});
  }
  itab_.CacheThisInode2({1, 2, 1}, {});
  cache_.PurgeFidCacheEntries("/a");

  for (const char* path : {"/a", "/a/b", "/ab"}) EXPECT_EQ(InodeNumberOf(path), 0) << path;
  EXPECT_EQ(InodeNumberOf("/b"), 4);
  EXPECT_EQ(itab_.FillFattrFromInodeCache({1, 2, 1}, nullptr, false), 1);
}

TEST_F(FidCacheTest, StoresNothingWhenSwitchedOff) {
  cache_.Init(/*dontCache=*/true);
  cache_.CreateFidCacheEntry("/a", {1, 10, 1});
  EXPECT_EQ(InodeNumberOf("/a"), 0);
}

}  // namespace
}  // namespace vesk::fs

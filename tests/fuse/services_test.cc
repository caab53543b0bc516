// Start-up, the questions about clusters, and what every entry point does with a bad argument.

#include "fuse/fuse_fixture.h"
#include "support/temp_dir.h"
#include "trace/tracer.h"

namespace vesk::fs::test {
namespace {

using ServicesTest = FuseTest;

// Follows one cluster, c2, from unknown to connected: the same connect call must fail with ENOENT
// before the cluster exists and succeed afterwards, so an earlier miss must not stick.
TEST_F(ServicesTest, AClusterThatJoinsTheListLaterCanBeConnected) {
  char* names[4] = {};
  int count = 0;
  // The call hands out malloc'ed names that the caller frees. A further call goes on from where
  // this one ended, and a count of -1 with a result of 0 tells that the list is exhausted.
  ASSERT_EQ(fuseGetClusters(names, 4, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(names[0], "c1");
  free(names[0]);
  ASSERT_EQ(fuseGetClusters(names, 4, &count), 0);
  EXPECT_EQ(count, -1);

  // Starts as a live handle, so the null check after the failed connect proves that the call
  // overwrote it.
  static hdfsFS second = fs_;
  EXPECT_ERRNO(fuseConnectCluster("c2", &second), -1, ENOENT);
  EXPECT_EQ(second, nullptr);
  const Cluster other(cluster_, {.name = "c2", .secure = false});
  other.WriteFile("/there");
  ASSERT_EQ(fuseConnectCluster("c2", &second), 0);
  // The file was written through the second cluster alone, so finding it shows that the handle
  // leads there and not to c1.
  EXPECT_EQ(fuseGetAttr(second, "/there", &attr_), 0);
}

TEST_F(ServicesTest, TotalsAreThoseOfTheVolumeOrTheCluster) {
  cluster_.MakeVolume("v", {.mountAt = "/v", .quotaMB = 5});
  fuse_fid volume = FidOf("/v/.");
  uint64_t capacity = 0;
  uint64_t used = 0;
  ASSERT_EQ(statfs_ll(fs_, &volume, &capacity, &used), 0);
  // The quota is given in megabytes and the answer in bytes: 5 << 20 is 5242880.
  EXPECT_EQ(capacity, 5u << 20);
  for (const auto ask : {fuseGetDiskStatus, get_diskstatus}) {
    // Cleared each time round, so the second function cannot pass on the value that the first one
    // left.
    capacity = 0;
    ASSERT_EQ(ask(fs_, &capacity, &used), 0);
    EXPECT_EQ(capacity, Cluster::kCapacityMB << 20);
    // The fault lasts until it is cleared, so ClearFaults must run before the loop comes round, or
    // the next function's successful call would fail too.
    cluster_.FailNext(kAnyRadiCall, EPERM, kAlways);
    EXPECT_EQ(ask(fs_, &capacity, &used), -1);
    cluster_.ClearFaults();
  }
  cluster_.WriteFile("/f", std::string(10000, 'x'));
  EXPECT_GT(getNameContainerSize_ll(fs_, &root_), 0u);
}

TEST_F(ServicesTest, GroupsAndAccessBits) {
  EXPECT_EQ(fuseIsPartOfGroup(fs_, 0, 0), 1);
  EXPECT_EQ(fuseIsPartOfGroup(fs_, 0, kStranger), 0);
  // A null handle answers 0, the same as for a user outside the group, and not -1.
  EXPECT_EQ(fuseIsPartOfGroup(nullptr, 0, 0), 0);
  // Reading counts 1 and writing 4, so O_RDWR gives 5, and 32 comes on top for the extra flag: 37.
  EXPECT_EQ(fuseGetVeskAccessBits(O_RDWR | 0x20), 37);
  EXPECT_EQ(fuseGetVeskAccessBits(O_WRONLY), 4);
  // The second argument decides what X_OK becomes: with true it adds 2 to the 1 for reading, with
  // false it adds 32 to the 4 for writing.
  EXPECT_EQ(getVeskAccessBitsFromMask(R_OK | X_OK, true), 3);
  EXPECT_EQ(getVeskAccessBitsFromMask(W_OK | X_OK, false), 36);
}

// Calls `entry` with all its pointers null: first the handle too, then all but the handle.
template <typename Result, typename... Arguments>
void ExpectRefusal(const char* name, Result (*entry)(hdfsFS, Arguments...), hdfsFS fs,
                   std::type_identity_t<Result> failure) {
  // All the calls share the two checks below, so only this trace tells which entry point failed.
  SCOPED_TRACE(name);
  // Each further argument is value-initialized: a null pointer, a zero or false.
  EXPECT_ERRNO(entry(nullptr, Arguments{}...), failure, EINVAL);
  EXPECT_ERRNO(entry(fs, Arguments{}...), failure, EINVAL);
}
// The expected failure takes no part in template deduction, so nullptr, -1 or UINT64_MAX converts
// to whatever the entry returns. The macro names fs_, so it works only inside a fixture's test.
#define EXPECT_REFUSAL(entry, failure) ExpectRefusal(#entry, entry, fs_, failure)

TEST_F(ServicesTest, NullArgumentsAreRefusedInEachCallsOwnWay) {
  // This group returns the error number itself, and must set errno to it as well.
  EXPECT_REFUSAL(lookup_ll, EINVAL);
  EXPECT_REFUSAL(getattr_ll, EINVAL);
  EXPECT_REFUSAL(getattrcache_ll, EINVAL);
  EXPECT_REFUSAL(getattrpath_ll, EINVAL);
  EXPECT_REFUSAL(inode_filetype_ll, EINVAL);
  EXPECT_REFUSAL(access_ll, EINVAL);
  EXPECT_REFUSAL(getxattr_ll, EINVAL);
  EXPECT_REFUSAL(setxattr_ll, EINVAL);
  EXPECT_REFUSAL(removexattr_ll, EINVAL);
  EXPECT_REFUSAL(create_ll, EINVAL);
  EXPECT_REFUSAL(mkdir_ll, EINVAL);
  EXPECT_REFUSAL(link_ll, EINVAL);
  EXPECT_REFUSAL(rename_ll, EINVAL);
  EXPECT_REFUSAL(remove_ll, EINVAL);
  EXPECT_REFUSAL(unlink_ll, EINVAL);
  EXPECT_REFUSAL(mark_delete, EINVAL);
  EXPECT_REFUSAL(setattr_ll, EINVAL);
  EXPECT_REFUSAL(invalidate_inode, EINVAL);
  EXPECT_REFUSAL(flush_ll, EINVAL);

  // This group returns -1, so errno alone carries the reason.
  EXPECT_REFUSAL(symlink_ll, -1);
  EXPECT_REFUSAL(rename_ll_secondary, -1);
  EXPECT_REFUSAL(unlink_ll_secondary, -1);
  EXPECT_REFUSAL(setattr_ll_secondary, -1);
  EXPECT_REFUSAL(flush_ll_secondary, -1);
  EXPECT_REFUSAL(flush_ino_ll, -1);
  EXPECT_REFUSAL(read_ll, -1);
  EXPECT_REFUSAL(writev_ll, -1);
  EXPECT_REFUSAL(closefile_ll, -1);
  EXPECT_REFUSAL(fuseCloseFile, -1);
  EXPECT_REFUSAL(fuseRead, -1);
  EXPECT_REFUSAL(fuseWrite, -1);
  EXPECT_REFUSAL(fuseFlushBuffers, -1);
  EXPECT_REFUSAL(fuseGetAttr, -1);
  EXPECT_REFUSAL(fuseListDirectory, -1);
  EXPECT_REFUSAL(fuseCreateDirectory, -1);
  EXPECT_REFUSAL(fuseCreateDevice, -1);
  EXPECT_REFUSAL(fuseCreateSymlink, -1);
  EXPECT_REFUSAL(fuseReadLink, -1);
  EXPECT_REFUSAL(fuseChown, -1);
  EXPECT_REFUSAL(fuseTruncate, -1);
  EXPECT_REFUSAL(fuseUnlinkSecondary, -1);
  EXPECT_REFUSAL(fuseRenameSecondary, -1);

  // Calls that return a pointer fail with null. The file size fails with UINT64_MAX, because 0 is
  // the size of an empty file.
  EXPECT_REFUSAL(open_ll, nullptr);
  EXPECT_REFUSAL(readlink_ll, nullptr);
  EXPECT_REFUSAL(fuseOpenFile, nullptr);
  EXPECT_REFUSAL(fuseGetFid, nullptr);
  EXPECT_REFUSAL(fuseGetFileSize, UINT64_MAX);

  // Here the two ways mix: a null handle gives -1 with errno, while null outputs give EINVAL as
  // the result. One expected failure does not cover both, so EXPECT_REFUSAL cannot be used.
  EXPECT_ERRNO(statfs_ll(nullptr, &root_, nullptr, nullptr), -1, EINVAL);
  EXPECT_EQ(statfs_ll(fs_, &root_, nullptr, nullptr), EINVAL);
  EXPECT_ERRNO(fuseMarkClient(nullptr, 0), -1, EINVAL);
  EXPECT_ERRNO(fuseRename(nullptr, "/a", "/b"), -1, EINVAL);
  // No pointer is null here: the path is refused because it names another file system, and with
  // EINVAL rather than ENOENT.
  EXPECT_ERRNO(fuseGetAttr(fs_, "other://host/f", &attr_), -1, EINVAL);
}

// The options and the parameter are set in the constructor, which gtest runs before SetUp and the
// test body.
class ConfiguredTest : public FuseTest {
 protected:
  ConfiguredTest() {
    cluster_.WriteCoreSite(
        {{"fs.vesk.block.size", "131072"}, {"fs.vesk.fuseshard.chunksize", "65536"}});
    params_.flushInline = true;
  }
};

TEST_F(ConfiguredTest, OptionsAndParametersTakeEffect) {
  // The fixture's constructor sets no chunksize in params_, so this value has come back from the
  // configured option.
  EXPECT_EQ(params_.chunksize, 65536u);
  fuse_fid fid{};
  ASSERT_EQ(mkdir_ll(fs_, &root_, "d", 0, 0777, true, &fid, &attr_), 0);
  EXPECT_EQ(attr_.chunkSize, 131072);
  // With SAChunkSizeBit the file takes the configured 131072, as the directory did. File b,
  // created without the bit, gets 1 << 20 instead.
  ASSERT_EQ(create_ll(fs_, &root_, "a", 0, SAChunkSizeBit, 0666, nullptr, nullptr, &fid, &attr_),
            0);
  EXPECT_EQ(attr_.chunkSize, 131072);
  ASSERT_EQ(create_ll(fs_, &root_, "b", 0, 0, 0666, nullptr, nullptr, &fid, &attr_), 0);
  EXPECT_EQ(attr_.chunkSize, 1 << 20);

  hdfsFile file = fuseCreateFile(fs_, "/c", O_WRONLY, 0, 0666);
  ASSERT_EQ(fuseWrite(fs_, file, "now", 3, 0), 3);
  // Read before the close on purpose: with flushInline the write alone must have made the data
  // visible.
  EXPECT_EQ(cluster_.ReadFile("/c"), "now");
  EXPECT_EQ(cluster_.Stat("/c").chunkSize, 131072u);
  EXPECT_EQ(fuseCloseFile(fs_, file), 0);
}

// An operator needs the segment's id to steer the trace levels, at any level; it reports no
// failure.
TEST(FuseStartTest, WhereTheTraceLevelsAreIsToldAsInformation) {
  const Cluster cluster;
  const TempDir dir;
  init_params_t params{.ra_sessions = 2, .lib_index = 3};
  ASSERT_EQ(fuseInit(dir.Path("fuse.log").c_str(), &params), 0);
  // The log is read only after this dump, so the order of the two matters.
  GT.load()->Dump();
  const std::string log = ReadFile(dir.Path("fuse.log"));
  // The pattern excludes line breaks between the level and the text, so an INFO on some other line
  // cannot satisfy it.
  EXPECT_THAT(log, testing::ContainsRegex("INFO [^\n]*Trace levels are in shared memory segment"));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("ERROR")));
}

}  // namespace
}  // namespace vesk::fs::test

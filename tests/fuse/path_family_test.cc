// The entry points that name objects by path.

#include <malloc.h>

#include "fuse/fuse_fixture.h"

namespace vesk::fs::test {
namespace {

using PathFamilyTest = FuseTest;

// Exercises the path-based calls through fs_ and checks their effect from the other side, by
// looking straight into cluster_. The tests cover data, open flags, sessions, names, the Secondary
// calls and a link into a second cluster. Handles and fids come from one call and are handed to
// later ones, so the order of steps matters, above all where a fid is freed. ReadAll makes one
// read of up to 1 MiB from offset 0 and turns a failure into an empty string, so callers compare
// contents to notice a failed or short read.
std::string ReadAll(hdfsFS fs, hdfsFile file, int dora = 0, int skipCache = 0) {
  std::string bytes(1 << 20, '\0');
  bytes.resize(std::max(0, fuseRead(fs, file, bytes.data(), bytes.size(), 0, dora, skipCache)));
  return bytes;
}

TEST_F(PathFamilyTest, AFileIsMadeWrittenAndReadByEveryRoad) {
  const std::string data = RandomBytes(200'000);
  // A mode that would refuse the open and the truncation to anybody but its maker.
  hdfsFile file = fuseCreateFile(fs_, "/f", O_WRONLY | O_TRUNC, 0222, 0666);
  ASSERT_EQ(fuseWrite(fs_, file, data.data(), data.size(), 0), tSize(data.size()));
  char byte = 0;
  EXPECT_ERRNO(fuseRead(fs_, file, &byte, 1, 0, 0, 0), -1, EINVAL);
  // The size is asked for before the flush, so it must already include the 200,000 bytes just
  // written.
  ASSERT_EQ(fuseGetAttr(fs_, "veskfs://host/f", &attr_), 0);
  EXPECT_EQ(attr_.stbuf.st_size, 200'000);
  // The fourth argument of the create is a umask: 0666 & ~0222 = 0444.
  EXPECT_EQ(attr_.stbuf.st_mode, S_IFREG | 0444u);
  EXPECT_EQ(fuseFlushBuffers(fs_, file), 0);
  EXPECT_TRUE(cluster_.ReadFile("/f") == data);
  EXPECT_EQ(fuseCloseFile(fs_, file), 0);

  // O_RDONLY is 0, so O_DIRECT or O_SYNC alone also opens for reading only, and the write below is
  // refused.
  for (const int flags : {O_RDONLY, O_DIRECT, O_SYNC}) {
    file = fuseOpenFile(fs_, "/f", flags, 0, 0);
    // Way 0 sets neither option, 1 sets dora and 2 sets skipCache.
    for (const int way : {0, 1, 2}) EXPECT_TRUE(ReadAll(fs_, file, way & 1, way & 2) == data);
    EXPECT_ERRNO(fuseWrite(fs_, file, "x", 1, 0), -1, EINVAL);
    EXPECT_ERRNO(fuseRead(fs_, file, &byte, 1, -1, 0, 0), -1, EINVAL);
    EXPECT_EQ(fuseCloseFile(fs_, file), 0);
  }
}

TEST_F(PathFamilyTest, OpenAndCloseReportTheirFailures) {
  cluster_.WriteFile("/f", "text");
  EXPECT_ERRNO(fuseCreateFile(fs_, "/f", O_WRONLY | O_EXCL, 0, 0666), nullptr, EEXIST);
  // O_ACCMODE is the mask of the access bits, not one of the three access modes.
  EXPECT_ERRNO(fuseOpenFile(fs_, "/f", O_ACCMODE, 0, 0), nullptr, EINVAL);
  EXPECT_ERRNO(fuseOpenFile(fs_, "/none", O_RDONLY, 0, 0), nullptr, ENOENT);
  cluster_.FailNext(SetattrProc, EDQUOT);
  EXPECT_ERRNO(fuseOpenFile(fs_, "/f", O_WRONLY | O_TRUNC, 0, 0), nullptr, EDQUOT);

  hdfsFile file = fuseCreateFile(fs_, "/f", O_WRONLY | O_TRUNC, 0, 0666);
  EXPECT_EQ(cluster_.ReadFile("/f"), "");
  cluster_.FailNext(FileWriteProc, EDQUOT);
  // The write succeeds although the next write request is set to fail; the error only surfaces at
  // the close, so callers must check its result.
  EXPECT_EQ(fuseWrite(fs_, file, "x", 1, 0), 1);
  EXPECT_ERRNO(fuseCloseFile(fs_, file), -1, EDQUOT);
}

TEST_F(PathFamilyTest, ACloseGivesBackOnlyTheSessionThatItsOpenTook) {
  cluster_.WriteFile("/f");
  const auto open = [](int flags) { return fuseOpenFile(fs_, "/f", flags, 0, 0); };
  hdfsFile direct = open(O_DIRECT);
  // These two take the sessions that are left, so the open after them gets none yet still has to
  // be closed. Had either of the two closes that follow given back a session it never took, the
  // free count would not be 0.
  hdfsFile holders[kSessions] = {open(O_RDONLY), open(O_RDWR)};
  hdfsFile tooLate = open(O_RDONLY);
  fuseCloseFile(fs_, direct);
  fuseCloseFile(fs_, tooLate);
  EXPECT_EQ(FreeSessions(), 0u);
  for (hdfsFile holder : holders) fuseCloseFile(fs_, holder);
  closeRASession();
  EXPECT_EQ(FreeSessions(), kSessions);
}

TEST_F(PathFamilyTest, TheNameSpaceIsChanged) {
  ASSERT_EQ(fuseCreateDirectory(fs_, "/a/b", 027, 0777), 0);
  EXPECT_EQ(cluster_.Stat("/a/b").mode, 0750u);
  ASSERT_EQ(fuseCreateDevice(fs_, "/a/pipe", 022, S_IFIFO | 0666, 0), 0);
  // Here the error code is the return value as well as errno, unlike the calls that return -1.
  EXPECT_ERRNO(fuseCreateDevice(fs_, "/a/pipe", 022, S_IFIFO | 0666, 0), EEXIST, EEXIST);
  ASSERT_EQ(fuseGetAttr(fs_, "/a/pipe", &attr_), 0);
  EXPECT_EQ(attr_.stbuf.st_mode, S_IFIFO | 0644u);

  ASSERT_EQ(fuseCreateSymlink(fs_, "0123456789", "/new/link", 0), 0);
  char text[] = "......";
  ASSERT_EQ(fuseReadLink(fs_, "/new/link", text, 4), 0);
  // The size excludes the terminator: with 4, the call writes "0123" and a NUL in the fifth byte,
  // so a caller needs size + 1 bytes. The sixth byte must stay untouched.
  EXPECT_EQ(std::string_view(text, 6), std::string_view("0123\0.", 6));
  EXPECT_EQ(fuseReadLink(fs_, "/none", text, 4), ENOENT);

  cluster_.WriteFile("/f", "text", {.mtimeMillis = 1000});
  ActAs(0);
  const timespec ignored[2] = {{5, 0}, {5, 0}};
  ASSERT_EQ(fuseUtimens(fs_, "/f", ignored), 0);
  // The times passed in stand for 5000 ms; a later value shows that they were not used.
  EXPECT_GT(cluster_.Stat("/f").mtimeMillis, 5000u);
  ASSERT_EQ(fuseTruncate(fs_, "/f", 2), 0);
  ASSERT_EQ(fuseChown(fs_, "/f", 7, -1), 0);
  ASSERT_EQ(fuseRename(fs_, "/f", "/a/g"), 0);
  EXPECT_EQ(fuseRename(fs_, "/f", "/a/g"), ENOENT);
  EXPECT_EQ(cluster_.ReadFile("/a/g"), "te");
  EXPECT_EQ(cluster_.Stat("/a/g").uid, 7u);
}

TEST_F(PathFamilyTest, SecondaryCallsPurgeWholePaths) {
  const char* const paths[] = {"/d/old", "/d/new", "/d/gone"};
  for (const char* path : paths) {
    cluster_.WriteFile(path, "text");
    ASSERT_EQ(fuseGetAttr(fs_, path, &attr_), 0);
  }
  hdfsFile file = fuseOpenFile(fs_, "/d/gone", O_RDONLY, 0, 0);
  void* gone = fuseGetFid(fs_, "/d/gone");
  // With the last argument 0 the fid stays valid for the unlink below, which passes 1 and frees
  // it. The open file then reports size 1, though the cluster still holds four bytes.
  ASSERT_EQ(fuseTruncateSecondary(fs_, "/d/gone", gone, 1, 0), 0);
  EXPECT_EQ(fuseGetFileSize(fs_, file), 1u);
  ASSERT_EQ(fuseSetPrimary(fs_, file, 0), 0);

  // Removing the files behind the back of fs_ means that an answer still cached from the earlier
  // calls would make the lookups below succeed.
  for (const char* path : paths) cluster_.Remove(path);
  ASSERT_EQ(fuseRenameSecondary(fs_, "/d/old", "/d/new"), 0);
  ASSERT_EQ(fuseUnlinkSecondary(fs_, "/d/gone", gone, 1), 0);
  for (const char* path : paths) EXPECT_ERRNO(fuseGetFid(fs_, path), nullptr, ENOENT);
  EXPECT_EQ(fuseCloseFile(fs_, file), 0);
  EXPECT_EQ(cluster_.Count(UnlinkProc), 0u);
}

// Memory that stays reachable escapes the leak checker.
TEST_F(PathFamilyTest, AFailedSecondaryCallStillFreesTheFidItWasGiven) {
  if (mallinfo2().uordblks == 0) GTEST_SKIP() << "a sanitizer has replaced the allocator";
  cluster_.WriteFile("/d/f");
  const struct {
    const char* path;
    int code;
  } failures[] = {{"/missing/f", ENOENT}, {nullptr, EINVAL}, {"", EINVAL}};
  for (const auto& [path, code] : failures) {
    SCOPED_TRACE(path != nullptr ? path : "null");
    // Each round obtains two fids and hands each to a call that must fail yet free it. The second
    // call fails on its null fs, whatever the path is.
    const auto heapAfter = [&](int rounds) {
      for (int i = 0; i < rounds; ++i) {
        EXPECT_ERRNO(fuseUnlinkSecondary(fs_, path, fuseGetFid(fs_, "/d/f"), 1), -1, code);
        EXPECT_ERRNO(fuseTruncateSecondary(nullptr, path, fuseGetFid(fs_, "/d/f"), 0, 1), -1,
                     EINVAL);
      }
      return static_cast<int64_t>(mallinfo2().uordblks);
    };
    // The first rounds let one-time allocations settle, so that they do not count as growth.
    const int64_t warm = heapAfter(50);
    constexpr int kRounds = 500;
    // The smallest glibc chunk on a 64-bit system is 32 bytes, so losing even one malloc'ed fid a
    // round exceeds this limit, while stray growth under 16 bytes a round is tolerated.
    EXPECT_LT((heapAfter(kRounds) - warm) / kRounds, 16) << "bytes a round";
  }
}

class TwoClustersTest : public FuseTest {
 protected:
  // Built from cluster_, which belongs to the base class and therefore outlives it.
  Cluster other_{cluster_, {.name = "c2"}};
};

TEST_F(TwoClustersTest, AFileBehindALinkIsCheckedWrittenAndListedInTheOtherCluster) {
  other_.MakeDirectory("/far");
  cluster_.MakeSymlink("/link", "/vesk/c2/far");
  hdfsFile file = fuseCreateFile(fs_, "/link/f", O_WRONLY, 0, 0644);
  ASSERT_EQ(fuseWrite(fs_, file, "text", 4, 0), 4);
  ASSERT_EQ(fuseCloseFile(fs_, file), 0);
  EXPECT_EQ(other_.ReadFile("/far/f"), "text");

  file = fuseOpenFile(fs_, "/link/f", O_RDONLY, 0, 0);
  EXPECT_EQ(ReadAll(fs_, file), "text");
  ASSERT_EQ(fuseCloseFile(fs_, file), 0);
  // No permission request may reach the first cluster, since the file lives in the other one.
  EXPECT_EQ(cluster_.Count(PermissionProc), 0u);

  // Three areas of 1024 bytes, for stats, names and cookies.
  char buffer[3 * 1024];
  uint64_t cookie = 0;
  int count = 0;
  ASSERT_EQ(fuseListDirectory(fs_, "/link", &count, &cookie, buffer, 1024), 0);
  // Counts ".", ".." and "f".
  EXPECT_EQ(count, 3);
}

}  // namespace
}  // namespace vesk::fs::test

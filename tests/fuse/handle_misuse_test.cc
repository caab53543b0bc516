// Handles that the daemon hands back when they are not live ones of their kind (null, closed,
// closed twice, made up, of another kind) are refused with EINVAL and never read; in a child of
// fork() every call on a handle is refused at once with ECHILD.

#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "fuse/fuse_fixture.h"

namespace vesk::fs::test {
namespace {

using testing::HasSubstr;
using FuseHandleMisuseTest = FuseTest;

// Shaped as a handle would be, but never handed out.
alignas(64) char madeUp[256] = {};

struct FileCall {
  const char* name;
  std::function<int64_t(hdfsFile)> call;
  int64_t failure;  // What the call returns when it is refused.
};

std::vector<FileCall> FileCalls(hdfsFS fs) {
  static char buffer[8192];
  return {
      {"read_ll",
       [fs](hdfsFile f) {
         iovec iov[3];
         void* pages[3];
         int count = 0;
         int direct = 0;
         bool eof = false;
         return read_ll(fs, f, iov, &count, 0, 4, &eof, pages, &direct, 0, 0);
       },
       -1},
      {"writev_ll",
       [fs](hdfsFile f) {
         iovec iov{buffer, 4};
         return writev_ll(fs, f, &iov, 1, 0, 4);
       },
       -1},
      {"flush_ll", [fs](hdfsFile f) { return flush_ll(fs, f); }, EINVAL},
      {"fuseRead", [fs](hdfsFile f) { return fuseRead(fs, f, buffer, 4, 0, 0, 0); }, -1},
      {"fuseWrite", [fs](hdfsFile f) { return fuseWrite(fs, f, buffer, 4, 0); }, -1},
      {"fuseFlushBuffers", [fs](hdfsFile f) { return fuseFlushBuffers(fs, f); }, -1},
      {"fuseGetFileSize", [fs](hdfsFile f) { return static_cast<int64_t>(fuseGetFileSize(fs, f)); },
       -1},
      {"fuseSetFileSize", [fs](hdfsFile f) { return fuseSetFileSize(fs, f, 4); }, -1},
      {"fuseIncrVersion", [fs](hdfsFile f) { return fuseIncrVersion(fs, f, 0); }, -1},
      {"fuseSetPrimary", [fs](hdfsFile f) { return fuseSetPrimary(fs, f, 1); }, -1},
      {"set_primary_ll", [fs](hdfsFile f) { return set_primary_ll(fs, f, 1); }, -1},
      {"fuseReadAhead",
       [fs](hdfsFile f) {
         fuseReadAhead(fs, f, 0, 8192, 8192);
         return 0;
       },
       0},
      {"closefile_ll", [fs](hdfsFile f) { return closefile_ll(fs, f, true); }, -1},
      {"fuseCloseFile", [fs](hdfsFile f) { return fuseCloseFile(fs, f); }, -1},
  };
}

TEST_F(FuseHandleMisuseTest, EveryCallOnAFileRefusesOneThatIsNotLive) {
  const fuse_fid fid = Create("f");
  for (const auto& [name, call, failure] : FileCalls(fs_)) {
    SCOPED_TRACE(name);
    EXPECT_ERRNO(call(nullptr), failure, EINVAL);
    EXPECT_ERRNO(call(reinterpret_cast<hdfsFile>(madeUp)), failure, EINVAL);
    EXPECT_ERRNO(call(reinterpret_cast<hdfsFile>(fs_)), failure, EINVAL);

    hdfsFile closed = Open(fid, O_RDWR);
    ASSERT_NE(closed, nullptr);
    Close(closed);
    EXPECT_ERRNO(call(closed), failure, EINVAL);
    release_pages(closed, madeUp, 1, 0);  // Nothing to give back to a closed file.
  }

  // The same calls on a live file are served.
  hdfsFile file = Open(fid, O_RDWR);
  ASSERT_NE(file, nullptr);
  Write(file, 0, "text");
  EXPECT_EQ(Read(file, 0, 8).bytes, "text");
  EXPECT_EQ(fuseGetFileSize(fs_, file), 4U);
  // Sizes and offsets past what a file can hold.
  EXPECT_ERRNO(fuseSetFileSize(fs_, file, UINT64_MAX), -1, EINVAL);
  EXPECT_ERRNO(fuseWrite(fs_, file, "t", 1, -1), -1, EINVAL);
  iovec iov{const_cast<char*>("t"), 1};
  EXPECT_ERRNO(writev_ll(fs_, file, &iov, 1, UINT64_MAX, 1), -1, EINVAL);
  EXPECT_ERRNO(writev_ll(fs_, file, &iov, 1, 0, 2), -1, EINVAL);  // More than the iovecs hold.
  EXPECT_EQ(fuseGetFileSize(fs_, file), 4U);
  EXPECT_EQ(fuseCloseFile(fs_, file), 0);
}

TEST_F(FuseHandleMisuseTest, EveryCallRefusesAnHdfsFSThatIsNotLive) {
  hdfsFile file = Open(Create("f"), O_RDWR);
  ASSERT_NE(file, nullptr);
  fuse_file_attr attr{};
  for (hdfsFS fs : {reinterpret_cast<hdfsFS>(madeUp), reinterpret_cast<hdfsFS>(file)}) {
    EXPECT_EQ(getattr_ll(fs, &root_, &attr), EINVAL);
    EXPECT_ERRNO(fuseGetAttr(fs, "/", &attr), -1, EINVAL);
    EXPECT_ERRNO(fusePopulateUid(fs, kOwner, kOwner), -1, EINVAL);
    EXPECT_ERRNO(fuseWrite(fs, file, "t", 1, 0), -1, EINVAL);
    EXPECT_ERRNO(closefile_ll(fs, file, true), -1, EINVAL);
  }
  EXPECT_EQ(fuseWrite(fs_, file, "t", 1, 0), 1);
  Close(file);
}

TEST_F(FuseHandleMisuseTest, ASecondaryFidIsFreedOnceAndRefusedAfter) {
  ASSERT_EQ(fuseCloseFile(fs_, fuseOpenFile(fs_, "/f", O_WRONLY, 0644, 1)), 0);
  void* fid = fuseGetFid(fs_, "/f");
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fuseTruncateSecondary(fs_, "/f", fid, 0, /*freeObj=*/0), 0);
  EXPECT_EQ(fuseTruncateSecondary(fs_, "/f", fid, 0, /*freeObj=*/1), 0);
  EXPECT_ERRNO(fuseTruncateSecondary(fs_, "/f", fid, 0, 1), -1, EINVAL);
  EXPECT_ERRNO(fuseUnlinkSecondary(fs_, "/f", fid, 1), -1, EINVAL);
  EXPECT_ERRNO(fuseUnlinkSecondary(fs_, "/f", madeUp, 1), -1, EINVAL);
  EXPECT_ERRNO(fuseTruncateSecondary(fs_, "/f", fs_, 0, 1), -1, EINVAL);
}

TEST_F(FuseHandleMisuseTest, EveryCallOnAHandleFailsAtOnceInAForkedChild) {
  hdfsFile file = Open(Create("f"), O_RDWR);
  ASSERT_NE(file, nullptr);
  void* fid = fuseGetFid(fs_, "/f");
  ASSERT_NE(fid, nullptr);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeFds[1], STDERR_FILENO);
    fuse_file_attr attr{};
    char byte = 0;
    int failed = 0;
    if (getattr_ll(fs_, &root_, &attr) != ECHILD) failed |= 1;
    if (fuseGetAttr(fs_, "/", &attr) != -1 || errno != ECHILD) failed |= 2;
    if (fuseRead(fs_, file, &byte, 1, 0, 0, 0) != -1 || errno != ECHILD) failed |= 4;
    if (closefile_ll(fs_, file, true) != -1 || errno != ECHILD) failed |= 8;
    if (fuseTruncateSecondary(fs_, "/f", fid, 0, 1) != -1 || errno != ECHILD) failed |= 16;
    _exit(failed);  // No leak check: the child leaves the parent's state behind on purpose.
  }
  close(pipeFds[1]);
  std::string said;
  for (char piece[4096]; const ssize_t n = read(pipeFds[0], piece, sizeof piece);) {
    if (n < 0) break;
    said.append(piece, n);
  }
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  EXPECT_THAT(said, HasSubstr("getattr_ll refused in process"));
  EXPECT_THAT(said, HasSubstr("it is a child of fork()"));

  // The parent goes on as before.
  EXPECT_EQ(fuseWrite(fs_, file, "t", 1, 0), 1);
  Close(file);
  EXPECT_EQ(fuseTruncateSecondary(fs_, "/f", fid, 0, 1), 0);
}

}  // namespace
}  // namespace vesk::fs::test

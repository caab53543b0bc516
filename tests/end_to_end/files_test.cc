// Open files, and the arguments of every call.

#include <climits>
#include <thread>

#include "end_to_end/hdfs_fixture.h"
#include "fileserver.pb.h"
#include "support/bytes.h"

namespace vesk::fs::test {
namespace {

using FilesTest = HdfsTest;

// Four threads share the handle from fs(), each with a file of its own. 2 * 1,048,576 + 12,345 is
// 2,109,497 bytes, so with chunks of 1 MiB each file fills two chunks and part of a third.
TEST_F(FilesTest, ThreadsCarryFilesOfSeveralChunksThroughOneHandle) {
  cluster_.MakeDirectory("/d", {.chunkSize = 1 << 20});
  ASSERT_NE(fs(), nullptr);
  // A jthread joins when it is destroyed, so leaving the test waits for all four while the fixture
  // they use is still there.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i] {
      // Only /d exists so far, so the four opens race to make the same missing parents.
      const std::string path = "/d/shared/parents/f" + std::to_string(i);
      const std::string data = RandomBytes((2 << 20) + 12'345, i);
      EXPECT_EQ(Put(path, data), 0);
      // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing two megabytes of random
      // bytes.
      EXPECT_TRUE(cluster_.ReadFile(path) == data);
      EXPECT_TRUE(Get(path) == data);
    });
  }
}

// Bytes 0 to 2 come from the write and 5 to 7 from the positional write. Bytes 3 and 4 are a gap
// that must read as zeros, and the position stays at 3 until hdfsRead moves it.
TEST_F(FilesTest, PositionalCallsLeaveThePositionAndSeeBufferedWrites) {
  cluster_.WriteFile("/f", "emptied by the open");
  // O_RDWR without O_APPEND empties the file even though O_TRUNC is not given. If the 19 old bytes
  // stayed, the length below would not be 8.
  hdfsFile file = Open("/f", O_RDWR);
  EXPECT_EQ(hdfsWrite(fs(), file, "abc", 3), 3);
  EXPECT_EQ(hdfsPwrite(fs(), file, 5, "xyz", 3), 3);
  // This is the length of the whole file, not what is left after the position, which would be 5.
  EXPECT_EQ(hdfsAvailable(fs(), file), 8);

  char text[16];
  ASSERT_EQ(hdfsPread(fs(), file, 1, text, sizeof text), 7);
  // Both views need their explicit length, because a view made from the bare literal would end at
  // the first zero byte, after "bc".
  EXPECT_EQ(std::string_view(text, 7), std::string_view("bc\0\0xyz", 7));
  EXPECT_EQ(hdfsTell(fs(), file), 3);
  EXPECT_EQ(hdfsRead(fs(), file, text, sizeof text), 5);
  // An offset past the end reads as the end of the file, not as an error, even where offset plus
  // length would not fit in 64 bits.
  EXPECT_EQ(hdfsPread(fs(), file, INT64_MAX, text, sizeof text), 0);

  hdfsReadStatistics* stats = nullptr;
  ASSERT_EQ(hdfsFileGetReadStatistics(file, &stats), 0);
  // The three reads that succeeded returned 7, 5 and 0 bytes.
  EXPECT_EQ(stats->totalBytesRead, 12U);
  // How the bytes divide into local and remote is left open; only their sum is fixed.
  EXPECT_EQ(hdfsReadStatisticsGetRemoteBytesRead(stats) + stats->totalLocalBytesRead, 12U);
  hdfsFileFreeReadStatistics(stats);
  EXPECT_EQ(hdfsCloseFile(fs(), file), 0);
}

// hdfsAvailable returns an int, so 5,368,709,120 has to come back as 2,147,483,647 and not as its
// low 32 bits. hdfsTell is 64 bits wide and gives the exact figure.
TEST_F(FilesTest, SizeBeyondAnIntIsClamped) {
  cluster_.WriteFile("/big", "", {.size = uint64_t{5} << 30});
  // O_APPEND keeps the contents and starts the position at the end, which hdfsTell shows below.
  hdfsFile file = Open("/big", O_WRONLY | O_APPEND);
  EXPECT_EQ(hdfsAvailable(fs(), file), INT_MAX);
  EXPECT_EQ(hdfsTell(fs(), file), int64_t{5} << 30);
  EXPECT_EQ(hdfsCloseFile(fs(), file), 0);
}

// Had the first Put only overwritten the start of the target, it would now hold "newong old text".
// The append through the link then has to add to "new" and not empty it again.
TEST_F(FilesTest, WritingThroughASymbolicLinkEmptiesItsTarget) {
  cluster_.WriteFile("/target", "a long old text");
  cluster_.MakeSymlink("/link", "/target");
  EXPECT_EQ(Put("/link", "new"), 0);
  EXPECT_EQ(Put("/link", "er", O_WRONLY | O_APPEND), 0);
  EXPECT_EQ(cluster_.ReadFile("/target"), "newer");
}

// The write is buffered and returns 4 before the server has refused it, so the error can only come
// out in later calls. It is not used up by the first of them: each call below reports it again.
TEST_F(FilesTest, LostWriteIsReportedAndNeverReadsAsTheEnd) {
  hdfsFile file = Open("/f", O_RDWR);
  cluster_.FailNext(FileWriteProc, ENOSPC, kAlways);
  ASSERT_EQ(hdfsWrite(fs(), file, "lost", 4), 4);

  char text[4];
  // A result of 0 would tell the caller that the file ends here, hiding the loss.
  EXPECT_ERRNO(hdfsPread(fs(), file, 0, text, 4), -1, ENOSPC);
  // The write left the position at 4, so without this seek the read would start behind the lost
  // bytes.
  ASSERT_EQ(hdfsSeek(fs(), file, 0), 0);
  EXPECT_ERRNO(hdfsRead(fs(), file, text, 4), -1, ENOSPC);
  EXPECT_ERRNO(hdfsFlush(fs(), file), -1, ENOSPC);
  EXPECT_ERRNO(hdfsCloseFile(fs(), file), -1, ENOSPC);
}

TEST_F(FilesTest, OpenSaysWhatIsInTheWay) {
  cluster_.WriteFile("/d/f", "kept");
  EXPECT_ERRNO(Open("/missing", O_RDONLY), nullptr, ENOENT);
  EXPECT_ERRNO(Open("/d", O_RDONLY), nullptr, EINVAL);
  EXPECT_ERRNO(Open("/d", O_WRONLY), nullptr, EINVAL);
  EXPECT_ERRNO(Open("/d/f/below", O_WRONLY), nullptr, ENOTDIR);
  // Emptying the file goes through SETATTR. When that fails, the open must fail with the server's
  // error and leave the old text in place.
  cluster_.FailNext(SetattrProc, EDQUOT);
  EXPECT_ERRNO(Open("/d/f", O_WRONLY), nullptr, EDQUOT);
  EXPECT_EQ(Get("/d/f"), "kept");
}

// An exclusive create means "never a file that is there": it leaves one whole, a link to one too.
// Without O_CREAT, O_EXCL counts for nothing.
TEST_F(FilesTest, AnExclusiveCreateNeverOpensAFileThatExists) {
  cluster_.WriteFile("/f", "nine byte");
  cluster_.MakeSymlink("/link", "/f");
  for (const int flags : {O_WRONLY | O_CREAT | O_EXCL, O_RDWR | O_CREAT | O_EXCL,
                          O_WRONLY | O_CREAT | O_EXCL | O_APPEND}) {
    SCOPED_TRACE(flags);
    EXPECT_ERRNO(Open("/f", flags), nullptr, EEXIST);
    EXPECT_ERRNO(Open("/link", flags), nullptr, EEXIST);
    // Checked for each set of flags, so that the trace names the one that emptied the file.
    EXPECT_EQ(cluster_.ReadFile("/f"), "nine byte");
  }
  cluster_.MakeDirectory("/d");
  // The existing name decides here: a plain open of a directory gives EINVAL, an exclusive create
  // gives EEXIST.
  EXPECT_ERRNO(Open("/d", O_WRONLY | O_CREAT | O_EXCL), nullptr, EEXIST);

  EXPECT_EQ(Put("/new", "made", O_WRONLY | O_CREAT | O_EXCL), 0);
  EXPECT_EQ(cluster_.ReadFile("/new"), "made");
  // The file is opened and emptied as usual; otherwise "newe byte" would remain.
  EXPECT_EQ(Put("/f", "new", O_WRONLY | O_EXCL), 0);
  EXPECT_EQ(cluster_.ReadFile("/f"), "new");
}

// Every call in the table runs against every bad case, 16 times 5. Each lambda turns its call's
// own sign of failure, null or -1, into true, so that one loop can check them all.
TEST_F(FilesTest, BadPathsAndHandlesAreRefusedByEveryCall) {
  cluster_.WriteFile("/f");
  using Call = std::function<bool(hdfsFS, const char*)>;  // Whether it failed.
  // The listing needs a valid count pointer, since a null one is refused with EINVAL too and would
  // hide what the path does.
  int count = 0;
  const std::map<std::string, Call> calls = {
      {"open", [](hdfsFS fs, auto path) { return !hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0); }},
      {"exists", [](hdfsFS fs, auto path) { return hdfsExists(fs, path) == -1; }},
      {"exists2", [](hdfsFS fs, auto path) { return hdfsExists2(fs, path) == -1; }},
      {"mkdir", [](hdfsFS fs, auto path) { return hdfsCreateDirectory(fs, path) == -1; }},
      {"list", [&](hdfsFS fs, auto path) { return !hdfsListDirectory(fs, path, &count); }},
      {"info", [](hdfsFS fs, auto path) { return !hdfsGetPathInfo(fs, path); }},
      {"delete", [](hdfsFS fs, auto path) { return hdfsDelete(fs, path, 1) == -1; }},
      {"from", [](hdfsFS fs, auto path) { return hdfsRename(fs, path, "/f") == -1; }},
      {"to", [](hdfsFS fs, auto path) { return hdfsRename(fs, "/f", path) == -1; }},
      {"link", [](hdfsFS fs, auto path) { return hdfsCreateHardlink(fs, "/f", path) == -1; }},
      {"chown", [](hdfsFS fs, auto path) { return hdfsChown(fs, path, "root", nullptr) == -1; }},
      {"chmod", [](hdfsFS fs, auto path) { return hdfsChmod(fs, path, 0600) == -1; }},
      {"utime", [](hdfsFS fs, auto path) { return hdfsUtime(fs, path, 1, 1) == -1; }},
      {"hosts", [](hdfsFS fs, auto path) { return !hdfsGetHosts(fs, path, 0, 1); }},
      {"size", [](hdfsFS fs, auto path) { return hdfsGetNameContainerSizeBytes(fs, path) == -1; }},
      {"chdir", [](hdfsFS fs, auto path) { return hdfsSetWorkingDirectory(fs, path) == -1; }},
  };
  // Cut to 4095 characters, the first would name the file.
  const std::string overlong = std::string(4094, '/') + "fx";
  // This relative path is short enough by itself and becomes too long only when the working
  // directory is put in front of it.
  const std::string overlongOnceJoined(4090, 'x');
  const struct {
    hdfsFS fs;
    const char* path;
    int error;
  } cases[] = {{nullptr, "/f", EINVAL},
               {fs(), nullptr, EINVAL},
               {fs(), "", EINVAL},
               {fs(), overlong.c_str(), ENAMETOOLONG},
               {fs(), overlongOnceJoined.c_str(), ENAMETOOLONG}};

  // Building the cases has already called fs(), so requests made for connecting are dropped here
  // and the count at the end covers the refused calls alone.
  cluster_.ForgetRequests();
  for (const auto& [name, call] : calls) {
    for (const auto& bad : cases) {
      // The loop binds by reference, so the pointer difference is the index of the case, 0 to 4.
      SCOPED_TRACE(name + " with case " + std::to_string(&bad - cases));
      EXPECT_ERRNO(call(bad.fs, bad.path), true, bad.error);
    }
  }
  EXPECT_ERRNO(hdfsDelete(fs(), "hdfs://host/f", 0), -1, EINVAL);
  EXPECT_ERRNO(hdfsDelete(fs(), "veskfs://host", 1), -1, EINVAL);
  EXPECT_EQ(cluster_.Count(kAnyFileServerCall), 0U);
}

TEST_F(FilesTest, OtherBadArgumentsAreRefused) {
  // Opened first because it creates /f, which the read-only open on the next line needs to find.
  hdfsFile out = Open("/f", O_WRONLY);
  hdfsFile in = Open("/f", O_RDONLY);
  char buffer[4] = {};
  hdfsReadStatistics* stats = nullptr;
// The text of the call becomes the key of its row and later the trace. The map runs the rows in
// the order of that text, not as listed, so no row may rely on another having run.
#define CALL(call) {#call, [&]() -> int64_t { return call; }}
// A null result becomes -1, so calls that return pointers fit the same check.
#define POINTER_CALL(call) {#call, [&]() -> int64_t { return (call) == nullptr ? -1 : 0; }}
  const std::map<std::string, std::function<int64_t()>> calls = {
      POINTER_CALL(hdfsConnect(nullptr, 0)),
      POINTER_CALL(hdfsConnectNewInstance("", 0)),
      POINTER_CALL(hdfsBuilderConnect(nullptr)),
      POINTER_CALL(Open("/g", O_WRONLY, -65536)),
      POINTER_CALL(Open("/g", O_WRONLY, 100'000)),
      POINTER_CALL(hdfsListDirectory(fs(), "/", nullptr)),
      POINTER_CALL(hdfsGetWorkingDirectory(fs(), nullptr, 100)),
      POINTER_CALL(hdfsGetHosts(fs(), "/f", -1, 1)),
      POINTER_CALL(hdfsGetHosts(fs(), "/f", 0, -1)),
      CALL(hdfsBuilderConfSetStr(nullptr, "k", "v")),
      CALL(hdfsDisconnect(nullptr)),
      CALL(hdfsSetThreads(0)),
      CALL(hdfsSetRpcTimeout(29)),
      CALL(hdfsSetRpcTimeout(905)),
      CALL(hdfsCloseFile(fs(), nullptr)),
      CALL(hdfsCloseFile(nullptr, in)),
      CALL(hdfsRead(nullptr, in, buffer, 1)),
      CALL(hdfsRead(fs(), nullptr, buffer, 1)),
      CALL(hdfsRead(fs(), out, buffer, 1)),
      CALL(hdfsRead(fs(), in, nullptr, 1)),
      CALL(hdfsRead(fs(), in, buffer, -1)),
      CALL(hdfsPread(fs(), in, -1, buffer, 1)),
      CALL(hdfsWrite(fs(), in, buffer, 1)),
      CALL(hdfsWrite(fs(), out, nullptr, 1)),
      CALL(hdfsWrite(fs(), out, buffer, INT_MIN)),
      CALL(hdfsPwrite(fs(), out, -1, buffer, 1)),
      CALL(hdfsFlush(fs(), in)),
      CALL(hdfsSeek(fs(), in, -1)),
      CALL(hdfsTell(fs(), nullptr)),
      CALL(hdfsAvailable(fs(), nullptr)),
      CALL(hdfsFileGetReadStatistics(nullptr, &stats)),
      CALL(hdfsFileGetReadStatistics(in, nullptr)),
      CALL(hdfsReadStatisticsGetRemoteBytesRead(nullptr)),
      CALL(hdfsDelete(fs(), "/", 1)),
      CALL(hdfsDelete(fs(), "//", 1)),
      CALL(hdfsDelete(fs(), "/.", 1)),
      CALL(hdfsChown(fs(), "/f", nullptr, nullptr)),
      CALL(hdfsChown(fs(), "/f", "no such user", nullptr)),
      CALL(hdfsChmod(fs(), "/f", -1)),
      CALL(hdfsUtime(fs(), "/f", 0, 0)),
      CALL(hdfsUtime(fs(), "/f", -1, 1)),
      CALL(hdfsUtime(fs(), "/f", 1, INT64_MAX)),
      CALL(hdfsGetDefaultBlockSize(nullptr)),
      CALL(hdfsGetDefaultBlockSizeAtPath(fs(), nullptr)),
      CALL(hdfsGetCapacity(nullptr)),
      CALL(hdfsGetUsed(nullptr)),
  };
  for (const auto& [text, call] : calls) {
    SCOPED_TRACE(text);
    EXPECT_ERRNO(call(), -1, EINVAL);
  }
  EXPECT_ERRNO(hdfsCopy(nullptr, nullptr, nullptr, nullptr), -1, EOPNOTSUPP);
  EXPECT_ERRNO(hdfsSetReplication(fs(), "/f", 2), -1, EOPNOTSUPP);
  // The offset is valid by itself, but four bytes from there would pass the largest offset, hence
  // EFBIG and not EINVAL.
  EXPECT_ERRNO(hdfsPwrite(fs(), out, INT64_MAX, buffer, 4), -1, EFBIG);

  // These return nothing, so the test asks only that they come back when given null.
  hdfsBuilderSetNameNode(nullptr, nullptr);
  hdfsBuilderSetNameNodePort(nullptr, 1);
  hdfsBuilderSetForceNewInstance(nullptr);
  hdfsFreeBuilder(nullptr);
  hdfsFreeFileInfo(nullptr, 1);
  hdfsFreeHosts(nullptr);

  // Closing still succeeds, so the refused hdfsCloseFile(nullptr, in) did not end the handle.
  EXPECT_EQ(hdfsCloseFile(fs(), in), 0);
  EXPECT_EQ(hdfsCloseFile(fs(), out), 0);
  // The refused opens of /g created nothing, and the refused deletes of the root removed nothing.
  EXPECT_THAT(cluster_.List("/"), testing::ElementsAre("f"));
}

}  // namespace
}  // namespace vesk::fs::test

// What a caller hands in that is not a live handle of its kind (null, closed, closed twice,
// disconnected, of another kind, made up) or a length that no file can have: each call is refused
// with -1 and EINVAL, and nothing of it is read.

#include <gmock/gmock.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end/hdfs_fixture.h"

namespace vesk::fs::test {
namespace {

using HandleMisuseTest = HdfsTest;

// Each call on an open file, as a caller may make it. Each returns -1 on failure.
struct FileCall {
  const char* name;
  std::function<int64_t(hdfsFS, hdfsFile)> call;
};

std::vector<FileCall> FileCalls() {
  static char buffer[16];
  return {
      {"hdfsRead", [](hdfsFS fs, hdfsFile f) { return hdfsRead(fs, f, buffer, 4); }},
      {"hdfsPread", [](hdfsFS fs, hdfsFile f) { return hdfsPread(fs, f, 0, buffer, 4); }},
      {"hdfsWrite", [](hdfsFS fs, hdfsFile f) { return hdfsWrite(fs, f, "abcd", 4); }},
      {"hdfsPwrite", [](hdfsFS fs, hdfsFile f) { return hdfsPwrite(fs, f, 0, "abcd", 4); }},
      {"hdfsSeek", [](hdfsFS fs, hdfsFile f) { return hdfsSeek(fs, f, 2); }},
      {"hdfsTell", [](hdfsFS fs, hdfsFile f) { return hdfsTell(fs, f); }},
      {"hdfsFlush", [](hdfsFS fs, hdfsFile f) { return hdfsFlush(fs, f); }},
      {"hdfsAvailable", [](hdfsFS fs, hdfsFile f) { return hdfsAvailable(fs, f); }},
      {"hdfsFileGetReadStatistics",
       [](hdfsFS, hdfsFile f) {
         hdfsReadStatistics* stats = nullptr;
         const int result = hdfsFileGetReadStatistics(f, &stats);
         hdfsFileFreeReadStatistics(stats);
         return result;
       }},
      {"hdfsCloseFile", [](hdfsFS fs, hdfsFile f) { return hdfsCloseFile(fs, f); }},
  };
}

TEST_F(HandleMisuseTest, EveryFileCallRefusesAFileThatIsNotLive) {
  ASSERT_EQ(Put("/f", "text"), 0);
  // Shaped as a file handle would be, but never handed out.
  alignas(64) static char madeUp[256] = {};

  for (const auto& [name, call] : FileCalls()) {
    SCOPED_TRACE(name);
    EXPECT_ERRNO(call(fs(), nullptr), -1, EINVAL);
    EXPECT_ERRNO(call(fs(), reinterpret_cast<hdfsFile>(madeUp)), -1, EINVAL);

    hdfsFile closed = Open("/scratch", O_RDWR);
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(hdfsCloseFile(fs(), closed), 0);
    EXPECT_ERRNO(call(fs(), closed), -1, EINVAL);
    EXPECT_ERRNO(call(fs(), reinterpret_cast<hdfsFile>(fs())), -1, EINVAL);  // Of another kind.
  }
  EXPECT_EQ(Get("/f"), "text");
}

TEST_F(HandleMisuseTest, EveryCallRefusesAnHdfsFSThatIsNotLive) {
  ASSERT_EQ(Put("/f", "text"), 0);
  hdfsFile file = Open("/f", O_RDONLY);
  ASSERT_NE(file, nullptr);
  hdfsFS gone = hdfsConnect("default", 0);
  ASSERT_NE(gone, nullptr);
  ASSERT_EQ(hdfsDisconnect(gone), 0);
  alignas(64) static char madeUp[256] = {};
  char text[64];

  const hdfsFS bad[] = {nullptr, gone, reinterpret_cast<hdfsFS>(madeUp),
                        reinterpret_cast<hdfsFS>(file)};
  for (hdfsFS fs : bad) {
    SCOPED_TRACE(testing::Message() << "hdfsFS " << static_cast<const void*>(fs));
    EXPECT_ERRNO(hdfsGetPathInfo(fs, "/f"), nullptr, EINVAL);
    EXPECT_ERRNO(hdfsExists(fs, "/f"), -1, EINVAL);
    EXPECT_ERRNO(hdfsOpenFile(fs, "/f", O_RDONLY, 0, 0, 0), nullptr, EINVAL);
    EXPECT_ERRNO(hdfsGetWorkingDirectory(fs, text, sizeof text), nullptr, EINVAL);
    EXPECT_ERRNO(hdfsGetCapacity(fs), -1, EINVAL);
    EXPECT_ERRNO(hdfsRead(fs, file, text, 4), -1, EINVAL);
    EXPECT_ERRNO(hdfsCloseFile(fs, file), -1, EINVAL);
    EXPECT_ERRNO(hdfsDisconnect(fs), -1, EINVAL);
  }
  // Refused through the wrong hdfsFS, the file is still open through its own.
  EXPECT_EQ(hdfsRead(fs(), file, text, 4), 4);
  EXPECT_EQ(hdfsCloseFile(fs(), file), 0);
}

TEST_F(HandleMisuseTest, LengthsAndOffsetsThatNoFileHoldsAreRefusedBeforeAnythingIsDone) {
  hdfsFile file = Open("/f", O_RDWR);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(hdfsWrite(fs(), file, "text", 4), 4);
  char buffer[16];
  EXPECT_ERRNO(hdfsRead(fs(), file, buffer, -1), -1, EINVAL);
  EXPECT_ERRNO(hdfsRead(fs(), file, buffer, INT32_MIN), -1, EINVAL);
  EXPECT_ERRNO(hdfsWrite(fs(), file, buffer, -1), -1, EINVAL);
  EXPECT_ERRNO(hdfsPread(fs(), file, -1, buffer, 4), -1, EINVAL);
  EXPECT_ERRNO(hdfsPwrite(fs(), file, INT64_MIN, buffer, 4), -1, EINVAL);
  // The last byte would lie past the largest offset.
  EXPECT_ERRNO(hdfsPwrite(fs(), file, INT64_MAX - 2, buffer, 4), -1, EFBIG);
  EXPECT_EQ(hdfsPread(fs(), file, INT64_MAX - 2, buffer, 4), 0);
  EXPECT_ERRNO(hdfsSeek(fs(), file, -1), -1, EINVAL);
  EXPECT_ERRNO(hdfsGetHosts(fs(), "/f", -1, 4), nullptr, EINVAL);
  EXPECT_ERRNO(hdfsGetHosts(fs(), "/f", 0, -1), nullptr, EINVAL);
  EXPECT_ERRNO(hdfsGetWorkingDirectory(fs(), buffer, 0), nullptr, ERANGE);
  EXPECT_EQ(hdfsTell(fs(), file), 4);
  ASSERT_EQ(hdfsCloseFile(fs(), file), 0);
  EXPECT_EQ(Get("/f"), "text");
}

TEST_F(HandleMisuseTest, ABuilderIsRefusedOnceFreedAndFreedOnce) {
  hdfsBuilder* builder = hdfsNewBuilder();
  ASSERT_NE(builder, nullptr);
  hdfsBuilderSetNameNode(builder, "default");
  hdfsFreeBuilder(builder);

  errno = 0;
  hdfsBuilderSetNameNode(builder, "default");
  EXPECT_EQ(errno, EINVAL);
  EXPECT_ERRNO(hdfsBuilderConfSetStr(builder, "k", "v"), -1, EINVAL);
  EXPECT_ERRNO(hdfsBuilderConnect(builder), nullptr, EINVAL);
  EXPECT_ERRNO(hdfsBuilderConnect(reinterpret_cast<hdfsBuilder*>(fs())), nullptr, EINVAL);
  hdfsFreeBuilder(builder);  // Frees nothing a second time.
}

// What the library hands out to be freed is known to it by its address, with what it holds: each
// is freed whole and once, whatever count comes back with it, and what it never handed out, or has
// freed, is refused with EINVAL.
TEST_F(HandleMisuseTest, ListsAndRecordsGivenBackAreFreedWholeAndOnce) {
  ASSERT_EQ(hdfsCreateDirectory(fs(), "/d"), 0);
  for (const char* name : {"/d/a", "/d/b", "/d/c"}) ASSERT_EQ(Put(name, "x"), 0);
  alignas(64) static char madeUp[256] = {};

  const struct {
    bool listing;
    int count;  // What the caller says it is freeing.
  } cases[] = {{true, 3}, {true, 5}, {true, 1}, {true, 0}, {false, 1}, {false, 3}};
  for (const auto& [listing, count] : cases) {
    SCOPED_TRACE(testing::Message() << listing << " " << count);
    int entries = 0;
    hdfsFileInfo* info =
        listing ? hdfsListDirectory(fs(), "/d", &entries) : hdfsGetPathInfo(fs(), "/d/a");
    ASSERT_NE(info, nullptr);
    errno = 0;
    hdfsFreeFileInfo(info, count);
    EXPECT_EQ(errno, 0);
    hdfsFreeFileInfo(info, count);
    EXPECT_EQ(errno, EINVAL);
  }
  hdfsFreeFileInfo(reinterpret_cast<hdfsFileInfo*>(madeUp), 1);
  EXPECT_EQ(errno, EINVAL);

  char*** hosts = hdfsGetHosts(fs(), "/d/a", 0, 1);
  ASSERT_NE(hosts, nullptr);
  errno = 0;
  hdfsFreeHosts(hosts);
  EXPECT_EQ(errno, 0);
  hdfsFreeHosts(hosts);
  EXPECT_EQ(errno, EINVAL);
  hdfsFreeHosts(reinterpret_cast<char***>(madeUp));
  EXPECT_EQ(errno, EINVAL);

  hdfsFile file = Open("/d/a", O_RDONLY);
  ASSERT_NE(file, nullptr);
  hdfsReadStatistics* stats = nullptr;
  ASSERT_EQ(hdfsFileGetReadStatistics(file, &stats), 0);
  EXPECT_EQ(hdfsReadStatisticsGetRemoteBytesRead(stats), 0);
  errno = 0;
  hdfsFileFreeReadStatistics(stats);
  EXPECT_EQ(errno, 0);
  hdfsFileFreeReadStatistics(stats);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_ERRNO(hdfsReadStatisticsGetRemoteBytesRead(stats), -1, EINVAL);
  hdfsFileFreeReadStatistics(reinterpret_cast<hdfsReadStatistics*>(madeUp));
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(hdfsCloseFile(fs(), file), 0);
}

// The list of an empty directory is a handle of its own: freeing it ends no other handle, such as
// a file whose memory lies next to the list's.
TEST_F(HandleMisuseTest, AnEmptyListingGivenBackLeavesEveryOtherHandleLive) {
  ASSERT_EQ(hdfsCreateDirectory(fs(), "/empty"), 0);
  ASSERT_EQ(Put("/f", "x"), 0);
  std::vector<hdfsFile> files;
  for (int round = 0; round < 200; ++round) {
    int entries = -1;
    hdfsFileInfo* list = hdfsListDirectory(fs(), "/empty", &entries);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(entries, 0);
    files.push_back(Open("/f", O_RDONLY));
    ASSERT_NE(files.back(), nullptr);
    errno = 0;
    hdfsFreeFileInfo(list, 0);
    EXPECT_EQ(errno, 0);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    hdfsReadStatistics* stats = nullptr;
    ASSERT_EQ(hdfsFileGetReadStatistics(files[i], &stats), 0) << "file " << i;
    hdfsFileFreeReadStatistics(stats);
    ASSERT_EQ(hdfsCloseFile(fs(), files[i]), 0) << "file " << i;
  }
}

// A disconnect frees its handle alone: the files opened through it stay open for the other
// handles of their cluster, as hdfs.h says, and the handle is refused from then on.
TEST_F(HandleMisuseTest, ADisconnectedHandleIsRefusedAndItsFilesStayOpen) {
  hdfsFS opener = hdfsConnect("default", 0);
  ASSERT_NE(opener, nullptr);
  hdfsFile left = hdfsOpenFile(opener, "/left", O_WRONLY, 0, 0, 0);
  ASSERT_NE(left, nullptr);
  ASSERT_EQ(hdfsWrite(opener, left, "a", 1), 1);
  ASSERT_EQ(hdfsDisconnect(opener), 0);

  EXPECT_ERRNO(hdfsWrite(opener, left, "b", 1), -1, EINVAL);
  EXPECT_ERRNO(hdfsCloseFile(opener, left), -1, EINVAL);
  // Told in the interface's own words, then why.
  testing::internal::CaptureStderr();
  EXPECT_ERRNO(hdfsDisconnect(opener), -1, EINVAL);
  EXPECT_ERRNO(hdfsDisconnect(reinterpret_cast<hdfsFS>(left)), -1, EINVAL);
  EXPECT_EQ(hdfsExists(nullptr, "/left"), -1);
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_THAT(told, testing::HasSubstr("File system has been disconnected (hdfsDisconnect: the "
                                       "hdfsFS handle is not a live handle"));
  EXPECT_THAT(told, testing::HasSubstr("Client reference not present in file system handle "
                                       "(hdfsDisconnect: the hdfsFS handle is a hdfsFile, not a "
                                       "hdfsFS)\n"));
  EXPECT_THAT(told, testing::HasSubstr("NULL fs (hdfsExistsCommon: the hdfsFS handle is null)\n"));
  EXPECT_EQ(hdfsWrite(fs(), left, "c", 1), 1);
  EXPECT_EQ(hdfsCloseFile(fs(), left), 0);
  EXPECT_ERRNO(hdfsCloseFile(fs(), left), -1, EINVAL);
  EXPECT_EQ(Get("/left"), "ac");
}

// Calls that race a disconnect are served, or refused once it has begun; the disconnect waits
// for the calls in it, and none of them reads the freed handle.
TEST_F(HandleMisuseTest, CallsRacingADisconnectAreServedOrRefused) {
  ASSERT_EQ(Put("/f", "text"), 0);
  for (int round = 0; round < 20; ++round) {
    hdfsFS shared = hdfsConnect("default", 0);
    ASSERT_NE(shared, nullptr);
    hdfsFile file = Open("/f", O_RDONLY);
    ASSERT_NE(file, nullptr);
    std::atomic<int> started = 0;
    std::atomic<int> unsound = 0;
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        ++started;
        for (int i = 0; i < 200; ++i) {
          char buffer[8];
          errno = 0;
          const tSize read = hdfsPread(shared, file, 0, buffer, 4);
          if (read == 4) continue;
          if (read != -1 || errno != EINVAL) ++unsound;
          break;
        }
      });
    }
    while (started < 4) std::this_thread::yield();
    EXPECT_EQ(hdfsDisconnect(shared), 0);
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(unsound, 0);
    EXPECT_EQ(hdfsCloseFile(fs(), file), 0);
  }
}

}  // namespace
}  // namespace vesk::fs::test

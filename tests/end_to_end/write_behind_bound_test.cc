// Write-behind against a server that holds every write: what writers may hand the library before
// they wait is bounded for one file and for the whole process, and all of it is stored once the
// server lets go.

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end/hdfs_fixture.h"
#include "fileserver.pb.h"
#include "support/resident_memory.h"
#include "support/wait_for.h"

namespace vesk::fs::test {
namespace {

using WriteBehindBoundTest = HdfsTest;

constexpr size_t kMiB = 1 << 20;
constexpr int kWriters = 4;

struct Case {
  const char* name;
  int files;
  int writesPerFile;
  int writeSize;
  // The most that the library may accept while nothing reaches the servers, and the most memory
  // it may take meanwhile, both as the table of bounds gives them.
  size_t acceptedBound;
  size_t residentBound;
};

// One file: its buffers, `NumWBufToWaitBehind` of them at most (500), 128 KiB each.
// Many files: the process's 1024 buffers, each holding one 16 KiB write or 128 KiB of a large one;
// each takes at most 200 KiB.
const Case kCases[] = {
    {"one file", 1, 3000, 16 << 10, 501 * 128 * kMiB / 1024, 501 * 200 * kMiB / 1024},
    {"many files", 3000, 1, 16 << 10, (1024 + kWriters) * (16 << 10),
     (1024 + kWriters) * 200 * kMiB / 1024},
    // Full buffers, which go to the write queue at once.
    {"many files, large writes", 200, 8, 1 << 20, (1024 + kWriters) * 128 * kMiB / 1024,
     (1024 + kWriters) * 200 * kMiB / 1024},
};

// Bytes that do not compress, so that a buffer holds no more of them than its pages do.
std::string BytesOf(int writer, int size) {
  std::mt19937 random(writer);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

class WriteBehindRows : public WriteBehindBoundTest, public testing::WithParamInterface<Case> {};

// Waits until the writers are all done or none has moved on for a while: then they wait for the
// servers. Real time only tells a wait from a writer that is slow to come back.
void WaitForWritersToStop(const std::atomic<size_t>& accepted, const std::atomic<int>& done) {
  size_t seen = SIZE_MAX;
  ASSERT_TRUE(WaitFor([&] {
    if (done == kWriters) return true;
    const size_t now = accepted.load();
    if (now == seen) return true;
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return false;
  }));
}

TEST_P(WriteBehindRows, WritersWaitAtTheBoundAndEverythingIsStoredAfterTheHold) {
  const Case& c = GetParam();
  std::vector<hdfsFile> files(c.files);
  for (int i = 0; i < c.files; ++i) {
    files[i] = Open("/f" + std::to_string(i), O_WRONLY);
    ASSERT_NE(files[i], nullptr) << i;
  }
  const uint64_t residentBefore = ResidentBytes();
  Fault held = cluster_.HoldNext(FileWriteProc, kAlways);

  std::atomic<size_t> accepted = 0;
  std::atomic<int> done = 0;
  std::atomic<int> failed = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string bytes = BytesOf(w, c.writeSize);
      // Each file is one writer's, so that its bytes are in order.
      for (int round = 0; round < c.writesPerFile; ++round) {
        for (int i = 0; i < c.files; ++i) {
          if (c.files > 1 ? i % kWriters != w : w != 0) continue;
          if (hdfsWrite(fs(), files[i], bytes.data(), c.writeSize) != c.writeSize) ++failed;
          accepted += c.writeSize;
        }
      }
      ++done;
    });
  }
  WaitForWritersToStop(accepted, done);
  const size_t acceptedInHold = accepted;
  const int64_t grown =
      static_cast<int64_t>(ResidentBytes()) - static_cast<int64_t>(residentBefore);
  EXPECT_LT(done, kWriters) << "nothing made the writers wait";
  EXPECT_LE(acceptedInHold, c.acceptedBound);
  EXPECT_LE(grown, static_cast<int64_t>(ResidentBound(c.residentBound)));

  held.Release();
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failed, 0);
  for (int i = 0; i < c.files; ++i) EXPECT_EQ(hdfsCloseFile(fs(), files[i]), 0) << i;
  const int64_t size = static_cast<int64_t>(c.writesPerFile) * c.writeSize;
  for (int i = 0; i < c.files; ++i) {
    hdfsFileInfo* info = hdfsGetPathInfo(fs(), ("/f" + std::to_string(i)).c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->mSize, size) << i;
    hdfsFreeFileInfo(info, 1);
  }
  std::string expected;
  for (int round = 0; round < c.writesPerFile; ++round) expected += BytesOf(0, c.writeSize);
  EXPECT_TRUE(Get("/f0") == expected);
  RecordProperty("accepted_mib", std::to_string(acceptedInHold / kMiB));
  RecordProperty("resident_growth_mib", std::to_string(grown / static_cast<int64_t>(kMiB)));
  printf("%s: %zu KiB accepted, %lld KiB more resident in the hold\n", c.name,
         acceptedInHold / 1024, static_cast<long long>(grown / 1024));
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteBehindRows, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& row) {
                           std::string name = row.param.name;
                           std::erase(name, ',');
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
}  // namespace vesk::fs::test

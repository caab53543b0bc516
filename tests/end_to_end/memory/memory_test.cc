// Memory runs out at each allocation of the calls that hand out something for the caller to free.

#include <cerrno>
#include <functional>
#include <new>
#include <utility>

#include "end_to_end/hdfs_fixture.h"
#include "support/failing_allocations.h"

namespace vesk::fs::test {
namespace {

// Whether the allocation has failed; no later one does.
bool Disarm() { return std::exchange(allocationsLeft, 0) == 0; }

using HandOutMemoryTest = HdfsTest;

// Each call fails or hands out what its free takes back; none throws.
TEST_F(HandOutMemoryTest, WhatIsHandedOutIsFreedOrNeverMade) {
  ASSERT_EQ(hdfsCreateDirectory(fs(), "/d"), 0);
  ASSERT_EQ(Put("/d/a", "x"), 0);
  hdfsFile file = Open("/d/a", O_RDONLY);
  ASSERT_NE(file, nullptr);

  // Each hands something out, disarms, and frees what it was handed.
  struct Outcome {
    bool made;
    bool failed;
  };
  const struct {
    const char* name;
    std::function<Outcome()> call;
  } calls[] = {
      {"hdfsListDirectory",
       [&] {
         int n = 0;
         hdfsFileInfo* info = hdfsListDirectory(fs(), "/d", &n);
         const bool failed = Disarm();
         hdfsFreeFileInfo(info, n);
         return Outcome{info != nullptr, failed};
       }},
      {"hdfsGetPathInfo",
       [&] {
         hdfsFileInfo* info = hdfsGetPathInfo(fs(), "/d/a");
         const bool failed = Disarm();
         hdfsFreeFileInfo(info, 1);
         return Outcome{info != nullptr, failed};
       }},
      {"hdfsGetHosts",
       [&] {
         char*** hosts = hdfsGetHosts(fs(), "/d/a", 0, 1);
         const bool failed = Disarm();
         if (hosts != nullptr) hdfsFreeHosts(hosts);
         return Outcome{hosts != nullptr, failed};
       }},
      {"hdfsFileGetReadStatistics",
       [&] {
         hdfsReadStatistics* stats = nullptr;
         const bool made = hdfsFileGetReadStatistics(file, &stats) == 0;
         const bool failed = Disarm();
         hdfsFileFreeReadStatistics(stats);
         return Outcome{made, failed};
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    for (int n = 1;; ++n) {
      SCOPED_TRACE(n);
      allocationsLeft = n;
      errno = 0;
      Outcome outcome{};
      try {
        outcome = call();
      } catch (const std::bad_alloc&) {
        Disarm();
        outcome.failed = true;
        ADD_FAILURE() << "out of memory thrown to the caller";
      }
      if (!outcome.failed) {
        EXPECT_TRUE(outcome.made);
        break;
      }
    }
  }
  ASSERT_EQ(hdfsCloseFile(fs(), file), 0);
}

}  // namespace
}  // namespace vesk::fs::test

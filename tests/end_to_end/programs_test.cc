// Whole C programs, from their connect to their exit.

#include <malloc.h>

#include "end_to_end/hdfs_fixture.h"
#include "support/bytes.h"
#include "support/child_process.h"

namespace vesk::fs::test {
namespace {

using ProgramsTest = HdfsTest;
using testing::ElementsAre;
using testing::HasSubstr;

TEST_F(ProgramsTest, PlainCProgramLeavesWhatItMade) {
  ChildProcess program({BuildPath("tests/hdfs-c-program")}, cluster_.environment());
  EXPECT_THAT(program.ReadAll(), testing::AnyOf("D 755 /work/empty\nF 640 /work/kept\n",
                                                "F 640 /work/kept\nD 755 /work/empty\n"));
  EXPECT_EQ(program.Wait(), 0);

  EXPECT_THAT(cluster_.List("/work"), ElementsAre("empty", "kept"));
  EXPECT_EQ(cluster_.ReadFile("/work/kept"), "one two");
  EXPECT_EQ(cluster_.Stat("/work/kept").mode, 0640U);
}

TEST_F(ProgramsTest, ExampleFindsTheClusterByItsRadi) {
  ChildProcess example(
      {BuildPath("bin/example-files"), "127.0.1.1", std::to_string(cluster_.Radi().port())},
      cluster_.environment());
  EXPECT_THAT(example.ReadAll(), HasSubstr("/demo/greeting.txt\nRead back: Hello, cluster!\n"));
  EXPECT_EQ(example.Wait(), 0);
}

TEST_F(ProgramsTest, TablesExampleReadsBackItsRowsAndRemovesItsTable) {
  ChildProcess example({BuildPath("bin/example-tables")}, cluster_.environment());
  const std::string output = example.ReadAll();
  EXPECT_THAT(output, HasSubstr("Row ada:\n"
                                "  name:full = Ada Lovelace, version 2\n"
                                "  name:full = Ada, version 1\n"
                                "  visits:count = 1, version "));
  EXPECT_THAT(output, HasSubstr("Scanned /demo-table:\n"
                                "  ada: Ada Lovelace\n"
                                "  alan: Alan Turing\n"
                                "  grace: Grace Hopper\n"
                                "Deleted row alan\n"
                                "Row alan is gone\n"
                                "Deleted /demo-table\n"));
  EXPECT_EQ(example.Wait(), 0);
  EXPECT_FALSE(cluster_.Exists("/demo-table"));
}

TEST_F(ProgramsTest, StreamsExampleConsumesWhatItProducedAndCommits) {
  cluster_.MakeStream("/demo-stream", /*autoCreate=*/true);
  ChildProcess example({BuildPath("bin/example-streams")}, cluster_.environment());
  const std::string output = example.ReadAll();
  for (const char* line : {"Sent ada to partition 0 at offset 1\n",
                           "Got ada: Hello from Ada (partition 0, offset 1)\n",
                           "Got alan: Hello from Alan (partition 0, offset 2)\n",
                           "Got grace: Hello from Grace (partition 0, offset 3)\n",
                           "Committed the group's positions\n"}) {
    EXPECT_THAT(output, HasSubstr(line));
  }
  EXPECT_EQ(example.Wait(), 0);
}

// Memory that stays reachable escapes the leak checker.
TEST_F(ProgramsTest, HeapDoesNotGrowWithTheWork) {
  if (mallinfo2().uordblks == 0) GTEST_SKIP() << "a sanitizer has replaced the allocator";
  // Too small for a chunk, whose fid would rightly take its place in a bounded cache.
  const std::string data = RandomBytes(60'000);
  int serial = 0;
  const auto heapAfter = [&](int rounds) {
    for (const int end = serial + rounds; serial < end; ++serial) {
      const std::string directory = "/d" + std::to_string(serial);
      EXPECT_EQ(hdfsDisconnect(hdfsConnect("default", 0)), 0);
      EXPECT_EQ(Put(directory + "/f", data), 0);
      EXPECT_EQ(Get(directory + "/f").size(), data.size());
      EXPECT_EQ(List(directory.c_str()).size(), 1U);
      hdfsFreeHosts(hdfsGetHosts(fs(), (directory + "/f").c_str(), 0, 1));
      EXPECT_EQ(hdfsDelete(fs(), directory.c_str(), 1), 0);
    }
    return static_cast<int64_t>(mallinfo2().uordblks);
  };

  const int64_t warm = heapAfter(50);
  constexpr int kRounds = 300;
  EXPECT_LT((heapAfter(kRounds) - warm) / kRounds, 64) << "bytes a round";
}

}  // namespace
}  // namespace vesk::fs::test

// A whole C program of the table interface, from its connection to its exit.

#include <gtest/gtest.h>

#include "cluster_fixture/cluster.h"
#include "support/child_process.h"

namespace vesk::fs::test {
namespace {

TEST(HbCProgramTest, APlainCProgramWritesReadsDeletesAndScansATable) {
  Cluster cluster({.secure = false});
  ChildProcess program({BuildPath("tests/hbase-c-program")}, cluster.environment());
  EXPECT_EQ(program.ReadAll(),
            "exists 0\n"
            "filter 0\n"
            "filter 22\n"
            "f1:q v3@3\n"
            "f1:q v3@3 v2@2 v1@1\n"
            "f1:q v2@2 v1@1\n"
            "f2:q w1@1\n"
            "f1:q v3@3 v1@1\n"  // The exact version 2 is gone.
            "f2:q\n"            // The family is gone up to its time,
            "f1:q v3@3 v1@1\n"  // and the other family stays.
            "f1:q\n"            // The row is gone.
            "batches 100 100 50 0\n"
            "batches 5 5 5 5 0\n"
            "exists 2\n");
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_FALSE(cluster.Exists("/c99"));
}

}  // namespace
}  // namespace vesk::fs::test

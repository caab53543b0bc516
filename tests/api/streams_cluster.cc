/*
 * Keeps one cluster per process and finds what earlier tests left by comparing its root with a
 * listing taken at first use.
 */
#include "streams_cluster.h"

#include <gtest/gtest.h>
#include <hdfs.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace vesk::fs::test {

const Cluster& StreamsCluster() {
  static const Cluster cluster;
  // Initialized only once, so the first call compares the root with itself and has nothing to
  // delete.
  static const std::vector<std::string> before = cluster.List("/");
  std::vector<std::string> made;
  // Both listings must be sorted alike: with {a} before and {a, s} now, this yields {s}.
  std::ranges::set_difference(cluster.List("/"), before, std::back_inserter(made));
  if (!made.empty()) {
    hdfsFS fs = hdfsConnect("default", 0);
    EXPECT_NE(fs, nullptr);
    if (fs == nullptr) return cluster;
    for (const std::string& name : made) {
      EXPECT_EQ(hdfsDelete(fs, ("/" + name).c_str(), /*recursive=*/1), 0) << name;
    }
    EXPECT_EQ(hdfsDisconnect(fs), 0);
  }
  cluster.ClearFaults();
  return cluster;
}

}  // namespace vesk::fs::test

// The cluster that the streams tests of one process share.
#pragma once

#include "cluster_fixture/cluster.h"

namespace vesk::fs::test {

// Made at the first call and kept until the process ends. Each later call deletes what the test
// before made at the root, through the library as a program would, so that its path cache forgets
// those paths too, and releases every fault.
//
// The library connects a cluster once per process and keeps that connection, so tests that run one
// after another in one process must all meet the same cluster: one of their own would answer at
// other addresses under the same name, while the library went on calling the one before.
const Cluster& StreamsCluster();

}  // namespace vesk::fs::test

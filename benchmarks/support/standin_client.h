// A client of the stand-in cluster that a benchmark has started, found through its cluster list.
// Header-only, so that the support library stays free of the client for the benchmarks that have
// none.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/check.h"
#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "cluster_fixture/cluster.h"

namespace vesk::fs::bench {

inline std::unique_ptr<TulmClient> ConnectTo(const test::Cluster& cluster) {
  const std::vector<uint64_t> radis = ClusterConfParser().FindEntry(cluster.name())->HostPorts();
  std::unique_ptr<TulmClient> client =
      TulmClient::GetClient({.clusterName = cluster.name().c_str(), .ips = radis}, nullptr);
  VESK_CHECK(client != nullptr);
  return client;
}

}  // namespace vesk::fs::bench

/*
 * Supplies a client that is its own cache's owner and signs requests with the process's user and
 * group. Start must succeed before the cache is used.
 */
#pragma once

#include <unistd.h>

#include <string>

#include "cluster/cluster_conf.h"
#include "location/cid_cache.h"
#include "rpc/rpc_thr.h"
#include "security.pb.h"

namespace vesk::fs::test {

// A cache that talks to the RADIs of cluster c1 in the cluster list.
class NodeClient final : public CacheOwner {
 public:
  explicit NodeClient(const std::string& sharedDirectory)
      : cache_("c1", this, {.sharedDirectory = sharedDirectory}) {}

  int Start() {
    // Negated so that Start, like Init, reports errors as positive numbers.
    if (const int port = RpcThr::Initialize(0); port < 0) return -port;
    uint32_t rootCid = 0;
    // The cluster list must already contain c1, since the entry is used directly.
    return cache_.Init("vesk.cluster.root", ClusterConfParser().FindEntry("c1")->HostPorts(),
                       &rootCid, /*dontCache=*/false);
  }

  CidCache& cache() { return cache_; }

  int FillCredentials(CredentialsMsg* creds) override {
    creds->set_uid(getuid());
    creds->add_gids(getgid());
    return 0;
  }
  void SetZkConnectString(std::string_view) override {}

 private:
  CidCache cache_;
};

}  // namespace vesk::fs::test

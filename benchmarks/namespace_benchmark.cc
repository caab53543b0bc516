// What the namespace operations add to the transport, and how a listing scales.

#include <string>
#include <vector>

#include "base/check.h"
#include "base/program_id.h"
#include "client/file_attr.h"
#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "cluster_fixture/cluster.h"
#include "location/cid_cache.h"
#include "namespace/options.h"
#include "rpc/rpc_thr.h"
#include "rpcadminserver.pb.h"
#include "support/compare.h"
#include "support/standin_client.h"

namespace vesk::fs::bench {
namespace {

constexpr int kSmallDirectory = 1000;
constexpr int kLargeDirectory = 100'000;

// An all but empty request to the container's server, which its RPC thread answers by itself.
Measurement SmallestCalls(TulmClient* client, uint32_t cid) {
  int serverId = 0;
  int err = 0;
  RpcBinding* binding = client->cidCache().GetBinding(cid, /*isUpdate=*/false, &serverId, &err);
  VESK_CHECK(binding != nullptr);
  return Repeating(1, [binding] {
    RpcTraceRequest request;
    request.set_level(-1);
    RpcTraceResponse reply;
    VESK_CHECK(RpcThr::SendRequest(binding, ProgramId::RpcAdminServer, TraceLevelProc, request,
                                   &reply) == 0);
  });
}

Measurement AttributeReads(TulmClient* client, const Fid& fid) {
  return Repeating(1, [=] {
    client->InvalidateInodeForced(fid);
    TulmClntFileAttr fattr;
    VESK_CHECK(client->GetAttr(fid, &fattr) == 0);
  });
}

// Spreads kLargeDirectory entries over directories of `size`, so that at any size every path is new
// to the path cache.
Measurement Listings(TulmClient* client, const test::Cluster& cluster, int size) {
  std::vector<std::pair<std::string, Fid>> directories;
  for (int i = 0; i < kLargeDirectory / size; ++i) {
    const std::string path = "/of" + std::to_string(size) + "/" + std::to_string(i);
    cluster.MakeFiles(path, size);
    directories.emplace_back(path, cluster.FidOf(path));
  }
  return Repeating(kLargeDirectory, [=] {
    for (const auto& [path, fid] : directories) {
      std::vector<TulmClntFileAttr> entries;
      VESK_CHECK(client->Readdir(fid, path, &entries, {}) == 0 && std::ssize(entries) == size);
    }
  });
}

void Measure() {
  const test::Cluster cluster({.secure = false, .recordRequests = false});
  const auto client = ConnectTo(cluster);

  const Fid file = cluster.WriteFile("/file");
  Compare({"Uncached attribute read / smallest call", "calls", 0.8},
          AttributeReads(client.get(), file), SmallestCalls(client.get(), file.cid));
  Compare({"Listing 100,000 entries / listing 1,000", "entries", 1 / 1.5},
          Listings(client.get(), cluster, kLargeDirectory),
          Listings(client.get(), cluster, kSmallDirectory));
}

}  // namespace
}  // namespace vesk::fs::bench

int main() { vesk::fs::bench::Measure(); }

#include "api/posix/cluster_hop.h"

#include <algorithm>
#include <utility>

#include "api/posix/registry.h"
#include "client/identity.h"
#include "client/tulm_client.h"

namespace vesk::fs::posix {
namespace {

size_t EndOfComponent(std::string_view text, size_t start) {
  return std::min(text.find('/', start), text.size());
}

}  // namespace

bool FollowTrail(std::string_view trailpath, ClusterPath* where) {
  constexpr std::string_view kUriPrefix = TulmClient::kUriPrefix;
  constexpr std::string_view kClusterPathPrefix = TulmClient::kClusterPathPrefix;
  if (trailpath.empty()) return false;

  // Only the part that names the cluster is parsed, since file names need not be fit for a URI.
  size_t clusterEnd = 0;
  if (trailpath.starts_with(kUriPrefix)) {
    clusterEnd = EndOfComponent(trailpath, kUriPrefix.size());
    if (clusterEnd == kUriPrefix.size()) trailpath.remove_prefix(std::exchange(clusterEnd, 0));
  }
  if (trailpath.starts_with(kClusterPathPrefix)) {
    clusterEnd =
        EndOfComponent(trailpath, trailpath.find_first_not_of('/', kClusterPathPrefix.size()));
  }

  const std::string cluster(clusterEnd == 0 ? "/" : trailpath.substr(0, clusterEnd));
  {
    // Connecting is the library's own work, which no caller's user asks of the other cluster.
    const ScopedIdentity asProcess(std::nullopt);
    where->client = connectPath(cluster.c_str());
  }
  where->path = clusterEnd == trailpath.size() ? "/" : trailpath.substr(clusterEnd);
  return where->client != nullptr;
}

}  // namespace vesk::fs::posix

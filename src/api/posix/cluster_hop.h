// Following a path through symbolic links into other clusters.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "client/identity.h"

namespace vesk::fs {
class TulmClient;
}

namespace vesk::fs::posix {

// A path, and the client of the cluster from whose root it starts.
struct ClusterPath {
  TulmClient* client = nullptr;
  std::string path;
};

// Makes `*where` the place that a trail path names. False when that cluster cannot be connected.
// The connection is kept for good, since streams that are opened there go on using it.
bool FollowTrail(std::string_view trailpath, ClusterPath* where);

// Runs `operation(TulmClient*, std::string_view path, std::string* trailpath)`, and again in the
// next cluster for as long as it returns kErrCrossClusterSymlink with the trail to the whole path.
// Returns its last result, ELOOP, or EPERM.
//
// The next cluster's client decides by its own rule whether the thread's user may act there
// (MayUseThreadIdentity), as hdfsConnectAsUser on it would. A thread of the process user goes on as
// that cluster's process user. A user whom it may not act for is refused, never served there as
// the user that another client allowed, nor as the process, whose rights the caller did not ask
// for.
template <typename Operation>
int AcrossClusters(TulmClient* client, std::string_view path, Operation operation) {
  constexpr int kMaxHops = 31;
  ClusterPath next;
  for (int hops = 0; hops <= kMaxHops; ++hops) {
    std::string trailpath;
    const int err = operation(client, path, &trailpath);
    if (err != kErrCrossClusterSymlink || !FollowTrail(trailpath, &next)) return err;
    if (next.client != client) {
      if (const int refused = MayUseThreadIdentity(*next.client)) return refused;
    }
    client = next.client;
    path = next.path;
  }
  return ELOOP;
}

}  // namespace vesk::fs::posix

#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace vesk::fs {

class Server;
namespace radi {
class ContainerInfo;
class ContainerRootLookupResponse;
}  // namespace radi

// Orders servers and mirrors by their distance from the client, going by topology paths such as
// /rack1/host7. The nearest are shuffled, so that clients spread their load. Thread-safe.
class Topology {
 public:
  static constexpr int InvalDistance = 1000;

  // The levels of `from` below the deepest location that it shares with `to`; InvalDistance unless
  // both begin with "/".
  static int GetDistance(std::string_view from, std::string_view to);

  // Sorts both spans by distance, then shuffles the indexes of the nearest group.
  static void SortAndShuffle(std::span<int> distance, std::span<int> index);

  // The indexes of the servers in the order in which to visit them.
  static std::vector<int> SortAndShuffleServers(std::span<const Server* const> servers,
                                                std::string_view clientTopo);

  // Rewrites aServers: the reachable servers nearest first, then the unreachable ones.
  static void SortActiveServers(radi::ContainerInfo* cinfo, std::string_view clientTopo);

  // Rewrites the two mirror lists nearest first, without the mirrors whose data is too old.
  static void SortMirrorContainers(radi::ContainerRootLookupResponse* cresp,
                                   std::string_view clientTopo);
};

}  // namespace vesk::fs

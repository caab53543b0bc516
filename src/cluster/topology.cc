#include "cluster/topology.h"

#include <algorithm>
#include <numeric>

#include "base/random.h"
#include "base/time_units.h"
#include "common.pb.h"
#include "radi.pb.h"

namespace vesk::fs {
namespace {

using google::protobuf::RepeatedPtrField;

constexpr int kStaleDistance = Topology::InvalDistance + 1;

// The positions of `distance` in the order of visit; `distance` is sorted along with them.
std::vector<int> VisitingOrder(std::span<int> distance) {
  std::vector<int> index(distance.size());
  std::iota(index.begin(), index.end(), 0);
  Topology::SortAndShuffle(distance, index);
  return index;
}

template <typename Message>
void AppendInOrder(const RepeatedPtrField<Message>& from, std::span<const int> order,
                   RepeatedPtrField<Message>* to) {
  for (int index : order) *to->Add() = from[index];
}

template <typename Message>
void Reorder(std::span<const int> order, RepeatedPtrField<Message>* list) {
  RepeatedPtrField<Message> sorted;
  AppendInOrder(*list, order, &sorted);
  list->Swap(&sorted);
}

// Signed, so that "newest minus tolerance" does not wrap when no mirror reports a time.
int64_t SyncedMillis(const radi::VolumeProperties& volume) {
  return static_cast<int64_t>(volume.mirrorinfo().datasrcsnapcreatetimemillis());
}

}  // namespace

int Topology::GetDistance(std::string_view from, std::string_view to) {
  if (!from.starts_with('/') || !to.starts_with('/')) return InvalDistance;
  const size_t common = std::ranges::mismatch(from, to).in1 - from.begin();
  const auto endsLevel = [&](std::string_view path) {
    return common == path.size() || path[common] == '/';
  };
  const size_t split = endsLevel(from) && endsLevel(to) ? common : from.rfind('/', common - 1);
  return static_cast<int>(std::ranges::count(from.substr(split), '/'));
}

void Topology::SortAndShuffle(std::span<int> distance, std::span<int> index) {
  // This very sort decides the order within every group but the nearest.
  for (size_t k = 0; k < distance.size(); ++k) {
    for (size_t j = k + 1; j < distance.size(); ++j) {
      if (distance[j] >= distance[k]) continue;
      std::swap(distance[j], distance[k]);
      std::swap(index[j], index[k]);
    }
  }
  if (distance.empty() || distance[0] >= InvalDistance) return;
  std::ranges::shuffle(index.first(std::ranges::count(distance, distance[0])), ThreadRandom());
}

std::vector<int> Topology::SortAndShuffleServers(std::span<const Server* const> servers,
                                                 std::string_view clientTopo) {
  std::vector<int> distance;
  for (const Server* server : servers) {
    distance.push_back(server->has_topology() ? GetDistance(clientTopo, server->topology())
                                              : InvalDistance);
  }
  return VisitingOrder(distance);
}

void Topology::SortActiveServers(radi::ContainerInfo* cinfo, std::string_view clientTopo) {
  RepeatedPtrField<Server> sorted;
  const auto appendFirst = [&](int count, const RepeatedPtrField<Server>& servers) {
    if (count <= 0) return;
    const std::span<const Server* const> group(servers.data(), count);
    AppendInOrder(servers, SortAndShuffleServers(group, clientTopo), &sorted);
  };
  // The active list ends with the unreachable servers.
  const int unreachable = cinfo->unreachableservers_size();
  appendFirst(cinfo->aservers_size() - unreachable, cinfo->aservers());
  appendFirst(unreachable, cinfo->unreachableservers());
  cinfo->mutable_aservers()->Swap(&sorted);
}

void Topology::SortMirrorContainers(radi::ContainerRootLookupResponse* cresp,
                                    std::string_view clientTopo) {
  const int mirrors = cresp->mirrorcontainers_size();
  if (mirrors <= 1 || cresp->mirrorvolprops_size() != mirrors) return;

  int64_t newest = 0;
  for (const auto& volume : cresp->mirrorvolprops())
    newest = std::max(newest, SyncedMillis(volume));
  const auto toleranceSec = VeskClusterDefaults::default_instance().mirrortimeskewtolerancesec();
  const int64_t oldestAllowed = newest - static_cast<int64_t>(toleranceSec) * kMillisPerSecond;

  std::vector<int> distance;
  for (const auto& volume : cresp->mirrorvolprops()) {
    if (SyncedMillis(volume) < oldestAllowed) {
      distance.push_back(kStaleDistance);
    } else if (volume.has_topology()) {
      distance.push_back(GetDistance(clientTopo, volume.topology().topologyrestricted()));
    } else {
      distance.push_back(InvalDistance);
    }
  }

  const std::vector<int> sorted = VisitingOrder(distance);
  std::vector<int> order;
  for (int i = 0; i < mirrors; ++i) {
    if (distance[i] != kStaleDistance) order.push_back(sorted[i]);
  }
  Reorder(order, cresp->mutable_mirrorcontainers());
  Reorder(order, cresp->mutable_mirrorvolprops());
}

}  // namespace vesk::fs

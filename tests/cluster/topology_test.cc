/*
 * Checks how Topology measures distance and orders servers and mirrors for a client at /r1/h1.
 * Shuffling makes single results random, so OrdersOf collects the orders of many rounds.
 */
#include "cluster/topology.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "radi.pb.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;

TEST(TopologyTest, DistanceCountsTheClientsLevelsBelowWhatIsShared) {
  // From /r1/h1 to /r2/h3 nothing is shared, so both client levels count: 2. Levels are compared
  // whole, so h1 and h10 differ. A path without a leading slash gives 1000.
  const struct {
    const char *from, *to;
    int distance;
  } cases[] = {
      {"/r1/h1", "/r1/h1", 0}, {"/r1", "/r1/h1", 0},    {"/r1/h1", "/r1/h2", 1},
      {"/r1/h1", "/r1", 1},    {"/r1/h1", "/r2/h3", 2}, {"/r1/h1", "/r1/h10", 1},
      {"/r10/h1", "/r1", 2},   {"/a", "/b/c/d", 1},     {"/", "/a", 1},
      {"", "/a", 1000},        {"/a", "a", 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Topology::GetDistance(c.from, c.to), c.distance) << c.from << " " << c.to;
  }
}

// Each server is named by the last letter of its path.
std::set<std::string> OrdersOf(std::vector<std::string> active, int unreachable) {
  radi::ContainerInfo given;
  for (const std::string& path : active) given.add_aservers()->set_topology(path);
  // The last servers of the active list are listed as unreachable too.
  for (int i = std::ssize(active) - unreachable; i < std::ssize(active); ++i) {
    *given.add_unreachableservers() = given.aservers(i);
  }
  std::set<std::string> orders;
  // If two orders are equally likely, 100 rounds miss one of them with a chance of 1 in 2^99.
  for (int round = 0; round < 100; ++round) {
    radi::ContainerInfo sorted = given;
    Topology::SortActiveServers(&sorted, "/r1/h1");
    std::string order;
    for (const Server& server : sorted.aservers()) order += server.topology().back();
    orders.insert(order);
  }
  return orders;
}

TEST(TopologyTest, OnlyTheNearestServersAreShuffled) {
  EXPECT_THAT(OrdersOf({"/r2/a", "/r1/b", "/r1/c"}, 0), ElementsAre("bca", "cba"));
  EXPECT_THAT(OrdersOf({"/r2/a", "/r2/b", "/r1/c"}, 0), ElementsAre("cba"));
  EXPECT_THAT(OrdersOf({"a", "b", "c"}, 0), ElementsAre("abc"));
  // c and h1 are unreachable and go behind the others, although h1 is the client's own host.
  EXPECT_THAT(OrdersOf({"/r2/a", "/r1/b", "/r2/c", "/r1/h1"}, 2), ElementsAre("ba1c"));
}

TEST(TopologyTest, MirrorsComeNearestFirstWithoutTheStale) {
  const auto sort = [](std::vector<std::pair<const char*, uint64_t>> mirrors) {
    radi::ContainerRootLookupResponse response;
    for (const auto& [path, syncedMillis] : mirrors) {
      // The digit in the path becomes the container ID, so the result shows whether both lists
      // were reordered alike.
      response.add_mirrorcontainers()->set_containerid(path[2] - '0');
      radi::VolumeProperties* volume = response.add_mirrorvolprops();
      volume->mutable_topology()->set_topologyrestricted(path);
      if (syncedMillis) volume->mutable_mirrorinfo()->set_datasrcsnapcreatetimemillis(syncedMillis);
    }
    Topology::SortMirrorContainers(&response, "/r1/h1");
    std::string order;
    for (const auto& mirror : response.mirrorcontainers()) order += '0' + mirror.containerid();
    for (const auto& volume : response.mirrorvolprops())
      order += volume.topology().topologyrestricted();
    return order;
  };
  // 10,000,000 - 6,400,000 is 3,600,000 ms, one hour behind the newest, and still passes; one
  // millisecond more does not. A mirror without a time is dropped only if another has one.
  EXPECT_EQ(sort({{"/r2", 10'000'000}, {"/r1", 6'400'000}}), "12/r1/r2");
  EXPECT_EQ(sort({{"/r2", 10'000'000}, {"/r1", 6'399'999}, {"/r3", 0}}), "2/r2");
  EXPECT_EQ(sort({{"/r2", 0}, {"/r1", 0}}), "12/r1/r2");
}

}  // namespace
}  // namespace vesk::fs

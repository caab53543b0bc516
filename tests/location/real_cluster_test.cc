// The cache against the RADIs of the stand-in cluster, over sockets.

#include <gmock/gmock.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "base/errors.h"
#include "cluster_fixture/cluster.h"
#include "node_client.h"
#include "radi.pb.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;

// Each test gets its own cluster of three RADIs and a client that is not yet started, so faults
// and files can be put in place before Start.
class RealClusterTest : public testing::Test {
 protected:
  CidCache& cache() { return client_.cache(); }

  // The RADIs that have been asked for this procedure, in order.
  std::vector<std::string> Asked(Procedure procedure) {
    std::vector<std::string> radis;
    for (const Request& request : cluster_.Requests(procedure)) radis.push_back(request.server);
    return radis;
  }

  FakeClock clock_;
  Cluster cluster_{{.radis = 3}};
  TempDir node_;
  // Declared after node_, whose path it needs when it is built.
  NodeClient client_{node_.Path("info")};
};

TEST_F(RealClusterTest, ThreadsShareOneLookupAndAFailureWakesThemAll) {
  constexpr int kThreads = 32;
  ASSERT_EQ(client_.Start(), 0);
  const struct {
    uint32_t cid;
    int err;
    size_t requests;  // A failure is not remembered, so each woken thread asks for itself.
  } cases[] = {{cluster_.MakeDirectoryInNewContainer("/d").cid, 0, 1}, {9999, ENOENT, kThreads}};
  for (const auto& c : cases) {
    // Drops the requests of the start and of the case before, so that the count below is this
    // case's own.
    cluster_.ForgetRequests();
    // Keeps the next lookup unanswered until Release, which gives the other threads time to join
    // it.
    Fault gate = cluster_.HoldNext(radi::ContainerLookupProc);
    std::latch started(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        started.count_down();
        int serverId = 0;
        int err = 0;
        cache().GetBinding(c.cid, /*isUpdate=*/true, &serverId, &err);
        EXPECT_EQ(err, c.err);
      });
    }
    started.wait();
    // Waits until the lookup has reached the RADI, so the release cannot come before there is
    // something to release.
    gate.AwaitHits();
    gate.Release();
    // Joins the threads, so that all requests are in before they are counted.
    threads.clear();
    EXPECT_EQ(cluster_.Count(radi::ContainerLookupProc), c.requests);
  }
}

TEST_F(RealClusterTest, ASecondProcessTriesAnUnreachableRadiLast) {
  // Another cluster's line, with a name that begins with c1. It has to survive, which a match on
  // the prefix would not allow.
  const std::string list = node_.Write("info/unreachableRadis", "c10 10.0.0.1:7222\n");
  const std::string victim = node_.Write("victim", "untouched");
  // A link waits at the list's path with this user's and process's ids appended. Nothing the start
  // writes may go through it to the victim.
  std::filesystem::create_symlink(
      victim, list + "." + std::to_string(getuid()) + "." + std::to_string(getpid()));

  cluster_.Radi(0).Stop();
  ASSERT_EQ(client_.Start(), 0);
  EXPECT_EQ(ReadFile(list),
            "c10 10.0.0.1:7222\nc1 " + FormatServerAddress(cluster_.Radi(0).address()) + "\n");
  EXPECT_EQ(ReadFile(victim), "untouched");

  // The RADI is up again, so only the file can make the second process put it last.
  cluster_.Radi(0).Restart();
  cluster_.ForgetRequests();
  // The first two tries are cut off, which takes the child through the whole order. It asks radi0
  // third and gets its answer there.
  cluster_.DisconnectNext(radi::ContainerRootLookupProc, 2);
  EXPECT_EQ(ChildProcess({BuildPath("tests/location-peer"), node_.Path("info")}).Wait(), 0);
  EXPECT_THAT(Asked(radi::ContainerRootLookupProc), ElementsAre("radi1", "radi2", "radi0"));
}

TEST_F(RealClusterTest, ARequestForTheMasterFindsItWhereverItMoves) {
  ASSERT_EQ(client_.Start(), 0);
  for (const int master : {2, 1, 0}) {
    cluster_.SetMasterRadi(master);
    uint64_t capacity = 0;
    EXPECT_EQ(cache().getDiskStatus(&capacity, nullptr), 0);
    EXPECT_EQ(capacity, Cluster::kCapacityMB << 20);
    // Requests may go to other RADIs before the master is found, so only the last one asked is
    // compared.
    EXPECT_EQ(Asked(radi::ClusterInfoProc).back(), cluster_.Radi(master).name());
  }
}

TEST_F(RealClusterTest, AVolumesContainersAreListedPageByPage) {
  ASSERT_EQ(client_.Start(), 0);
  const Volume volume = cluster_.MakeVolume("v");
  cluster_.SetPageLimit(3);
  std::vector<uint32_t> listed;
  radi::VolumeContainersMapResponse page;
  do {
    // The start is included in the page, so the next one begins just past the last id received:
    // after 2060 it is 2061. This relies on ids arriving in ascending order.
    const uint32_t start = listed.empty() ? 0 : listed.back() + 1;
    ASSERT_EQ(cache().ListVolumeContainers(volume.root.cid, start, &page), 0);
    for (const auto& container : page.containers()) listed.push_back(container.containerid());
  } while (page.hasmorecontainers());
  EXPECT_EQ(listed, volume.containers);
}

TEST_F(RealClusterTest, ASnapshotRemovalIsRepeatedWhenTheRadiAsksForIt) {
  ASSERT_EQ(client_.Start(), 0);
  cluster_.FailNext(radi::SnapshotRemoveProc, kErrServerRetry);
  // The two faults are used in order: the retry error makes the cache send the request again, and
  // EPERM then ends it.
  cluster_.FailNext(radi::SnapshotRemoveProc, EPERM);
  CredentialsMsg user;
  user.set_uid(77);
  EXPECT_EQ(cache().DeleteSnapshot(5, user), EPERM);
  // Looks at the repeated request, which must still carry the caller's user 77 and not the
  // client's own.
  const auto request = cluster_.Last<radi::SnapshotRemoveRequest>(radi::SnapshotRemoveProc);
  EXPECT_EQ(request.snapshotid(), 5);
  EXPECT_EQ(request.creds().uid(), 77);
}

}  // namespace
}  // namespace vesk::fs::test

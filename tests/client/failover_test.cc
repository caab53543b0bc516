#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/server_call.h"
#include "client/tulm_client.h"
#include "cluster/cluster_conf.h"
#include "cluster_fixture/cluster.h"
#include "fileserver.pb.h"
#include "location/settings.h"
#include "radi.pb.h"
#include "support/fake_clock.h"

namespace vesk::fs {
namespace {

class FailoverTest : public testing::Test {
 protected:
  void Connect(bool hardMount) {
    DisableHardMount(!hardMount);
    // Reading the cluster list also tells the library whether the cluster is secure.
    const std::vector<uint64_t> radis = ClusterConfParser().FindEntry("c1")->HostPorts();
    client_ = TulmClient::GetClient({.clusterName = "c1", .ips = radis}, nullptr);
    ASSERT_NE(client_, nullptr);
    cluster_.ForgetRequests();
  }

  int Update(uint32_t mode = 0600) {
    SetattrRequest request;
    file_.CopyTo(request.mutable_node());
    request.mutable_sattr()->set_mode(mode);
    request.set_needrespattrs(true);
    SetattrResponse response;
    return ServerCall(client_.get(), SetattrSUProc, file_, kUpdate).Send(&request, &response);
  }

  int Read() {
    GetattrRequest request;
    file_.CopyTo(request.mutable_node());
    GetattrResponse response;
    return ServerCall(client_.get(), GetattrProc, file_, kRead).Send(&request, &response);
  }

  void StopAllFileServers() {
    for (const auto& server : cluster_.fileServers()) server.Stop();
  }

  test::Cluster cluster_;
  const Fid file_ = cluster_.WriteFile("/file");
  std::unique_ptr<TulmClient> client_;
  test::FakeClock clock_;
};

TEST_F(FailoverTest, UpdatesAndReadsOutliveTheMaster) {
  Connect(/*hardMount=*/true);
  const test::ClusterServer master = cluster_.MasterOf("/file");
  master.DropNextReply(SetattrProc, {1, /*after=*/20}).ThenStop();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int turn = 0; turn < 10; ++turn) EXPECT_EQ(Update(), 0);
      });
    }
  }
  EXPECT_GE(cluster_.Count(radi::ContainerOnFileServerFailProc), 1);
  EXPECT_NE(cluster_.MasterOf("/file"), master);

  cluster_.ForgetRequests();
  EXPECT_EQ(Update(0640), 0);
  EXPECT_EQ(Read(), 0);
  EXPECT_EQ(cluster_.Stat("/file").mode, 0640);
  EXPECT_EQ(cluster_.MasterOf("/file").Count(), 2);
  EXPECT_EQ(cluster_.Count(), 2);
}

TEST_F(FailoverTest, ASoftMountSoonGivesUpOnDeadServers) {
  Connect(/*hardMount=*/false);
  StopAllFileServers();
  for (int turn = 0; turn < 2; ++turn) {
    EXPECT_EQ(Read(), EAGAIN);
    // A stopped server takes the call in and closes its connection, as one that fails while it
    // carries the call out: whether the update was made is not known.
    EXPECT_EQ(Update(), ETIMEDOUT);
  }
  EXPECT_LT(cluster_.Count(), 50);
}

TEST_F(FailoverTest, AHardMountResumesWhenTheServersAreBack) {
  Connect(/*hardMount=*/true);
  const auto ended = [](const std::future<int>& call) {
    return call.wait_for(0s) == std::future_status::ready;
  };
  const auto restartAll = [&] {
    for (const auto& server : cluster_.fileServers()) server.Restart();
  };

  StopAllFileServers();
  auto update = std::async(std::launch::async, [&] { return Update(); });
  cluster_.AwaitCount(radi::ContainerOnFileServerFailProc, 12);
  EXPECT_FALSE(ended(update));
  restartAll();
  EXPECT_EQ(update.get(), 0);

  // A read has marked every server down, and goes on trying them rather than wait the marks out.
  StopAllFileServers();
  auto read = std::async(std::launch::async, [&] { return Read(); });
  cluster_.AwaitCount(radi::ContainerLookupProc, 3);
  EXPECT_FALSE(ended(read));
  restartAll();
  EXPECT_EQ(read.get(), 0);
}

}  // namespace
}  // namespace vesk::fs

/*
 * Runs the volume and cluster lookups of cache_ against scripted server replies and checks the
 * answers and, in some tests, how many requests they cost. Resolve folds a volume lookup into one
 * integer, a container id or a negated error, so that one comparison covers both. Changing the
 * reply between two calls shows whether the second answer came from the cache or from the server.
 */
#include <latch>
#include <thread>

#include "location_fixture.h"

namespace vesk::fs::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr uint64_t kMiB = 1 << 20;

class VolumesTest : public LocationTest {
 protected:
  void SetUp() override {
    LocationTest::SetUp();
    Mount(/*hard=*/false);
  }

  // The volume's root container, or the negated error.
  int Resolve(VolLinkAttributeType type = VolLinkAttrTypeWritable, const FidMsg* parent = nullptr) {
    uint32_t cid = 0;
    const int err = cache_->GetCidForVolume("v", type, &cid, parent);
    // The two branches share an unsigned type, so -ENOENT, which is -2, passes through 4294967294
    // and is -2 again once converted to int.
    return err != 0 ? -err : cid;
  }
};

TEST_F(VolumesTest, ThreadsShareOneLookupWhichAlsoLocatesTheRoot) {
  std::latch started(8);
  OnRootLookup([&](int, const auto&, auto* resp) {
    // Holds the reply until all eight threads have started, so that the others arrive while the
    // name is still being looked up or just after. Either way they must not ask again.
    started.wait();
    SetRoot(resp->mutable_container(), 3000);
    return 0;
  });
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Counting down comes before Resolve, since the handler waits for all eight counts. The
      // other way round, the threads would wait for one another forever.
      started.count_down();
      EXPECT_EQ(Resolve(), 3000);
      EXPECT_EQ(Updater(3000), 11);
    });
  }
  // Destroying a jthread joins it, so every thread is done before the requests are counted.
  threads.clear();
  EXPECT_THAT(TakeAsked(), SizeIs(1));
}

TEST_F(VolumesTest, ANameIsLookedUpAgainOnceForgotten) {
  // The second way resolves the name first, which still yields the old id from the cache although
  // the server already answers with the next one.
  const std::function<void()> waysToForget[] = {
      [&] { cache_->RemoveVolume("v"); },
      [&] { cache_->RemoveEntryForCid(Resolve()); },
      [&] { clock_.Advance(13h); },
  };
  int cid = kRootCid;
  for (const auto& forget : waysToForget) {
    ASSERT_EQ(Resolve(), cid);
    // In the first round the server moves on to kRootCid + 1, the cached kRootCid is still
    // returned, and the new id appears only after forget().
    AnswerRoot(cid + 1);
    EXPECT_EQ(Resolve(), cid);
    forget();
    EXPECT_EQ(Resolve(), ++cid);
  }

  ASSERT_EQ(Start({1}, /*dontCache=*/true), 0);
  ASSERT_EQ(Resolve(), cid);
  AnswerRoot(9000);
  EXPECT_EQ(Resolve(), 9000);
}

TEST_F(VolumesTest, BadLinksAndEmptyRepliesGiveEnoentAndBlockNobody) {
  EXPECT_EQ(Resolve(static_cast<VolLinkAttributeType>(7)), -ENOENT);
  EXPECT_THAT(TakeAsked(), IsEmpty());
  OnRootLookup([](int, const auto&, auto*) { return 0; });
  EXPECT_EQ(Resolve(), -ENOENT);
  // The failed lookup must leave nothing behind: the same name resolves as soon as the server has
  // a root for it.
  AnswerRoot(3000);
  EXPECT_EQ(Resolve(), 3000);
}

TEST_F(VolumesTest, ADefaultLinkInsideAMirrorLeadsToTheNearestMirror) {
  radi::ContainerInfo mirror = Location({11}, 11);
  mirror.set_mirrorcontainer(0);
  cache_->AddContainerInfo(kCid, mirror, false, /*isMirror=*/true, "source");
  ASSERT_TRUE(cache_->IsSnapOrMirror(kCid));
  FidMsg parent;
  parent.set_cid(kCid);

  OnRootLookup([](int, const auto& req, auto* resp) {
    SetRoot(resp->mutable_container(), 3000);
    resp->set_zkconnectstring("zk:5181");
    if (req.wantclienttopo()) resp->set_clienttopo("/rack2/host");
    if (!req.wantmirror()) return 0;
    EXPECT_EQ(req.srcclustername(), "source");
    EXPECT_FALSE(req.wantclienttopo());
    // The client sits in /rack2, so of 3001, 3002 and 3003 the mirror restricted to /rack2, 3002,
    // is the nearest.
    for (const int rack : {1, 2, 3}) {
      SetRoot(resp->add_mirrorcontainers(), 3000 + rack);
      resp->add_mirrorvolprops()->mutable_topology()->set_topologyrestricted("/rack" +
                                                                             std::to_string(rack));
    }
    return 0;
  });
  // This lookup goes first because its reply can tell the client's topology, which the mirror
  // request no longer asks for. The third Resolve costs no request, hence two in all.
  EXPECT_EQ(Resolve(VolLinkAttrTypeWritable, &parent), 3000);
  EXPECT_EQ(Resolve(VolLinkAttrTypeDefault, &parent), 3002);
  EXPECT_EQ(Resolve(VolLinkAttrTypeDefault), 3000);
  EXPECT_THAT(TakeAsked(), SizeIs(2));
  EXPECT_EQ(zkConnectString_, "zk:5181");
}

TEST_F(VolumesTest, OnlyAMountedVolumeHasAMountPoint) {
  On<radi::VolumePropertiesLookupRequest, radi::VolumePropertiesLookupResponse>(
      radi::VolumePropertiesLookupProc, [](int, const auto& req, auto* resp) {
        resp->mutable_volproperties()->set_mounted(req.volumeid() == 1);
        resp->mutable_volproperties()->set_volumename("vesk.cluster.root");
        resp->mutable_volproperties()->mutable_mountdirfid()->set_cid(77);
        return 0;
      });
  FidMsg mountPoint;
  bool isClusterRoot = false;
  EXPECT_EQ(cache_->GetVolumeMountPoint(2, &mountPoint, &isClusterRoot), -ENOENT);
  ASSERT_EQ(cache_->GetVolumeMountPoint(1, &mountPoint, &isClusterRoot), 0);
  EXPECT_EQ(mountPoint.cid(), 77u);
  EXPECT_TRUE(isClusterRoot);
}

TEST_F(VolumesTest, DiskStatusComesFromTheQuotaOrElseFromTheCluster) {
  // Used space is capped at capacity: 200 used of a quota of 100 gives 100, and 12 of 10 gives 10.
  // Without a quota the cluster figures in the volume reply count, 9000 and 500. When that reply
  // carries an error, the cluster is asked instead.
  const struct {
    int quotaMb, volumeStatus, clusterStatus, result;
    uint64_t capacityMb, usedMb;
  } cases[] = {
      {100, 0, 0, 0, 100, 100},
      {0, 0, 0, 0, 9000, 500},
      {0, ENOENT, 0, 0, 10, 10},
      {0, ENOENT, EIO, EIO, 0, 0},
  };
  for (const auto& c : cases) {
    On<radi::VolumeLookupRequest, radi::VolumeLookupResponse>(
        radi::VolumeLookupProc, [&](int, const auto&, auto* resp) {
          resp->set_status(c.volumeStatus);
          resp->mutable_volinfo()->mutable_volproperties()->set_volumequotasizemb(c.quotaMb);
          resp->mutable_volinfo()->mutable_volquota()->set_volumequotasizemb(c.quotaMb);
          resp->mutable_volinfo()->mutable_volquota()->set_volumeusedsizemb(200);
          resp->set_clustercapacitysizemb(9000);
          resp->set_clusteroccupiedsizemb(500);
          return 0;
        });
    OnClusterInfo([&](int, const auto&, auto* resp) {
      resp->set_status(c.clusterStatus);
      resp->set_clustercapacitysizemb(10);
      resp->set_clusteroccupiedsizemb(12);
      return 0;
    });
    const FidMsg fid;
    uint64_t capacity = 0;
    uint64_t used = 0;
    EXPECT_EQ(cache_->GetDiskStatusForFid(&fid, &capacity, &used), c.result);
    EXPECT_EQ(capacity, c.capacityMb * kMiB);
    EXPECT_EQ(used, c.usedMb * kMiB);
  }
}

TEST_F(VolumesTest, TheConnectStringIsAskedForInFullWhenTheShortReplyLacksIt) {
  OnClusterInfo([](int, const auto& req, auto* resp) {
    if (!req.diskusageonly()) resp->set_zkconnectstring("zk:5181");
    return 0;
  });
  EXPECT_EQ(cache_->getZkConnectString(), "zk:5181");
}

TEST_F(VolumesTest, AUserResolvesOnlyWithAtLeastOneGroup) {
  On<radi::ResolveUserRequest, radi::ResolveUserResponse>(radi::ResolveUserProc,
                                                          [](int, const auto& req, auto* resp) {
                                                            resp->mutable_creds()->set_uid(500);
                                                            if (req.username() == "ann")
                                                              resp->mutable_creds()->add_gids(7);
                                                            return 0;
                                                          });
  uid_t uid = 0;
  std::vector<gid_t> gids;
  EXPECT_EQ(cache_->GetUserInfoFromRADI("bob", &uid, &gids), ENOENT);
  ASSERT_EQ(cache_->GetUserInfoFromRADI("ann", &uid, &gids), 0);
  EXPECT_EQ(uid, 500u);
  EXPECT_THAT(gids, ElementsAre(7));
}

}  // namespace
}  // namespace vesk::fs::test

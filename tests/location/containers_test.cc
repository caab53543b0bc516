/*
 * Drives the container cache through the choices it makes for reads and updates: which file server
 * gets the request, when a container is looked up again and when its entry goes. A test scripts
 * the RADI's replies, asks for a server with Reader or Updater, and feeds failures back through
 * Fail. What it then checks is the host chosen and, through TakeAsked, how many requests the
 * choice cost. Time passes only when a test advances clock_, which is how marks and entries expire
 * here.
 */
#include <latch>
#include <thread>

#include "base/errors.h"
#include "location/container_cache.h"
#include "location_fixture.h"

namespace vesk::fs::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class ContainersTest : public LocationTest {
 protected:
  void SetUp() override {
    LocationTest::SetUp();
    // With the master listed last, the host tells the two kinds of request apart: a first read
    // gets 12 and an update gets 11.
    AnswerLookups(Location({12, 13, 11}, 11));
    Mount(/*hard=*/true);
  }

  // What a reply handler does about the server that the next read or update goes to.
  void Fail(bool isUpdate, auto reaction) {
    int serverId = 0;
    int err = 0;
    // The server id filled in here goes back to the handler with the binding, so the reaction
    // concerns the very server that was chosen. A failed assertion leaves only Fail; the calling
    // test goes on.
    RpcBinding* binding = cache_->GetBinding(kCid, isUpdate, &serverId, &err);
    ASSERT_NE(binding, nullptr);
    (cache_.get()->*reaction)(kCid, binding, isUpdate, serverId);
  }
  void LoseReader() { Fail(false, &CidCache::RemoveServer); }
  void LoseAllServers() {
    // Each loss sends the next read to another server, so three losses reach 12, 13 and 11.
    for (int i = 0; i < 3; ++i) LoseReader();
    TakeAsked();
  }

  std::vector<int> Replicas() {
    std::vector<uint64_t> addresses;
    EXPECT_EQ(cache_->GetIpPortsForCid(kCid, &addresses), 0);
    std::vector<int> hosts;
    for (const uint64_t address : addresses) hosts.push_back(IpOf(address) & 0xff);
    return hosts;
  }
};

TEST_F(ContainersTest, ThreadsThatMissTogetherShareOneLookupAndAFailureWakesThemAll) {
  constexpr int kThreads = 32;
  for (const int status : {0, ENOENT}) {
    std::latch started(kThreads);
    OnLookup([&](int, const auto& req, auto* resp) {
      EXPECT_EQ(req.creds().uid(), 1234u);
      // Holds the answer back until every thread is running, so that they can meet at the one
      // pending lookup. Once the latch is open, later lookups pass straight through.
      started.wait();
      resp->set_status(status);
      *resp->add_containers() = Location({12}, 12);
      return 0;
    });
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        started.count_down();
        // Adding the status gives each round its own container. With ENOENT being 2, the second
        // round asks for 2052 and cannot be served from the entry for 2050.
        EXPECT_EQ(Reader(kCid + status), status == 0 ? 12 : -status);
      });
    }
    // Destroying the jthreads joins them, which has to happen before the requests are counted. A
    // failure leaves nothing to share, so there each of the 32 threads asks once.
    threads.clear();
    EXPECT_THAT(TakeAsked(), SizeIs(status == 0 ? 1 : kThreads));
  }
}

TEST_F(ContainersTest, ReplicasAreOrderedLocalRemoteUnreachableAndAtMostSeven) {
  radi::ContainerInfo cinfo = Location({12, 13, 14, 15}, 12);
  cinfo.mutable_aservers(0)->clear_ips();
  cinfo.mutable_aservers(2)->mutable_ips(0)->set_host(0x7F000001);
  cinfo.mutable_aservers(3)->mutable_ips(0)->set_host(0x7F000001);
  // The other port tells this server from the one before it, which has the same address, so that
  // only this one matches the unreachable entry.
  cinfo.mutable_aservers(3)->mutable_ips(0)->set_port(5661);
  *cinfo.add_unreachableservers() = cinfo.aservers(3);
  ASSERT_NE(cache_->AddContainerInfo(kCid, cinfo), nullptr);
  // The first 1 is server 14, on the local address; the last is server 15, local as well but
  // unreachable. Server 12 has no address and is left out.
  EXPECT_THAT(Replicas(), ElementsAre(1, 13, 1));

  ASSERT_NE(cache_->AddContainerInfo(kCid, Location({21, 22, 23, 24, 25, 26, 27, 28}, 21)),
            nullptr);
  EXPECT_THAT(Replicas(), ElementsAre(21, 22, 23, 24, 25, 26, 27));
}

TEST_F(ContainersTest, ContainersAreSpreadOverAtMostFourPortsOfAServer) {
  radi::ContainerInfo cinfo = Location({40}, 0);
  Server* server = cinfo.mutable_aservers(0);
  // The server ends up with 20 addresses, 40 to 59, and seven ports, 5660 to 5666, well over the
  // limit on both counts.
  for (int host = 41; host < 60; ++host) *server->add_ips() = FileServer(host).ips(0);
  for (int port = 5661; port < 5667; ++port) server->add_secondaryports(port);
  AnswerLookups(cinfo);

  int err = 0;
  int serverId = 0;
  EXPECT_THAT(cache_->GetAllBindings(4000, false, &err), SizeIs(4));
  // The container id modulo 4 picks the port: 4000 is divisible by 4, so 4005 goes to 5661 and
  // 4004 is back at 5660.
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(PortOf(cache_->GetBinding(4000 + i, false, &serverId, &err)->GetPeer()),
              5660 + i % 4);
  }
}

TEST_F(ContainersTest, UselessRepliesGiveEnoentAndLeaveNoEntry) {
  EXPECT_EQ(Reader(0), -EINVAL);
  // A successful reply that names no container counts as not found.
  OnLookup([](int, const auto&, auto*) { return 0; });
  EXPECT_EQ(Reader(), -ENOENT);

  radi::ContainerInfo addressless;
  addressless.add_aservers();
  AnswerLookups(addressless);
  EXPECT_EQ(Reader(), -ENOENT);
  EXPECT_EQ(cache_->AddContainerInfo(kCid, addressless), nullptr);

  AnswerLookups(Location({12}, 12));
  // An entry left by one of the useless replies would be used here instead of the new answer.
  EXPECT_EQ(Reader(), 12);
}

TEST_F(ContainersTest, AnUpdateWithoutAMasterLooksAgainAndInheritsNone) {
  ASSERT_EQ(Updater(kCid + 1), 11);
  cache_->RemoveEntryForCid(kCid + 1);  // Its entry is the next to be reused.
  AnswerLookups(Location({12}, 0));
  EXPECT_EQ(Reader(), 12);
  // The entry held master 11 for the other container. Getting 11 here would mean that it survived
  // the reuse.
  EXPECT_EQ(Updater(), -ENOENT);

  // The cached entry serves reads but has no master, so the update below can reach 12 only through
  // a new lookup.
  EXPECT_EQ(Reader(), 12);
  AnswerLookups(Location({12}, 12));
  EXPECT_EQ(Updater(), 12);
}

TEST_F(ContainersTest, EnodevDivertsReadsForAMinuteAndDropsTheEntryWhenAllAgree) {
  Fail(false, &CidCache::HandleEnodevForCid);
  EXPECT_EQ(Reader(), 13);
  EXPECT_EQ(cache_->ValidNumFileServers(kCid), 2u);
  clock_.Advance(60s);
  EXPECT_EQ(Reader(), 12);

  TakeAsked();
  for (int i = 0; i < 3; ++i) Fail(false, &CidCache::HandleEnodevForCid);
  // The third ENODEV drops the entry but does not look the container up; that waits for the next
  // request.
  EXPECT_THAT(TakeAsked(), IsEmpty());
  Fail(true, &CidCache::HandleEnodevForCid);  // Looked up anew; the master's word is enough.
  EXPECT_EQ(Reader(), 12);
  // One lookup is made by the update inside Fail, the other by the read after the master's ENODEV
  // dropped the entry.
  EXPECT_THAT(TakeAsked(), SizeIs(2));
}

TEST_F(ContainersTest, AfterAMasterFailoverReadsFollowTheNewMasterForHalfAnHour) {
  OnReport([](int, const auto& req, auto* resp) {
    EXPECT_EQ(req.containerid(), int{kCid});
    EXPECT_EQ(static_cast<uint32_t>(req.fileserver().host()), HostIp(11));
    EXPECT_EQ(req.fileserver().port(), 5660);
    *resp->mutable_container() = Location({12, 13}, 13);
    return 0;
  });
  Fail(true, &CidCache::RemoveServer);
  EXPECT_EQ(Updater(), 13);
  // Server 12 is listed first and would normally get the read; 13 gets it for being the new
  // master.
  EXPECT_EQ(Reader(), 13);
  clock_.Advance(1800s);
  EXPECT_EQ(Reader(), 12);
}

TEST_F(ContainersTest, ReadsThatFollowTheMasterFindAContainerThatHasLeftIt) {
  cache_->AddContainerInfo(kCid, Location({12, 13}, 13), /*isUpdate=*/false, /*isMirror=*/false,
                           nullptr, /*onMasterFailover=*/true);
  AnswerLookups(Location({11}, 11));
  Fail(false, &CidCache::HandleEnodevForCid);
  // The first ENODEV leaves the entry in place. Host 11 is known only to the lookup, so reaching
  // it below proves that the entry was given up.
  EXPECT_EQ(Reader(), 13);
  Fail(false, &CidCache::HandleEnodevForCid);
  EXPECT_EQ(Reader(), 11);
}

TEST_F(ContainersTest, AnUpdateToADownMasterEndsAsTheRadiSays) {
  const struct {
    int transportError, status, result;
  } cases[] = {{0, EAGAIN, 11}, {kErrNoTicket, 0, -kErrNoTicket}, {0, ENOENT, -ENOENT}};
  for (const auto& c : cases) {
    AnswerLookups(Location({11, 12}, 11));
    Mount(/*hard=*/true);
    // Server 11 is both the first reader and the master here, so losing the reader marks the
    // master down.
    LoseReader();
    // Lookups fail from here on, so a result of 11 has to come from the entry already cached.
    OnLookup([](int, const auto&, auto* resp) { return resp->set_status(ENOENT), 0; });
    OnReport([&](int, const auto&, auto* resp) {
      resp->set_status(c.status);
      return c.transportError;
    });
    EXPECT_EQ(Updater(), c.result) << c.status;
  }
}

// Each server lost a call in turn. A read does not wait the marks out: it tries the servers again,
// the one marked longest ago first, and looks the container up once.
TEST_F(ContainersTest, WithAllServersMarkedDownAReadTriesTheOneMarkedLongestAgo) {
  for (int i = 0; i < 3; ++i) {
    LoseReader();
    clock_.Advance(1s);
  }
  TakeAsked();
  EXPECT_EQ(Reader(), 12);
  EXPECT_THAT(TakeAsked(), SizeIs(1));
  // Marking 12 again makes its mark the newest, which leaves 13 with the oldest.
  LoseReader();
  EXPECT_EQ(Reader(), 13);
  LoseReader();
  EXPECT_EQ(Reader(), 11);
  EXPECT_THAT(TakeAsked(), IsEmpty());
}

TEST_F(ContainersTest, WithTheMasterDownASoftMountGivesUpAnUpdateAfterFewRequests) {
  Mount(/*hard=*/false);
  // Each report still names 11, which is marked down, so no reply gives the update a new place to
  // go.
  OnReport([](int, const auto&, auto* resp) {
    *resp->mutable_container() = Location({12, 13, 11}, 11);
    return 0;
  });
  LoseAllServers();
  int serverId = 0;
  int err = 0;
  EXPECT_EQ(cache_->GetBinding(kCid, true, &serverId, &err), nullptr);
  EXPECT_EQ(err, EAGAIN);
  EXPECT_THAT(TakeAsked(), SizeIs(4));
}

TEST_F(ContainersTest, EntriesExpireAndLoseServersUnlessPinned) {
  ASSERT_EQ(Reader(), 12);
  ASSERT_EQ(Reader(kCid + 1), 12);
  cache_->setNoDelete(kCid, true);
  // Neither this loss nor the removal below affects the pinned entry, which still gives 12 at the
  // end.
  LoseReader();
  cache_->RemoveEntryForCid(kCid);
  AnswerLookups(Location({14}, 14));
  clock_.Advance(12h - 1min);
  EXPECT_EQ(Reader(kCid + 1), 12);
  // The entry is now 12 h 1 min old. The read at 11 h 59 min did not extend its life.
  clock_.Advance(2min);
  EXPECT_EQ(Reader(kCid + 1), 14);
  EXPECT_EQ(Reader(), 12);
}

TEST_F(ContainersTest, TheLeastRecentlyUsedContainerIsEvicted) {
  // One container more than there are entries. Reading 10001 after each new one keeps it recent,
  // so 10002 is the oldest when room is needed.
  for (uint32_t cid = 1; cid <= ContainerCache::NumCacheEntries + 1; ++cid) {
    ASSERT_EQ(Reader(10000 + cid), 12);
    ASSERT_EQ(Reader(10001), 12);
  }
  EXPECT_EQ(cache_->ValidNumFileServers(10001), 3u);
  EXPECT_EQ(cache_->ValidNumFileServers(10002), 0u);
  EXPECT_EQ(cache_->ValidNumFileServers(10003), 3u);
}

TEST_F(ContainersTest, ClientsThatShareBindingsDoNotConfuseTheirServers) {
  ASSERT_EQ(Reader(), 12);
  // This second cache is gone by the end of the statement. It lists the same servers in other
  // positions: 12 is last there but first here.
  MakeCache()->AddContainerInfo(kCid, Location({14, 15, 16, 17, 11, 13, 12}, 14));
  LoseReader();
  EXPECT_EQ(Reader(), 13);
  EXPECT_EQ(Updater(kCid + 1), 11);
}

TEST_F(ContainersTest, ReplicasWithoutANameAreNotListed) {
  radi::ContainerInfo cinfo = Location({12, 13}, 13);
  cinfo.mutable_aservers(1)->mutable_ips(0)->set_hostname("node13");
  AnswerLookups(cinfo);
  std::vector<HostPort> replicas;
  HostPort master;
  ASSERT_EQ(cache_->GetHostsPortsForCid(kCid, &replicas, &master), 0);
  // Location gives the master message no name, so node13 can only come from the replica entry for
  // the same server.
  EXPECT_EQ(master, (HostPort{"node13", 5660}));
  EXPECT_THAT(replicas, ElementsAre(master));
}

}  // namespace
}  // namespace vesk::fs::test

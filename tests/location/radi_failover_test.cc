/*
 * Checks which RADI a request goes to next after a failure, how long the cache pauses before that,
 * and how its list of RADIs changes. Script turns a list of outcomes into a handler, and the tests
 * compare the hosts from TakeAsked and the pauses from the fake clock with the expected ones.
 * Later tests replace the list from each of its sources: the master's reply, the file of
 * unreachable RADIs and the cluster list. The last one works on RadiList directly, without a
 * cache.
 */
#include <filesystem>
#include <numeric>

#include "base/errors.h"
#include "location/bindings.h"
#include "location/radi_list.h"
#include "location_fixture.h"
#include "radi_heartbeats.pb.h"

namespace vesk::fs::test {
namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

using RadiFailoverTest = LocationTest;

// A try's fate: a negative number is a transport error, any other the reply's status.
auto Script(std::vector<int> fates) {
  return [fates, next = size_t{0}](int, const auto&, auto* resp) mutable {
    // The last fate repeats for ever: {kLost} fails every try, while {kLost, kLost, 0} succeeds
    // from the third on. The list must not be empty, or the index would have no valid value.
    const int fate = fates[std::min(next++, fates.size() - 1)];
    resp->set_status(fate);
    // The transport's result is a positive error, so the sign is turned here; a status goes back
    // with result 0.
    return fate < 0 ? -fate : 0;
  };
}

// The unreachable entries are left blank because only their number matters: they stand for the
// last ones in `hosts`. With {2, 3, 1} and 1, host 1 is the unreachable one.
void ListRadis(radi::ContainerRootLookupResponse* resp, const std::vector<int>& hosts,
               int numUnreachable) {
  for (const int host : hosts) {
    IPPort* radi = resp->add_ipports();
    radi->add_hosts(HostIp(host));
    radi->set_port(7222);
  }
  while (numUnreachable-- > 0) resp->add_unreachableipports();
}

TEST_F(RadiFailoverTest, EachOperationRetriesInItsOwnWay) {
  constexpr int kLost = -ECONNRESET;
  // Reader negates errors, so this turns them back to compare with the other operations.
  const auto lookup = [&] { return -Reader(); };
  const auto info = [&] {
    radi::ClusterInfoResponse resp;
    return cache_->getClusterInfo(&resp, true);
  };
  const auto list = [&] {
    radi::ContainerLookupResponse resp;
    return cache_->getContainerInfo({&kCid, 1}, &resp);
  };
  const auto volume = [&] {
    uint32_t cid;
    return cache_->GetCidForVolume("v", VolLinkAttrTypeWritable, &cid, nullptr);
  };
  const auto report = [&] {
    return cache_->ReportNodeFailure(kRootCid, cache_->GetBindingAt(1), 1);
  };
  const auto heartbeat = [&] {
    radi::FileServerHeartbeatRequest req;
    radi::FileServerHeartbeatResponse resp;
    return cache_->YELKGwSendReqToRADI(radi::FileServerHeartbeatProc, &req, &resp, true);
  };
  // A row gives the full trace of one operation against RADIs 1 and 2. In "the master gets a
  // second chance", the first two tries are lost, so 1 is asked twice, then 2 answers, with a
  // pause of 1 s after each loss.
  const struct {
    const char* name;
    std::function<int()> operation;
    bool hard;
    std::vector<int> fates;
    int result;
    std::vector<int> asked;
    std::vector<Duration> sleeps;
  } cases[] = {
      {"soft lookup walks the list twice",
       lookup,
       false,
       {kLost},
       EAGAIN,
       {1, 2, 1, 2, 1},
       {1s, 1s, 1s, 1s, 5s}},
      {"hard lookup slows down",
       lookup,
       true,
       {kLost, kLost, kLost, kLost, kLost, kLost, EIO},
       EIO,
       {1, 2, 1, 2, 1, 2, 1},
       {1s, 1s, 1s, 1s, 5s, 5s, 5s, 6s}},
      {"no ticket is final", lookup, true, {-kErrNoTicket}, kErrNoTicket, {1}, {}},
      {"not the master", lookup, true, {EROFS, ESRCH, EIO}, EIO, {1, 2, 2}, {2s}},
      {"soft lookup, busy RADIs", lookup, false, {ESRCH}, ESRCH, {1, 2}, {}},
      {"soft query tries once", info, false, {kLost}, ECONNRESET, {1}, {1s}},
      {"the master gets a second chance", info, true, {kLost, kLost, 0}, 0, {1, 1, 2}, {1s, 1s}},
      {"a busy master is waited for", info, true, {ESRCH, ESRCH, 0}, 0, {1, 1, 1}, {1s, 2s}},
      {"server retry moves on", list, true, {kErrServerRetry, 0}, 0, {1, 2}, {}},
      {"soft volume lookup hurries", volume, false, {kLost}, ECONNRESET, {1, 2, 1, 2, 1}, {5s}},
      {"soft volume lookup, busy RADIs", volume, false, {ESRCH}, EAGAIN, {1, 2, 1}, {5s}},
      {"soft report finds no master", report, false, {EROFS}, EAGAIN, {1, 1, 2, 1, 2}, {5s}},
      {"heartbeats keep their pace",
       heartbeat,
       true,
       {ESRCH, ESRCH, -kErrNoTicket, 0},
       0,
       {1, 1, 1, 2},
       {1s, 1s, 1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before left its script on the root lookup, and Mount needs one that succeeds.
    AnswerRoot(kRootCid);
    Mount(c.hard, {1, 2});
    // Scripted only after Mount, so that starting up uses none of the fates. Each handler has its
    // own script and begins at the first fate.
    OnLookup(Script(c.fates));
    OnRootLookup(Script(c.fates));
    OnReport(Script(c.fates));
    OnClusterInfo(Script(c.fates));
    On<radi::FileServerHeartbeatRequest, radi::FileServerHeartbeatResponse>(
        radi::FileServerHeartbeatProc, Script(c.fates));
    EXPECT_EQ(c.operation(), c.result);
    EXPECT_EQ(TakeAsked(), c.asked);
    EXPECT_EQ(clock_.TakeBackoffs(), c.sleeps);
  }
}

TEST_F(RadiFailoverTest, OnlyASuccessfulStartOrABusyRadiMakesTheMountHard) {
  // With no RADI to ask, the start fails before any reply.
  EXPECT_EQ(Start({}), EAGAIN);
  OnRootLookup(Script({-ECONNRESET}));
  EXPECT_EQ(Start({1}), ECONNRESET);
  EXPECT_FALSE(cache_->hardMount());
  // The busy reply is ESRCH. The start goes on and still fails with ENOENT, yet the mount has
  // become hard on the way.
  OnRootLookup(Script({ESRCH, ENOENT}));
  EXPECT_EQ(Start({1}), ENOENT);
  EXPECT_TRUE(cache_->hardMount());
}

TEST_F(RadiFailoverTest, DirectModeServesItsContainerAndFailsTheRestAtOnce) {
  cache_ = MakeCache();
  // This Init takes one file server's address in place of RADIs. A lookup of any other container
  // has nowhere to go, so it fails without a pause, even on a hard mount.
  cache_->Init(kRootCid, HostIp(11), 5660, "node");
  EXPECT_TRUE(cache_->hardMount());
  EXPECT_EQ(Updater(kRootCid), 11);
  EXPECT_EQ(Reader(kCid), -EPIPE);
  EXPECT_THAT(clock_.TakeBackoffs(), IsEmpty());
}

TEST_F(RadiFailoverTest, TheNextClientTriesAnUnreachableRadiLast) {
  OnRootLookup([](int, const auto& req, auto* resp) {
    EXPECT_TRUE(req.wantradiips());
    SetRoot(resp->mutable_container(), kRootCid);
    ListRadis(resp, {2, 3, 1}, 1);
    return 0;
  });
  Mount(true, {2, 1, 3});
  EXPECT_EQ(ReadFile(dir_.Path("info/unreachableRadis")), "c1 203.0.113.1:7222\n");

  // Two losses and a final error let the new client ask each RADI exactly once, which shows its
  // whole order.
  OnRootLookup(Script({-ECONNRESET, -ECONNRESET, EIO}));
  // Host 1 comes first in the list given here, but the file written by the earlier mount moves it
  // to the end.
  EXPECT_EQ(Start({1, 2, 3}), EIO);
  EXPECT_THAT(TakeAsked(), ElementsAre(2, 3, 1));
}

TEST_F(RadiFailoverTest, AnOversizedListFromTheMasterIsCut) {
  // The second number exceeds the 60 hosts in the list, so the count of unreachable ones cannot be
  // taken at its word.
  for (const int numUnreachable : {0, 70}) {
    OnRootLookup([=](int, const auto&, auto* resp) {
      std::vector<int> hosts(60);
      std::iota(hosts.begin(), hosts.end(), 1);
      SetRoot(resp->mutable_container(), kRootCid);
      ListRadis(resp, hosts, numUnreachable);
      return 0;
    });
    Mount(false, {99});
    OnLookup(Script({-ECONNRESET}));
    EXPECT_EQ(Reader(), -EAGAIN);
    // A soft lookup walks the list twice and asks once more: 2 * 50 + 1 = 101. The bound shows
    // that hosts 51 to 60 were cut and that 99, used for the start, is gone.
    EXPECT_THAT(TakeAsked(), AllOf(SizeIs(101), Each(::testing::Le(50))));
  }
}

TEST_F(RadiFailoverTest, NewRadisInTheClusterListAreFoundWhenAllFailOrInTime) {
  OnLookup([](int radi, const auto&, auto* resp) {
    *resp->add_containers() = Location({11}, 11);
    return radi == 1 ? ECONNRESET : 0;
  });
  Mount(true);
  OnRootLookup([](int radi, const auto&, auto* resp) {
    // Names only the RADI that was asked, so a new one can come in only through the cluster list.
    ListRadis(resp, {radi}, 0);
    return 0;
  });
  const std::string list = dir_.Write("conf/vesk-clusters.conf", "c1 203.0.113.1 203.0.113.2\n");
  EXPECT_EQ(Reader(), 11);
  EXPECT_THAT(TakeAsked(), ElementsAre(1, 1, 1, 2, 2));

  dir_.Write("conf/vesk-clusters.conf", "c0 203.0.113.9\nc1 203.0.113.3\n");
  // Two writes in quick succession could leave the same modification time, and the change would
  // then go unnoticed.
  std::filesystem::last_write_time(list, std::filesystem::last_write_time(list) + 10s);
  EXPECT_EQ(Reader(kCid + 1), 11);
  // Host 2 still answers, so the changed list is not taken up yet. It is after the 602 s below,
  // when 3 gets the requests.
  EXPECT_THAT(TakeAsked(), ElementsAre(2));
  clock_.Advance(602s);
  EXPECT_EQ(Reader(kCid + 2), 11);
  EXPECT_THAT(TakeAsked(), ElementsAre(3, 3));
}

TEST_F(RadiFailoverTest, AdoptionKeepsTheRadiInUseFirstAndThoseLeftBehindLater) {
  const auto radi = [](int host) { return BindingTo("c1", RadiAddress(host)); };
  RadiList list;
  for (int host = 1; host <= 6; ++host) list.Append(radi(host));
  // The second report on 1 arrives when 2 is already current and must not skip it. Only the report
  // on 2 moves the list to 3.
  for (const int failed : {1, 1, 2}) list.MovePast(radi(failed), false);  // Two threads fail on 1.
  ASSERT_EQ(list.Current(false), radi(3));

  // The first list holds the reachable RADIs, the second the unreachable ones. The result names
  // those that failed, are unreachable or were dropped.
  EXPECT_THAT(list.Adopt({radi(1), radi(2), radi(3), radi(7)}, {radi(4), radi(5)}),
              ElementsAre(radi(1), radi(2), radi(4), radi(5), radi(6)));
  const auto order = list.bindings();
  ASSERT_THAT(order, SizeIs(7));
  // First comes 3, which is in use, then the newcomer 7. The failed 1 and 2 follow, then the
  // unreachable 4 and 5, and last 6, which neither list names.
  EXPECT_THAT(order.first(2), ElementsAre(radi(3), radi(7)));
  EXPECT_THAT(order.subspan(2, 2), UnorderedElementsAre(radi(1), radi(2)));
  EXPECT_THAT(order.subspan(4, 2), UnorderedElementsAre(radi(4), radi(5)));
  EXPECT_EQ(order[6], radi(6));
}

}  // namespace
}  // namespace vesk::fs::test

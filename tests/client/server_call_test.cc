/*
 * Checks how a ServerCall retries, pauses, changes servers and reports failed masters. A test
 * queues statuses or plants addresses in the client's cache, sends a call, and then compares the
 * result, the requests and RADI procedures logged, and the pauses that the fake clock recorded.
 * Taking a log empties it, so each expectation covers what happened since the previous take, and
 * the order of the takes matters.
 */
#include <gmock/gmock.h>

#include "base/errors.h"
#include "client/client_stats.h"
#include "location/cid_cache.h"
#include "scripted_servers.h"
#include "support/fake_clock.h"

namespace vesk::fs {
namespace {

using test::ScriptedServers;
using test::Send;
using testing::AllOf;
using testing::Each;
using testing::ElementsAre;
using testing::Ge;
using testing::IsEmpty;
using testing::Le;
using testing::SizeIs;

constexpr Fid kRoot{ScriptedServers::kRootCid, 16, 2};
constexpr int kReject = ScriptedServers::kReject;
constexpr bool kHard = true;
constexpr bool kSoft = false;

// This pause varies from run to run, so it is checked by its bounds.
auto RandomPause() { return AllOf(Ge(100ms), Le(501ms)); }

// Members are built in the order of their declaration, so servers_ has to stand before client_,
// which connects through it.
class ServerCallTest : public testing::Test {
 protected:
  // The servers outlive each test, so leftover statuses, the report status and the request log are
  // reset here. Connect has already emptied the RADI log.
  ServerCallTest() {
    servers_.Answer({});
    servers_.AnswerReports(0);
    servers_.TakeCalls();
  }

  int Call(CallMode mode, uint16_t procId = UnlinkProc) {
    return Send(ServerCall(client_.get(), procId, kRoot, mode));
  }

  void LoseTheMaster() {
    // The dead server comes first, which is the place an update takes for the master. The live one
    // follows as another replica.
    const uint64_t replicas[] = {servers_.dead(), servers_.live()};
    client_->AddIpsToCache(kRoot.cid, replicas);
  }

  ScriptedServers& servers_ = ScriptedServers::Start();
  std::unique_ptr<TulmClient> client_ = servers_.Connect();
  test::FakeClock clock_;
};

TEST_F(ServerCallTest, EachStatusHasItsRetriesAndPauses) {
  constexpr int kRetry = kErrServerRetry;
  // A server retry pauses 1s, 2s and so on up to 9s and then stays there, so eleven of them make
  // twelve requests; gateway retries double from 2s. A soft mount gives up after the third retry
  // status: two still end in success, three in EAGAIN. Two ENODEV answers cost three requests but
  // only one pause. A negative status reaches the caller as its positive value.
  const struct {
    bool hard;
    CallMode mode;
    std::vector<int> statuses;
    int result;
    size_t requests;
    std::vector<Duration> pauses;
    uint16_t procId = UnlinkProc;
  } cases[] = {
      {kHard, kRead, {}, 0, 1, {}},
      {kHard, kUpdate, {ENOENT}, ENOENT, 1, {}},
      {kHard, kRead, {-ESTALE}, ESTALE, 1, {}},
      {kSoft, kUpdate, {kRetry, kRetry}, 0, 3, {1s, 1s}},
      {kSoft, kUpdate, {kRetry, kRetry, kRetry}, EAGAIN, 3, {1s, 1s}},
      {kHard, kRead, std::vector(11, kRetry), 0, 12, {1s, 2s, 3s, 4s, 5s, 6s, 7s, 8s, 9s, 9s, 9s}},
      {kHard, kRead, std::vector(3, kErrGatewayRetry), 0, 4, {2s, 4s, 8s}},
      {kHard, kRead, {ENODEV, ENODEV}, 0, 3, {1s}},
      {kSoft, kRead, {ENODEV}, EAGAIN, 1, {}},
      // An answer that the procedure is unknown has the last word, whatever the procedure.
      {kHard, kUpdate, {kReject}, ENOSYS, 1, {}, HardLinkProc},
      {kHard, kRead, {ENOSYS}, ENOSYS, 1, {}},
      {kHard, kRead, {ENOSYS}, ENOSYS, 1, {}, FileReadMCProc},
      {kHard, kUpdate, {ENOSYS}, ENOSYS, 1, {}, MkdirSUProc},
  };
  for (const auto& c : cases) {
    // The reference points into the array, so the difference is the index of the row, which then
    // appears in failure messages.
    SCOPED_TRACE(&c - cases);
    client_ = servers_.Connect(c.hard);
    servers_.Answer(c.statuses);
    EXPECT_EQ(Call(c.mode, c.procId), c.result);
    EXPECT_THAT(servers_.TakeCalls(), SizeIs(c.requests));
    EXPECT_EQ(clock_.TakeBackoffs(), c.pauses);
    // Each also accepts an empty log, so rows without a lookup pass as well.
    EXPECT_THAT(servers_.TakeRadiCalls(), Each(radi::ContainerLookupProc));
    // Whatever the row did, the same client must still be able to read. The queue is empty by now,
    // so the server answers 0. The request is then dropped to keep it out of the next row's count.
    EXPECT_EQ(Call(kRead), 0);
    servers_.TakeCalls();
  }
}

TEST_F(ServerCallTest, AReadOfAContainerWithoutMasterLooksItUpAgain) {
  servers_.Answer({ESRCH});
  EXPECT_EQ(Call(kRead), 0);
  // ESRCH costs one lookup and one random pause; the second request finds no status queued and
  // gets 0.
  EXPECT_THAT(servers_.TakeRadiCalls(), ElementsAre(radi::ContainerLookupProc));
  EXPECT_THAT(clock_.TakeBackoffs(), ElementsAre(RandomPause()));
}

TEST_F(ServerCallTest, AReadLeavesADeadServerWithoutReportingIt) {
  const uint64_t dead = servers_.dead();
  // With the dead address as the only cached one, the read has no other replica to turn to and
  // must ask the RADI.
  client_->AddIpsToCache(kRoot.cid, {&dead, 1});
  EXPECT_EQ(Call(kRead), 0);
  EXPECT_THAT(servers_.TakeRadiCalls(), ElementsAre(radi::ContainerLookupProc));
  EXPECT_THAT(clock_.TakeBackoffs(), ElementsAre(1s));
}

TEST_F(ServerCallTest, AnUpdateReportsADeadMasterAndGoesToTheNewOne) {
  LoseTheMaster();
  EXPECT_EQ(Call(kUpdate), 0);
  // The second update adds neither a report nor a pause, which shows that the master named in the
  // reply to the first report was kept.
  EXPECT_EQ(Call(kUpdate), 0);
  EXPECT_THAT(servers_.TakeRadiCalls(), ElementsAre(radi::ContainerOnFileServerFailProc));
  EXPECT_THAT(clock_.TakeBackoffs(), ElementsAre(RandomPause()));
}

TEST_F(ServerCallTest, AServerThatDoesNotKnowTheProcedureIsLeftLikeAFailedOne) {
  // Both addresses reach the same server, so its log holds both tries: the rejected one and the
  // one that succeeds. A read moves to the next replica by itself, after 1s and without the RADI.
  const uint64_t replicas[] = {servers_.otherAddress(), servers_.live()};
  client_->AddIpsToCache(kRoot.cid, replicas);
  servers_.Answer({kReject});
  EXPECT_EQ(Call(kRead), 0);
  EXPECT_THAT(servers_.TakeCalls(), SizeIs(2));
  EXPECT_THAT(servers_.TakeRadiCalls(), IsEmpty());
  EXPECT_THAT(clock_.TakeBackoffs(), ElementsAre(1s));

  // Starts again with a fresh client and the same two addresses. An update doesn't choose another
  // replica by itself: it reports the first one and goes where the reply points.
  client_ = servers_.Connect();
  client_->AddIpsToCache(kRoot.cid, replicas);
  servers_.Answer({kReject});
  EXPECT_EQ(Call(kUpdate), 0);
  EXPECT_THAT(servers_.TakeCalls(), SizeIs(2));
  EXPECT_THAT(servers_.TakeRadiCalls(), ElementsAre(radi::ContainerOnFileServerFailProc));
  EXPECT_THAT(clock_.TakeBackoffs(), ElementsAre(RandomPause()));
}

TEST_F(ServerCallTest, AnUpdateFailsWhenTheRadiNamesNoNewMaster) {
  client_ = servers_.Connect(kSoft);
  LoseTheMaster();
  servers_.AnswerReports(EAGAIN);
  EXPECT_EQ(Call(kUpdate), EAGAIN);
  // On a soft mount, EAGAIN from the RADI is tried three times before the caller gets it.
  EXPECT_THAT(servers_.TakeRadiCalls(), SizeIs(3));

  // A master that disowns the container is reported too, and a refused report is final.
  client_ = servers_.Connect(kHard);
  servers_.AnswerReports(EPERM);
  servers_.Answer({ENODEV});
  // The caller gets the file server's ENODEV, not the RADI's EPERM. Another request would have
  // found the queue empty and succeeded, so this result also proves that there was none.
  EXPECT_EQ(Call(kUpdate), ENODEV);
  EXPECT_THAT(servers_.TakeRadiCalls(), ElementsAre(radi::ContainerOnFileServerFailProc));
}

TEST_F(ServerCallTest, AnUpdateWaitsLessAndLessForARadiThatCannotTakeItsReport) {
  servers_.AnswerReports(ECONNRESET);
  servers_.Answer({ENODEV, ENODEV, ENODEV});
  EXPECT_EQ(Call(kUpdate), 0);
  // Three ENODEV answers lead to three pauses, each shorter than the last; the fourth request gets
  // 0.
  EXPECT_THAT(clock_.TakeBackoffs(), ElementsAre(15s, 5s, 3s));
}

TEST_F(ServerCallTest, PrivilegedProceduresGiveWayForGood) {
  servers_.Answer({kReject});
  EXPECT_EQ(Call(kUpdate, MkdirSUProc), 0);
  EXPECT_EQ(Call(kUpdate, SetattrSUProc), 0);
  // The first call sends 124, is rejected and falls back to 12. The second goes straight to 2,
  // because one rejection turns off the privileged forms of other procedures too.
  EXPECT_THAT(servers_.TakeProcedures(), ElementsAre(124, 12, 2));
  EXPECT_THAT(servers_.TakeRadiCalls(), IsEmpty());
}

TEST_F(ServerCallTest, AWriteWithoutAnOlderFormEndsAndTheNewerFormIsTriedAgainLater) {
  // More rejections than the call has tries, so it is the call's own limit that ends it, after ten
  // requests.
  servers_.Answer(std::vector(100, kReject));
  EXPECT_EQ(Call(kUpdate, FileWriteMCProc), ENOSYS);
  EXPECT_THAT(servers_.TakeCalls(), SizeIs(10));

  // The first 8192 checks leave the newer form off, and the next one turns it on again.
  for (int i = 0; i < 8192; ++i) client_->CheckIfNewRpcsEnabled();
  EXPECT_FALSE(client_->useMCProc());
  client_->CheckIfNewRpcsEnabled();
  EXPECT_TRUE(client_->useMCProc());
}

TEST_F(ServerCallTest, HooksChooseEachTryAndMayOverruleItsReply) {
  struct Hooks final : CallHooks {
    int Prepare(Attempt& attempt) override {
      // Tries are numbered from 0, so the first goes out as 122 and the second as 22.
      if (attempt.number == 1) attempt.procId = FileReadProc;
      return refusal;
    }
    int Inspect(Attempt& attempt) override {
      // Clearing the status makes the try a success, so Finish sees 0 where the server said
      // ENOSPC.
      if (attempt.status == ENOSPC) attempt.status = 0;
      return 0;
    }
    void Finish(const Attempt& attempt) override { results.push_back(attempt.result); }

    int refusal = 0;
    std::vector<int> results;
  } hooks;
  const auto call = ServerCall(client_.get(), FileReadMCProc, kRoot, kRead).Hooks(&hooks);
  const uint64_t readsBefore = clientStats().readrpcscompleted;

  servers_.Answer({kErrServerRetry, ENOSPC});
  EXPECT_EQ(Send(call), 0);
  EXPECT_THAT(hooks.results, ElementsAre(EAGAIN, 0));
  // The call holds a pointer to the hooks, so this change affects the next send. A refusal from
  // Prepare ends the call before a request goes out, which is why only two procedures are logged.
  hooks.refusal = EINVAL;
  EXPECT_EQ(Send(call), EINVAL);
  EXPECT_THAT(servers_.TakeProcedures(), ElementsAre(122, 22));
  EXPECT_EQ(clientStats().readrpcscompleted, readsBefore + 2);
  EXPECT_EQ(clientStats().rpcsinprogress, 0);
}

TEST_F(ServerCallTest, NothingIsSentWithoutAContainerOrAUser) {
  // Both calls fail on the client's side: one has an empty fid, the other a user name that can't
  // be resolved.
  EXPECT_EQ(Send(ServerCall(client_.get(), UnlinkProc, {}, kRead)), EINVAL);
  EXPECT_EQ(Send(ServerCall(client_.get(), UnlinkProc, kRoot, kRead).AsUser("no such user")),
            EINVAL);
  EXPECT_THAT(servers_.TakeCalls(), IsEmpty());
}

TEST_F(ServerCallTest, DirectModeNeedsNoRadi) {
  // The client is given one file server and its root container in place of RADI addresses.
  client_ = TulmClient::GetClient({.clusterName = "c1",
                                   .rootCid = kRoot.cid,
                                   .fsIpAddr = IpOf(servers_.live()),
                                   .fsPort = PortOf(servers_.live())},
                                  nullptr);
  EXPECT_TRUE(client_->IsDirectMode());
  EXPECT_EQ(client_->VolumeRootCid(), kRoot.cid);
  EXPECT_EQ(Call(kUpdate), 0);
  // Only the root container has a known server here. Container 7 would need a lookup, so the call
  // fails with EPIPE.
  EXPECT_EQ(Send(ServerCall(client_.get(), UnlinkProc, {7, 16, 2}, kRead)), EPIPE);
  EXPECT_THAT(servers_.TakeRadiCalls(), IsEmpty());
}

}  // namespace
}  // namespace vesk::fs

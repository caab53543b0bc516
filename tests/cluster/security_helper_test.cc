/*
 * Runs SecurityHelper against child processes that play RADIs and answer from a script. The
 * fixture prepares a home with a cluster list and user tickets, marks both clusters secure and
 * starts this process's own RPC; AddRadi then starts a peer and collects its binding. Populate and
 * PopulateTicket hand all the bindings to the helper and wait. The outcome is read from the
 * process-wide Security instance and from the request lines that the peers print.
 */
#include "cluster/security_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <deque>
#include <future>

#include "base/awaited_result.h"
#include "base/errors.h"
#include "base/program_id.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "rpcadminserver.pb.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/secure_home.h"

namespace vesk::fs {
namespace {

using test::SecureHome;

class SecurityHelperTest : public testing::Test {
 protected:
  void SetUp() override {
    home_.WriteClusterList("main 10.0.0.1\nother 10.0.0.2\n");
    std::string tickets;
    for (const char* cluster : {"main", "other"}) {
      ASSERT_EQ(ParseClusterOptions(cluster, "secure=true"), 0);
      tickets += SecureHome::TicketLine(cluster,
                                        SecureHome::MakeTicket({.uid = 42, .gids = {43}}, RadiKey));
    }
    home_.Write("conf/veskserverticket", tickets);
    // Comes after the options and the ticket file, so that RPC starts with both in place. The
    // result is the port, hence positive.
    ASSERT_GT(RpcThr::Initialize(0, "main"), 0);
  }

  // Starts a RADI that gives these answers, and adds it to the bindings.
  test::ChildProcess& AddRadi(const char* cluster, std::vector<std::string> script) {
    // The peer takes its cluster as the first argument and the answers as the rest.
    script.insert(script.begin(), {test::BuildPath("tests/scripted_radi"), cluster});
    test::ChildProcess& radi = radis_.emplace_back(script);
    const uint32_t ip = INADDR_LOOPBACK;
    // The peer prints its port once its RPC is up, so reading that line also waits until it can be
    // called.
    bindings_.push_back(RpcBinding::GetBindingTo({&ip, 1}, std::stoi(radi.ReadLine().value()),
                                                 {.clusterName = cluster, .keyType = RadiKey}));
    return radi;
  }

  // Ends the peer: it exits when its input closes, and only then does ReadAll see the end of its
  // output. It can answer nothing afterwards.
  static std::string RequestsOf(test::ChildProcess& radi) {
    radi.CloseInput();
    return radi.ReadAll();
  }

  int Populate(const char* cluster) {
    return SecurityHelper::PopulateVeskServerKeyAwait(bindings_, cluster);
  }

  // Wait must come before the return, because the callback writes to the local result.
  int PopulateTicket(ServerKeyType type) {
    AwaitedResult result;
    SecurityHelper::PopulateVeskServerTicket(bindings_, "main", "far", type,
                                             [&](int err) { result.Set(err); });
    return result.Wait();
  }

  // The ticket held for a cluster, opened.
  Ticket OpenHeld(const char* cluster, ServerKeyType type) {
    // Opening needs the key of this type to be installed in this process, since the ticket is
    // encrypted with it.
    TicketAndKey held;
    Ticket ticket;
    EXPECT_EQ(security_.GetTicketAndKeyForCluster(type, cluster, &held), 0);
    EXPECT_EQ(security_.DecryptTicketAwait(held.encryptedticket(), &ticket), 0);
    return ticket;
  }

  SecureHome home_;
  Security& security_ = *Security::GetSecurityInstance();
  // A deque, because AddRadi returns references that must survive the adding of further peers.
  std::deque<test::ChildProcess> radis_;
  std::vector<RpcBinding*> bindings_;
};

TEST_F(SecurityHelperTest, InstallsWhatTheFirstWillingRadiSends) {
  test::FakeClock clock;
  RpcBinding::timeoutSeconds_ = 1'000'000;  // The clock's jumps are not to end a call.
  AddRadi("main", {}).Kill();
  AddRadi("main", {"30"});
  test::ChildProcess& master = AddRadi("main", {"3", "0"});
  // Populate blocks while it waits to retry, so it runs on its own thread and this one moves the
  // clock.
  auto result = std::async(std::launch::async, [&] { return Populate("main"); });
  ASSERT_TRUE(
      clock.AdvanceUntil(100ms, [&] { return result.wait_for(0s) == std::future_status::ready; }));
  ASSERT_EQ(result.get(), 0);

  const Ticket ticket = OpenHeld("main", ServerKey);
  EXPECT_EQ(ticket.usercreds().uid(), 42);
  EXPECT_THAT(ticket.usercreds().gids(), testing::ElementsAre(43));
  EXPECT_EQ(ticket.expirytime(), 922'337'203'685'477);
  EXPECT_EQ(SecurityHelper::CheckKeyPresence(ClusterKey), 0);
  // The reply blacklists user 666 at 5000 ms. A ticket made at 5 s is exactly that old and is
  // already revoked.
  const auto banned =
      SecureHome::MakeTicket({.uid = 666, .creationTimeSec = 5, .isExternal = true});
  Ticket opened;
  EXPECT_EQ(security_.DecryptTicketAwait(banned.encryptedticket(), &opened), EKEYREVOKED);

  // The key is present now, so no request goes out. One more would find the master's script empty
  // and fail its check there.
  EXPECT_EQ(Populate("main"), 0);
  EXPECT_EQ(RequestsOf(master), "key for uid 42\nkey for uid 42\n");
}

TEST_F(SecurityHelperTest, BlacklistInTheReplyClosesThatUsersConnections) {
  // This process calls itself over a socket, as the user whom the RADI blacklists.
  SecureHome::InstallServerKey(ClusterKey);
  // This process is client and server at once: it encrypts the ticket with the cluster key that it
  // has just installed.
  const TicketAndKey ticket =
      SecureHome::MakeTicket({.uid = 666, .creationTimeSec = 5, .isExternal = true}, ClusterKey);
  ASSERT_EQ(security_.SetTicketAndKey(ClusterKey, "main", &ticket), 0);
  RpcBinding* self = RpcBinding::GetBindingTo({{INADDR_LOOPBACK}}, ListenPort(),
                                              {.clusterName = "main", .keyType = ClusterKey});
  // A procedure that nobody serves: its rejection shows that the connection was taken.
  const auto call = [&] {
    RpcTraceResponse reply;
    return RpcThr::SendRequest(self, ProgramId::RpcAdminServer, 4, RpcTraceRequest(), &reply);
  };
  ASSERT_EQ(call(), ENOSYS);

  AddRadi("main", {"0"});
  ASSERT_EQ(Populate("main"), 0);
  // The connection is closed on another thread's time, so the state is polled. The next call has
  // to connect anew, and there the same ticket is refused.
  ASSERT_TRUE(test::WaitFor([&] { return self->connectState_ == ConnectState::Disconnect; }));
  EXPECT_EQ(call(), kErrInvalidTicket);
}

// Status 3 brings the same RADI another request after a wait, here twice. The other RADI has a
// single answer, 1, so it must not be asked again.
TEST_F(SecurityHelperTest, AsksARadiThatIsBecomingMasterAgainAfterAWait) {
  test::FakeClock clock;
  test::ChildProcess& radi = AddRadi("main", {"3", "3", "0"});
  AddRadi("main", {"1"});
  RpcBinding::timeoutSeconds_ = 1'000'000;  // The clock's jumps are not to end a call.
  auto result = std::async(std::launch::async, [&] { return Populate("main"); });
  ASSERT_TRUE(
      clock.AdvanceUntil(100ms, [&] { return result.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(RequestsOf(radi), "key for uid 42\nkey for uid 42\nkey for uid 42\n");
}

TEST_F(SecurityHelperTest, RefusalsAndEmptyAnswersInstallNothing) {
  // One answer for each request below: five for Populate, of which "empty" and "short" are
  // successes with unusable contents and give EINVAL, and the last for PopulateTicket.
  AddRadi("main", {"30", "1", "5", "empty", "short", "empty"});
  for (int result : {EROFS, EPERM, EIO, EINVAL, EINVAL}) EXPECT_EQ(Populate("main"), result);
  EXPECT_EQ(SecurityHelper::CheckKeyPresence(ClusterKey), ENOENT);
  EXPECT_EQ(PopulateTicket(ClusterKey), EINVAL);
  EXPECT_EQ(SecurityHelper::CheckKeyPresence(ServerKey), ENOENT);
  EXPECT_EQ(SecurityHelper::CheckTicketPresence("main", ServerKey), ENOENT);
  EXPECT_EQ(SecurityHelper::CheckTicketPresence("far", ClusterKey), ENOENT);
}

TEST_F(SecurityHelperTest, AnotherClustersKeyOnlyMakesItsTicketAndAnswersOnTheCallersQueue) {
  AddRadi("other", {"0"});
  // The callback is due on the queue of the caller, so this thread takes a queue and must dispatch
  // it itself in the loop below.
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, 0);
  int result = -1;
  SecurityHelper::PopulateVeskServerKey(bindings_, "other", true, [&](int err) {
    EXPECT_EQ(GlobalDispatch::GetMyCpuQid(), GlobalDispatch::CpuQ_FS);
    result = err;
  });
  ASSERT_TRUE(test::WaitFor([&] { return GlobalDispatch::Dispatch(false), result != -1; }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(SecurityHelper::CheckTicketPresence("other", ServerKey), 0);
  EXPECT_EQ(SecurityHelper::CheckKeyPresence(ServerKey), ENOENT);
}

TEST_F(SecurityHelperTest, FetchesATicketForAnotherCluster) {
  test::ChildProcess& radi = AddRadi("main", {"0"});
  // The user tickets are not loaded yet, so this fails before any request: the peer reports only
  // the one that follows.
  EXPECT_EQ(PopulateTicket(ClusterKey), ENOENT);
  ASSERT_EQ(SecurityHelper::LoadVeskServerTicketEntries(), 0);
  ASSERT_EQ(PopulateTicket(ClusterKey), 0);
  SecureHome::InstallServerKey(ClusterKey);
  EXPECT_EQ(OpenHeld("far", ClusterKey).usercreds().uid(), 42);
  EXPECT_EQ(RequestsOf(radi), "ticket of type 3 on far\n");
}

TEST_F(SecurityHelperTest, AsksNobodyWhenItNeedNotOrCannot) {
  // This cluster was never marked secure, so there is nothing to fetch and missing bindings do not
  // matter.
  EXPECT_EQ(Populate("plain"), 0);
  EXPECT_EQ(Populate("main"), EINVAL);  // No bindings.
  std::filesystem::remove(SecurityHelper::GetServerTicketFileLocation());
  // There are still no bindings, yet the missing ticket file is what gets reported.
  EXPECT_EQ(Populate("main"), ENOENT);
  EXPECT_EQ(SecurityHelper::PopulateVkfsUtilsTicket(), -1);
}

TEST_F(SecurityHelperTest, MakesTheUtilityTicketOfTheDefaultCluster) {
  ASSERT_EQ(SecurityHelper::PopulateVkfsUtilsTicket(), 0);
  EXPECT_EQ(OpenHeld("main", VkfsUtilKey).usercreds().uid(), 42);
  // Without a default cluster the call fails, even though the ticket made above is still held.
  home_.WriteClusterList("# none\n");
  EXPECT_EQ(SecurityHelper::PopulateVkfsUtilsTicket(), -1);
}

}  // namespace
}  // namespace vesk::fs

// Calls between two processes of a secure cluster.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "rpc/user_blacklist.h"
#include "rpcadminserver.pb.h"
#include "secure_fixture.h"
#include "support/fake_clock.h"
#include "support/wait_for.h"

namespace vesk::fs::test {
namespace {

// The base class starts this process's transport before server_ starts the second process, and
// binding_ must come after server_, whose port it needs. The tests change the ticket file through
// LogIn and watch what the server makes of it.
class SecureCallsTest : public SecureTest {
 protected:
  TestServer server_{TestServer::kSecure};
  RpcBinding* binding_ = BindSecure(server_.port());
};

TEST_F(SecureCallsTest, CallNeedsATicketAndTheServerSeesItsUser) {
  EXPECT_EQ(Call(binding_).err, kErrNoTicket);
  LogIn();
  // The same bytes travel twice, as text inside the message and as data beside it, and both must
  // come back whole. Size 0 also covers a call that passes no iovec for either direction.
  for (size_t size : {0, 250, 260, 2040, 2050, 100'000}) {
    const std::string bytes = RandomBytes(size);
    const CallResult result = Call(binding_, {.text = bytes, .data = bytes, .replyRoom = size});
    EXPECT_EQ(result.err, 0);
    EXPECT_TRUE(result.text() == bytes && result.data == bytes) << size;
    EXPECT_EQ(result.reply.uid(), kUser);
    EXPECT_FALSE(result.reply.mayimpersonate());
  }
  EXPECT_EQ(Call(binding_, {.procedure = UnknownProc}).err, ENOSYS);

  std::string reply;
  // This way in takes a request that is already serialised and hands the reply over as bytes,
  // which the callback copies into a string.
  EXPECT_EQ(
      RpcThr::SendJavaRequest(binding_, kTestProgram, IgnoreDataProc, AsBytes(RequestBytes("raw")),
                              [&](ByteSpan bytes) { reply = AsStringView(bytes); }),
      0);
  EXPECT_EQ(reply, ReplyBytes("raw"));
  TestReply empty;
  EXPECT_EQ(RpcThr::SendRequest(binding_, kTestProgram, EchoProc, TestRequest(), &empty), 0);
}

// The server's administration goes by the user of the ticket: its own, or root's, not another's.
TEST_F(SecureCallsTest, AdministrationIsRefusedToAnotherUsersTicket) {
  const auto askLevel = [&] {
    RpcTraceRequest request;
    request.set_level(-1);
    RpcTraceResponse reply;
    return RpcThr::SendRequest(binding_, ProgramId::RpcAdminServer, TraceLevelProc, request,
                               &reply);
  };
  LogIn();
  EXPECT_EQ(askLevel(), kErrInvalidTicket);
  // The server is a child of this process and so runs as the same user. The refresh is needed
  // because the connection already stands under kUser's ticket.
  LogIn({.uid = static_cast<uint32_t>(geteuid())});
  ASSERT_EQ(RefreshTickets().get(), 0);
  EXPECT_EQ(askLevel(), 0);
}

TEST_F(SecureCallsTest, ExpiredTicketIsRefusedUntilItIsRenewed) {
  LogIn({.uid = kUser, .expiryTime = WallSeconds() - 10});
  EXPECT_EQ(Call(binding_).err, kErrInvalidTicket);
  LogIn();
  EXPECT_EQ(RefreshTickets().get(), 0);
  EXPECT_EQ(Call(binding_).err, 0);
}

TEST_F(SecureCallsTest, TicketThatExpiresEndsItsConnectionAtTheNextRenewal) {
  // The ticket is good for the first call. Each AdvanceClockProc then moves the server's clock on,
  // until a call fails and leaves its error in err. The binding must then authenticate again with
  // the same ticket, which has expired by now.
  LogIn({.uid = kUser, .expiryTime = WallSeconds() + 30});
  ASSERT_EQ(Call(binding_).err, 0);
  int err = 0;
  ASSERT_TRUE(WaitFor([&] { return err = Call(binding_, {.procedure = AdvanceClockProc}).err; }));
  EXPECT_EQ(err, ECONNRESET);
  EXPECT_EQ(Call(binding_).err, kErrInvalidTicket);
}

TEST_F(SecureCallsTest, RefreshChangesTheIdentityOfALiveConnection) {
  LogIn();
  ASSERT_EQ(Call(binding_).reply.uid(), kUser);
  // The order matters, as each case starts from the identity that the one before it left. The
  // third ticket expired long ago, so the server goes on seeing kUser + 2, and the refresh still
  // ends with 0. The last may impersonate without the flag.
  const struct {
    TicketTerms terms;
    uint32_t uid;
    bool mayImpersonate;
  } cases[] = {
      {{.uid = kUser + 1, .canUserImpersonate = true}, kUser + 1, true},
      {{.uid = kUser + 2}, kUser + 2, false},
      {{.uid = getuid(), .expiryTime = 1}, kUser + 2, false},  // Refused, which is only logged.
      {{.uid = getuid()}, getuid(), true},
  };
  for (const auto& c : cases) {
    LogIn(c.terms);
    EXPECT_EQ(RefreshTickets().get(), 0);
    const TestReply reply = Call(binding_).reply;
    EXPECT_EQ(reply.uid(), c.uid);
    EXPECT_EQ(reply.mayimpersonate(), c.mayImpersonate);
  }
}

TEST_F(SecureCallsTest, CallsGoOnWhileRenewalsFallDue) {
  FakeClock clock;
  LogIn();
  // Declared after clock, so the threads are stopped and joined before the fake clock goes.
  std::vector<std::jthread> callers;
  for (size_t thread = 0; thread < 4; ++thread) {
    callers.emplace_back([&, thread](std::stop_token stop) {
      const std::string text = RandomBytes(thread * 1000);
      // Copying the key between calls reads it from four threads while renewals replace it.
      for (Key key; !stop.stop_requested(); binding_->CopySessionKey(&key)) {
        ASSERT_TRUE(Call(binding_, {.text = text}).text() == text);
      }
    });
  }
  // Half a minute passes in both processes.
  for (int tick = 0; tick < 300; ++tick) {
    clock.Advance(kTick);
    ASSERT_EQ(Call(binding_, {.procedure = AdvanceClockProc}).err, 0);
  }
}

TEST_F(SecureCallsTest, BlacklistingClosesAConnectionMadeWithAnExternalTicket) {
  // The ticket is five seconds old, so it is older than the blacklist entry, which the server
  // stamps with its present time.
  LogIn({.uid = kUser, .creationTimeSec = WallSeconds() - 5, .isExternal = true});
  PendingCall held = StartCall(binding_, {.procedure = HoldProc});
  ASSERT_EQ(Call(binding_, {.procedure = AwaitHeldProc}).err, 0);
  // Another user's entry must leave this connection alone, together with the call that is held on
  // it.
  server_.Command("blacklist " + std::to_string(kUser + 1));
  EXPECT_EQ(Call(binding_).err, 0);

  server_.Command("blacklist " + std::to_string(kUser));
  EXPECT_EQ(held.get().err, ECONNRESET);
  EXPECT_EQ(Call(binding_).err, kErrInvalidTicket);

  server_.Command("pardon " + std::to_string(kUser));
  EXPECT_TRUE(WaitFor([&] { return Call(binding_, {.procedure = ReleaseProc}).err == 0; }));
}

TEST_F(SecureTest, ThreadWithoutAQueueLearnsThatTheBlacklistChanged) {
  const uint32_t uid = kUser;
  const uint64_t time = WallMillis();
  std::atomic<int> result = -1;
  BlacklistWA wa;
  RpcBinding::BlacklistUsersAndCloseConnections(
      {&uid, 1}, {&time, 1}, false,
      [](void* arg, int err) { *static_cast<std::atomic<int>*>(arg) = err; }, &result, &wa);
  // The callback writes from another thread, and uid, time, result and wa are all locals, so the
  // test has to wait for it before it returns.
  ASSERT_TRUE(WaitFor([&] { return result != -1; }));
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace vesk::fs::test

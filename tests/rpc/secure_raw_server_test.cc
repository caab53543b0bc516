// The calling side of a secure binding, against a server that lays out its own bytes.

#include <gtest/gtest.h>

#include <functional>

#include "rpc/format_msg.h"
#include "secure_fixture.h"
#include "support/wait_for.h"

namespace vesk::fs::test {
namespace {

// Each test starts a call on another thread and plays the server on its own. AnswerChallenge hands
// out the fixed sessionKey_, so the test can open and seal what follows. ticket_ is declared first
// because it puts the ticket in the file before any call, and listener_ comes before binding_,
// which needs its port.
class SecureRawServerTest : public SecureTest {
 protected:
  using Edit = std::function<void(AuthenticationResp&)>;

  // Accepts a connection and answers its challenge.
  RawSocket Authenticate(const Edit& edit = [](AuthenticationResp&) {}) {
    RawSocket socket = listener_.Accept();
    AnswerChallenge(socket, edit);
    return socket;
  }

  void AnswerChallenge(RawSocket& socket, const Edit& edit = [](AuthenticationResp&) {}) {
    const RawFrame frame = socket.ReadFrame(true);
    EXPECT_EQ(frame.ticket, ticket_.encryptedticket());
    const RpcHeader header = frame.Header(ticket_.userkey()).value();
    EXPECT_EQ(header.program_proc(), 0x0fa10001u);
    AuthenticationReq request;
    EXPECT_TRUE(request.ParseFromString(frame.Message(ticket_.userkey()).value()));

    AuthenticationResp response;
    response.set_status(0);
    response.set_challengeresponse(request.challenge() + 1);
    *response.mutable_sessionkey() = sessionKey_;
    // Runs on a complete and correct answer, so a case can spoil a single field.
    edit(response);
    // Sealed with the ticket's user key, as the caller learns the session key only from this
    // message.
    socket.Send(
        RawFrame::Sealed(ticket_.userkey(), ReplyHeader(header), response.SerializeAsString()));
  }

  static RpcHeader ReadRequest(RawSocket& socket, const Key& key) {
    return socket.ReadFrame(true).Header(key).value();
  }

  const TicketAndKey ticket_ = LogIn();
  const Key sessionKey_ = KeyOfBytes('s');
  RawListener listener_;
  RpcBinding* binding_ = BindSecure(listener_.port());
};

TEST_F(SecureRawServerTest, MessagesAreSealedAndBulkDataIsNot) {
  PendingCall call = StartCall(binding_, {.text = "a secret text", .data = "bulk data"});
  RawSocket socket = Authenticate();
  const RawFrame request = socket.ReadFrame(true);
  EXPECT_EQ(request.Bytes().find("secret"), std::string::npos);
  // The ticket went with the authentication, and requests under the session key leave it out.
  EXPECT_EQ(request.ticket, "");
  EXPECT_EQ(request.Message(sessionKey_), RequestBytes("a secret text"));
  EXPECT_EQ(request.data, "bulk data");

  const RpcHeader reply = ReplyHeader(request.Header(sessionKey_).value());
  socket.Dribble(RawFrame::Sealed(sessionKey_, reply, ReplyBytes("answer")).Bytes());
  EXPECT_EQ(call.get().text(), "answer");
}

TEST_F(SecureRawServerTest, WrongAnswerToTheChallengeFailsTheCall) {
  // An answer that lacks something or has a key of the wrong size is EINVAL, and an error in the
  // status is passed on as it is. The last case takes the one off again and so returns the bare
  // challenge, which is EACCES.
  const std::pair<Edit, int> cases[] = {
      {[](auto& r) { r.clear_status(); }, EINVAL},
      {[](auto& r) { r.set_status(EIO); }, EIO},
      {[](auto& r) { r.clear_challengeresponse(); }, EINVAL},
      {[](auto& r) { r.clear_sessionkey(); }, EINVAL},
      {[](auto& r) { *r.mutable_sessionkey() = KeyOfBytes('k', 31); }, EINVAL},
      {[](auto& r) { r.set_challengeresponse(r.challengeresponse() - 1); }, EACCES},
  };
  for (const auto& [edit, err] : cases) {
    PendingCall call = StartCall(binding_);
    RawSocket socket = Authenticate(edit);
    EXPECT_EQ(call.get().err, err);
    // The binding gives the connection up, so the next case's call makes a new one for
    // Authenticate to accept.
    EXPECT_TRUE(socket.IsClosedByPeer());
  }
}

TEST_F(SecureRawServerTest, AuthenticationOutlivesOneAddressThatFailsAndOneThatHangs) {
  // The short backlog leaves no room for the third of the addresses below, which is the one that
  // hangs.
  RawListener listener(/*backlog=*/1);
  RpcBinding* binding =
      Bind(listener.port(), {kLoopback, kLoopback + 1, kLoopback + 2}, kSecureCluster);
  PendingCall call = StartCall(binding);
  // Nothing is accepted before this point, since that would make room in the queue for the third
  // connection.
  ASSERT_TRUE(WaitFor([&] { return binding->connectState_ == ConnectState::Authenticating; }));
  RawSocket working = listener.Accept(), failing = listener.Accept();
  ASSERT_TRUE(WaitFor([&] { return working.HasInput() || failing.HasInput(); }));
  // The challenge goes out on one connection only, and it may be either. The one with input is
  // kept as working, and the other is closed in the middle of the authentication.
  if (failing.HasInput()) std::swap(working, failing);

  failing.Close();
  AnswerChallenge(working);
  const RpcHeader request = ReadRequest(working, sessionKey_);
  working.Send(RawFrame::Sealed(sessionKey_, ReplyHeader(request), ReplyBytes("ok")));
  EXPECT_EQ(call.get().text(), "ok");
}

TEST_F(SecureRawServerTest, ForgedReplyClosesTheConnection) {
  // With a server key this process could open a ticket too. The reply sealed with another user's
  // ticket must be refused all the same.
  SecureHome::InstallServerKey();
  const std::pair<const char*, std::function<void(RawFrame&, RpcHeader)>> cases[] = {
      {"header bit", [](RawFrame& f, auto) { f.header[20] ^= 1; }},
      {"message bit", [](RawFrame& f, auto) { f.message[17] ^= 1; }},
      {"header too short to be sealed", [](RawFrame& f, auto) { f.header.resize(10); }},
      {"message too short to be sealed", [](RawFrame& f, auto) { f.message.resize(31); }},
      {"not sealed",
       [](RawFrame& f, RpcHeader h) {
         f = RawFrame::Plain(h, ReplyBytes("x"));
         f.longPrefix = true;
       }},
      {"sealed with some user's ticket",
       [](RawFrame& f, RpcHeader h) {
         const TicketAndKey other = SecureHome::MakeTicket({.uid = kUser + 1});
         f = RawFrame::Sealed(other.userkey(), h, ReplyBytes("x"), other.encryptedticket());
       }},
      {"another connection's",
       [&](RawFrame& f, RpcHeader h) {
         h.set_connid(h.connid() + 1);
         f = RawFrame::Sealed(sessionKey_, h, ReplyBytes("x"));
       }},
  };
  for (const auto& [name, forge] : cases) {
    SCOPED_TRACE(name);
    PendingCall call = StartCall(binding_);
    RawSocket socket = Authenticate();
    const RpcHeader header = ReplyHeader(ReadRequest(socket, sessionKey_));
    RawFrame reply = RawFrame::Sealed(sessionKey_, header, ReplyBytes("x"));
    // Gets the good reply to damage, and its header for the cases that build a new frame.
    forge(reply, header);
    socket.Send(reply);
    EXPECT_EQ(call.get().err, EFAULT);
  }
}

TEST_F(SecureRawServerTest, OfferedKeyIsAdoptedAndThePreviousStillUnseals) {
  // No pending key of the caller's own is smaller than this.
  const Key smallest = KeyOfBytes('\0');
  // Each step's requestKey shows what the step before it did. The second request still uses
  // sessionKey_, so the offer of 5 bytes was ignored; the third uses smallest, so that offer was
  // taken. The later offers have the number 0 again and come too late, which the fourth request
  // confirms.
  const struct {
    const char* name;
    const Key& requestKey;
    Key offer;
    uint32_t keyNum;
  } steps[] = {
      {"an offer of the wrong size is ignored", sessionKey_, KeyOfBytes('\0', 5), 0},
      {"a good one is taken", sessionKey_, smallest, 0},
      {"an outdated one is ignored", smallest, KeyOfBytes('\1'), 0},
      {"so the key stays", smallest, KeyOfBytes('\1'), 0},
  };
  std::optional<RawSocket> socket;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    PendingCall call = StartCall(binding_);
    // Only the first call connects. The later steps stay on this connection, as its keys are what
    // is tested.
    if (!socket) socket = Authenticate();
    RpcHeader reply = ReplyHeader(ReadRequest(*socket, step.requestKey));
    *reply.mutable_nextsessionkey() = step.offer;
    reply.set_keynum(step.keyNum);
    // Sealed with the first key in every step, even after the caller has moved to the new one, so
    // the previous key must still open replies.
    socket->Send(RawFrame::Sealed(sessionKey_, reply, ReplyBytes("ok")));
    EXPECT_EQ(call.get().text(), "ok");
  }
  Key copy;
  EXPECT_TRUE(binding_->CopySessionKey(&copy));
  EXPECT_EQ(copy.key(), smallest.key());
  RpcThr::CloseBinding(binding_);
  EXPECT_FALSE(binding_->CopySessionKey(&copy));
}

TEST_F(SecureRawServerTest, RefreshIsTriedSixTimes) {
  // This call stays unanswered until the end, to show that failed refreshes harm neither the
  // connection nor a call that waits on it.
  PendingCall call = StartCall(binding_);
  RawSocket socket = Authenticate();
  const RpcHeader held = ReadRequest(socket, sessionKey_);
  // With 5 failures the attempts 0 to 4 are rejected and the sixth succeeds, so the result is 0.
  // With 6 the last rejection becomes the result.
  for (int failures : {5, 6}) {
    std::future<int> refresh = RefreshTickets();
    for (int attempt = 0; attempt < 6; ++attempt) {
      const RpcHeader request = ReadRequest(socket, sessionKey_);
      EXPECT_EQ(request.program_proc(), 0x0fa10002u);
      socket.Send(RawFrame::Sealed(
          sessionKey_, attempt < failures ? RejectionHeader(request, 2) : ReplyHeader(request)));
    }
    EXPECT_EQ(refresh.get(), failures == 6 ? ENOSYS : 0);
  }
  socket.Send(RawFrame::Sealed(sessionKey_, ReplyHeader(held), ReplyBytes("")));
  EXPECT_EQ(call.get().err, 0);
}

TEST_F(SecureRawServerTest, PlainBindingThatIsFoundForASecureClusterStartsOver) {
  RawListener other;
  RpcBinding* binding = Bind(other.port());
  PendingCall plain = StartCall(binding);
  RawSocket socket = other.Accept();
  socket.Send(RawFrame::Plain(ReplyHeader(socket.ReadFrame().Header()), ReplyBytes("")));
  ASSERT_EQ(plain.get().err, 0);

  // The same address and port give the same binding, although it was made without a cluster and
  // has a plain connection open.
  ASSERT_EQ(BindSecure(other.port()), binding);
  PendingCall sealed = StartCall(binding);
  EXPECT_TRUE(socket.IsClosedByPeer());
  // The accepted socket is a temporary and is gone after this statement, so the call below has to
  // fail.
  EXPECT_TRUE(other.Accept().ReadFrame(true).sealed);
  EXPECT_NE(sealed.get().err, 0);
}

TEST(AdvertisedAddressesTest, HeaderWithAKeyKeepsThoseThatFit) {
  RpcHeader header = RequestHeader(kTestProgram, EchoProc);
  *header.mutable_sessionkey() = KeyOfBytes('k');
  for (uint32_t i = 0; i < 12; ++i) header.add_ipaddr(0xc0a80000 + i);
  // The address passed here is the last of the twelve, the first to go if the list were simply cut
  // at its end. It must be kept, and end up last.
  TrimAdvertisedAddresses(&header, 0xc0a8000b);
  EXPECT_LE(header.ByteSizeLong() + 32, 150u);
  // Together the two checks put the size plus 32 between 145 and 150 bytes.
  EXPECT_GT(header.ByteSizeLong() + 32 + 6, 150u) << "one more would have fitted";
  EXPECT_EQ(*header.ipaddr().rbegin(), 0xc0a8000b);
}

TEST(SessionKeysTest, SmallerKeyWins) {
  // As a signed char 0x80 would be negative, so low wins only if the bytes are compared as
  // unsigned.
  const Key low = KeyOfBytes('\x01'), high = KeyOfBytes('\x80');
  // Both orders must end with the same key, so the outcome does not depend on which one was set
  // first.
  for (const auto& [first, second] : {std::pair(low, high), std::pair(high, low)}) {
    SessionKeys keys;
    keys.SetSessionKey(first, 0);
    keys.SetSessionKey(second, 0);
    EXPECT_EQ(keys.sessionKey()->key(), low.key());

    EXPECT_FALSE(keys.SessionKeyNeedsRenewal(19));
    EXPECT_TRUE(keys.SessionKeyNeedsRenewal(20));
    // Both offers bear the number 0, so the bytes decide: the larger key is turned down, and the
    // smaller one is still taken after it.
    EXPECT_FALSE(keys.SetNextSessionKey(KeyOfBytes('\xff'), 0));
    EXPECT_TRUE(keys.SetNextSessionKey(KeyOfBytes('\0'), 0));
  }
}

}  // namespace
}  // namespace vesk::fs::test

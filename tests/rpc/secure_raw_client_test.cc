// The serving side of a secure cluster, against a client that lays out its own bytes.

#include <gtest/gtest.h>

#include <functional>

#include "own_network.h"
#include "secure_fixture.h"
#include "support/fake_clock.h"

namespace vesk::fs::test {
namespace {

// These tests speak to the server through bare sockets. Authenticate trades a ticket for a session
// key, and the frames that follow are sealed with that key under rising sequence numbers. ticket_
// is never written to the ticket file, because each frame that needs a ticket carries it itself.
class SecureRawClientTest : public SecureTest {
 protected:
  static std::string Challenge(uint64_t value) {
    AuthenticationReq request;
    request.set_challenge(value);
    return request.SerializeAsString();
  }

  // The frame is sealed with the ticket's user key and carries the encrypted ticket along, from
  // which the server has to get that key.
  static RawFrame WithTicket(const TicketAndKey& ticket, const RpcHeader& header,
                             const std::string& message) {
    return RawFrame::Sealed(ticket.userkey(), header, message, ticket.encryptedticket());
  }

  // Returns the session key.
  static Key Authenticate(RawSocket& socket, const TicketAndKey& ticket,
                          const RpcHeader& header = RequestHeader(ProgramId::SecureServer, 1)) {
    // The answer is the challenge plus one, so the largest value must wrap round to 0. A missing
    // field would read as 0 too, hence the has_challengeresponse check below.
    socket.Send(WithTicket(ticket, header, Challenge(UINT64_MAX)));
    AuthenticationResp response;
    EXPECT_TRUE(response.ParseFromString(socket.ReadFrame(true).Message(ticket.userkey()).value()));
    EXPECT_TRUE(response.has_challengeresponse() && response.challengeresponse() == 0);
    return response.sessionkey();
  }

  static RpcHeader Echo(uint64_t sequence) {
    return RequestHeader(kTestProgram, EchoProc, sequence);
  }

  // Moves the server's clock on until a reply offers the next key. Uses sequence numbers below
  // 1000.
  static RpcHeader AwaitOffer(RawSocket& socket, const Key& key) {
    RpcHeader reply;
    // Begins at 2 and rises by one each time, since the server closes a connection that repeats a
    // number. If no offer comes by 999, the header returned has no next key.
    for (uint64_t sequence = 2; sequence < 1000 && !reply.has_nextsessionkey(); ++sequence) {
      socket.Send(RawFrame::Sealed(key, RequestHeader(kTestProgram, AdvanceClockProc, sequence)));
      reply = socket.ReadFrame(true).Header(key).value();
    }
    return reply;
  }

  RawSocket Connect() { return RawSocket::Connect(server_.port()); }

  TestServer server_{TestServer::kSecure};
  const TicketAndKey ticket_ = SecureHome::MakeTicket({.uid = kUser});
};

TEST_F(SecureRawClientTest, FailedAuthenticationIsRejectedInTheClear) {
  const RpcHeader header = RequestHeader(ProgramId::SecureServer, 1);
  // Starts from a good frame and applies one edit, so that each case has a single fault.
  const auto edited = [&](void (*edit)(RawFrame&)) {
    RawFrame frame = WithTicket(ticket_, header, Challenge(1));
    edit(frame);
    return frame;
  };
  const std::pair<const char*, RawFrame> cases[] = {
      {"forged ticket", edited([](RawFrame& f) { f.ticket.back() ^= 1; })},
      {"forged ticket, with data", edited([](RawFrame& f) {
         f.ticket.back() ^= 1;
         // The server has to read past all of this data although it rejects the call, or the next
         // case's frame would be misread.
         f.data.resize(100'000);
       })},
      {"long ticket, no message", edited([](RawFrame& f) {
         f.ticket.resize(2000);
         f.message.clear();
       })},
      {"forged header", edited([](RawFrame& f) { f.header.back() ^= 1; })},
      {"header too short to be sealed", edited([](RawFrame& f) { f.header.resize(31); })},
      {"key that the server lacks",
       WithTicket(SecureHome::MakeTicket({.uid = kUser}, RadiKey), header, Challenge(1))},
      {"no challenge", WithTicket(ticket_, header, "")},
  };
  // All cases share this connection: a rejection must leave it open and in step with the frame
  // boundaries. The server holds a ServerKey and a ClusterKey, so it cannot open the ticket made
  // with RadiKey.
  RawSocket socket = Connect();
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    socket.Send(frame);
    const RawFrame reply = socket.ReadFrame(true);
    ASSERT_FALSE(reply.sealed);
    EXPECT_EQ(reply.Header().program_proc(), 0x00010003u);
  }
}

TEST_F(SecureRawClientTest, NothingIsServedBeforeAuthentication) {
  RawFrame plain = RawFrame::Plain(Echo(1));
  plain.longPrefix = true;
  // A header may name a session key in order to join a binding, but no binding has this one.
  RpcHeader guess = Echo(1);
  *guess.mutable_sessionkey() = KeyOfBytes('g');
  // Good ticket, but a header that lacks a field: refused as a broken frame, not as a bad ticket.
  RpcHeader incomplete = RequestHeader(ProgramId::SecureServer, 1);
  incomplete.clear_callid();
  // Unlike a failed authentication, each of these costs the connection without an answer, so each
  // frame needs a new one.
  for (const RawFrame& frame :
       {plain, RawFrame::Sealed(KeyOfBytes('g'), Echo(1)), WithTicket(ticket_, Echo(1), ""),
        WithTicket(ticket_, guess, ""), WithTicket(ticket_, incomplete, Challenge(1))}) {
    RawSocket socket = Connect();
    socket.Send(frame);
    EXPECT_TRUE(socket.IsClosedByPeer());
  }
}

TEST_F(SecureRawClientTest, ReplayClosesTheConnection) {
  // Each edit is applied to the header that was just accepted with sequence 7. The last two cases
  // move on to 8, which would be fresh, so that only the connection id can be at fault.
  const std::pair<const char*, void (*)(RpcHeader&)> cases[] = {
      {"the same again", [](RpcHeader&) {}},
      {"an earlier one", [](RpcHeader& h) { h.set_sequence(6); }},
      {"another connection's", [](RpcHeader& h) { h.set_sequence(8), h.set_connid(6); }},
      {"no connection's", [](RpcHeader& h) { h.set_sequence(8), h.clear_connid(); }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    RawSocket socket = Connect();
    const Key key = Authenticate(socket, ticket_);
    RpcHeader header = Echo(7);  // Gaps are allowed.
    socket.Send(RawFrame::Sealed(key, header));
    EXPECT_EQ(socket.ReadFrame(true).Header(key).value().sequence(), 7u);
    edit(header);
    socket.Send(RawFrame::Sealed(key, header));
    EXPECT_TRUE(socket.IsClosedByPeer());
  }
}

TEST_F(SecureRawClientTest, ServerSwitchesToItsOfferOnceTheClientDoes) {
  RawSocket socket = Connect();
  const Key first = Authenticate(socket, ticket_);
  const RpcHeader offer = AwaitOffer(socket, first);
  EXPECT_TRUE(offer.has_keynum() && offer.keynum() == 0);

  // AwaitOffer stays below 1000, so the first call here goes out as 1001 and cannot look like a
  // replay.
  uint64_t sequence = 1000;
  // value() fails unless the reply opens with replyKey, so each use also checks which key the
  // server sealed with.
  const auto call = [&](const Key& requestKey, const Key& replyKey) {
    socket.Send(RawFrame::Sealed(requestKey, Echo(++sequence)));
    return socket.ReadFrame(true).Header(replyKey).value();
  };
  const Key& second = offer.nextsessionkey();
  // As long as the client keeps to the first key, the server answers with it and repeats the same
  // offer.
  EXPECT_EQ(call(first, first).nextsessionkey().key(), second.key());
  EXPECT_FALSE(call(second, second).has_nextsessionkey());
  // After the switch a request under the old key is still opened, but its reply comes under the
  // new one.
  call(first, second);
}

TEST_F(SecureRawClientTest, ClusterKeyTicketMayImpersonate) {
  RawSocket socket = Connect();
  // The ticket does not ask for impersonation. The right comes from the kind of key that sealed
  // it, since an ordinary ticket for kUser has no such right.
  const Key key = Authenticate(socket, SecureHome::MakeTicket({.uid = kUser}, ClusterKey));
  socket.Send(RawFrame::Sealed(key, Echo(2)));
  TestReply reply;
  ASSERT_TRUE(reply.ParseFromString(socket.ReadFrame(true).Message(key).value()));
  EXPECT_TRUE(reply.mayimpersonate());
}

TEST_F(SecureRawClientTest, BadRefreshIsAnswered) {
  RawSocket socket = Connect();
  const Key key = Authenticate(socket, ticket_);
  uint64_t sequence = 1;
  // The three go over one connection with sequences 2, 3 and 4. A bad refresh must neither close
  // it nor spoil the session key, or the next request would get no answer.
  for (const char* request : {"\xff", "", "\x0a\x03xyz"}) {
    socket.Send(
        RawFrame::Sealed(key, RequestHeader(ProgramId::SecureServer, 2, ++sequence), request));
    EXPECT_EQ(socket.ReadFrame(true).Message(key), "\x08\x16") << "status EINVAL";
  }
}

// Connections from the loopback network never share a binding, so these tests need real addresses.
class ManyAddressesTest : protected OwnNetwork, public SecureRawClientTest {
 protected:
  // OwnNetwork is the first base, so it is constructed before the transport starts and before
  // server_ starts its process. Skipping here keeps the test body from running, though the members
  // exist already.
  void SetUp() override {
    if (!entered()) GTEST_SKIP() << "this process may not have a network of its own";
  }

  RawSocket ConnectFrom(int index) { return RawSocket::Connect(server_.port(), Address(index)); }

  // Authenticates from one of the four addresses that are advertised, and returns the session key.
  static Key Join(RawSocket& socket, const TicketAndKey& ticket, uint32_t connId,
                  uint16_t port = 1) {
    return Authenticate(socket, ticket,
                        Advertising(RequestHeader(ProgramId::SecureServer, 1), connId, port));
  }

  // Usable once on a connection, right after Join, because it sends a fixed sequence number of 2.
  static uint32_t UserSeen(RawSocket& socket, const Key& key, uint32_t connId) {
    socket.Send(RawFrame::Sealed(key, Advertising(Echo(2), connId)));
    TestReply reply;
    EXPECT_TRUE(reply.ParseFromString(socket.ReadFrame(true).Message(key).value()));
    return reply.uid();
  }

  // Every header claims Address(0) to Address(3), whichever address the socket really has. Callers
  // that also give the same port therefore look like one peer, and connId tells their connections
  // apart.
  static RpcHeader Advertising(RpcHeader header, uint32_t connId, uint16_t port = 1) {
    header.set_port(port);
    for (int i = 0; i < 4; ++i) header.add_ipaddr(Address(i));
    header.set_connid(connId);
    return header;
  }
};

TEST_F(ManyAddressesTest, CallsUseEveryConnectionThroughRenewals) {
  FakeClock clock;
  LogIn();
  // The last addresses are the first that a header with a key has no room for.
  RpcBinding* binding = Bind(server_.port(), {Address(10), Address(9), Address(8)}, kSecureCluster);
  // Both clocks move by one tick in each round, ten seconds in all, so keys are renewed while the
  // calls use the three connections. All three must still be up at the end.
  for (int tick = 0; tick < 100; ++tick) {
    clock.Advance(kTick);
    ASSERT_EQ(Call(binding, {.procedure = AdvanceClockProc}).err, 0) << tick;
    ASSERT_EQ(Call(binding).reply.uid(), kUser) << tick;
  }
  EXPECT_EQ(binding->ipsConnected_, 3u);
}

TEST_F(ManyAddressesTest, FurtherConnectionMustShowTheSessionKeyAndANewId) {
  RawSocket first = ConnectFrom(0);
  const Key key = Join(first, ticket_, 5);
  const Key offer = AwaitOffer(first, key).nextsessionkey();

  // Opens a connection without a challenge: the ticket comes with a session key as proof, and the
  // header is that of a first Echo call.
  const auto open = [&](int from, const Key& proof, uint32_t connId) {
    RpcHeader header = Advertising(Echo(1), connId);
    *header.mutable_sessionkey() = proof;
    RawSocket socket = ConnectFrom(from);
    socket.Send(WithTicket(ticket_, header, ""));
    return socket;
  };
  // Each refusal has one cause: a wrong key, the id 5 that first already uses, and Address(7),
  // which lies outside the four advertised. A refused attempt does not use up its id, since 6 is
  // accepted below.
  EXPECT_TRUE(open(1, KeyOfBytes('g'), 6).IsClosedByPeer());
  EXPECT_TRUE(open(2, key, 5).IsClosedByPeer());
  EXPECT_TRUE(open(7, key, 6).IsClosedByPeer()) << "an address that is not advertised";

  // A key that was only offered will do. The two replies take one connection each.
  RawSocket second = open(3, offer, 6);
  // The opening header was itself an Echo, so this is the second call. Both replies are sealed
  // with the offer, also the one on first, because the client has begun to use that key.
  second.Send(RawFrame::Sealed(offer, Advertising(Echo(2), 6)));
  EXPECT_TRUE(first.ReadFrame(true).Header(offer));
  EXPECT_TRUE(second.ReadFrame(true).Header(offer));
}

TEST_F(ManyAddressesTest, UsersWhoClaimTheSameAddressesShareNeitherKeyNorIdentity) {
  // The impostor joins first, so a binding for these addresses and this port already exists when
  // the victim arrives. The victim must not be put on it.
  RawSocket impostor = ConnectFrom(1), victim = ConnectFrom(0);
  const Key impostorsKey = Join(impostor, SecureHome::MakeTicket({.uid = kUser + 1}), 5);
  const Key victimsKey = Join(victim, ticket_, 6);
  ASSERT_NE(impostorsKey.key(), victimsKey.key());
  EXPECT_EQ(UserSeen(impostor, impostorsKey, 5), kUser + 1);
  EXPECT_EQ(UserSeen(victim, victimsKey, 6), kUser);
}

TEST_F(ManyAddressesTest, UserWhoClaimsAServersAddressGetsNoneOfItsCalls) {
  LogIn();
  RawListener target;
  // By advertising target's port along with Address(0), this client claims to be the very server
  // that is called below.
  RawSocket early = ConnectFrom(1);
  ASSERT_EQ(UserSeen(early, Join(early, ticket_, 5, target.port()), 5), kUser);

  TestRequest forward;
  forward.set_ip(Address(0));
  forward.set_port(target.port());
  // Runs on another thread because the server cannot answer until its own call to target has
  // ended, which this test decides.
  auto call = std::async(std::launch::async, [&] {
    TestReply reply;
    return RpcThr::SendRequest(BindSecure(server_.port()), kTestProgram, ForwardProc, forward,
                               &reply);
  });
  // The server's call to that address must drop the client that had claimed it, and then connect
  // to the listener itself.
  ASSERT_TRUE(early.IsClosedByPeer());
  RawSocket genuine = target.Accept();
  // The server's authentication is read but not answered, which keeps its binding to target
  // waiting while late tries the same claim.
  genuine.ReadFrame(true);

  // On the target's binding, this would vouch for the connection that has not answered yet.
  RawSocket late = ConnectFrom(1);
  EXPECT_EQ(UserSeen(late, Join(late, ticket_, 6, target.port()), 6), kUser);
  // Had late's login counted for target's binding, the forwarded request would have been sent
  // here.
  EXPECT_FALSE(genuine.HasInput());
  // Ends the server's waiting call, without which call.get() would not return.
  genuine.Close();
  EXPECT_EQ(call.get(), 0);
}

}  // namespace
}  // namespace vesk::fs::test

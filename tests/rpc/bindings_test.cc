// How bindings are found, and how they use and lose their connections.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "base/server_address.h"
#include "base/stats.h"
#include "own_network.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_server.h"
#include "rpc_fixture.h"
#include "support/bytes.h"
#include "support/fake_clock.h"

namespace vesk::fs::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// More than the buffers of a loopback connection hold.
constexpr size_t kOverfillsASocket = 12 << 20;

// Keeps the binding's own order, which the tests compare: addresses learned later stand at the
// end.
std::vector<uint32_t> AddressesOf(RpcBinding* binding) {
  std::vector<uint32_t> ips;
  for (const RpcConnection& conn : binding->connections()) ips.push_back(conn.ip_);
  return ips;
}

void Answer(RawSocket& socket, const RawFrame& request, const std::string& text) {
  // The reply header is made from the request's, so that the caller can match the answer to its
  // call.
  socket.Send(RawFrame::Plain(ReplyHeader(request.Header()), ReplyBytes(text)));
}

// The header of a request whose other bytes stay in the socket.
RpcHeader ReadHeaderOnly(RawSocket& socket) {
  // Byte 5 of the prefix is the length of the header. Nothing beyond the header is read, so the
  // sender of a large request stays stuck in the middle of writing it.
  const std::string prefix = socket.Read(kPlainPrefixSize);
  return RawFrame{.header = socket.Read(prefix[5])}.Header();
}

// The result of an asynchronous operation, which `start` is given the callback and its argument
// for.
int Await(const std::function<void(CallbackFunc*, void*)>& start) {
  std::promise<int> result;
  std::future<int> future = result.get_future();
  // The callback moves the promise out of `result` before setting it. Otherwise Await could wake
  // up, return and destroy the promise while set_value was still at work on it.
  start([](void* arg,
           int err) { std::exchange(*static_cast<std::promise<int>*>(arg), {}).set_value(err); },
        &result);
  return future.get();
}

using BindingLookupTest = RpcTest;

TEST_F(BindingLookupTest, AnyKnownAddressFindsTheBindingWhichLearnsTheOthers) {
  // The repeated 5 is kept once, and the first address becomes the peer.
  RpcBinding* binding = Bind(7, {5, 5, 3});
  EXPECT_THAT(AddressesOf(binding), ElementsAre(5, 3));
  EXPECT_EQ(binding->GetPeer(), MakeServerAddress(5, 7));
  EXPECT_FALSE(binding->peerLocal_);
  EXPECT_TRUE(Bind(7)->peerLocal_);

  // The same address on another port, or behind another natIp, is another peer.
  EXPECT_NE(Bind(8, {5}), binding);
  EXPECT_NE(RpcBinding::GetBindingTo({{5}}, 7, {.natIp = 1}), binding);
  RpcBinding* neighbour = Bind(7, {6});
  // Address 3 leads to the binding. The unknown 9 is added to it, but 6 already belongs to the
  // neighbour and stays there.
  EXPECT_EQ(Bind(7, {9, 3, 6}), binding);
  EXPECT_THAT(AddressesOf(binding), ElementsAre(5, 3, 9));
  EXPECT_EQ(Bind(7, {6}), neighbour);

  std::vector<uint32_t> many(14);
  std::iota(many.begin(), many.end(), 100);
  // Of the 14 addresses 100 to 113, a binding takes the first 12, up to 111.
  EXPECT_THAT(AddressesOf(RpcBinding::GetBindingTo(many, 7)), ElementsAreArray(many.data(), 12));
}

// A plain TEST without the RpcTest fixture, so this test starts nothing before it asks for a
// binding.
TEST(BindingBeforeStartTest, ThereIsNone) { EXPECT_EQ(Bind(7), nullptr); }

// A binding with two connections to a raw server; the next frame goes to the first of `sockets_`.
class TwoConnectionsTest : public RpcTest {
 protected:
  TwoConnectionsTest() {
    // The first call makes the binding connect to both of its addresses, though it travels over
    // just one of them.
    PendingCall call = StartCall(binding_);
    for (int i = 0; i < 2; ++i) sockets_.push_back(listener_.Accept());
    // Both must count as connected before the calls of a test begin, or they would not take turns.
    EXPECT_TRUE(WaitFor([&] { return binding_->ipsConnected_ == 2; }));
    EXPECT_TRUE(WaitFor([&] { return sockets_[0].HasInput() || sockets_[1].HasInput(); }));
    // The connections take turns. The one that carried this call goes to the back, so that the
    // next frame arrives at sockets_[0].
    if (sockets_[0].HasInput()) std::swap(sockets_[0], sockets_[1]);
    Answer(sockets_[1], sockets_[1].ReadFrame(), "");
    EXPECT_EQ(call.get().err, 0);
  }

  RawListener listener_;
  // Two loopback addresses give the binding two connections to one listener.
  RpcBinding* binding_ = Bind(listener_.port(), {kLoopback, kLoopback + 1});
  std::vector<RawSocket> sockets_;
};

TEST_F(TwoConnectionsTest, CallsTakeTurnsAndALostConnectionFailsOnlyItsOwn) {
  PendingCall first = StartCall(binding_);
  sockets_[0].ReadFrame();
  PendingCall second = StartCall(binding_);
  const RawFrame request = sockets_[1].ReadFrame();

  // The first request had already been read whole, so it is not sent again on the other connection
  // as a half-written one would be. Its call fails, and the second call goes on undisturbed.
  sockets_[0].Close();
  EXPECT_EQ(first.get().err, ECONNRESET);
  Answer(sockets_[1], request, "second");
  EXPECT_EQ(second.get().text(), "second");
}

TEST_F(TwoConnectionsTest, HalfWrittenRequestIsSentAgainOnTheOtherConnection) {
  const std::string data = RandomBytes(kOverfillsASocket);
  PendingCall call = StartCall(binding_, {.data = data});
  // With only the header read, most of the 12 MiB cannot have been written when the connection
  // closes.
  const RpcHeader before = ReadHeaderOnly(sockets_[0]);
  sockets_[0].Close();

  const RawFrame request = sockets_[1].ReadFrame();
  // Compared inside EXPECT_TRUE so that a failure does not print 12 MiB.
  EXPECT_TRUE(request.data == data);
  EXPECT_EQ(request.Header().callid(), before.callid());
  // It is still the same call, but its header names the new connection, so the header has to be
  // made anew for the second sending.
  EXPECT_NE(request.Header().connid(), before.connid());
  Answer(sockets_[1], request, "resent");
  EXPECT_EQ(call.get().text(), "resent");
}

class BlockedWriteTest : public RpcTest {
 protected:
  RawListener listener_;
  RpcBinding* binding_ = Bind(listener_.port());
};

TEST_F(BlockedWriteTest, EarlyReplyCountsOnlyOnceTheRequestIsWritten) {
  PendingCall call = StartCall(binding_, {.data = std::string(kOverfillsASocket, 'x')});
  RawSocket socket = listener_.Accept();
  socket.Send(RawFrame::Plain(ReplyHeader(ReadHeaderOnly(socket)), ReplyBytes("early")));
  // Waits until the reply has reached this process. Without that, the next check would hold simply
  // because nothing had arrived.
  ASSERT_TRUE(WaitFor([] { return serverStats(0).rpc.bytesRecd > 0; }));
  EXPECT_FALSE(IsDone(call));
  // Draining the socket lets the rest of the request be written, and only then does the reply that
  // came earlier complete the call.
  socket.Read(kOverfillsASocket);
  EXPECT_EQ(call.get().text(), "early");
}

TEST_F(BlockedWriteTest, TimeOutClosesTheConnectionAndFailsTheCallsBehind) {
  FakeClock clock;
  RpcBinding::timeoutSeconds_ = 5;
  PendingCall stuck = StartCall(binding_, {.data = std::string(kOverfillsASocket, 'x')});
  RawSocket socket = listener_.Accept();
  // An early reply whose data nobody will read.
  socket.Send(
      RawFrame::Plain(ReplyHeader(ReadHeaderOnly(socket)), ReplyBytes(""), std::string(5000, 'y')));
  // This call may not time out by itself, so its ETIMEDOUT below can only come from the connection
  // being closed under it.
  PendingCall queued = StartCall(binding_, {.procedure = EchoProc | RpcBinding::kDoNotTimeout});
  // The second call must be waiting behind the first before the clock moves, or it would miss the
  // closing.
  ASSERT_TRUE(WaitFor([] { return serverStats(0).rpc.callsMade == 2; }));

  ASSERT_TRUE(clock.AdvanceUntil(kTick, [&] { return IsDone(stuck); }));
  EXPECT_EQ(stuck.get().err, ETIMEDOUT);
  EXPECT_EQ(queued.get().err, ETIMEDOUT);
}

// This process serves, and the test answers each call itself.
class IncomingTest : public ::testing::Test {
 protected:
  IncomingCall CallFrom(RawSocket& socket, const RpcHeader& header = Request(),
                        const std::string& data = "") {
    socket.Send(RawFrame::Plain(header, RequestBytes(""), data));
    // Takes the next call that reached this process, from whatever socket, so no other call may be
    // waiting when this is used.
    return RpcThr::JavaFetchNewCall();
  }

  // The same for a test that cares only about the binding. The call is released at once.
  RpcBinding* BindingOf(RawSocket& socket, const RpcHeader& header = Request()) {
    const IncomingCall call = CallFrom(socket, header);
    Release(call);
    return call.binding;
  }

  void Release(const IncomingCall& call) {
    // Waits for the release to finish, so a test can go on to use the same connection.
    EXPECT_EQ(Await([&](auto done, void* arg) {
                call.binding->ReleaseResources(call.context, done, arg, &wa_);
              }),
              0);
  }

  static RpcHeader Request() { return RequestHeader(kTestProgram, EchoProc); }

  static constexpr int kPrograms[] = {kTestProgram};
  // The listed program's calls are kept for JavaFetchNewCall, which is how the test gets hold of
  // them.
  const int port_ = RpcThr::Initialize(0, nullptr, 0, kPrograms);
  RpcWorkArea wa_;
};

TEST_F(IncomingTest, ReleasedCallLeavesTheStreamInStep) {
  RawSocket socket = RawSocket::Connect(port_);
  // Nobody fetches the 5000 bytes of data. The release has to take them out of the stream, or the
  // next header would be read from the middle of them.
  Release(CallFrom(socket, Request(), std::string(5000, 'x')));

  const IncomingCall call = CallFrom(socket);
  const std::string reply = ReplyBytes("serialized");
  EXPECT_EQ(Await([&](auto done, void* arg) {
              call.binding->SendSerializedReply(call.context, AsBytes(reply), {}, done, arg, &wa_);
            }),
            0);
  EXPECT_EQ(socket.ReadFrame().message, reply);
}

TEST_F(IncomingTest, CallsOutliveTheirConnectionAndTheBindingIsReusedMuchLater) {
  FakeClock clock;
  RawSocket socket = RawSocket::Connect(port_);
  const IncomingCall plain = CallFrom(socket);
  std::string data(5000, 'x');
  // Its data is left in the socket on purpose, for the attempt to fetch it after the connection is
  // gone.
  const IncomingCall withData = CallFrom(socket, Request(), data);
  RpcBinding* binding = plain.binding;
  EXPECT_EQ(Await([&](auto done, void* arg) {
              binding->CloseIncomingConnection(plain.context, done, arg, &wa_);
            }),
            0);
  EXPECT_TRUE(socket.IsClosedByPeer());
  const iovec buffer = {data.data(), data.size()};
  // The data went with the connection. The plain call was itself used to close it, so a reply to
  // that one is stale instead.
  EXPECT_EQ(RpcThr::GetData(binding, withData.context, {&buffer, 1}), ENOTCONN);
  EXPECT_EQ(RpcThr::SendReply(binding, plain.context, nullptr), ESTALE);
  // The caller's header advertised no address, so there is nowhere to connect to for a call back.
  EXPECT_EQ(Call(binding).err, EADDRNOTAVAIL);

  // After 890 seconds the old binding is still set aside and a new connection gets another. The 20
  // seconds more, 910 in all, take it past the limit, and it is given out again.
  clock.Advance(890s);
  RawSocket soon = RawSocket::Connect(port_);
  EXPECT_NE(BindingOf(soon), binding);
  clock.Advance(20s);
  EXPECT_EQ(Call(binding).err, EADDRNOTAVAIL);  // The event loop takes a turn.
  RawSocket later = RawSocket::Connect(port_);
  EXPECT_EQ(BindingOf(later), binding);
}

// Connections from the loopback network never share a binding, so these tests need real addresses.
class AdvertisingPeerTest : protected OwnNetwork, public IncomingTest {
 protected:
  // OwnNetwork is the first base, so the network is entered before IncomingTest starts listening.
  // If that was not possible the test body is skipped.
  void SetUp() override {
    if (!entered()) GTEST_SKIP() << "this process may not have a network of its own";
  }

  RawSocket ConnectFrom(int index) { return RawSocket::Connect(port_, Address(index)); }

  static RpcHeader Advertising(uint16_t port, std::initializer_list<uint32_t> ips) {
    // The port and addresses are those at which the sender says it can be reached itself. They
    // need not match where the connection comes from.
    RpcHeader header = Request();
    header.set_port(port);
    for (const uint32_t ip : ips) header.add_ipaddr(ip);
    return header;
  }
};

TEST_F(AdvertisingPeerTest, ConnectionsOfOnePeerShareABindingThatCarriesCallsBack) {
  const RpcHeader header = Advertising(9, {Address(0), Address(1)});
  RawSocket first = ConnectFrom(0), second = ConnectFrom(1), translated = ConnectFrom(2);
  RpcBinding* binding = BindingOf(first, header);
  const IncomingCall call = CallFrom(second, header);
  EXPECT_EQ(call.binding, binding);
  // The address is the one this connection really came from, while the port is the advertised one.
  EXPECT_EQ(call.context->peerInfo_, MakeServerAddress(Address(1), 9));

  // The source, Address(2), is not among the advertised addresses, so it is taken for a translated
  // one. It is kept as natIp_ and sets this peer apart from the one that really has Address(0).
  const IncomingCall behindNat = CallFrom(translated, Advertising(9, {Address(0)}));
  EXPECT_NE(behindNat.binding, binding);
  EXPECT_EQ(behindNat.context->natIp_, Address(2));
  Release(call);
  Release(behindNat);

  // Looking up an advertised address finds the binding that the incoming connections made.
  ASSERT_EQ(Bind(9, {Address(1)}), binding);
  PendingCall back = StartCall(binding);
  // The call goes out over a connection that the peer opened; nothing listens on port 9.
  Answer(first, first.ReadFrame(), "back");
  EXPECT_EQ(back.get().text(), "back");
}

TEST_F(AdvertisingPeerTest, ConnectionsThatThePeerMustHaveLostAreClosed) {
  std::vector<RawSocket> sockets;
  std::vector<RpcBinding*> bindings;
  // Makes one connection more than kAddresses, all from the same address. The first kAddresses
  // share a binding. The extra one is more than the peer can still have open, so the old ones are
  // closed and it starts a binding of its own.
  for (int i = 0; i <= kAddresses; ++i) {
    sockets.push_back(ConnectFrom(0));
    bindings.push_back(BindingOf(sockets.back(), Advertising(9, {Address(0)})));
  }
  EXPECT_EQ(bindings[kAddresses - 1], bindings.front());
  EXPECT_NE(bindings[kAddresses], bindings.front());
  for (int i = 0; i < kAddresses; ++i) EXPECT_TRUE(sockets[i].IsClosedByPeer()) << i;
}

TEST_F(AdvertisingPeerTest, StrangerCannotJoinASecureBindingOrPointItElsewhere) {
  RpcBinding* binding = Bind(9, {Address(0)}, kSecureCluster);
  RawSocket stranger = ConnectFrom(1);
  // The stranger advertises Address(0), which would lead to the binding if it were not secure, and
  // its own Address(1) along with it.
  EXPECT_NE(BindingOf(stranger, Advertising(9, {Address(0), Address(1)})), binding);
  EXPECT_EQ(binding->connectState_, ConnectState::Disconnect);
  for (const RpcConnection& conn : binding->connections()) {
    // Address(1) may have been noted or not, but only the address that Bind was given counts as
    // named by the caller.
    EXPECT_EQ(conn.namedByCaller_, conn.ip_ == Address(0));
  }
}

TEST_F(AdvertisingPeerTest, WhiteListKeepsOthersOut) {
  RpcServer::Find(0, 0)->InitWhiteList("192.168.1/24");
  // Address(0) is outside the listed range and Address(1) inside it. Loopback is let in although
  // it is not listed.
  EXPECT_TRUE(ConnectFrom(0).IsClosedByPeer());
  RawSocket listed = ConnectFrom(1), loopback = RawSocket::Connect(port_);
  EXPECT_NE(BindingOf(listed), nullptr);
  EXPECT_NE(BindingOf(loopback), nullptr);
}

TEST(ListenersTest, ServerHasAtMostFourAndServesItsOwnAddressInProcess) {
  RpcServer server({});
  const int port = server.ListenOn(0, /*isWellKnownServer=*/true);
  EXPECT_EQ(ListenPort(), port);
  EXPECT_TRUE(Bind(port)->IsInProcess());
  // Errors are negative, as a positive result is a port. This failed attempt does not use up one
  // of the four places: three more listeners still fit, and only the next is refused.
  EXPECT_EQ(server.ListenOn(port, false), -EADDRINUSE);
  for (int i = 0; i < 3; ++i) EXPECT_GT(server.ListenOn(0, false), 0);
  EXPECT_EQ(server.ListenOn(0, false), -E2BIG);
  // The port of the well-known listener stays the one reported, whatever is added after it.
  EXPECT_EQ(ListenPort(), port);
}

TEST(ListenersTest, StartFailsForWantOfAnyDescriptor) {
  // The sanitizers need a descriptor of their own the first time they check a type.
  ASSERT_EQ(RpcThr::Initialize(RawListener().port()), -EADDRINUSE);

  // dup returns the lowest free number, and the temporary closes it again at once.
  const int firstFree = UniqueFd(dup(0)).get();
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The two epoll sets and the listener, in turn.
  for (rlim_t available = 0; available < 3; ++available) {
    // The limit is one above the highest number allowed, so this leaves just `available`
    // descriptors, starting at firstFree. With 0 the first epoll set fails, with 1 the second, and
    // with 2 the listener.
    const rlimit lowered = {firstFree + available, limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const int result = RpcThr::Initialize(0);
    // Restored before the checks, which may need descriptors themselves.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(result, -EMFILE) << available;
    EXPECT_EQ(RpcServer::Find(0, 0), nullptr);
  }
  // A start still works after three failed ones, so they left nothing behind that stands in its
  // way.
  EXPECT_GT(RpcThr::Initialize(0), 0);
}

TEST(SecondServerTest, RunsItsOwnLoopBesideTheFirst) {
  ASSERT_GT(RpcThr::Initialize(0), 0);
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, ends), 0);
  const UniqueFd sender(ends[1]);
  // Static, so that the lambda can use it without a capture and it outlives the test body, as the
  // detached thread may still be running then.
  static std::atomic<uint32_t> watcherQueue = 0;
  const auto watcher = [](int /*fd*/) {
    watcherQueue = GlobalDispatch::GetMyCpuQid();
    return 1;
  };
  // Not deleted, because the detached thread goes on using it.
  auto* server = new RpcServer({.serverId = 1});
  ASSERT_GT(server->ListenOn(0, false), 0);
  ASSERT_EQ(server->ListenOnUdpSocket(ends[0], watcher), 0);
  std::thread([server] { server->Run(); }).detach();

  RawListener listener;
  RpcBinding* binding = RpcBinding::GetBindingTo({{kLoopback}}, listener.port(), {.serverId = 1});
  // Address and port are the same, but each server keeps bindings of its own.
  EXPECT_NE(binding, Bind(listener.port()));
  // Joined at the end of the test, before the listener it uses is destroyed. Its last check waits
  // for the CloseBinding below.
  const std::jthread peer([&] {
    RawSocket socket = listener.Accept();
    Answer(socket, socket.ReadFrame(), "second");
    EXPECT_TRUE(socket.IsClosedByPeer());
  });
  const TestRequest request;
  TestReply reply;
  RpcWorkArea wa;
  EXPECT_EQ(Await([&](auto done, void* arg) {
              binding->SendRequest(kTestProgram, EchoProc, &request, {}, 60, &reply, nullptr, done,
                                   arg, &wa);
            }),
            0);
  EXPECT_EQ(reply.text(), "second");
  EXPECT_EQ(Await([&](auto done, void* arg) { binding->CloseBinding(done, arg, &wa); }), 0);

  ASSERT_EQ(write(sender.get(), "x", 1), 1);
  // The watcher ran on the queue of the second server, so the socket is served by that server's
  // loop and not by the first.
  EXPECT_TRUE(WaitFor([] { return watcherQueue == GlobalDispatch::CpuQ_Rpc1; }));
}

TEST(PollerTest, EventsOfAClosedSocketAreNotReported) {
  Poller poller;
  ASSERT_EQ(poller.Open("test"), 0);
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  for (const int end : ends) ASSERT_EQ(poller.AddSocketToConnect(end, 7), 0);  // Both writable.
  // Both sockets are writable, so this one wait collects an event for each of them.
  ASSERT_EQ(poller.Wait(-1), 0);
  const UniqueFd reported(poller.NextEvent()->sock);
  // The index picks the socket not yet reported: if that was ends[0] the comparison gives 1,
  // otherwise 0. Its event has already been collected, and NextEvent must now pass over it.
  poller.RemoveSocketFromListen(ends[ends[0] == reported.get()]);
  EXPECT_FALSE(poller.NextEvent());
}

}  // namespace
}  // namespace vesk::fs::test

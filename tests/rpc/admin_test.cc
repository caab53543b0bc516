// The administration program of another process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/program_id.h"
#include "own_network.h"
#include "rpc/rpc_admin_server.h"
#include "rpc/rpc_program.h"
#include "rpc/rpc_trace.h"
#include "rpc_fixture.h"
#include "rpcadminserver.pb.h"
#include "security.pb.h"
#include "support/wait_for.h"

namespace vesk::fs::test {
namespace {

// Exercises the administration program from both sides. AdminTest sends requests to a server in
// another process, and also has that server make calls, so that the effect of removing an address
// can be watched from a raw listener. AdminCallerTest turns this round: raw sockets call the
// programs of this process, as another user, as the same user or from an address off loopback, and
// the reply header tells whether the call was let in. The last test pages through a listing
// directly, without a connection. Listings are state held by the server, so the order of requests
// matters.
constexpr uint32_t kOtherLoopback = 0x7f000002;

class AdminTest : public RpcTest {
 protected:
  template <typename Response>
  Response Ask(RpcAdminProg procedure, const MessageLite& request) {
    Response response;
    // This checks only that the call itself went through. What the procedure decided is in the
    // response, for the caller to look at.
    EXPECT_EQ(
        RpcThr::SendRequest(binding_, ProgramId::RpcAdminServer, procedure, request, &response), 0);
    return response;
  }

  int SetLevel(int level) {
    RpcTraceRequest request;
    request.set_level(level);
    return Ask<RpcTraceResponse>(TraceLevelProc, request).level();
  }

  QueryBindingsResponse List(uint32_t host, int start = 0) {
    QueryBindingsRequest request;
    request.set_host(host);
    request.set_start(start);
    return Ask<QueryBindingsResponse>(QueryBindingProc, request);
  }

  // A new listing, once the server's clock has been moved past the life of the last.
  QueryBindingsResponse ListAgain(uint32_t host) {
    QueryBindingsResponse listing;
    // The clock to be moved is in the server's process, so it is advanced by a call, again and
    // again until the server no longer answers EAGAIN.
    EXPECT_TRUE(WaitFor([&] {
      Call(binding_, {.procedure = AdvanceClockProc});
      listing = List(host);
      return listing.status() != EAGAIN;
    }));
    return listing;
  }

  int Remove(uint32_t host) {
    RemoveBindingRequest request;
    request.set_host(host);
    return Ask<RemoveBindingResponse>(RemoveIpFromBindingProc, request).status();
  }

  // The result of a call that the server makes.
  std::future<int> HaveServerCall(uint32_t ip, uint16_t port) {
    // Runs on another thread because the request is not answered until the server's own call has
    // ended, and meanwhile the test has to play the target of that call.
    return std::async(std::launch::async, [=, this] {
      TestRequest request;
      request.set_ip(ip);
      request.set_port(port);
      TestReply reply;
      EXPECT_EQ(RpcThr::SendRequest(binding_, kTestProgram, ForwardProc, request, &reply), 0);
      return reply.status();
    });
  }

  TestServer server_;
  // Declared after server_, whose port it needs.
  RpcBinding* binding_ = Bind(server_.port());
};

TEST_F(AdminTest, SetsAndReadsTheTraceLevel) {
  // Only the low 14 bits are kept: 70000 - 4 * 16384 = 4464.
  EXPECT_EQ(SetLevel(70000), 70000 & 0x3fff);
  EXPECT_EQ(Call(binding_, {.data = std::string(5000, 'x'), .replyRoom = 5000}).err, 0);
  // A negative level changes nothing and returns the current one, so it serves as a query.
  EXPECT_EQ(SetLevel(-1), 70000 & 0x3fff);
  // An unset level reads as 0 and is set like any other number; leaving it out is not a query.
  EXPECT_EQ(Ask<RpcTraceResponse>(TraceLevelProc, RpcTraceRequest()).level(), 0);
}

TEST_F(AdminTest, MalformedRequestsAreAnsweredAndUnknownOnesRejected) {
  for (uint16_t procedure : {TraceLevelProc, QueryBindingProc, RemoveIpFromBindingProc}) {
    std::string reply;
    // Sends raw bytes, since a typed request could not be malformed. The lone 0xff is a protobuf
    // tag that breaks off before its end.
    EXPECT_EQ(
        RpcThr::SendJavaRequest(binding_, ProgramId::RpcAdminServer, procedure, AsBytes("\xff"),
                                [&](ByteSpan bytes) { reply = AsStringView(bytes); }),
        0);
    // Tag 08 is field 1 as a varint, and 0x16 is 22, which is EINVAL on Linux. The same bytes fit
    // all three procedures because each response has its status in field 1.
    EXPECT_EQ(reply, "\x08\x16") << "status EINVAL and nothing else";
  }
  RpcTraceResponse response;
  // An unknown procedure fails the call itself, whereas a malformed request gets a response with a
  // status.
  EXPECT_EQ(
      RpcThr::SendRequest(binding_, ProgramId::RpcAdminServer, 4, RpcTraceRequest(), &response),
      ENOSYS);
}

TEST_F(AdminTest, HoldsOneListingAtATime) {
  // A start above 0 continues a listing, and none has been made yet.
  EXPECT_EQ(List(0, 1).status(), EINVAL);
  const QueryBindingsResponse listing = List(0);
  EXPECT_EQ(listing.status(), 0);
  EXPECT_THAT(listing.connections(), ::testing::Contains(::testing::Truly([](const auto& conn) {
                return conn.anon() && conn.ip() == kLoopback && conn.sock() >= 0 &&
                       conn.state() == static_cast<int>(ConnectState::Connected);
              })));
  // Start 0 asks for a new listing, which is refused while the last one is held.
  EXPECT_EQ(List(0).status(), EAGAIN);
  EXPECT_EQ(List(0, -1).status(), EINVAL);
  // Continues the listing held since the first request, so leaving out its first connection gives
  // exactly one fewer, even if connections have come or gone since.
  EXPECT_EQ(List(0, 1).connections_size(), listing.connections_size() - 1);
  EXPECT_EQ(ListAgain(0).status(), 0);
}

TEST_F(AdminTest, RemovedAddressIsNeverConnectedAgain) {
  RawListener target;
  // Uses an address other than kLoopback, over which the test itself talks to the server and which
  // must keep working after the removal.
  std::future<int> waiting = HaveServerCall(kOtherLoopback, target.port());
  RawSocket socket = target.Accept();
  // Once the request has arrived, the server's call is surely waiting for an answer, which it
  // never gets.
  socket.ReadFrame();

  const QueryBindingsResponse listing = List(kOtherLoopback);
  ASSERT_EQ(listing.connections_size(), 1);
  EXPECT_EQ(listing.connections(0).port(), target.port());
  EXPECT_TRUE(listing.connections(0).wkconnection());

  // An address that no binding has is reported, and leaves the others alone.
  EXPECT_EQ(Remove(0x7f000003), ENOENT);
  EXPECT_EQ(Remove(kOtherLoopback), 0);
  EXPECT_EQ(waiting.get(), ECONNREFUSED);
  EXPECT_TRUE(socket.IsClosedByPeer());
  // The refusal is not used up by the first call that meets it. The check after the loop shows
  // that neither call even tried to connect.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(HaveServerCall(kOtherLoopback, target.port()).get(), ECONNREFUSED);
  }
  EXPECT_FALSE(target.HasConnectionWaiting());
  // The removed address stays in the listing, marked as such. A fresh listing is needed, as the
  // one above still shows the connection as it was.
  EXPECT_EQ(ListAgain(kOtherLoopback).connections(0).state(),
            static_cast<int>(ConnectState::BlackList));
}

// Here the address is removed in this process, whose own binding is then closed as a whole.
TEST_F(AdminTest, RemovedAddressStaysRemovedWhenItsBindingIsClosed) {
  RpcBinding::timeoutSeconds_ = 5;  // A call that goes out after all is not answered.
  RawListener target;
  RpcBinding* const removed = Bind(target.port(), {kOtherLoopback});
  PendingCall waiting = StartCall(removed);
  RawSocket socket = target.Accept();
  socket.ReadFrame();

  // A binding to this process's own port, so the removal is carried out on the bindings of this
  // process, among them `removed`.
  RpcBinding* const self = Bind(port_);
  RemoveBindingRequest request;
  request.set_host(kOtherLoopback);
  RemoveBindingResponse response;
  ASSERT_EQ(RpcThr::SendRequest(self, ProgramId::RpcAdminServer, RemoveIpFromBindingProc, request,
                                &response),
            0);
  EXPECT_EQ(response.status(), 0);
  EXPECT_EQ(waiting.get().err, ECONNREFUSED);

  // Closing the binding must not clear the mark on its address, or the next call would connect
  // again.
  EXPECT_EQ(RpcThr::CloseBinding(removed), 0);
  EXPECT_EQ(Call(removed).err, ECONNREFUSED);
  EXPECT_FALSE(target.HasConnectionWaiting());
}

// A socket made by a process of another user: the kernel records that user as its owner.
UniqueFd SocketOfAnotherUser() {
  constexpr uid_t kNobody = 65534;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return UniqueFd();
  UniqueFd mine(pair[0]), theirs(pair[1]);
  const pid_t child = fork();
  if (child == 0) {  // Only system calls from here on.
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    // Made only after the change of user, since the owner is recorded when the socket is created.
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof sock)] = {};
    // The descriptor travels as ancillary data, which goes along with at least one byte of
    // ordinary data.
    char byte = 0;
    iovec iov{&byte, 1};
    msghdr message{
        .msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    // The kernel gives the receiver a descriptor for the same socket, so its owner remains the
    // child's user although this process now holds it.
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof sock);
    __builtin_memcpy(CMSG_DATA(header), &sock, sizeof sock);
    _exit(sendmsg(pair[1], &message, 0) == 1 ? 0 : 1);
  }
  theirs.reset();
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  char byte;
  iovec iov{&byte, 1};
  msghdr message{
      .msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  const bool received = recvmsg(mine.get(), &message, 0) == 1 && CMSG_FIRSTHDR(&message);
  int status = 0;
  // Reaps the child; its exit status tells whether the change of user and the sending both worked.
  waitpid(child, &status, 0);
  if (!received || status != 0) return UniqueFd();
  int sock;
  // Copied rather than read through an int pointer, as CMSG_DATA does not promise alignment.
  memcpy(&sock, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof sock);
  return UniqueFd(sock);
}

// Connects over loopback with a socket made elsewhere, so the server sees a local address and only
// the socket's owner sets the caller apart.
RawSocket ConnectWith(UniqueFd fd, uint16_t port) {
  const sockaddr_in address{AF_INET, htons(port), {htonl(kLoopback)}};
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return RawSocket(std::move(fd));
}

// Calls the programs that this process serves from outside, as the table's callers.
class AdminCallerTest : public RpcTest {
 protected:
  // The reply header packs the program into the upper 16 bits and the procedure into the lower, so
  // this is program 1 with kRejectUnauthenticated as its procedure.
  static constexpr uint32_t kRefused = 65536 + kRejectUnauthenticated;

  struct Procedure {
    const char* name;
    uint16_t program, id;
    std::string request;
    uint32_t strangersAnswer;  // The program and procedure of the reply to a stranger.
  };
  static std::vector<Procedure> Procedures() {
    RpcTraceRequest trace;
    // Were this accepted from a stranger, the trace level would differ from levelBefore_.
    // Likewise, removing kLoopback would make the calls over peer_ fail.
    trace.set_level(3);
    RemoveBindingRequest remove;
    remove.set_host(kLoopback);
    AuthenticationReq challenge;
    challenge.set_challenge(7);
    RefreshTicketReq refresh;
    refresh.set_encryptedticket("not a ticket");
    constexpr uint16_t kAdmin = ProgramId::RpcAdminServer;
    return {
        {"trace level", kAdmin, TraceLevelProc, trace.SerializeAsString(), kRefused},
        {"query bindings", kAdmin, QueryBindingProc, QueryBindingsRequest().SerializeAsString(),
         kRefused},
        {"remove address", kAdmin, RemoveIpFromBindingProc, remove.SerializeAsString(), kRefused},
        // Authentication is for anybody, and proves a ticket, which a stranger does not have.
        {"challenge", ProgramId::SecureServer, ChallengeResponseProc, challenge.SerializeAsString(),
         kRefused},
        {"refresh ticket", ProgramId::SecureServer, RefreshTicketProc, refresh.SerializeAsString(),
         ProgramId::SecureServer * 65536u + RefreshTicketProc},
    };
  }

  // The program and procedure of the answer.
  static uint32_t Ask(RawSocket& socket, const Procedure& procedure) {
    socket.Send(RawFrame::Plain(RequestHeader(procedure.program, procedure.id), procedure.request));
    return socket.ReadFrame().Header().program_proc();
  }

  // Nothing that was refused may have changed: the trace level stands and calls still go out.
  void ExpectNothingChanged() {
    EXPECT_EQ(RpcTrace::Level(0, 0), levelBefore_);
    EXPECT_EQ(Call(peer_).err, 0);
  }

  // Read while the fixture is built, before a stranger has asked for anything.
  const int levelBefore_ = RpcTrace::Level(0, 0);
  TestServer server_;
  RpcBinding* peer_ = Bind(server_.port());
};

TEST_F(AdminCallerTest, StrangersAreRefusedAndTheProcesssOwnUserIsServed) {
  // Shows that calls to the server work beforehand, so a failure later on can be put down to a
  // stranger's request.
  ASSERT_EQ(Call(peer_).err, 0);
  for (const Procedure& procedure : Procedures()) {
    SCOPED_TRACE(procedure.name);
    UniqueFd foreign = SocketOfAnotherUser();
    ASSERT_TRUE(foreign) << "no process of another user could be made";
    RawSocket stranger = ConnectWith(std::move(foreign), port_);
    EXPECT_EQ(Ask(stranger, procedure), procedure.strangersAnswer);
    ExpectNothingChanged();
  }
  RawSocket own = RawSocket::Connect(port_);
  // Listing changes nothing, so it can be let through. The last 0 only fills strangersAnswer,
  // which Ask does not read.
  const Procedure harmless = {"list", ProgramId::RpcAdminServer, QueryBindingProc,
                              QueryBindingsRequest().SerializeAsString(), 0};
  EXPECT_EQ(Ask(own, harmless), ProgramId::RpcAdminServer * 65536u + QueryBindingProc);
}

// A caller that is not on loopback has to show a ticket, whichever user it runs as.
class AdminFromAnotherHostTest : protected OwnNetwork, public AdminCallerTest {
 protected:
  void SetUp() override {
    // OwnNetwork is the first base, so the network is entered before RpcTest is constructed.
    // Skipping here keeps the test body from running without it.
    if (!entered()) GTEST_SKIP() << "this process may not have a network of its own";
  }
};

TEST_F(AdminFromAnotherHostTest, UnauthenticatedCallerIsRefused) {
  for (const Procedure& procedure : Procedures()) {
    SCOPED_TRACE(procedure.name);
    // The user is the one served over loopback in the test above, so it is the address that leads
    // to the refusal.
    RawSocket remote = RawSocket::Connect(port_, Address(0));
    EXPECT_EQ(Ask(remote, procedure), procedure.strangersAnswer);
    ExpectNothingChanged();
  }
}

TEST(AdminPagingTest, PagesHoldAThousandConnections) {
  QueryBindingsResponse all;
  for (int i = 0; i < 2500; ++i) all.add_connections()->set_sock(i);
  const struct {
    // Of 2500 connections, a page from 1499 ends before 2499 and leaves one over, while a page
    // from 1500 ends exactly at 2500 and leaves none. INT_MAX lies past the end, and adding the
    // page size to it would overflow an int.
    int start, size, nextStart;
  } cases[] = {
      {0, 1000, 1000}, {1499, 1000, 2499}, {1500, 1000, 0}, {2000, 500, 0}, {INT_MAX, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    QueryBindingsResponse page;
    RpcAdminServer::CopyNumConnections(&page, all, c.start, 1000);
    ASSERT_EQ(page.connections_size(), c.size);
    // An empty page has no first connection to look at, so the start is then compared with itself.
    EXPECT_EQ(c.size ? page.connections(0).sock() : c.start, c.start);
    EXPECT_EQ(page.hasmore(), c.nextStart != 0);
    EXPECT_EQ(page.start(), c.nextStart);
  }
}

}  // namespace
}  // namespace vesk::fs::test

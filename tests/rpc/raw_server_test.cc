// The calling side, against a server that lays out its own bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <thread>

#include "rpc_fixture.h"
#include "support/bytes.h"
#include "support/fake_clock.h"

namespace vesk::fs::test {
namespace {

using ::testing::AnyOf;

class RawServerTest : public RpcTest {
 protected:
  // Answers the next request on `socket` with `text`.
  static void Answer(RawSocket& socket, const std::string& text) {
    socket.Send(RawFrame::Plain(ReplyHeader(socket.ReadFrame().Header()), ReplyBytes(text)));
  }

  void ExpectNextCallWorks(RawSocket& socket) {
    PendingCall call = StartCall(binding_);
    Answer(socket, "next");
    EXPECT_EQ(call.get().text(), "next");
  }

  RawListener listener_;
  RpcBinding* binding_ = Bind(listener_.port());
};

std::string Varint(uint32_t value) {
  std::string bytes;
  for (; value > 127; value >>= 7) bytes += static_cast<char>(value | 128);
  return bytes + static_cast<char>(value);
}

TEST_F(RawServerTest, RequestIsExactAndADribbledReplyIsRead) {
  PendingCall call = StartCall(binding_, {.text = "hi", .data = "DATA", .replyRoom = 2000});
  RawSocket socket = listener_.Accept();

  const std::string prefix = socket.Read(11);
  const std::string header = socket.Read(prefix[5]);
  std::string expected = FromHex("08 01  15") + header.substr(3, 4) +  // Any epoch.
                         FromHex("1d 01 00 9b 02  20 01  28 01  30 01  38") + Varint(port_);
  std::array<uint32_t, 12> ips;
  for (uint32_t ip : std::span(ips).first(RpcThr::GetLocalIpAddresses(ips))) {
    expected += FromHex("50") + Varint(ip);
  }
  expected += FromHex("60 01");
  EXPECT_EQ(ToHex(header), ToHex(expected));

  char headerXor = 0;
  for (char byte : expected) headerXor ^= byte;
  const char headerSize = static_cast<char>(expected.size());
  EXPECT_EQ(ToHex(prefix), ToHex(std::string{0, 0, 0, static_cast<char>(7 + headerSize + 4 + 4), 0,
                                             headerSize, 4, 0, 0, headerXor, 0x09}));
  EXPECT_EQ(ToHex(socket.Read(8)), "0a 02 68 69 44 41 54 41");

  const std::string data = RandomBytes(2000);
  const RpcHeader request = RawFrame{.header = header}.Header();
  socket.Dribble(RawFrame::Plain(ReplyHeader(request), ReplyBytes("ho"), data).Bytes());
  const CallResult result = call.get();
  EXPECT_EQ(result.err, 0);
  EXPECT_EQ(result.text(), "ho");
  EXPECT_EQ(result.data, data);
}

TEST_F(RawServerTest, BytesOfARawCallAreItsMessage) {
  std::string reply;
  auto call = std::async(std::launch::async, [&] {
    return RpcThr::SendJavaRequest(binding_, kTestProgram, EchoProc, AsBytes("ping"),
                                   [&](ByteSpan bytes) { reply = AsStringView(bytes); });
  });
  RawSocket socket = listener_.Accept();
  const RawFrame request = socket.ReadFrame();
  EXPECT_EQ(request.message, "ping");
  EXPECT_EQ(request.data, "");
  socket.Send(RawFrame::Plain(ReplyHeader(request.Header()), "pong"));
  EXPECT_EQ(call.get(), 0);
  EXPECT_EQ(reply, "pong");
}

TEST_F(RawServerTest, BrokenFrameClosesTheConnection) {
  const auto patch = [](size_t offset, std::string hex) {
    return [=](RpcHeader header) {
      const std::string bytes = FromHex(hex);
      return RawFrame::Plain(header, ReplyBytes("x")).Bytes().replace(offset, bytes.size(), bytes);
    };
  };
  const auto flip = [](size_t offset) {
    return [=](RpcHeader header) {
      std::string bytes = RawFrame::Plain(header, ReplyBytes("x")).Bytes();
      bytes[offset] ^= 1;
      return bytes;
    };
  };
  const auto edit = [](void (*change)(RpcHeader&)) {
    return [=](RpcHeader header) {
      change(header);
      return RawFrame::Plain(header, ReplyBytes("x")).Bytes();
    };
  };
  const struct {
    const char* name;
    std::function<std::string(RpcHeader)> reply;
    int err;
  } cases[] = {
      {"total length 11", patch(0, "00 00 00 0b"), E2BIG},
      {"total length over the limit", patch(0, "82 01 00 08"), E2BIG},
      {"header length 9", patch(4, "00 09"), E2BIG},
      {"header length 151", patch(0, "00 00 10 00 00 97"), E2BIG},
      {"message longer than the frame", patch(6, "06 00 00"), E2BIG},
      {"header check byte", flip(9), EFAULT},
      {"message check byte", flip(10), EFAULT},
      {"version 2", edit([](RpcHeader& h) { h.set_version(2); }), EFAULT},
      {"no call id", edit([](RpcHeader& h) { h.clear_callid(); }), EFAULT},
      {"another sequence number", edit([](RpcHeader& h) { h.set_sequence(9); }), EFAULT},
      {"ticket refused", edit([](RpcHeader& h) { h = RejectionHeader(h, 3); }), kErrInvalidTicket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingCall call = StartCall(binding_);
    RawSocket socket = listener_.Accept();
    socket.Send(c.reply(ReplyHeader(socket.ReadFrame().Header())));
    EXPECT_EQ(call.get().err, c.err);
    EXPECT_TRUE(socket.IsClosedByPeer());
  }
}

TEST_F(RawServerTest, UnusableReplyFailsItsCallAndLeavesTheStreamInStep) {
  const std::string good = ReplyBytes("x");
  const std::string noStatus = FromHex("12 01 78");
  const struct {
    const char* name;
    std::string message;
    size_t dataSize, replyRoom;
    bool rejection;
    int err;
  } cases[] = {
      {"no status", noStatus, 0, 0, false, EPROTO},
      {"no status, with data", noStatus, 100'000, 100'000, false, EPROTO},
      {"malformed", FromHex("ff ff"), 10, 10, false, EPROTO},
      {"data that nobody expects", good, 10, 0, false, EPROTO},
      {"one byte too many, read whole", good, 101, 100, false, EPROTO},
      {"one byte too many", good, 100'001, 100'000, false, EPROTO},
      {"rejection", "", 0, 0, true, ENOSYS},
      {"rejection with data", "", 100'000, 0, true, ENOSYS},
  };
  std::optional<RawSocket> socket;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingCall call = StartCall(binding_, {.replyRoom = c.replyRoom});
    if (!socket) socket = listener_.Accept();
    const RpcHeader request = socket->ReadFrame().Header();
    socket->Send(RawFrame::Plain(c.rejection ? RejectionHeader(request, 2) : ReplyHeader(request),
                                 c.message, RandomBytes(c.dataSize)));
    EXPECT_EQ(call.get().err, c.err);
    ExpectNextCallWorks(*socket);
  }
}

// A call whose reply does not come in time is given up at the server too: its connection closes,
// so that a server that has not carried it out yet never will, and the next call goes on a new
// one. A call exempt from the time-out waits meanwhile on a connection of its own server.
TEST_F(RawServerTest, WithheldReplyTimesOutAndClosesItsConnectionUnlessTheCallIsExempt) {
  FakeClock clock;
  RpcBinding::timeoutSeconds_ = 5;
  RawListener patientServer;
  PendingCall exempt =
      StartCall(Bind(patientServer.port()), {.procedure = EchoProc | RpcThr::kDoNotTimeout});
  RawSocket patient = patientServer.Accept();
  const RpcHeader exemptRequest = patient.ReadFrame().Header();
  EXPECT_TRUE(exemptRequest.donottimeout());
  EXPECT_EQ(exemptRequest.program_proc() & 0xffff, EchoProc);

  PendingCall call = StartCall(binding_, {.replyRoom = 5000});
  RawSocket socket = listener_.Accept();
  const RpcHeader request = socket.ReadFrame().Header();
  ASSERT_TRUE(clock.AdvanceUntil(kTick, [&] { return IsDone(call); }));
  EXPECT_EQ(call.get().err, ETIMEDOUT);
  EXPECT_TRUE(socket.IsClosedByPeer());
  EXPECT_FALSE(IsDone(exempt));

  PendingCall next = StartCall(binding_);
  ASSERT_TRUE(clock.AdvanceUntil(kTick, [&] { return listener_.HasConnectionWaiting(); }));
  RawSocket again = listener_.Accept();
  Answer(again, "next");
  EXPECT_EQ(next.get().text(), "next");
  patient.Send(RawFrame::Plain(ReplyHeader(exemptRequest), ReplyBytes("patient")));
  EXPECT_EQ(exempt.get().text(), "patient");
}

// A time-out counts on the clock, not in turns of the timer: however few turns have run, a call
// ends at the first turn after its time-out, rounded down to a tick, and one tick more.
TEST_F(RawServerTest, WithheldReplyTimesOutByTheClockAtTheFirstTurnPastItsTimeOut) {
  FakeClock clock;
  RpcBinding::timeoutSeconds_ = 200;
  PendingCall call = StartCall(binding_);
  RawSocket socket = listener_.Accept();
  socket.ReadFrame();
  clock.Advance(200'100ms);  // A hundred seconds' worth of turns, at their usual pace.
  ASSERT_TRUE(WaitFor([&] { return IsDone(call); }, 20s));
  EXPECT_EQ(call.get().err, ETIMEDOUT);
}

TEST_F(RawServerTest, StalledDataTimesOutAndItsRestNeverReachesTheCallersBuffer) {
  FakeClock clock;
  RpcBinding::timeoutSeconds_ = 5;
  PendingCall call = StartCall(binding_, {.replyRoom = 100'000});
  RawSocket socket = listener_.Accept();
  const std::string reply = RawFrame::Plain(ReplyHeader(socket.ReadFrame().Header()),
                                            ReplyBytes("x"), RandomBytes(100'000))
                                .Bytes();
  socket.Send(reply.substr(0, 50'000));
  ASSERT_TRUE(clock.AdvanceUntil(kTick, [&] { return IsDone(call); }));
  EXPECT_EQ(call.get().err, ETIMEDOUT);

  // The buffer is gone. The transport may drop the rest or the connection.
  socket.Send(reply.substr(50'000));
  ASSERT_EQ(RpcThr::CloseBinding(binding_), 0);
  PendingCall next = StartCall(binding_);
  socket = listener_.Accept();
  Answer(socket, "next");
  EXPECT_EQ(next.get().text(), "next");
}

TEST_F(RawServerTest, ConnectTimeoutBoundsACallOnAnUnconnectedBinding) {
  RpcBinding::connectTimeoutMillis_ = 100;
  EXPECT_EQ(Call(binding_).err, ETIMEDOUT);
}

TEST_F(RawServerTest, PeerThatClosesMidWriteFailsTheCallWithoutASignal) {
  for (int round = 0; round < 3; ++round) {
    PendingCall call = StartCall(binding_, {.data = std::string(8 << 20, 'x')});
    RawSocket socket = listener_.Accept();
    socket.Read(1000 * round);
    socket.Close();
    EXPECT_THAT(call.get().err, AnyOf(ECONNRESET, EPIPE, EPERM));
  }
}

// The server answers, stays silent or hangs up at random, while the time-out races its replies and
// another thread closes the binding. A call completed twice wakes the next user of its work area
// with a reply that is not its own; one never completed hangs.
TEST_F(RawServerTest, EveryCallEndsOnceWhicheverComesFirst) {
  FakeClock clock;
  RpcBinding::timeoutSeconds_ = 1;
  std::atomic<bool> done = false;
  std::jthread server([&] {
    std::minstd_rand random;
    while (WaitFor([&] { return done || listener_.HasConnectionWaiting(); }) && !done) {
      RawSocket socket = listener_.Accept();
      try {
        while (random() % 40 != 0) {
          const RawFrame request = socket.ReadFrame();
          if (random() % 8 == 0) continue;
          socket.Send(RawFrame::Plain(ReplyHeader(request.Header()), ReplyBytes(""), request.data));
        }
      } catch (const std::runtime_error&) {
        // The caller's side closed first.
      }
    }
  });

  std::atomic<int> answered = 0, running = 8;
  std::vector<std::jthread> callers;
  for (int thread = 0; thread < 8; ++thread) {
    callers.emplace_back([&, thread] {
      for (int i = 0; i < 150; ++i) {
        const std::string data = RandomBytes(i % 3 * 1200, thread * 1000 + i);
        const CallResult result = Call(binding_, {.data = data, .replyRoom = data.size()});
        if (result.err != 0) continue;
        EXPECT_TRUE(result.reply.has_status() && result.data == data);
        ++answered;
      }
      --running;
    });
  }
  int ticks = 0;
  EXPECT_TRUE(clock.AdvanceUntil(kTick, [&] {
    if (++ticks % 25 == 0) RpcThr::CloseBinding(binding_);
    return running == 0;
  }));
  done = true;
  RpcThr::CloseBinding(binding_);
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace vesk::fs::test

// Calls between two processes.

#include <gtest/gtest.h>
#include <jni.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "base/stats.h"
#include "rpc_fixture.h"
#include "support/bytes.h"

namespace vesk::fs::test {
namespace {

// `bytes` as buffers of `size` bytes and a rest.
std::vector<iovec> Pieces(std::span<char> bytes, size_t size) {
  // The pieces point into `bytes` and copy nothing, so the memory behind it has to outlive them.
  // Ten bytes at size 4 give lengths 4, 4 and 2, and empty input gives no piece at all.
  std::vector<iovec> pieces;
  // Each step drops what the last piece covers, so a `size` of 0 would never come to an end.
  for (; !bytes.empty(); bytes = bytes.subspan(pieces.back().iov_len)) {
    pieces.push_back({bytes.data(), std::min(size, bytes.size())});
  }
  return pieces;
}

// Sends `data` in buffers of `pieceSize` bytes and takes it back in buffers of another size.
void ExpectEcho(RpcBinding* binding, std::span<char> data, size_t pieceSize) {
  TestRequest request;
  request.set_text(std::to_string(data.size()));
  TestReply reply;
  // Ten bytes more room than was sent, so that `echoed` has to come from the reply and cannot just
  // be the size of the buffers.
  std::string echo(data.size() + 10, '\0');
  uint32_t echoed = 0;
  // The reply pieces are 3 bytes longer, so the borders of the two sides drift apart and no buffer
  // maps onto its counterpart. Both vectors are temporaries that live until the whole statement
  // ends, which is after SendRequest has returned.
  ASSERT_EQ(RpcThr::SendRequest(binding, kTestProgram, EchoProc, request, &reply,
                                {.request = Pieces(data, pieceSize),
                                 .reply = Pieces(echo, pieceSize + 3),
                                 .replyBytes = &echoed}),
            0);
  EXPECT_EQ(reply.text(), request.text());
  // Compared as a bool so that a mismatch prints the size and not megabytes of random bytes.
  EXPECT_TRUE(echo.substr(0, echoed) == std::string_view(data.data(), data.size())) << data.size();
}

// The parameter says whether the transport may splice.
class EchoTest : public ::testing::TestWithParam<bool> {};

TEST_P(EchoTest, ManyThreadsEchoUnalignedData) {
  const bool splice = GetParam();
  // The variable disables, so the parameter is inverted. It is set before Initialize and before
  // the test's own threads start, because setenv must not run while another thread reads the
  // environment.
  setenv("VESK_DISABLE_VMSPLICE", splice ? "0" : "1", 1);
  // Only the start that really happens returns a port. A later one in the same process returns 0,
  // so this needs a process whose transport has not started yet.
  ASSERT_GT(RpcThr::Initialize(0), 0);
  TestServer server;
  RpcBinding* binding = Bind(server.port());

  // A request that overfills the pipe ends splicing on its connection, so a small one goes first.
  std::string data = RandomBytes((8 << 20) + 100);
  // Starts at offset 1 to be unaligned, and goes out as three pieces of 30,000 bytes and one of
  // 10,000.
  ExpectEcho(binding, std::span(data).subspan(1, 100'000), 30'000);
  {
    // The closing brace of this block joins the threads, so the counter below is read when all
    // their calls are over.
    std::vector<std::jthread> threads;
    for (size_t thread = 0; thread < 32; ++thread) {
      threads.emplace_back([&, thread] {
        // Threads 0, 8, 16 and 24 send the full 8 MiB, the others a little over 300,000 bytes.
        const size_t largest = thread % 8 == 0 ? 8 << 20 : 300'000 + thread;
        for (size_t size : {0ul, 1ul, 1480 + thread, 4096ul, 70'001ul, largest}) {
          // Offsets run from 1 to 94, which the 100 spare bytes of `data` leave room for. The
          // remainder binds tighter than the shift, so pieces range from 20,000 bytes to
          // 20,480,000, where even the largest request is a single buffer.
          ExpectEcho(binding, std::span(data).subspan(thread * 3 + 1, size), 20'000 << thread % 11);
        }
      });
    }
  }
  // Works both ways: some bytes must have been spliced when it is on, and none when it is off.
  EXPECT_EQ(serverStats(0).rpc.splicedBytes > 0, splice);
}

INSTANTIATE_TEST_SUITE_P(Splice, EchoTest, ::testing::Bool(), ::testing::PrintToStringParamName());

TEST(StartTest, FailedStartCanBeRepeatedAndASecondStartDoesNothing) {
  // Holds its port until the test ends, so the first start cannot bind it.
  const RawListener occupant;
  EXPECT_EQ(RpcThr::Initialize(occupant.port()), -EADDRINUSE);
  const int ids[] = {kTestProgram};
  // kTestProgram is given by id only and no program object is exported for it. The test plays its
  // server by fetching the calls itself.
  const int port = RpcThr::Initialize(0, nullptr, 0, ids);
  ASSERT_GT(port, 0);
  // 0 is neither a port nor an error: the transport was running already.
  EXPECT_EQ(RpcThr::Initialize(0), 0);

  // Calls wait, in order, for whoever fetches them.
  RawSocket client = RawSocket::Connect(port);
  client.Send(RawFrame::Plain(RequestHeader(kTestProgram, 11, 1), "first"));
  client.Send(RawFrame::Plain(RequestHeader(kTestProgram, 12, 2), "second"));
  const IncomingCall first = RpcThr::JavaFetchNewCall();
  const IncomingCall second = RpcThr::JavaFetchNewCall();
  EXPECT_EQ(AsStringView(first.message), "first");
  EXPECT_EQ(second.programId, kTestProgram);
  EXPECT_EQ(second.procedureId, 12);

  char answer[] = {'o', 'k'};
  const iovec message = {answer, sizeof(answer)};
  // The later call is answered first, and the client reads that answer first. An open call does
  // not hold up the replies to others.
  EXPECT_EQ(RpcThr::SendReply(second.binding, second.context, nullptr, {&message, 1}), 0);
  EXPECT_EQ(client.ReadFrame().message, "ok");
  EXPECT_EQ(RpcThr::RejectCall(first.binding, first.context), 0);
  EXPECT_EQ(client.ReadFrame().Header().program_proc(), 0x00010002u);
}

TEST(StartTest, DispatchThreadsAttachToAJavaVm) {
  // Static because nothing here stops the dispatch thread, which may still hold these pointers
  // after the test body has returned.
  static JNIEnv threadsEnv;
  static JNIInvokeInterface_ functions;
  // The only entry that is filled in. The rest of the static table is null, so a call through
  // another entry would crash. The lambda can become a plain function pointer because it uses
  // statics and captures nothing.
  functions.AttachCurrentThreadAsDaemon = [](JavaVM*, void** env, void*) -> jint {
    *env = &threadsEnv;
    return JNI_OK;
  };
  static JavaVM vm{&functions};
  struct JavaProgram : TestProgram {
    using TestProgram::RequestArrived;
    // This override would hide the base class overload of the same name, which the using
    // declaration brings back.
    void RequestArrived(void* env, RpcBinding* binding, RpcCallContext* ctx, uint16_t,
                        ByteSpan msg) override {
      // The procedure that was asked for is ignored. With the right env the call is echoed, with
      // another it stays unknown and fails, so the text "served" below proves that the attached
      // env got here.
      RequestArrived(binding, ctx, env == &threadsEnv ? EchoProc : UnknownProc, msg);
    }
  };

  const int port = RpcThr::Initialize(0, nullptr, 1, &vm);
  ASSERT_TRUE(RpcThr::ExportProgram(new JavaProgram));
  EXPECT_EQ(Call(Bind(port), {.procedure = UnknownProc, .text = "served"}).text(), "served");
}

class CallsTest : public RpcTest {
 protected:
  TestServer server_;
  // Declared after `server_`, since members are initialized in that order and Bind needs the port.
  RpcBinding* binding_ = Bind(server_.port());
};

TEST_F(CallsTest, RepliesAreMatchedOutOfOrder) {
  PendingCall first = StartCall(binding_, {.procedure = HoldProc, .text = "first"});
  EXPECT_EQ(Call(binding_, {.procedure = AwaitHeldProc, .text = "second"}).text(), "second");
  // Checked before ReleaseProc is called: the second reply must not have completed the first call.
  EXPECT_FALSE(IsDone(first));
  EXPECT_EQ(Call(binding_, {.procedure = ReleaseProc}).err, 0);
  EXPECT_EQ(first.get().text(), "first");
}

TEST_F(CallsTest, MoreBuffersThanOneSystemCallTakes) {
  // 2500 request buffers of 97 bytes and 2426 reply buffers of 100. Linux takes 1024 in one call,
  // so either side needs at least three.
  std::string data = RandomBytes(2500 * 97);
  ExpectEcho(binding_, data, 97);
}

TEST_F(CallsTest, CallbackSuppliesTheBuffersOnceTheReplyIsParsed) {
  TestRequest request;
  request.set_text("text");
  std::string data = RandomBytes(9000), echo;
  TestReply reply;
  // Lives outside the callback because the span that the callback returns points into it.
  std::vector<iovec> buffers;
  const auto setUp = [&](uint32_t bytesToRead) {
    EXPECT_EQ(reply.text(), "text");
    // Until now `echo` has no room at all, so the data cannot have been placed before the callback
    // ran.
    echo.resize(bytesToRead);
    buffers = Pieces(echo, 4096);
    return std::span<const iovec>(buffers);
  };
  EXPECT_EQ(RpcThr::SendRequest(binding_, kTestProgram, EchoProc, request, &reply,
                                {.request = Pieces(data, 9000), .iovSetupCB = setUp}),
            0);
  EXPECT_EQ(echo, data);
}

TEST_F(CallsTest, MessageMustFitItsLengthField) {
  // One byte of tag and four of length, as the text is longer than 2^21 - 1 bytes. The message
  // then has exactly 0xfffffe bytes, and one more is refused with E2BIG.
  constexpr size_t kLongestText = 0xfffffe - 5;  // Tag and length take five bytes.
  // The reply is longer than the request, so this procedure does not echo.
  EXPECT_EQ(Call(binding_, {.procedure = UnknownProc, .text = std::string(kLongestText, 'x')}).err,
            ENOSYS);
  EXPECT_EQ(Call(binding_, {.text = std::string(kLongestText + 1, 'x')}).err, E2BIG);
  const std::string text = RandomBytes(100'000);
  EXPECT_TRUE(Call(binding_, {.text = text}).text() == text);
}

TEST_F(CallsTest, DataThatTheServerNeverReadsIsSkipped) {
  const std::string data(300'000, 'x');
  EXPECT_EQ(Call(binding_, {.procedure = IgnoreDataProc, .data = data}).err, 0);
  EXPECT_EQ(Call(binding_, {.procedure = UnknownProc, .data = data}).err, ENOSYS);
  // Had any of the 300,000 bytes been left in the stream, they would be taken for the start of
  // this frame.
  EXPECT_EQ(Call(binding_, {.text = "next"}).text(), "next");
}

TEST_F(CallsTest, UnexportedProgramClosesTheConnection) {
  TestReply reply;
  EXPECT_EQ(RpcThr::SendRequest(binding_, kTestProgram + 1, 1, TestRequest(), &reply), ECONNRESET);
  // The binding survives the loss of its connection, and the next call opens a new one.
  EXPECT_EQ(Call(binding_).err, 0);
}

TEST_F(CallsTest, KilledServerFailsItsCallsAndTheBindingReconnects) {
  PendingCall held = StartCall(binding_, {.procedure = HoldProc});
  // Succeeds before the kill, so the ECONNRESET below comes from the kill and not from a
  // connection that never worked.
  ASSERT_EQ(Call(binding_, {.procedure = AwaitHeldProc}).err, 0);
  server_.Kill();
  EXPECT_EQ(held.get().err, ECONNRESET);
  EXPECT_EQ(Call(binding_).err, ECONNRESET);

  // Takes over the old port, as the binding keeps the address it was made with.
  TestServer restarted(TestServer::kPlain, server_.port());
  EXPECT_EQ(Call(binding_, {.text = "again"}).text(), "again");
}

TEST_F(CallsTest, ClosingTheBindingFailsItsCalls) {
  PendingCall held = StartCall(binding_, {.procedure = HoldProc});
  ASSERT_EQ(Call(binding_, {.procedure = AwaitHeldProc}).err, 0);
  EXPECT_EQ(RpcThr::CloseBinding(binding_), 0);
  EXPECT_EQ(held.get().err, ECONNRESET);
  // The server's reply to the held call finds its connection gone.
  EXPECT_EQ(Call(binding_, {.procedure = ReleaseProc}).err, 0);
  // Closing ends the connections and the calls on them, not the binding, which can be used again
  // at once.
  EXPECT_EQ(Call(binding_).err, 0);
}

}  // namespace
}  // namespace vesk::fs::test

// Calls to programs of the calling process.

#include <gtest/gtest.h>

#include <future>

#include "base/no_destructor.h"
#include "base/stats.h"
#include "rpc/rpc_call_context.h"
#include "rpc_fixture.h"
#include "support/bytes.h"

namespace vesk::fs::test {
namespace {

class LocalCallsTest : public ::testing::Test {
 protected:
  LocalCallsTest() {
    static NoDestructor<TestProgram> program;
    RpcProgram* const programs[] = {program.get()};
    EXPECT_GT(RpcThr::Initialize(0, nullptr, /*numThreads=*/2, programs), 0);
    binding_ = RpcBinding::GetLocalBindingTo(program.get());
  }

  RpcBinding* binding_;
};

TEST_F(LocalCallsTest, MessagesAndDataPassWithoutASocket) {
  RpcBinding* ownAddress = RpcBinding::GetBindingTo({{kLoopback}}, 0, {.listenPort = 0});
  for (RpcBinding* binding : {binding_, ownAddress}) {
    for (const size_t size : {0, 10, 100'000}) {
      const std::string bytes = RandomBytes(size);
      const CallResult result =
          Call(binding, {.text = bytes, .data = bytes, .replyRoom = size + 1});
      EXPECT_TRUE(result.text() == bytes && result.data == bytes) << size;
    }
    EXPECT_EQ(RpcThr::CloseBinding(binding), 0);
    EXPECT_EQ(Call(binding, {.text = "still local"}).text(), "still local");
  }
  EXPECT_EQ(serverStats(0).rpc.localCallsRecd, 8u);
  EXPECT_EQ(serverStats(0).rpc.bytesSent, 0u);
}

TEST_F(LocalCallsTest, RawCallGetsTheSerializedReply) {
  std::string reply;
  EXPECT_EQ(
      RpcThr::SendJavaRequest(binding_, kTestProgram, IgnoreDataProc, AsBytes(RequestBytes("raw")),
                              [&](ByteSpan bytes) { reply = AsStringView(bytes); }),
      0);
  EXPECT_EQ(reply, ReplyBytes("raw"));
}

TEST_F(LocalCallsTest, FailuresEndBothSides) {
  TestReply reply;
  EXPECT_EQ(RpcThr::SendRequest(binding_, kTestProgram + 1, EchoProc, TestRequest(), &reply),
            ENOSYS);
  EXPECT_EQ(Call(binding_, {.text = std::string(RpcBinding::MaxMsgLenExtended, 'x')}).err, ENOSYS);
  // More often than there are dispatch threads, so that one left waiting would show.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Call(binding_, {.procedure = UnknownProc}).err, ENOSYS);
    EXPECT_EQ(Call(binding_, {.data = "four", .replyRoom = 3}).err, EPROTO);
  }
}

TEST_F(LocalCallsTest, ThreadWithoutAQueueIsCalledBackOnTheRpcThread) {
  std::promise<std::pair<int, uint32_t>> outcome;
  const auto done = [](void* arg, int err) {
    auto promise = std::move(*static_cast<decltype(outcome)*>(arg));
    promise.set_value({err, GlobalDispatch::GetMyCpuQid()});
  };
  auto future = outcome.get_future();
  TestRequest request;
  request.set_text("async");
  TestReply reply;
  RpcWorkArea wa;
  binding_->SendRequest(kTestProgram, EchoProc | RpcBinding::kDoNotTimeout, &request, {}, 1, &reply,
                        nullptr, done, &outcome, &wa);
  EXPECT_EQ(future.get(), std::pair(0, uint32_t{GlobalDispatch::CpuQ_Rpc}));
  EXPECT_EQ(reply.text(), "async");
}

}  // namespace
}  // namespace vesk::fs::test

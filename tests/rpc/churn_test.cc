// Calls of all sizes over several connections that are cut, and time out, at random moments.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "own_network.h"
#include "rpc/rpc_thr_work_area.h"
#include "secure_fixture.h"
#include "support/bytes.h"
#include "support/fake_clock.h"

namespace vesk::fs::test {
namespace {

constexpr int kCallers = 8;
constexpr int kCuts = 60;

// OwnNetwork is the first base, so it is constructed before SecureTest and before `server_`, which
// therefore starts inside the new network.
class ChurnTest : protected OwnNetwork,
                  public SecureTest,
                  public ::testing::WithParamInterface<TestServer::Kind> {
 protected:
  void SetUp() override {
    if (!entered()) GTEST_SKIP() << "this process may not have a network of its own";
    LogIn();
    // Three addresses, matching the three indexes that the test cuts.
    binding_ = Bind(server_.port(), {Address(0), Address(1), Address(2)},
                    GetParam() == TestServer::kSecure ? kSecureCluster : nullptr);
  }

  // Either fails or brings back exactly what was sent.
  bool Echo(std::mt19937& random) {
    // The bound is a random power of two from 2 to 2^20, so small sizes are as common as large
    // ones. The largest size, 1,048,575, at the largest offset, 4095, still lies within `bytes_`.
    const size_t size = random() % (size_t{2} << random() % 20);
    const std::string data = bytes_.substr(random() % 4096, size);
    const std::string text = bytes_.substr(random() % 4096, random() % 2000);
    const CallResult result = Call(binding_, {.text = text, .data = data, .replyRoom = size});
    EXPECT_TRUE(result.err != 0 || (result.text() == text && result.data == data));
    return result.err == 0;
  }

  void Cut(size_t index) {
    // The connection is closed on the server thread, while this thread waits until Wakeup releases
    // it. That wait keeps the captured `index` alive.
    RpcThrWorkArea::AllocateWorkArea(binding_)->ScheduleOnServerThreadAndWait(
        [&](RpcThrWorkArea* wa) {
          binding_->connections()[index].CloseConnection(ECONNRESET);
          RpcThrWorkArea::Wakeup(wa, 0);
        });
  }

  TestServer server_{GetParam()};
  RpcBinding* binding_ = nullptr;
  const std::string bytes_ = RandomBytes((1 << 20) + 4096);
};

TEST_P(ChurnTest, EveryCallEndsAndNoneBringsWrongBytes) {
  FakeClock clock;
  // A reply that is lost with a connection other than its call's is missed only by the timer.
  RpcBinding::timeoutSeconds_ = 2;
  std::atomic<bool> stop = false;
  std::atomic<int> ended = 0, stopped = 0;
  std::vector<std::jthread> callers;
  for (int seed = 0; seed < kCallers; ++seed) {
    callers.emplace_back([&, seed] {
      // Failed calls count as ended too.
      for (std::mt19937 random(seed); !stop; ++ended) Echo(random);
      ++stopped;
    });
  }

  std::mt19937 random;
  for (int cut = 0; cut < kCuts; ++cut) {
    // Waits for 0 to 15 more calls to end, so cuts hit the traffic at varying points.
    const int goal = ended + random() % (2 * kCallers);
    EXPECT_TRUE(clock.AdvanceUntil(kTick, [&] { return ended >= goal; }));
    Cut(random() % 3);
  }
  stop = true;
  // The clock has to go on: a caller may be stuck in a call that only its timeout ends, and
  // joining the threads now would wait forever.
  EXPECT_TRUE(clock.AdvanceUntil(kTick, [&] { return stopped == kCallers; }));

  // Each try starts from closed connections, and one good echo is enough to show that the binding
  // has recovered.
  EXPECT_TRUE(WaitFor([&] {
    RpcThr::CloseBinding(binding_);
    return Echo(random);
  }));
}

INSTANTIATE_TEST_SUITE_P(PlainAndSecure, ChurnTest,
                         ::testing::Values(TestServer::kPlain, TestServer::kSecure));

}  // namespace
}  // namespace vesk::fs::test

// A soft mount's call ends within the time-out set for it, its tries, the pauses between them and
// the reports to the RADI on the way all counted.

#include <atomic>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "end_to_end/hdfs_fixture.h"
#include "fileserver.pb.h"
#include "radi.pb.h"
#include "support/fake_clock.h"

namespace vesk::fs::test {
namespace {

using CallDeadlineTest = HdfsTest;

TEST_F(CallDeadlineTest, AnUpdateWhoseRepliesAndReportsAreHeldEndsWithinItsTimeOut) {
  cluster_.WriteCoreSite({{"fs.vesk.io.remoteonly", "true"}, {"fs.vesk.hardmount", "false"}});
  ASSERT_NE(fs(), nullptr);
  constexpr int kTimeoutSeconds = 30;
  ASSERT_EQ(hdfsSetRpcTimeout(kTimeoutSeconds), 0);
  // Each try and each report of its master to the RADI waits its whole time-out.
  cluster_.HoldNextReply(MkdirProc, 3);
  cluster_.HoldNextReply(radi::ContainerOnFileServerFailProc, 3);
  // A call on the way to the update, slow as on a loaded machine.
  cluster_.DelayNextReply(kAnyCall, 20ms);

  FakeClock clock(FakeClock::Backoffs::kAdvanceTheClock);
  struct Outcome {
    std::atomic<int> result = -1;
    Deadline ended;  // Written before `result`.
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, this] {
    const int result = hdfsCreateDirectory(fs(), "/d") == 0 ? 0 : errno;
    outcome->ended = MonotonicClock::now();
    outcome->result = result;
  }).detach();
  // The time-out is the update's, which starts its clock just before its first try. The steps wait
  // for that try to arrive: they make the clock go ten times as fast, so the lookups before the
  // update, on a loaded machine, would otherwise eat the slack of its end.
  ASSERT_TRUE(WaitFor([&] { return cluster_.Count(MkdirProc) != 0; }));
  const Deadline start = MonotonicClock::now();
  constexpr Duration kStep = 10ms;
  ASSERT_TRUE(clock.AdvanceUntil(kStep, [&] { return outcome->result != -1; }));
  EXPECT_NE(outcome->result, 0);
  // The clock moves on while the RPC thread takes its turns, so a time-out may be seen a tick late.
  // The call's end is read on its own thread: the clock goes on while this one notices it.
  EXPECT_LE(outcome->ended - start, std::chrono::seconds(kTimeoutSeconds) + 100ms);
}

}  // namespace
}  // namespace vesk::fs::test

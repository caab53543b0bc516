/*
 * Checks the per-queue callback dispatcher: who runs when, how often a sleeping dispatcher is
 * woken, and how timers follow the clock. In RpcQueueTest the test thread is itself the dispatcher
 * and runs one pass at a time, while short-lived threads post to it under other queue identities.
 * BlockingQueueTest has a dispatcher thread of its own that sleeps between posts. Callbacks wait
 * in work areas supplied by the poster, which have to stay in place until they have run.
 */
#include "base/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "support/fake_clock.h"
#include "support/wait_for.h"

namespace vesk::fs {
namespace {

using enum GlobalDispatch::CpuQid;
using test::FakeClock;
using test::WaitFor;
using testing::ElementsAre;
using testing::IsEmpty;

// Queues last as long as the process, so each test takes an instance of its own.
int UnusedInstance() {
  // The first number handed out is 1, so no fixture shares instance 0, the identity that threads
  // are put back to.
  static int last = 0;
  return ++last;
}

// The test's thread is the dispatcher of an RPC queue. Callbacks record their error code.
class RpcQueueTest : public testing::Test, public QueueWaker {
 protected:
  RpcQueueTest() {
    GlobalDispatch::SetMyCpuQid(CpuQ_Rpc2, iid_);
    GlobalDispatch::SetRpcWaker(iid_, 2, this);
  }
  ~RpcQueueTest() override {
    // The queue outlives the fixture, so it must not keep a pointer to it.
    GlobalDispatch::SetRpcWaker(iid_, 2, nullptr);
    GlobalDispatch::SetMyCpuQid(0, 0);
  }

  void Poke() override { ++pokes_; }

  static void Record(void* test, int label) {
    static_cast<RpcQueueTest*>(test)->ran_.push_back(label);
  }

  GlobalDispatchWA* NewWorkArea() { return &work_areas_.emplace_back(); }
  void Post(int label) {
    GlobalDispatch::ExecuteAt(CpuQ_Rpc2, Record, this, label, 0, NewWorkArea());
  }
  // Dividing by 1ms turns the duration into the count of milliseconds that AddTimed takes.
  void Arm(Duration after, int label) {
    GlobalDispatch::AddTimed(after / 1ms, Record, this, label, 0, NewWorkArea());
  }

  void OnQueue(uint32_t qid, const std::function<void()>& action) {
    // The temporary thread is joined at the end of this statement, so the action is complete when
    // OnQueue returns and ran_ and work_areas_ need no lock.
    std::jthread([&] {
      GlobalDispatch::SetMyCpuQid(qid, iid_);
      action();
    });
  }

  std::vector<int> RunOnePass(bool expect_more = false) {
    // Dispatch tells whether work is left over after the pass. The exchange below empties ran_, so
    // each pass reports just its own labels.
    EXPECT_EQ(GlobalDispatch::Dispatch(true), expect_more);
    return std::exchange(ran_, {});
  }

  const int iid_ = UnusedInstance();
  FakeClock clock_;
  std::atomic<int> pokes_ = 0;
  // A deque, because adding to its end leaves earlier elements where they are, and queued
  // callbacks are still linked through them.
  std::deque<GlobalDispatchWA> work_areas_;
  std::vector<int> ran_;
};

std::vector<int> Numbers(int first, int count) {
  std::vector<int> numbers(count);
  std::iota(numbers.begin(), numbers.end(), first);
  return numbers;
}

TEST_F(RpcQueueTest, ABurstCostsOnePokeAndRunsInPassesOf31) {
  OnQueue(0, [&] {
    for (int i = 0; i < 100; ++i) Post(i);
  });
  // 31 of the 100 run and 69 are left. The post that follows finds the queue still busy and costs
  // no poke, and the last pass takes 93 to 100, eight callbacks.
  EXPECT_EQ(RunOnePass(true), Numbers(0, 31));
  OnQueue(0, [&] { Post(100); });
  EXPECT_EQ(RunOnePass(true), Numbers(31, 31));
  EXPECT_EQ(RunOnePass(true), Numbers(62, 31));
  EXPECT_EQ(RunOnePass(), Numbers(93, 8));
  EXPECT_EQ(pokes_, 1);

  OnQueue(0, [&] { Post(101); });
  // The queue was empty again, so this post has to poke once more.
  EXPECT_EQ(pokes_, 2);
}

TEST_F(RpcQueueTest, RunsOtherQueuesPostsBySourceThenTimersThenItsOwn) {
  Arm(0s, 4);
  clock_.Advance(1s);
  // Clears whatever the timer and the jump caused, so the count at the end covers the posts alone.
  pokes_ = 0;
  // Posts to a dispatcher that is marked as running need no poke, which the last line of the test
  // checks.
  GlobalDispatch::MarkInDispatch();

  Post(5);
  GlobalDispatchWA* foreign = NewWorkArea();
  // This thread has set no identity, so its post counts as coming from another instance.
  std::jthread([&] {
    EXPECT_EQ(GlobalDispatch::ExecuteAt(0, iid_, CpuQ_Rpc2, Record, this, 3, 0, foreign),
              CpuQ_ExtInstance);
  });
  EXPECT_EQ(foreign->iid, iid_);
  uint16_t source = 0;
  OnQueue(CpuQ_FS, [&] {
    GlobalDispatch::SaveCpuQidAndExecuteAt(CpuQ_Rpc2, &source, Record, this, 2, 0, NewWorkArea());
  });
  EXPECT_EQ(source, CpuQ_FS);
  OnQueue(0, [&] { Post(1); });

  EXPECT_THAT(RunOnePass(), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(pokes_, 0);
}

TEST_F(RpcQueueTest, ABatchKeepsItsOrderAndItsPlace) {
  std::array<GlobalDispatchWA, 3> batch;
  for (int i = 0; i < 3; ++i) {
    // The work areas are linked into a ring, the last pointing back to the first, before the batch
    // is passed by its two ends.
    batch[i] = {.next = &batch[(i + 1) % 3], .cb = Record, .arg = this, .err = i + 1};
  }
  OnQueue(0, [&] {
    Post(0);
    GlobalDispatch::ExecuteBatch(CpuQ_Rpc2, &batch.front(), &batch.back());
    Post(4);
  });
  EXPECT_EQ(RunOnePass(), Numbers(0, 5));
}

TEST_F(RpcQueueTest, TimersRunByDueTimeThenInArmingOrder) {
  timeval sleep;
  EXPECT_FALSE(GlobalDispatch::TimeTillFirstEvent(&sleep));
  Arm(3h, 5);
  for (int label : {2, 3, 4}) Arm(2h, label);
  Arm(1h, 1);
  ASSERT_TRUE(GlobalDispatch::TimeTillFirstEvent(&sleep));
  EXPECT_NEAR(sleep.tv_sec, 3600, 60);
  EXPECT_THAT(RunOnePass(), IsEmpty());

  // Past the timers at one and two hours but short of the one at three. Overdue timers then ask
  // for a sleep of 1000 microseconds, not 0.
  clock_.Advance(150min);
  EXPECT_EQ(pokes_, 1);
  ASSERT_TRUE(GlobalDispatch::TimeTillFirstEvent(&sleep));
  EXPECT_EQ(sleep.tv_sec * 1'000'000 + sleep.tv_usec, 1000);
  EXPECT_THAT(RunOnePass(), ElementsAre(1, 2, 3, 4));
}

TEST_F(RpcQueueTest, TimersStartAfreshOnlyWhenTheClockGoesBackOverFiveSeconds) {
  Arm(1h, 1);
  const GlobalDispatchWA& timer = work_areas_.back();
  const uint64_t due = timer.dispatchTime;
  RunOnePass();

  clock_.ShiftWall(-4s);
  RunOnePass();
  // Four seconds back is within the tolerance, so the due time stands.
  EXPECT_EQ(timer.dispatchTime, due);

  clock_.ShiftWall(-6s);
  RunOnePass();
  // Six more seconds back restart the timer from the new time, one hour on. With its old due time
  // it would be an hour and ten seconds away, and the jump below would not reach it.
  EXPECT_LT(timer.dispatchTime, due);
  clock_.Advance(1h + 1ms);
  EXPECT_THAT(RunOnePass(), ElementsAre(1));
}

TEST_F(RpcQueueTest, RemembersTheLastCallbacksOldestFirst) {
  // Checks in passing that the id given to Execute can be read while its callback runs.
  CallbackFunc* const marker = [](void*, int) {
    EXPECT_EQ(GlobalDispatch::GetMyDispatchId(), 77u);
  };
  for (int i = 0; i < 3; ++i) Post(i);
  GlobalDispatch::Execute(marker, nullptr, 0, 77, NewWorkArea());
  for (int i = 0; i < 6; ++i) Post(i);
  RunOnePass();

  std::array<CallbackFunc*, 3> history;
  EXPECT_EQ(GlobalDispatch::GetDispatchHistory(CpuQ_Rpc2, history.data(), history.size()), 3);
  // A run of the same callback takes one place: three times Record, the marker and six times
  // Record leave three entries.
  EXPECT_THAT(history, ElementsAre(&Record, marker, &Record));
}

TEST(DispatchIdentity, LivesUnderTheHostsKeyWhenThereIsOne) {
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, nullptr), 0);
  CpuQKey = &key;
  GlobalDispatch::SetMyCpuQid(CpuQ_Rpc3, 31);
  // The value under the key packs the instance, 31 or 0x1f, into the upper 32 bits and the queue
  // into the lower. The next lines go the other way: 5 above and 0xf below read back as instance 5
  // and CpuQ_Compress1.
  EXPECT_EQ(reinterpret_cast<uint64_t>(pthread_getspecific(key)), 0x1f'0000'0018u);
  pthread_setspecific(key, reinterpret_cast<void*>(0x5'0000'000f));
  EXPECT_EQ(GlobalDispatch::GetMyInstanceId(), 5);
  EXPECT_EQ(GlobalDispatch::GetMyCpuQid(), CpuQ_Compress1);
  GlobalDispatch::SetMyCpuQid(0, 0);
  // The pointer refers to a local variable, so it has to be cleared before the test returns.
  CpuQKey = nullptr;
}

// A queue whose dispatcher sleeps inside Dispatch.
class BlockingQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(StartDetachedThread("dispatcher",
                                  [iid = iid_] {
                                    GlobalDispatch::SetMyCpuQid(CpuQ_Compress1, iid);
                                    GlobalDispatch::Dispatch(true);
                                  }),
              0);
  }

  const int iid_ = UnusedInstance();
};

TEST_F(BlockingQueueTest, RunsEachPostOnceAndInOrderForEachPoster) {
  constexpr int kPosts = 5000;
  const auto post_all = [&](uint32_t qid) {
    GlobalDispatch::SetMyCpuQid(qid, iid_);
    // Local to the poster. The last post, number 4999, ends a group of 50, so the loop waits until
    // all have run before these go out of scope.
    std::vector<GlobalDispatchWA> work_areas(kPosts);
    std::atomic<int> ran = 0;
    for (int i = 0; i < kPosts; ++i) {
      GlobalDispatch::ExecuteAt(
          CpuQ_Compress1,
          [](void* ran, int turn) { EXPECT_EQ((*static_cast<std::atomic<int>*>(ran))++, turn); },
          &ran, i, 0, &work_areas[i]);
      // The pauses let the dispatcher go to sleep, where a lost wake-up would leave it.
      if (i % 50 == 49) {
        ASSERT_TRUE(WaitFor([&] { return ran > i; }));
      }
    }
  };
  std::vector<std::jthread> posters;
  // Four posters share source queue 0 and two have their own, so posts also race within one
  // source. Each poster checks the order of its own callbacks.
  for (uint32_t qid : {0, 0, 0, 0, 3, 4}) posters.emplace_back(post_all, qid);
}

TEST_F(BlockingQueueTest, WakesForItsTimers) {
  // Runs again through its own queue, a short timer and a long one.
  struct Chain {
    // Each step queues the next one with the same work area, which is free again once its callback
    // has started.
    static void Step(void* arg, int step) {
      auto* chain = static_cast<Chain*>(arg);
      if (step == 1) GlobalDispatch::Execute(Step, chain, 2, 0, &chain->wa);
      if (step == 2) GlobalDispatch::AddTimed(5, Step, chain, 3, 0, &chain->wa);
      if (step == 3) GlobalDispatch::AddTimed(1h / 1ms, Step, chain, 4, 0, &chain->wa);
      // Set after the next step is queued, so when the test sees 3 the one-hour timer is already
      // armed and the jump cannot come too early.
      chain->reached = step;
    }
    GlobalDispatchWA wa;
    std::atomic<int> reached = 0;
  } chain;

  GlobalDispatch::ExecuteAt(0, iid_, CpuQ_Compress1, Chain::Step, &chain, 1, 0, &chain.wa);
  ASSERT_TRUE(WaitFor([&] { return chain.reached == 3; }));
  FakeClock().Advance(1h);
  EXPECT_TRUE(WaitFor([&] { return chain.reached == 4; }));
}

}  // namespace
}  // namespace vesk::fs

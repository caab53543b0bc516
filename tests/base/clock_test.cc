/*
 * Checks sleeping, wall time and condition variables. Most tests move a FakeClock, so that hours
 * pass without waiting, while SleepLastsItsTime and the CondVar test run in real time. Threads are
 * std::jthread, so leaving a scope joins them, and a lost wake-up shows as a stall.
 */
#include "base/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/stop_signal.h"
#include "support/fake_clock.h"

namespace vesk::fs {
namespace {

using test::FakeClock;
using testing::ElementsAre;

TEST(Clock, AJumpEndsTheTimedWaitsThatFallDueAndNoOthers) {
  FakeClock clock;
  StopSignal stop;
  const Deadline start = MonotonicClock::now();
  // SleepUntil returns true when the time came and false when it was stopped. The 300 jumps of 99
  // seconds add up to 8 hours 15 minutes, so this one is still waiting at the end.
  std::jthread far([&] { EXPECT_FALSE(stop.SleepUntil(start + 10h)); });
  std::jthread never([&] { EXPECT_FALSE(stop.SleepFor(Duration::max())); });

  // Each jump races with the start of a wait; one that is missed costs the whole 99 seconds.
  for (int round = 1; round <= 300; ++round) {
    const Deadline due = DeadlineAfter(99s);
    std::jthread near([&] { EXPECT_TRUE(stop.SleepUntil(due)); });
    clock.Advance(99s);
  }
  // Has to come before the end of the scope, which joins the two threads that wait for it.
  stop.Stop();
}

TEST(Clock, SleepLastsItsTime) {
  const Deadline start = MonotonicClock::now();
  SleepFor(20ms);
  EXPECT_GE(MonotonicClock::now(), start + 20ms);
}

TEST(Clock, SettingTheTimeOfDayBackLeavesMonotonicTimeAlone) {
  const uint64_t wall = WallSeconds();
  const Deadline monotonic = MonotonicClock::now();
  // The temporary clock is gone after this line, but the shift stays in force for the reads below.
  FakeClock().ShiftWall(-1h);

  uint32_t sec, husec;
  GetTime(&sec, &husec);
  EXPECT_NEAR(sec, wall - 3600, 60);
  EXPECT_LT(husec, 10'000u);
  EXPECT_GE(MonotonicClock::now(), monotonic);
}

TEST(Clock, BackoffsPassAtOnceUnderAFakeClock) {
  FakeClock clock(FakeClock::Backoffs::kAdvanceTheClock);
  const Deadline start = MonotonicClock::now();
  BackoffSleep(1h);
  BackoffSleep(2h);
  EXPECT_THAT(clock.TakeBackoffs(), ElementsAre(1h, 2h));
  EXPECT_GE(MonotonicClock::now(), start + 3h);
}

TEST(CondVar, LosesNoSignalBetweenProducersAndConsumers) {
  constexpr int kItemsPerThread = 3000;
  Mutex mutex;
  // One for each direction, so a signal cannot go to a thread that waits for the opposite change.
  CondVar filled, emptied;
  bool full = false;

  const auto set_repeatedly = [&](bool value, CondVar* may_set, CondVar* was_set, bool timed) {
    for (int i = 0; i < kItemsPerThread; ++i) {
      MutexLock lock(mutex);
      // Waits until the flag is the opposite of what this thread sets. Two threads fill and two
      // empty, 3000 times each, so the changes pair up and everyone finishes. A lost signal fails
      // a timed wait after a minute.
      while (full == value) {
        if (timed) {
          ASSERT_TRUE(may_set->WaitFor(mutex, 60s));
        } else {
          may_set->Wait(mutex);
        }
      }
      full = value;
      lock.Unlock();
      was_set->Signal();
    }
  };
  std::vector<std::jthread> threads;
  for (bool timed : {false, true}) {
    threads.emplace_back(set_repeatedly, true, &emptied, &filled, timed);
    threads.emplace_back(set_repeatedly, false, &filled, &emptied, timed);
  }
}

}  // namespace
}  // namespace vesk::fs

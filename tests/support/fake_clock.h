#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "base/clock_control.h"
#include "support/wait_for.h"

namespace vesk::fs::test {

// Takes the waiting out of a test. The library's clock keeps running, and can be made to jump;
// while the object lives, back-off sleeps are recorded and pass at once. One at a time;
// thread-safe.
class FakeClock {
 public:
  enum class Backoffs {
    kTakeNoTime,
    kAdvanceTheClock,  // For retries that end at a deadline. Other threads' time-outs near too.
  };

  explicit FakeClock(Backoffs mode = Backoffs::kTakeNoTime) {
    TakeBackoffs();
    SetBackoffHook(mode == Backoffs::kTakeNoTime ? Record : RecordAndAdvance);
  }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  ~FakeClock() { SetBackoffHook(nullptr); }

  // Sleeps, timed waits and dispatch timers that fall due end. One that starts later counts from
  // the new time: use AdvanceUntil when the other thread may not be waiting yet.
  void Advance(Duration by) { AdvanceClock(by); }

  // Advances by `step`, again and again, until `condition` holds.
  template <typename Condition>
  [[nodiscard]] bool AdvanceUntil(Duration step, Condition condition) {
    return WaitFor([&] {
      if (condition()) return true;
      Advance(step);
      return false;
    });
  }

  // Moves only the time of day; negative sets it back.
  void ShiftWall(Duration by) { ShiftWallClock(by); }

  // The back-off sleeps of all threads since the last call, in order.
  std::vector<Duration> TakeBackoffs() {
    const std::lock_guard lock(Log().mutex);
    return std::exchange(Log().sleeps, {});
  }

 private:
  struct BackoffLog {
    std::mutex mutex;
    std::vector<Duration> sleeps;
  };

  // Never destroyed: a library thread may still be inside the hook when the test ends.
  static BackoffLog& Log() {
    static auto* const log = new BackoffLog;
    return *log;
  }

  static void Record(Duration sleep) {
    {
      const std::lock_guard lock(Log().mutex);
      Log().sleeps.push_back(sleep);
    }
    std::this_thread::yield();  // Whatever the sleeper waits for needs a turn.
  }

  static void RecordAndAdvance(Duration sleep) {
    Record(sleep);
    AdvanceClock(sleep);
  }
};

}  // namespace vesk::fs::test

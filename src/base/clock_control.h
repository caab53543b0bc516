// Moves the clock of base/clock.h. The library itself never does; this is how a test of a long
// time-out takes milliseconds. Thread-safe.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/intrusive_list.h"

namespace vesk::fs {

// Moves both clocks forward; sleeps and timed waits that fall due end.
void AdvanceClock(Duration by);

// Sets the time of day forward or back, as an administrator would. Monotonic time is unaffected.
void ShiftWallClock(Duration by);

// BackoffSleep calls `hook` instead of sleeping; null restores the sleep.
using BackoffHook = void (*)(Duration duration);
void SetBackoffHook(BackoffHook hook);

// While it lives, calls `on_jump` after each move of the clock, on the thread that moved it. It is
// for waits that the kernel times, such as a poll. `on_jump` only wakes somebody: it takes no lock
// that is held around a timed wait.
class ClockWatcher : public ListNode<> {
 public:
  explicit ClockWatcher(std::function<void()> on_jump);
  ~ClockWatcher();

  static void NotifyAll();

 private:
  const std::function<void()> on_jump_;
};

}  // namespace vesk::fs

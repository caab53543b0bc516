// The library's only source of time and its only way to sleep. Tests move this clock through
// base/clock_control.h. Everything here is thread-safe, and reading the time takes no lock.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>

namespace vesk::fs {

using namespace std::chrono_literals;

using Duration = std::chrono::nanoseconds;

// For intervals and deadlines: never goes back.
struct MonotonicClock {
  using duration = Duration;
  using rep = Duration::rep;
  using period = Duration::period;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;

  static time_point now();
};

using Deadline = MonotonicClock::time_point;

// Saturates, so `Duration::max()` means never.
Deadline DeadlineAfter(Duration timeout);

uint64_t MonotonicMicros();
inline uint64_t MonotonicMillis() { return MonotonicMicros() / 1000; }

// The time of day, since the epoch. It may go back.
uint64_t WallMicros();
inline uint64_t WallMillis() { return WallMicros() / 1000; }
inline uint64_t WallSeconds() { return WallMicros() / 1'000'000; }
timeval WallTimeval();

// The time of day as file servers count it: seconds and units of 100 microseconds.
void GetTime(uint32_t* sec, uint32_t* husec);

// Returns once the clock has moved on by `duration`; signals do not cut it short. A thread that
// must be stoppable sleeps on a StopSignal (base/stop_signal.h) instead.
void SleepFor(Duration duration);

// The pause between two tries of something that failed. A test can make these pass at once. It
// ends by the calling thread's CallDeadline, if that comes first.
void BackoffSleep(Duration duration);

// The time by which the call that the calling thread makes must end, while an object of this class
// lives on its stack: its pauses end by then (BackoffSleep), and so do the remote calls it makes on
// the way (RpcThr). Scopes nest; the inner deadline holds until its scope ends.
class CallDeadline {
 public:
  explicit CallDeadline(Deadline deadline);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // Deadline::max() outside every scope.
  static Deadline OfThisThread();

 private:
  const Deadline outer_;
};

}  // namespace vesk::fs

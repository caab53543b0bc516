/*
 * Reads the system clocks and adds process-wide offsets, so moving the time means changing an
 * atomic and then calling the registered ClockWatchers. SleepFor waits on a StopSignal, and
 * BackoffSleep also keeps to the thread-local deadline that CallDeadline objects set and restore.
 * Reading the time takes no lock; the watcher lists are guarded shard by shard.
 */
#include "base/clock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <utility>

#include "base/clock_control.h"
#include "base/mutex.h"
#include "base/stop_signal.h"

namespace vesk::fs {
namespace {

constexpr uint64_t kMicrosPerSecond = 1'000'000;

// How far the clocks have been moved from the system's, in nanoseconds.
constinit std::atomic<int64_t> monotonic_offset = 0;
constinit std::atomic<int64_t> wall_offset = 0;

constinit std::atomic<BackoffHook> backoff_hook = nullptr;

Duration ReadClock(clockid_t clock, const std::atomic<int64_t>& offset) {
  timespec now;
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + Duration(now.tv_nsec + offset);
}

// Every timed wait is a watcher, so they are spread over many locks.
struct alignas(64) WatcherShard {
  Mutex mutex;
  IntrusiveList<ClockWatcher> watchers GUARDED_BY(mutex);
};
constinit std::array<WatcherShard, 61> watcher_shards;

// The address picks the shard, so constructor and destructor find the same one. The count is odd,
// so aligned addresses still reach all shards; with 64, multiples of 16 would reach only 4.
WatcherShard& ShardOf(const ClockWatcher* watcher) {
  return watcher_shards[reinterpret_cast<uintptr_t>(watcher) % watcher_shards.size()];
}

}  // namespace

MonotonicClock::time_point MonotonicClock::now() {
  return time_point(ReadClock(CLOCK_MONOTONIC, monotonic_offset));
}

Deadline DeadlineAfter(Duration timeout) {
  const Deadline now = MonotonicClock::now();
  // Compares before adding, since the sum could overflow: Duration::max() fails the test and gives
  // Deadline::max().
  return timeout < Deadline::max() - now ? now + timeout : Deadline::max();
}

uint64_t MonotonicMicros() { return MonotonicClock::now().time_since_epoch() / 1us; }

uint64_t WallMicros() { return ReadClock(CLOCK_REALTIME, wall_offset) / 1us; }

timeval WallTimeval() {
  const uint64_t micros = WallMicros();
  return {static_cast<time_t>(micros / kMicrosPerSecond),
          static_cast<suseconds_t>(micros % kMicrosPerSecond)};
}

void GetTime(uint32_t* sec, uint32_t* husec) {
  const timeval now = WallTimeval();
  *sec = static_cast<uint32_t>(now.tv_sec);
  *husec = static_cast<uint32_t>(now.tv_usec / 100);
}

void SleepFor(Duration duration) { StopSignal().SleepFor(duration); }

namespace {
thread_local Deadline call_deadline = Deadline::max();
}  // namespace

CallDeadline::CallDeadline(Deadline deadline) : outer_(call_deadline) {
  // An inner scope can only shorten the time: 30 s inside an outer 10 s leaves 10 s.
  call_deadline = std::min(deadline, outer_);
}

CallDeadline::~CallDeadline() { call_deadline = outer_; }

Deadline CallDeadline::OfThisThread() { return call_deadline; }

void BackoffSleep(Duration duration) {
  const Deadline deadline = call_deadline;
  if (deadline != Deadline::max()) {
    // A deadline 30 ms away cuts a 100 ms pause to 30 ms, and one already past gives zero. The
    // clamp needs a `duration` that is not negative.
    duration = std::clamp<Duration>(deadline - MonotonicClock::now(), Duration::zero(), duration);
  }
  // Loaded once, so that a concurrent reset to null cannot fall between the test and the call.
  const BackoffHook hook = backoff_hook;
  (hook ? hook : SleepFor)(duration);
}

void AdvanceClock(Duration by) {
  // In this order, so that whoever sees the new monotonic time sees the new time of day too.
  wall_offset += by.count();
  monotonic_offset += by.count();
  ClockWatcher::NotifyAll();
}

void ShiftWallClock(Duration by) {
  wall_offset += by.count();
  ClockWatcher::NotifyAll();
}

void SetBackoffHook(BackoffHook hook) { backoff_hook = hook; }

ClockWatcher::ClockWatcher(std::function<void()> on_jump) : on_jump_(std::move(on_jump)) {
  WatcherShard& shard = ShardOf(this);
  MutexLock lock(shard.mutex);
  shard.watchers.PushBack(this);
}

ClockWatcher::~ClockWatcher() {
  WatcherShard& shard = ShardOf(this);
  MutexLock lock(shard.mutex);
  shard.watchers.Remove(this);
}

void ClockWatcher::NotifyAll() {
  for (WatcherShard& shard : watcher_shards) {
    MutexLock lock(shard.mutex);
    // The callbacks run under the shard's mutex, so a watcher's destructor waits for them. They
    // must not create or destroy watchers themselves.
    for (const ClockWatcher& watcher : shard.watchers) watcher.on_jump_();
  }
}

}  // namespace vesk::fs

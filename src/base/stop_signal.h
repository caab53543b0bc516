#pragma once

#include "base/clock.h"
#include "base/mutex.h"

namespace vesk::fs {

// The sleep of a background thread that its owner can end. Thread-safe.
//
//   while (stop_.SleepFor(60s)) Sweep();
class StopSignal {
 public:
  // True after the full time; false, at once, when stopped.
  bool SleepFor(Duration duration) EXCLUDES(mutex_) { return SleepUntil(DeadlineAfter(duration)); }
  bool SleepUntil(Deadline deadline) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!stopped_ && changed_.WaitUntil(mutex_, deadline)) {
    }
    return !stopped_;
  }

  // Ends the present sleeps and all later ones.
  void Stop() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    stopped_ = true;
    changed_.SignalAll();
  }

  bool stopped() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return stopped_;
  }

 private:
  mutable Mutex mutex_;
  CondVar changed_;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace vesk::fs

#pragma once

#include <optional>

#include "base/mutex.h"

namespace vesk::fs {

// The code with which an asynchronous operation ends, for one thread to wait on. The waiter owns
// it, and may destroy it as soon as Wait returns.
class AwaitedResult {
 public:
  void Set(int result) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    result_ = result;
    done_.Signal();
  }

  [[nodiscard]] int Wait() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!result_) done_.Wait(mutex_);
    return *result_;
  }

 private:
  Mutex mutex_;
  CondVar done_;
  std::optional<int> result_ GUARDED_BY(mutex_);
};

}  // namespace vesk::fs

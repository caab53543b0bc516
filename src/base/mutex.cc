#include "base/mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock_control.h"

namespace vesk::fs {

// The variable is built on a futex because a clock jump must end a timed wait without holding the
// waiter's mutex, and a pthread variable can lose such a wake-up.

void CondVar::Wait(Mutex& mutex) {
  ++waiters_;
  Block(mutex, sequence_, nullptr);
  --waiters_;
}

bool CondVar::WaitUntil(Mutex& mutex, Deadline deadline) {
  const ClockWatcher watcher([this] { SignalAll(); });
  ++waiters_;
  const uint32_t sequence = sequence_;  // Before the clock is read, so that no jump goes unseen.
  if (const Deadline now = MonotonicClock::now(); now < deadline) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(deadline - now);
    const timespec timeout = {seconds.count(), (deadline - now - seconds).count()};
    Block(mutex, sequence, &timeout);
  }
  --waiters_;
  return MonotonicClock::now() < deadline;
}

void CondVar::Block(Mutex& mutex, uint32_t sequence, const timespec* timeout) {
  const int callers_errno = errno;
  mutex.Unlock();
  syscall(SYS_futex, &sequence_, FUTEX_WAIT_PRIVATE, sequence, timeout);
  mutex.Lock();
  errno = callers_errno;
}

void CondVar::Wake(int count) {
  if (waiters_ == 0) return;
  ++sequence_;
  syscall(SYS_futex, &sequence_, FUTEX_WAKE_PRIVATE, count);
}

}  // namespace vesk::fs

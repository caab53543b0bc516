// Locks and condition variables. All are constant-initialised and safe to use while the process
// exits, so they may be plain globals.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "base/thread_annotations.h"

namespace vesk::fs {

// For a mutex that many threads take for a few instructions at a time: a taker that finds it held
// spins a little before it sleeps, since the holder is about to let go.
struct SpinBeforeSleeping {};

// Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  constexpr explicit Mutex(SpinBeforeSleeping) : mutex_(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { pthread_mutex_lock(&mutex_); }
  void Unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }
  [[nodiscard]] bool TryLock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mutex_) == 0; }

  // Tells the analysis what it cannot see, inside a lambda for instance. Checks nothing.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a mutex until the end of the scope; it may be let go and taken again on the way.
class SCOPED_CAPABILITY MutexLock {
 public:
  [[nodiscard]] explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  [[nodiscard]] MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() {
    if (held_) mutex_.Unlock();
  }

  void Unlock() RELEASE() {
    held_ = false;
    mutex_.Unlock();
  }
  void Lock() ACQUIRE() {
    mutex_.Lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// Lets go of a held mutex until the end of the scope.
class SCOPED_CAPABILITY MutexUnlock {
 public:
  [[nodiscard]] explicit MutexUnlock(Mutex& mutex) RELEASE(mutex) : mutex_(mutex) {
    mutex_.Unlock();
  }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;
  ~MutexUnlock() RELEASE() { mutex_.Lock(); }

 private:
  Mutex& mutex_;
};

// Many readers or one writer. Readers are preferred, so a reader may take it again.
class CAPABILITY("mutex") SharedMutex {
 public:
  constexpr SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  void Unlock() RELEASE() { pthread_rwlock_unlock(&lock_); }
  [[nodiscard]] bool TryLock() TRY_ACQUIRE(true) { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void LockShared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  void UnlockShared() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_ = PTHREAD_RWLOCK_INITIALIZER;
};

// Which stripe of a striped lock the calling thread reads under: threads started one after
// another get stripes of their own until there are more threads than stripes.
inline size_t ThreadStripe(size_t stripes) {
  static constinit std::atomic<size_t> next = 0;
  // Set at the thread's first ask to its ticket plus 1. Initialised with a constant, so that a read
  // is one thread-local access, with no guard to check first.
  static constinit thread_local size_t ticket = 0;
  if (ticket == 0) [[unlikely]]
    ticket = next.fetch_add(1, std::memory_order_relaxed) + 1;
  return (ticket - 1) % stripes;
}

// A shared mutex for what many threads read at once, each of them often, and few change. Every
// reader takes a stripe of its own, so that readers on different cores do not pass one cache line
// between them at each lock; a writer takes every stripe, in order. Readers are preferred, as with
// SharedMutex.
class CAPABILITY("mutex") StripedSharedMutex {
 public:
  static constexpr size_t kStripes = 16;

  constexpr StripedSharedMutex() = default;
  StripedSharedMutex(const StripedSharedMutex&) = delete;
  StripedSharedMutex& operator=(const StripedSharedMutex&) = delete;

  void Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    for (Stripe& stripe : stripes_) stripe.lock.Lock();
  }
  void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    for (size_t i = kStripes; i-- > 0;) stripes_[i].lock.Unlock();
  }
  // A reader unlocks on the thread that locked, which reads under the same stripe.
  void LockShared() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
    stripes_[ThreadStripe(kStripes)].lock.LockShared();
  }
  void UnlockShared() RELEASE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
    stripes_[ThreadStripe(kStripes)].lock.UnlockShared();
  }

 private:
  struct alignas(64) Stripe {
    SharedMutex lock;
  };
  Stripe stripes_[kStripes];
};

template <typename SharedMutexType>
class SCOPED_CAPABILITY WriterLock {
 public:
  [[nodiscard]] explicit WriterLock(SharedMutexType& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.Lock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock() RELEASE() { mutex_.Unlock(); }

 private:
  SharedMutexType& mutex_;
};

template <typename SharedMutexType>
class SCOPED_CAPABILITY ReaderLock {
 public:
  [[nodiscard]] explicit ReaderLock(SharedMutexType& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.LockShared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  ~ReaderLock() RELEASE() { mutex_.UnlockShared(); }

 private:
  SharedMutexType& mutex_;
};

// A condition variable whose time-outs follow the library's clock. Any wait may end early, so wait
// in a loop:
//
//   const Deadline deadline = DeadlineAfter(5s);
//   while (!done_ && changed_.WaitUntil(mutex_, deadline)) {}
//
// Signalling costs no system call while nobody waits. Signal with the mutex held when the waiter
// may destroy the variable as soon as it wakes.
class CondVar {
 public:
  constexpr CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mutex) REQUIRES(mutex);

  // False once the time is up.
  bool WaitUntil(Mutex& mutex, Deadline deadline) REQUIRES(mutex);
  bool WaitFor(Mutex& mutex, Duration timeout) REQUIRES(mutex) {
    return WaitUntil(mutex, DeadlineAfter(timeout));
  }

  void Signal() { Wake(1); }
  void SignalAll() { Wake(INT32_MAX); }

 private:
  void Block(Mutex& mutex, uint32_t sequence, const timespec* timeout) REQUIRES(mutex);
  void Wake(int count);

  std::atomic<uint32_t> sequence_ = 0;  // The futex word; every wake-up changes it.
  std::atomic<uint32_t> waiters_ = 0;
};

}  // namespace vesk::fs

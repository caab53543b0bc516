/*
 * Runs queued units on detached threads and counts the read-ahead sessions in use. enq adds at the
 * back; each thread loops on deq, which takes from the front and drops the lock before the unit
 * runs. A session taken with canReadAhead has to be given back through closeRASession.
 */
#include "data/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/no_destructor.h"
#include "base/thread.h"

namespace vesk::fs {

void RARunner::Start(int maxRAThreads) {
  MutexLock lock(listMtx_);
  StartOnce(maxRAThreads);
}

void RARunner::StartOnce(int maxRAThreads) {
  if (std::exchange(started_, true)) return;
  // A count of 0 gives 10 threads, and 100 gives 64.
  const int wanted = maxRAThreads < 1 ? kDefaultThreads : std::min(maxRAThreads, kMaxThreads);
  const auto runner = [this] {
    for (;;) deq()();
  };
  while (numThreads_ < wanted && StartDetachedThread("vesk-readahead", runner) == 0) ++numThreads_;
}

int RARunner::numThreads() {
  MutexLock lock(listMtx_);
  return numThreads_;
}

int RARunner::enq(RAWorker worker) {
  MutexLock lock(listMtx_);
  StartOnce(kDefaultThreads);
  // Starting is not tried again, so without threads each later call ends here too.
  if (numThreads_ == 0) return EAGAIN;
  raList_.push_back(std::move(worker));
  lock.Unlock();
  listCond_.Signal();
  return 0;
}

RARunner::RAWorker RARunner::deq() {
  MutexLock lock(listMtx_);
  while (raList_.empty()) listCond_.Wait(listMtx_);
  RAWorker worker = std::move(raList_.front());
  raList_.pop_front();
  return worker;
}

RARunner& g_RARunner() {
  // The threads go on using the runner, so it must not be destroyed.
  static NoDestructor<RARunner> runner;
  return *runner;
}

void RASessions::SetLimit(uint32_t maxRASessions) {
  MutexLock lock(raSessionsLock_);
  maxRASessions_ = maxRASessions;
}

bool RASessions::canReadAhead() {
  MutexLock lock(raSessionsLock_);
  if (curRASessions_ >= maxRASessions_) return false;
  ++curRASessions_;
  return true;
}

void RASessions::closeRASession() {
  MutexLock lock(raSessionsLock_);
  // Below 0 the unsigned count would wrap to 4294967295 and block new sessions.
  if (curRASessions_ > 0) --curRASessions_;
}

RASessions& raSessions() {
  static constinit RASessions sessions;
  return sessions;
}

}  // namespace vesk::fs

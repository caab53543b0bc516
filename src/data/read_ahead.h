// What the streams of a process share for reading ahead: the threads and the FUSE sessions.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "base/mutex.h"

namespace vesk::fs {

// The read-ahead threads and their queue. The threads never end.
//
// Thread-safe. The lock is a leaf, and is not held while a unit is filled.
class RARunner {
 public:
  static constexpr int kDefaultThreads = 10;
  static constexpr int kMaxThreads = 64;

  // Fills one unit of a stream's pages.
  using RAWorker = std::function<void()>;

  // Starts up to kMaxThreads threads, or kDefaultThreads for a count below 1. Only the first call
  // counts, and the first unit starts the default number if nobody has called.
  void Start(int maxRAThreads) EXCLUDES(listMtx_);
  int numThreads() EXCLUDES(listMtx_);

  // EAGAIN when no thread could be started; the unit is then the caller's to fill.
  [[nodiscard]] int enq(RAWorker worker) EXCLUDES(listMtx_);

 private:
  void StartOnce(int maxRAThreads) REQUIRES(listMtx_);
  RAWorker deq() EXCLUDES(listMtx_);

  Mutex listMtx_;
  CondVar listCond_;
  std::deque<RAWorker> raList_ GUARDED_BY(listMtx_);
  bool started_ GUARDED_BY(listMtx_) = false;
  int numThreads_ GUARDED_BY(listMtx_) = 0;
};

RARunner& g_RARunner();

// Limits how many FUSE streams read ahead at once; until a limit is set, none does. Thread-safe.
class RASessions {
 public:
  void SetLimit(uint32_t maxRASessions) EXCLUDES(raSessionsLock_);

  // Takes a session if one is free.
  bool canReadAhead() EXCLUDES(raSessionsLock_);
  // Gives one back, unless none is taken.
  void closeRASession() EXCLUDES(raSessionsLock_);

 private:
  Mutex raSessionsLock_;
  uint32_t maxRASessions_ GUARDED_BY(raSessionsLock_) = 0;
  uint32_t curRASessions_ GUARDED_BY(raSessionsLock_) = 0;
};

RASessions& raSessions();

}  // namespace vesk::fs

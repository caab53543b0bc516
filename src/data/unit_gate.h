// What a stream's read-ahead units hold of it, which lets the stream close without waiting for a
// unit that waits on the FUSE daemon.
#pragma once

#include <cstddef>

#include "base/mutex.h"
#include "data/inode_plus.h"

namespace vesk::fs {

// A unit holds the gate, not the stream, until it is admitted to fetch; the stream's close waits
// only for the units that have been admitted, and a unit that comes after the close is turned
// away. The last holder frees the gate. The gate also counts the pages of the units that have yet
// to end, which the stream keeps within its cache.
//
// Thread-safe. The mutex is a leaf.
class InodePlus::UnitGate {
 public:
  explicit UnitGate(InodePlus* stream) : stream_(stream) {}

  // The stream, to fill pages of until Leave; null once it is closing.
  InodePlus* Enter() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (stream_ != nullptr) ++fetching_;
    return stream_;
  }

  void Leave() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (--fetching_ == 0 && stream_ == nullptr) fetched_.SignalAll();
  }

  // Counts a unit of `pages` pages in, unless the units that have yet to end would then need more
  // than `limit`. Each unit counted is counted out by Done.
  bool Reserve(size_t pages, size_t limit) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (reserved_ + pages > limit) return false;
    reserved_ += pages;
    return true;
  }

  void Done(size_t pages) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    reserved_ -= pages;
  }

  bool closed() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return stream_ == nullptr;
  }

  // Turns later units away, and waits for the admitted ones, whose fetches end at the time-outs of
  // their reads.
  void Close() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    stream_ = nullptr;
    while (fetching_ > 0) fetched_.Wait(mutex_);
  }

 private:
  Mutex mutex_;
  CondVar fetched_;
  InodePlus* stream_ GUARDED_BY(mutex_);
  int fetching_ GUARDED_BY(mutex_) = 0;
  size_t reserved_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vesk::fs

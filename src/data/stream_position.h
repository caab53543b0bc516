#pragma once

#include <cstdint>

#include "base/mutex.h"

namespace vesk::fs {

// The position that a stream's reads and writes without an offset share, and move.
//
// A write claims its bytes and moves the position past them in one step, so that writers on
// several threads each get bytes of their own, in the order of their claims, and none waits for
// another's data to reach the buffers. A write that fails gives its bytes back, so that the
// position is where the write found it, as with a single writer, whenever no later claim came in
// between. When one did, the failed range is a hole behind bytes that others are writing: the
// position then refuses writes with the failed write's error until a seek sets it anew, so that no
// write goes on to land past the hole unnoticed.
//
// Reads take turns under the stream's mutex; one starts where the position is and leaves it behind
// its bytes unless a write has claimed bytes meanwhile, whose claim stands.
class StreamPosition {
 public:
  // The bytes that a write at the position is to fill.
  struct Claim {
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t seeks = 0;  // Of the position when it was claimed.
  };

  uint64_t get() const EXCLUDES(mutex_);
  // A seek: forgets a hole.
  void set(uint64_t position) EXCLUDES(mutex_);

  // Returns 0, or the error of the write that left a hole.
  int ClaimWrite(uint64_t length, Claim* claim) EXCLUDES(mutex_);
  // The claimed bytes were not written, for `err`.
  void WriteFailed(const Claim& claim, int err) EXCLUDES(mutex_);

  void ReadEnded(uint64_t start, uint64_t count) EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;  // A leaf.
  uint64_t position_ GUARDED_BY(mutex_) = 0;
  uint64_t seeks_ GUARDED_BY(mutex_) = 0;
  int holeError_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vesk::fs

/*
 * Keeps a stream's shared position under one mutex, where writes claim ranges ahead of their data
 * and a seek count exposes claims made before a seek.
 */
#include "data/stream_position.h"

namespace vesk::fs {

uint64_t StreamPosition::get() const {
  MutexLock lock(mutex_);
  return position_;
}

void StreamPosition::set(uint64_t position) {
  MutexLock lock(mutex_);
  position_ = position;
  ++seeks_;
  holeError_ = 0;
}

int StreamPosition::ClaimWrite(uint64_t length, Claim* claim) {
  MutexLock lock(mutex_);
  if (holeError_ != 0) return holeError_;
  *claim = {.start = position_, .length = length, .seeks = seeks_};
  position_ += length;
  return 0;
}

void StreamPosition::WriteFailed(const Claim& claim, int err) {
  MutexLock lock(mutex_);
  if (claim.seeks != seeks_ || claim.length == 0) return;  // A seek has placed the position anew.
  // Claims of 10 bytes at 0 and at 10 leave the position at 20; if the first fails, 20 != 10, so
  // its error is kept.
  if (position_ == claim.start + claim.length) {
    position_ = claim.start;
  } else if (holeError_ == 0) {
    holeError_ = err;
  }
}

void StreamPosition::ReadEnded(uint64_t start, uint64_t count) {
  MutexLock lock(mutex_);
  if (position_ == start) position_ = start + count;
}

}  // namespace vesk::fs

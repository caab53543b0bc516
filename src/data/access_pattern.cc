/*
 * Scores each read of a stream and answers with the units to fetch next, where zero units means
 * nothing to do. Both detectors first update their counts, then compare the read with raPos_, and
 * move raPos_ on with each plan so that following reads do not ask for the same range again.
 * UnitsInChunk cuts a plan off at the end of the chunk being read.
 */
#include "data/access_pattern.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "data/blocks.h"

namespace vesk::fs {
namespace {

// From this many hits on, a position that is far behind the read-ahead counts as a seek.
constexpr int kHitsToFollowSeeks = 11;
constexpr int kMaxHits = 65535;

constexpr uint64_t kPiecesPerWindow = 8;
constexpr uint8_t kAllPieces = 0xff;
constexpr int kPiecesBeforeReadAhead = 4;
constexpr int kMaxEarlyPieces = 2;  // Of the next window, read before the current one is complete.
constexpr int kWindowsToTrust = 2;
constexpr int kMaxMisses = 3;
constexpr uint64_t kMaxWindowsAhead = 1;

// How many of the next NUM_RA units from `start` end before the chunk of `position` does.
uint32_t UnitsInChunk(uint64_t position, uint64_t start, const FillSizes& sizes,
                      uint64_t chunkSize) {
  if (chunkSize == 0) return sizes.NUM_RA;
  uint32_t units = 0;
  // An end right on the boundary already counts as the next chunk. With 1 MiB chunks, 128 KiB
  // units and a start at 768 KiB, the first unit ends at 896 KiB and counts, the second ends at 1
  // MiB and does not.
  while (units < sizes.NUM_RA &&
         (start + uint64_t{units + 1} * sizes.RA_SIZE) / chunkSize == position / chunkSize) {
    ++units;
  }
  return units;
}

}  // namespace

ReadAheadPlan PageDetector::Update(uint64_t position, const FillSizes& sizes, uint64_t chunkSize) {
  const uint64_t page = position / BlockSize;
  // Rereading a page or jumping elsewhere adds no hit but takes none away. The count may reach
  // 65536, one above kMaxHits, which is what sends it back to kHitsToStart below.
  if (page == std::exchange(prevPageOff_, page) + 1 && raHits_ <= kMaxHits) ++raHits_;
  if (raHits_ < kHitsToStart || position % sizes.READ_SIZE != 0) return {};

  const uint32_t reach = sizes.NUM_RA * sizes.RA_SIZE;
  if (raHits_ >= kHitsToFollowSeeks) {
    // The reader has gone back. With raPos_ left at 10 MiB, a reader now at 1 MiB would get no
    // plan until it had caught up.
    if (raPos_ > position + reach) {
      raPos_ = position;
    } else if (raHits_ > kMaxHits) {
      raHits_ = kHitsToStart;
    }
  }
  if (chunkSize != 0 && position % chunkSize == 0) {
    raPos_ = position;
    return {};
  }
  const uint64_t offsetInChunk = chunkSize != 0 ? position % chunkSize : position;
  if (position < raPos_ || offsetInChunk < reach) return {};

  // The unit at the position itself has been queued before, or is filled on demand.
  const uint64_t start = position + sizes.RA_SIZE;
  const uint32_t units = UnitsInChunk(position, start, sizes, chunkSize);
  // With the default sizes, a read at 256 KiB plans 384 to 640 KiB and sets raPos_ to 512 KiB. The
  // next plan comes at 512 KiB and starts at 640 KiB, so there is neither gap nor overlap.
  if (units > 0) raPos_ = position + uint64_t{units} * sizes.RA_SIZE;
  return {start, units};
}

ReadAheadPlan WindowDetector::Update(uint64_t offset, const FillSizes& sizes, uint64_t chunkSize) {
  const bool wantsReadAhead = NoteRead(offset);
  if (raHits_ >= kWindowsToTrust) skipCache_ = false;

  const uint64_t window = offset / kWindowSize;
  if (raMisses_ > kMaxMisses) {
    // Scoring starts afresh with the window after this one: raWindow_ is set so that the rest of
    // this window counts as the previous one, which is neither hit nor miss. skipCache_ stays set
    // until two windows have been hits.
    if (offset % kWindowSize == 0) {
      resetRAParams();
      raWindow_ = window + 2;
    }
    skipCache_ = true;
    return {};
  }
  if (!wantsReadAhead || raPos_ / kWindowSize - window > kMaxWindowsAhead) return {};
  return doReadAhead(offset, sizes, chunkSize);
}

// Returns whether the read is a reason to read ahead.
bool WindowDetector::NoteRead(uint64_t offset) {
  const uint64_t window = offset / kWindowSize;
  // One bit for the piece in which the read starts: 300 KiB into a window is piece 2, so the value
  // is 4.
  const uint8_t piece = 1U << (offset % kWindowSize / (kWindowSize / kPiecesPerWindow));
  if (window + 1 == raWindow_) return NoteInCurrentWindow(piece);
  if (window == raWindow_) {
    nextPieces_ |= piece;
  } else if (window + 2 != raWindow_) {
    ++raMisses_;
  }
  return false;
}

bool WindowDetector::NoteInCurrentWindow(uint8_t piece) {
  if ((currentPieces_ & piece) != 0) return false;
  currentPieces_ |= piece;
  if (currentPieces_ != kAllPieces) {
    // For reads in order, the fourth to seventh pieces each plan 256 KiB at the default sizes,
    // which together make up the whole next window.
    return std::popcount(currentPieces_) >= kPiecesBeforeReadAhead && raHits_ >= kWindowsToTrust;
  }

  // Many early pieces in the next window mean that the reads are scattered, so the window counts
  // as a miss although it was read whole. A hit also cancels one earlier miss.
  const bool hit = std::popcount(nextPieces_) <= kMaxEarlyPieces;
  if (hit) {
    raMisses_ = std::max(raMisses_ - 1, 0);
    raHits_ = std::min(raHits_ + 1, kMaxHits);
  } else {
    ++raMisses_;
  }
  // The early pieces carry over, since the next window now becomes the current one.
  currentPieces_ = std::exchange(nextPieces_, 0);
  raPos_ = ++raWindow_ * kWindowSize;
  return hit && raHits_ >= kWindowsToTrust;
}

void WindowDetector::resetRAParams() {
  raHits_ = raMisses_ = 0;
  currentPieces_ = nextPieces_ = 0;
}

ReadAheadPlan WindowDetector::doReadAhead(uint64_t offset, const FillSizes& sizes,
                                          uint64_t chunkSize) {
  // raPos_ moves on by all NUM_RA units, even if the chunk's end shortens the plan.
  const uint64_t start = std::exchange(raPos_, raPos_ + uint64_t{sizes.NUM_RA} * sizes.RA_SIZE);
  return {start, UnitsInChunk(offset, start, sizes, chunkSize)};
}

}  // namespace vesk::fs

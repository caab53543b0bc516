// The two detectors that tell from a stream's reads when to read ahead. They only decide; the
// stream guards them and queues the units.
#pragma once

#include <cstdint>

namespace vesk::fs {

// The sizes in which a stream fills its cache.
struct FillSizes {
  uint32_t READ_SIZE = 64 << 10;  // A fill on demand.
  uint32_t RA_SIZE = 128 << 10;   // A unit of read-ahead.
  uint32_t NUM_RA = 2;            // The units queued at a time.
};

// Consecutive units of RA_SIZE bytes that are worth fetching.
struct ReadAheadPlan {
  uint64_t start = 0;
  uint32_t units = 0;
};

// For the C interface, whose reads arrive in order: counts the steps from one page to the next.
class PageDetector {
 public:
  // Takes the reads for sequential from the start.
  void Prime() { raHits_ = kHitsToStart; }

  // A read has come to the page of `position`.
  ReadAheadPlan Update(uint64_t position, const FillSizes& sizes, uint64_t chunkSize);

  uint64_t raPos() const { return raPos_; }

 private:
  static constexpr int kHitsToStart = 3;

  uint64_t raPos_ = 0;  // The start of the last unit queued.
  uint64_t prevPageOff_ = 0;
  int raHits_ = 0;
};

// For FUSE, whose parallel reads arrive out of order: notes which 128 KiB pieces of a 1 MiB window
// have been read, and counts the windows that were read whole.
class WindowDetector {
 public:
  static constexpr uint64_t kWindowSize = 1 << 20;

  ReadAheadPlan Update(uint64_t offset, const FillSizes& sizes, uint64_t chunkSize);

  // Whether the reads look so random that they had better bypass the cache.
  bool skipCache() const { return skipCache_; }

  // For traces.
  uint64_t raWindow() const { return raWindow_; }
  uint64_t raPos() const { return raPos_; }
  int raHits() const { return raHits_; }
  int raMisses() const { return raMisses_; }

 private:
  bool NoteRead(uint64_t offset);
  bool NoteInCurrentWindow(uint8_t piece);
  void resetRAParams();
  ReadAheadPlan doReadAhead(uint64_t offset, const FillSizes& sizes, uint64_t chunkSize);

  uint64_t raWindow_ = 1;  // The window after the current one.
  uint8_t currentPieces_ = 0;
  uint8_t nextPieces_ = 0;
  uint64_t raPos_ = 0;  // Where the next unit starts.
  int raHits_ = 0;
  int raMisses_ = 0;
  bool skipCache_ = false;
};

}  // namespace vesk::fs

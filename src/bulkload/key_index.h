// The key index of a spill: a small sorted table from row key to key entry, in prefix-compressed
// blocks with restart points, a one-level index and fixed 32-bit block handles. No compression and
// no checksums. The block builder alone also writes the row index inside a key entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/fixed_iov_writer.h"
#include "base/string_ref.h"
#include "bulkload/spill_format.h"
#include "client/fid.h"
#include "data/page_pool.h"

namespace vesk::fs {

// Bytewise order, the shorter first on a tie: negative, 0 or positive.
int Compare(StringRef a, StringRef b);

// Shortens `start` to a key that is still >= it and < `limit`, when one byte can do it.
void FindShortestSeparator(std::string* start, StringRef limit);

// Shortens `key` to a short key >= it.
void FindShortSuccessor(std::string* key);

// Where a block lies, as 8 bytes: fixed32 offset, fixed32 size.
struct BlockHandle {
  static constexpr size_t kEncodedLength = 8;

  void EncodeTo(std::string* out) const;
  // Reads the first 8 bytes; false when there are fewer.
  bool DecodeFrom(StringRef in);

  uint32_t offset_ = 0;
  uint32_t size_ = 0;  // The whole block with its restart array.
};

// Appends one block to a page writer that it does not own. One thread at a time.
class LDBBlockBuilder {
 public:
  static constexpr int kRestartInterval = 5;
  static constexpr int kLowRestarts = 16;

  LDBBlockBuilder() = default;
  LDBBlockBuilder(const LDBBlockBuilder&) = delete;
  LDBBlockBuilder& operator=(const LDBBlockBuilder&) = delete;
  ~LDBBlockBuilder();

  // Starts a block at the writer's current end.
  void InitBlockBuilder(FixedIOVWriter* fiov);
  // Keys come in strictly increasing order.
  void Add(StringRef key, StringRef value);
  size_t CurrentSizeEstimate() const;
  bool IsEmpty() const;
  // Appends the restart array and count; `handle` (may be null) gets the block's place.
  void Finish(BlockHandle* handle);

  int NumEntries() const { return numEntries_; }
  bool IsFinished() const { return finished_; }
  const std::string& LastKey() const { return last_key_; }

 private:
  void AddRestart(uint32_t offset);

  int counter_ = 0;
  int numEntries_ = 0;
  bool finished_ = true;
  std::string last_key_;
  uint32_t restarts_[kLowRestarts] = {};
  std::unique_ptr<uint32_t[]> sbrkRestarts_;  // All restarts, once there are more than 16.
  uint32_t nRestarts_ = 0;
  uint32_t restartMult_ = 1;  // Capacity of the restart storage, in units of 16.
  FixedIOVWriter* fiov_ = nullptr;
  uint32_t curStartOff_ = 0;
  int block_restart_interval_ = kRestartInterval;
};

// Builds a whole key index in its own 8 KiB pages.
class LDBTableBuilder {
 public:
  static constexpr uint32_t kMinBlockKeyEntries = 10;

  explicit LDBTableBuilder(uint32_t blockSize);
  LDBTableBuilder(const LDBTableBuilder&) = delete;
  LDBTableBuilder& operator=(const LDBTableBuilder&) = delete;
  ~LDBTableBuilder();

  void Add(StringRef key, StringRef value);
  // Once: closes the table; returns index bytes plus data bytes (closing block included).
  uint32_t Finish();
  uint32_t NumEntries() const { return numEntries_; }

  FixedIOVWriter& idxFiov() { return idxFiov_; }
  FixedIOVWriter& dataFiov() { return dataFiov_; }
  uint32_t IndexBytes() const { return idxFiov_.CurrentOffset(); }
  uint32_t DataBytes() const { return dataFiov_.CurrentOffset(); }

 private:
  void CloseDataBlock();

  uint32_t numEntries_ = 0;
  uint32_t blockSize_;
  std::string lastKey_;  // Of the last closed data block.
  BlockHandle pendingHandle_;
  LDBBlockBuilder dataBlock_;
  LDBBlockBuilder idxBlock_;
  FixedIOVWriter idxFiov_;
  FixedIOVWriter dataFiov_;
  bool pending_index_entry = false;
  bool finished_ = false;
};

enum LDBTableWriterState : int { StateGetIndexBlock = 0, StateGetDataBlock = 1 };

// Hands a finished table out as two regions: the index block, then the data blocks.
class LDBTableWriter {
 public:
  // `idxHandle` gets where the index block lies in the file.
  void Init(LDBTableBuilder* table, const Fid& fid, uint64_t offset, BlockHandle* idxHandle);
  void GetNextWriteRegion(SpillWriteRegion* region);
  const char* GetState() const;
  void FreeMem() {}

 private:
  LDBTableBuilder* tableBuilder_ = nullptr;
  LDBTableWriterState state_ = StateGetIndexBlock;
  LDBTableWriterState nextState_ = StateGetIndexBlock;
  uint64_t offset_ = 0;
  Fid fid_;
  BlockHandle* idxHandle_ = nullptr;
};

}  // namespace vesk::fs

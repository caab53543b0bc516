// Turns one in-memory spill into the regions of its file and the SpillMapEntry that describes it.
//
// The caller creates the file, hands each region to a buffered write and, once a region says
// writeDone, sends GetSpillMapEntry with the import. The regions point into the spill's and the
// writer's pages, so nothing is copied here. The bloom filter (up to 512 KiB) and the key index
// exist only from Init to FreeMem; the writer itself holds a few KiB, so keep it on the heap. One
// thread.
//
//   auto writer = std::make_unique<SpillWriter>();
//   writer->Init(&spill, true, nullptr, 0, nullptr, 0, 0, &families, false, false, false, uuid,
//                &createNewSpill);
//   writer->UpdateSpillFid(fileFid);
//   SpillWriteRegion region;
//   do {
//     if (int err = writer->GetNextWriteRegion(&region)) return err;
//     ... write region.len bytes of region.iovs at region.offset ...
//   } while (!region.writeDone);
//   writer->FreeMem();
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/string_ref.h"
#include "bulkload/key_index.h"
#include "bulkload/spill_format.h"
#include "client/fid.h"
#include "dbserver_bulkload.pb.h"
#include "rowformat/reducer.h"

namespace vesk::fs {

class FamilyInfoBuilder;
class Spill;

enum SpillWriterState : int {
  StateUpdateSpillFid = 0,
  StateGetFamily = 1,
  StateGetSpillHeader = 2,
  StateGetKeyIndex = 3,
  StateGetSpillMapEntry = 4,
  StateCreateBloomFilterInSortedBucket = 5,
  StateUpdateSpillMapEntry = 6,
};

// The space a spill takes and what it holds.
struct DBSpaceUsage {
  int64_t numLogicalBlocks_ = 0;
  int64_t numPhysicalBlocks_ = 0;
  int64_t numRows_ = 0;
  int64_t numRowsWithDelete_ = 0;
  int64_t numRemoteBlocks_ = 0;
  int64_t numSpills_ = 0;
  int64_t numSegments_ = 0;
  bool hasValidRowsWithDelete_ = false;
  bool hasValidSegmentCount_ = false;
  bool hasDeltaTimeRange_ = false;
  DBTimeRange timeRange_;
};

class SpillWriter {
 public:
  SpillWriter();
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;
  ~SpillWriter();

  // Prepares the writer for one spill: bloom filter, key index and every offset. `segFid`,
  // `oldSpillFid` and `uuid` may be null. With an old spill file (and the ends of its key index and
  // family data) the spill goes behind it when it fits; `*createNewSpill` tells which.
  void Init(Spill* spill, bool addSpillHeader, const Fid* segFid, uint32_t spillId,
            const Fid* oldSpillFid, uint32_t oldKeyIdxEnd, uint32_t oldCFEnd,
            FamilyInfoBuilder* familyInfoBuilder, bool canSplitSpillMapEntry,
            bool shouldLocalizeSpillMapEntry, bool isSortedBucket, const StringRef* uuid,
            bool* createNewSpill);

  // Fills the entry's fixed fields for the spill file. Once, after Init, before the first region.
  void UpdateSpillFid(const Fid& spillFid);

  // The next region. Returns 0, or E2BIG when the entry does not fit the head area even without
  // its families' time ranges; the spill is then not to be written on.
  [[nodiscard]] int GetNextWriteRegion(SpillWriteRegion* region);

  const SpillMapEntry& GetSpillMapEntry() const { return spillEntry_; }
  // Null unless the bloom went into an extension entry.
  const SpillMapEntry* GetSpillMapEntryExtn() const {
    return spillEntryExtnValid_ ? &spillEntryExtn_ : nullptr;
  }
  void AddSpillUsageNumBlocks(int64_t logical, int64_t physical);
  const char* GetState() const;
  // Releases the key index and the bloom filter.
  void FreeMem();

  // Where the family data starts and ends, and the key index lies, once Init has run.
  uint32_t KeyIndexOffset() const { return keyIndexOffset_; }
  uint32_t KeyIndexSize() const { return keyIndexSize_; }
  uint32_t FamilyDataOffset() const { return cfOffset_; }
  uint32_t BloomLength() const { return bloom_.bufLen_; }
  // The header's smeSize: the length of the entry stored in the file.
  uint32_t StoredEntrySize() const { return spillHdr_.smeSize; }

 private:
  void SizeBloom(int numKeys);
  void StepFamily(SpillWriteRegion* region);
  int StepSpillHeader(SpillWriteRegion* region);
  void StepKeyIndex(SpillWriteRegion* region);
  void StepSpillMapEntry(SpillWriteRegion* region);
  void StepBloom(SpillWriteRegion* region);
  void StepUpdateSpillMapEntry(SpillWriteRegion* region);
  void Localize();
  bool IsCompressible(int familyId, uint8_t* compressorType) const;

  const Fid* segFid_ = nullptr;
  uint32_t spillId_ = 0;
  FamilyInfoBuilder* familyInfoBuilder_ = nullptr;
  Spill* spill_ = nullptr;
  SpillWriterState state_ = StateUpdateSpillFid;
  SpillWriterState nextState_ = StateUpdateSpillFid;
  std::optional<StringRef> uuid_;
  Fid spillFid_;
  DBSpaceUsage spillUsage_;
  uint32_t familyIdx_ = 0;
  bool canCompress_ = false;
  uint8_t compressorType_ = 0;
  SpillHeader spillHdr_;
  uint32_t spillHdrSize_ = 0;
  bool addSpillHeader_ = false;
  bool spillEntryExtnValid_ = false;
  bool canSplitSpillMapEntry_ = false;
  bool spillMapUsageUpdated_ = false;
  bool ldbWriterInitDone_ = false;
  bool shouldLocalizeSpillMapEntry_ = false;
  SpillMapEntry spillEntry_;
  SpillMapEntry spillEntryExtn_;
  std::unique_ptr<char[]> bloomBuf_;  // Only while a spill is prepared and written.
  int bloomBitsPerKey_ = 0;
  BloomFilter bloom_;
  uint32_t bloomOffset_ = 0;
  uint32_t bloomLen_ = 0;
  iovec iblIov_ = {};
  uint32_t keyIndexOffset_ = 0;
  uint32_t keyIndexSize_ = 0;
  uint32_t keyIndexSizeWithHeader_ = 0;
  uint32_t cfOffset_ = 0;
  uint32_t nextCfOffset_ = 0;
  std::unique_ptr<LDBTableBuilder> ldbTable_;
  LDBTableWriter ldbTableWriter_;
  BlockHandle idxHandle_;
  bool ldbWriteDone_ = false;
  char smeBuf_[kSpillMapEntryMaxBytes] = {};
  char shBuf_[SpillHeader::kSize] = {};
  iovec shIov_ = {};
  iovec smeIov_ = {};
  bool isSortedBucket_ = false;
};

}  // namespace vesk::fs

// One sorted run of rows held in memory until it is written as a spill segment.
//
// Rows arrive in strictly increasing key order. Each family's values lie back to back in that
// family's 8 KiB pages; small values travel inline with the key. Every finished row becomes a key
// entry, which says per family where the row's value lies. Keys, entries and family writers live
// in the spill's arena and go with it. One thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/arena.h"
#include "base/fixed_iov_writer.h"
#include "base/string_ref.h"
#include "bulkload/spill_format.h"
#include "data/page_pool.h"
#include "dbserver_bulkload.pb.h"
#include "rowformat/reducer.h"

namespace vesk::fs {

class KvMsg;
class RowIndexHeader;
class RowIndexInfo;
class RowMetaInfo;
class SchemaFamily;
struct FamilyConstraint;

// What a spill asks of its table's schema.
class TableSchemaBase {
 public:
  // The family's schema, or null when there is none; valid until the next call.
  virtual const SchemaFamily* FindFamily(int familyId) = 0;
  // Whether values arrive already compressed, so that the file server is not to compress them.
  virtual bool ClientCompression() = 0;
  virtual ~TableSchemaBase() = default;
};

// The first two parts of a binary key entry, as they lie in it (little-endian).
struct SpillKeyEntryDesc {
  struct FamilyValue {
    uint32_t id : 30;
    uint32_t hasRowIndex : 1;
    uint32_t inlined : 1;
    uint32_t offset;
    uint32_t length;
  };
  static constexpr size_t kHeaderSize = 4;
  static constexpr uint32_t kMaxCount = 1023;  // Of each 10-bit count.

  // The bytes of the header and of the first `nFam` values.
  size_t DescSize() const { return kHeaderSize + nFam * sizeof(FamilyValue); }

  uint32_t nFam : 10;
  uint32_t inlineBufLen : 10;
  uint32_t unused : 12;
  FamilyValue values[kSpillMaxRowFamilies];
};
static_assert(sizeof(SpillKeyEntryDesc) == 4 + 64 * 12);

// One row of the spill.
struct IdxEntry {
  StringRef key;   // A NUL-terminated copy in the arena.
  StringRef data;  // The key entry.
  IdxEntry* next = nullptr;
};

// The values of one family of the spill.
struct FamilyWriter {
  int id = 0;
  int autoInlineOff = -1;   // This row's value in the auto-inline buffer, or -1.
  size_t bstartOffset = 0;  // Bucket-backed spills: the family's first value in the bucket.
  size_t sz = 0;            // Bytes of all its values, inline ones included.
  // Values fill many pages per spill, and spills come one after another: pooled pages.
  FixedIOVWriter fiov{kSpillDataBlockSize, &kPooledPages};
  FixedIOVWriter rowIndexFiov{kSpillInitialRowIdxBlockSize};     // The current row's only.
  FixedIOVWriter rowMetaInfoFiov{kSpillInitialRowIdxBlockSize};  // The current row's only.
};

// What a read wants of a spill's families, for the time checks below.
struct ReadConstraint {
  int nFamilies = 0;
  const FamilyConstraint* families = nullptr;
};

// The time windows of a read, one per family; the checks widen them.
struct TimeConstraint {
  struct Info {
    int familyId = 0;
    DBTimeRange timeRange;
    bool overlaps = false;
  };

  Info inlineFamilies_[4];
  Info* families_ = inlineFamilies_;
  int nFamilies_ = 0;
  int hint_ = 0;
};

class Spill {
 public:
  // The family writers follow `familyIds`. With a backing bucket the values stay in that bucket.
  Spill(std::span<const int> familyIds, TableSchemaBase* schema, bool spillV2FormatEnabled,
        const FidMsg* backingBucketFid, bool isJson);
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;
  ~Spill();

  void StartRow(StringRef key);
  void StartRow(StringRef key, int64_t tovrinSeq);
  // Adds one family's encoded value to the row. Returns 0, or EINVAL for a JSON value whose row
  // index header does not decode; the row is then left as it was.
  [[nodiscard]] int AddData(int id, StringRef data, const RowIndexInfo* rowIdxStruct);
  // A value that already lies in the backing bucket.
  void AddDataPointer(int id, uint64_t bucketOff, uint32_t dataSize);
  void FinishRow(const RowMeta& meta);

  const IdxEntry* FirstEntry() const { return firstEntry_; }
  const IdxEntry* LastEntry() const { return lastEntry_; }
  int NumKeys() const { return nKeys_; }
  int NumKeysWithDelete() const { return nKeysWithDelete_; }
  size_t TotalFamilyBytes() const { return totCFSize_; }
  size_t TotalKeyBytes() const { return totKeySize_; }
  int NumFamilies() const { return nFamilies_; }
  FamilyWriter& Family(int index) { return *families_[index]; }
  FamilyWriter* FindWriter(int id);
  int FindWriterIndex(int id) const;  // -1 when the spill has no such family.
  TableSchemaBase* Schema() const { return schema_; }
  bool IsInMemory(int index) const { return index < 64 && (inMemMask_ >> index & 1) != 0; }
  int FmtVersion() const { return fmtVersion_; }
  bool IsBucketBacked() const { return isBucketBackedSpill_; }
  const FidMsg& BackingBucketFid() const { return backingBucketFid_; }
  int64_t MaxTovrinSeq() const { return maxTovrinSeq_; }
  bool HasRowMetaInfo() const { return hasRowMetaInfo_; }
  uint64_t BaseTime() const { return baseTime_; }
  bool IsJson() const { return isJson_; }

  // Sizes of the backing bucket and the logical growth a spill reports, set by whoever fills
  // bucket-backed spills.
  void SetBucketSizes(uint64_t physicalSize, uint64_t logicalSize) {
    bbPhysicalSize_ = physicalSize;
    bbLogicalSize_ = logicalSize;
  }
  void SetLogicalSizeDelta(uint64_t delta) { ccLogicalSizeDelta_ = delta; }
  uint64_t BucketPhysicalSize() const { return bbPhysicalSize_; }
  uint64_t BucketLogicalSize() const { return bbLogicalSize_; }
  uint64_t LogicalSizeDelta() const { return ccLogicalSizeDelta_; }

  // ---- Reading key entries and stored SpillMapEntries back ----

  // Decodes a key entry of format 0, 1 or 2 into `descBuf`: the descriptor, and with
  // `needRowIndex` the row indexes and row meta records behind it (the entry without its inline
  // bytes), of which `*descLen` (may be null) gets the length. `inlineBuf` (may be null) holds
  // kSpillMaxTotalInlineSz bytes. False for a damaged entry or one that does not fit.
  static bool ParseKeyEntry(int fmtVersion, StringRef entry, std::span<char> descBuf,
                            char* inlineBuf, bool needRowIndex, size_t* descLen = nullptr);
  static bool ParseKeyEntryV0(StringRef entry, std::span<char> descBuf, char* inlineBuf,
                              size_t* descLen = nullptr);
  static bool ParseKeyEntryV2(StringRef entry, std::span<char> descBuf, char* inlineBuf,
                              bool needRowIndex, size_t* descLen = nullptr);
  // The descriptor at the start of a buffer that ParseKeyEntry filled.
  static SpillKeyEntryDesc ReadDesc(StringRef decoded);

  // The row meta information of value `k` of a decoded entry (with its row parts), with absolute
  // times. Reads nothing beyond `decoded`.
  static void RowMetaInfoRead(StringRef decoded, int k, uint64_t baseTime, RowMetaInfo* info);

  // The entry's element for the family, searched cyclically from `*lastIdx`, which is left one
  // past the match; null when there is none.
  static const SpillMapEntry::FamilyEntry* FindFamilyEntry(const SpillMapEntry& entry, int familyId,
                                                           int* lastIdx);
  // Whether the spill can hold cells inside the read's windows; opens the windows it overlaps.
  static bool CheckOverlapAndUpdateTimeConstraint(const ReadConstraint& readConstraint,
                                                  const SpillMapEntry& entry,
                                                  TimeConstraint* timeConstraint);
  // Whether every cell of the wanted families is older than the read's windows.
  static bool CheckExpired(const ReadConstraint& readConstraint, const SpillMapEntry& entry,
                           const TimeConstraint& timeConstraint);
  static void ComputeTimeRangeForSpillEntries(const SpillMapEntry* entries, int count,
                                              DBTimeRange* range);

 private:
  friend class SpillKeyFamilyDataIterator;

  int SerializeRowIndex(FamilyWriter* writer, const RowIndexInfo& rowIdxStruct);
  void SerializeRowMetaInfo(FamilyWriter* writer, const RowIndexHeader& rowIdxHeader);
  void WriteData(SpillKeyEntryDesc::FamilyValue* value, FamilyWriter* writer, StringRef data);
  void WriteDataInline(SpillKeyEntryDesc::FamilyValue* value, StringRef data);
  void BuildEntryV0();
  void BuildEntryV2();

  Arena arena_{ArenaDbg::TagSpill};
  IdxEntry* firstEntry_ = nullptr;
  IdxEntry* lastEntry_ = nullptr;
  int nKeys_ = 0;
  int nKeysWithDelete_ = 0;
  size_t totCFSize_ = 0;
  size_t totKeySize_ = 0;
  FamilyWriter** families_ = nullptr;  // In the arena.
  int nFamilies_ = 0;
  IdxEntry* curEntry_ = nullptr;
  SpillKeyEntryDesc curEntryData_{};
  SpillKeyEntry v0EntryData_;
  char inlineBuffer_[kSpillMaxTotalInlineSz] = {};
  int inlineBufferLen_ = 0;
  char autoInlineBuffer_[kSpillMaxTotalInlineSz] = {};
  int autoInlineBufferLen_ = 0;
  TableSchemaBase* schema_;
  uint64_t inMemMask_ = 0;
  int fmtVersion_ = 0;
  FidMsg backingBucketFid_;
  bool isBucketBackedSpill_ = false;
  uint64_t bbPhysicalSize_ = 0;
  uint64_t bbLogicalSize_ = 0;
  int64_t maxTovrinSeq_ = 0;
  bool hasRowMetaInfo_ = false;
  uint64_t ccLogicalSizeDelta_ = 0;
  uint64_t baseTime_ = 0;
  bool isJson_ = false;
};

// Reads the family values of one entry back out of a spill that is not yet written.
class SpillKeyFamilyDataIterator {
 public:
  // `*buffer` of `*bufferLen` bytes (may be null and 0) grows as values need; the caller frees it
  // with delete[].
  SpillKeyFamilyDataIterator(Spill* spill, const IdxEntry* entry, char** buffer, size_t* bufferLen);
  // The next value, or false when all were returned.
  bool GetNext(int* id, StringRef* data);

 private:
  Spill* spill_;
  SpillKeyEntryDesc desc_{};
  char inline_[kSpillMaxTotalInlineSz] = {};
  char** buffer_;
  size_t* bufferLen_;
  uint32_t familyIndex_ = 0;
};

// Rebuilds a SpillMapEntry from its stored records: the main one of spill `index`, then its
// extension. False, with an error trace, for a damaged record or one of another spill.
bool FillSpillMapEntry(const KvMsg& kv, uint32_t index, SpillMapEntry* entry);

// Whether JSON spills carry each value's row meta information. Always.
inline constexpr bool dbRowMetaInfoEnabled = true;

}  // namespace vesk::fs

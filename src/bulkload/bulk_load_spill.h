// One spill of a bulk load: the rows that go to one tablet (or one partition of it), written as a
// new file in the tablet's container and then offered to the tablet for import.
//
// A spill is touched by one thread at a time: the appending thread while it is the loader's
// current spill (under the loader's lock), then the worker that took it from a list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/string_ref.h"
#include "bulkload/family_info.h"
#include "bulkload/spill.h"
#include "client/fid.h"
#include "client/inode.h"
#include "table/bulk_load_row.h"

namespace vesk::fs {

class BulkLoader;
class ImportBucketRequest;
class ImportSegment;
class SchemaFamily;
class SpillWriter;
class TabletEntry;
class TulmClient;

// The upper bound of the partition of `te` that holds `key`: the next partition start key, or the
// tablet's end key for the last partition and for a bound that is empty or beyond that end. A
// leading start key equal to the tablet's start opens the first partition and bounds nothing.
// Remembers the partition's index in `te.hintIdx`.
std::string PartitionBound(TabletEntry& te, StringRef key);

// Writes the regions of `writer`, which knows the file's fid, into the open `file`: each run of
// adjacent regions that compress alike as one buffered write of the writer's pages, taken by
// reference, and padding never. The 8 KiB blocks written before each flush point go into the
// writer's usage and, all told, into `*blocks`; then the file's buffers start going out.
// `tabletFid` names the tablet in traces. Returns 0 or an error code.
int WriteSpillFile(TulmClient& client, Inode& file, SpillWriter& writer, const Fid& tabletFid,
                   uint32_t* blocks);

class BulkLoadSpill final : public TableSchemaBase {
 public:
  // A new spill for the tablet `te`, which holds `iblKey`, the spill's first key to come.
  BulkLoadSpill(BulkLoader* loader, Inode* table, TulmClient* client, TabletEntry& te,
                StringRef iblKey);
  BulkLoadSpill(const BulkLoadSpill&) = delete;
  BulkLoadSpill& operator=(const BulkLoadSpill&) = delete;
  ~BulkLoadSpill() override;

  // The family's schema from the table's cache, or null.
  const SchemaFamily* FindFamily(int familyId) override;
  bool ClientCompression() override { return false; }

  // The row's family ids are those of the table, each once (the loader checks them). Returns 0,
  // or EINVAL when a value does not encode what the table stores.
  [[nodiscard]] int AppendRow(const BulkLoadRow& row);

  // Whether `key` lies below the spill's limit.
  bool IsKeyInSpill(StringRef key) const;
  // Bytes of the keys and values added so far.
  size_t Size() const;
  // Whether a row with a value reached the spill; a spill without one has no keys to offer.
  bool HasRows() const { return spill_ && spill_->FirstEntry() != nullptr; }
  StringRef FirstKey() const { return spill_->FirstEntry()->key; }
  StringRef LastKey() const { return spill_->LastEntry()->key; }
  const Fid& GetTabletFid() const { return tabletFid_; }
  const Fid& GetSpillFid() const { return spillFid_; }
  bool IsIncrBLSpill() const;
  FamilyInfoBuilder& GetFamilyInfoBuilder() { return familyInfoBuilder_; }
  // Widens each family's time range by that of the same family in `other`.
  void UpdateTimeRangeInfo(const FamilyInfoBuilder& other);
  Spill& spill() { return *spill_; }

  bool isFirstSpill() const { return isFirstSpill_; }
  void setFirstSpill(bool first) { isFirstSpill_ = first; }

  // Writes the spill as a new dangling file of the tablet's container and leaves it open.
  [[nodiscard]] int WriteToFile();
  // Closes the file if open and writes the spill again into a new file of its current tablet's
  // container.
  [[nodiscard]] int ReWriteToFile();
  // Closes the file with flushing, once its data is all handed over.
  [[nodiscard]] int FlushFile();

  // After ESTALE: 0 when another tablet now holds the first key (and becomes the spill's), ESTALE
  // when the tablet is still the same.
  [[nodiscard]] int CheckStale();
  // After ERANGE or EBADFD: looks the first key's tablet up afresh and adopts it, with the bound
  // of the first key's partition (of the tablet, for a full load). `*changed`, when given, tells
  // whether the tablet or that bound differ from what the spill had.
  [[nodiscard]] int RefreshTablet(bool* changed = nullptr);
  // The key below which the spill's rows must lie; empty for no limit.
  const std::string& limit() const { return maxAllowedKey_; }
  // Whether the limit falls among the spill's keys, above the first, so that the spill must be
  // cut there.
  bool LimitFallsInside() const {
    return !maxAllowedKey_.empty() && StringRef(maxAllowedKey_) > FirstKey() &&
           StringRef(maxAllowedKey_) <= LastKey();
  }
  // Counts one more retry after ERANGE that found nothing changed; returns how many there were.
  int CountUnchangedRetry() { return ++unchangedRetries_; }

  void AddSpillImportInfo(ImportSegment* segment) const;
  void AddBucketImportInfo(ImportBucketRequest* request) const;

  // Closes the file if open and frees the rows.
  void ReleaseMem();

  BulkLoadSpill* next_ = nullptr;  // In a SpillList.

 private:
  int LookUpTablet(TabletEntry* te);

  std::unique_ptr<Spill> spill_;
  Inode* table_;
  TulmClient* client_;
  BulkLoader* bulkLoader_;
  Fid tabletFid_;
  Fid spillFid_;
  InodeRef spillInode_;
  bool isFirstSpill_ = false;
  std::string maxAllowedKey_;  // Empty: no limit.
  int unchangedRetries_ = 0;
  std::unique_ptr<SchemaFamily> schemaFamily_;
  std::unique_ptr<SpillWriter> spillWriter_;  // On the heap, from the first write on.
  uint32_t totalNumLogicalBlocks_ = 0;
  FamilyInfoBuilder familyInfoBuilder_;
};

// Spills linked through their `next_`, oldest first.
struct SpillList {
  bool empty() const { return head_ == nullptr; }
  void PushBack(BulkLoadSpill* spill);
  void PushFront(BulkLoadSpill* spill);
  BulkLoadSpill* PopFront();
  // Puts `front`'s spills, in their order, before this list's.
  void Prepend(SpillList& front);

  uint32_t count_ = 0;
  BulkLoadSpill* head_ = nullptr;
  BulkLoadSpill* tail_ = nullptr;
};

// Releases and destroys every spill of the list.
void FreeSpillList(SpillList* list);

}  // namespace vesk::fs

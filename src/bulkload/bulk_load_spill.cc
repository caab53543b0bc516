/*
 * Collects rows of one key range in memory and writes them to a file that an import request then
 * describes. AppendRow fills `spill_`, and IsKeyInSpill tells the caller where the range ends.
 * WriteToFile creates and opens the file, and WriteSpillFile pulls regions from the SpillWriter
 * and joins neighbours into larger writes. FlushFile closes the file and passes on the error of
 * the close. CheckStale and RefreshTablet look up again which tablet holds the first key. The
 * import methods read the writer, so they must come after WriteToFile.
 */
#include "bulkload/bulk_load_spill.h"

#include <sys/uio.h>

#include <algorithm>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "bulkload/bulk_loader.h"
#include "bulkload/spill_writer.h"
#include "client/tulm_client.h"
#include "data/file_io.h"
#include "dbserver_bulkload.pb.h"
#include "dbserver_schema.pb.h"
#include "table/tablet_cache.h"
#include "table/tablet_entry.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr uint64_t kBlock = kSpillBlockSize;

// Rounds the end up and the start down. With blocks of B bytes, 2 bytes at offset B-1 give 2B/B -
// 0 = 2 blocks. A length of 0 inside a block would still count 1, but writeOut returns early when
// nothing is pending.
uint32_t BlocksTouched(uint64_t offset, uint64_t length) {
  return static_cast<uint32_t>((offset + length + kBlock - 1) / kBlock - offset / kBlock);
}

// Bytes handed to one WriteBuffered: regions that follow each other and compress alike, taken by
// reference from the pages of the writers that made them.
struct PendingWrite {
  bool empty() const { return length == 0; }
  bool Continues(const SpillWriteRegion& region) const {
    return !empty() && offset + length == region.offset && canCompress == region.canCompress &&
           compressorType == region.compressorType;
  }
  void Start(const SpillWriteRegion& region) {
    iovs.clear();
    offset = region.offset;
    length = 0;
    canCompress = region.canCompress;
    markCompressFailed = region.markCompressFailed;
    compressorType = region.compressorType;
    Append(region);
  }
  // Takes exactly the region's bytes, so that the next region joins right behind them.
  void Append(const SpillWriteRegion& region) {
    size_t left = region.len;
    for (uint32_t i = 0; i < region.numIov && left > 0; ++i) {
      // A region may use just part of its last buffer: a length of 100 over two buffers of 64
      // takes 64 and then 36.
      const size_t take = std::min(left, region.iovs[i].iov_len);
      iovs.push_back({region.iovs[i].iov_base, take});
      left -= take;
    }
    length += region.len;
  }

  std::vector<iovec> iovs;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool canCompress = false;
  bool markCompressFailed = false;
  uint8_t compressorType = 0;
};

// The key below which the rows of a spill that starts at `key` must lie.
std::string LimitOf(const BulkLoader& loader, TabletEntry& te, StringRef key) {
  // Only the incremental case calls PartitionBound, which also sets te.hintIdx.
  return loader.isIncrBulkLoad() ? PartitionBound(te, key) : te.endKey;
}

}  // namespace

// Finds the end of the partition that holds `key`; the start keys must be sorted. With starts "d",
// "m", "t", key "m" gives "t", since a start belongs to its own partition, and key "z" gives the
// tablet's end key.
std::string PartitionBound(TabletEntry& te, StringRef key) {
  const std::vector<std::string>& starts = te.partitionStartKeys;
  auto first = starts.begin();
  // A list may or may not begin with the tablet's own start. Skipping it gives hintIdx the same
  // meaning both ways: for a tablet from "a", key "e" gets 1 with starts "a", "d", "m" and with
  // "d", "m".
  if (first != starts.end() && *first == te.startKey) ++first;
  const auto bound = std::upper_bound(first, starts.end(), key,
                                      [](StringRef k, const std::string& s) { return k < s; });
  te.hintIdx = static_cast<int>(bound - first);
  if (bound == starts.end() || bound->empty()) return te.endKey;
  // Start keys can reach past the tablet's end, and the limit must not. An empty end key means
  // that there is no end.
  if (!te.endKey.empty() && *bound > te.endKey) return te.endKey;
  return *bound;
}

// `schemaFamily_` is made before the Spill because FindFamily, which the Spill may call while it
// is constructed, writes into it.
BulkLoadSpill::BulkLoadSpill(BulkLoader* loader, Inode* table, TulmClient* client, TabletEntry& te,
                             StringRef iblKey)
    : table_(table),
      client_(client),
      bulkLoader_(loader),
      tabletFid_(te.fid),
      maxAllowedKey_(LimitOf(*loader, te, iblKey)),
      schemaFamily_(std::make_unique<SchemaFamily>()) {
  // The spill asks this object about its families as it is made.
  spill_ = std::make_unique<Spill>(loader->schemaFamilyIds(), this, /*spillV2FormatEnabled=*/true,
                                   nullptr, table->json());
  if (TRACE_ENABLED(BulkLoadClient, Debug)) {
    char maxKey[64];
    char startKey[64];
    TRACE(BulkLoadClient, Debug,
          "maxKey=[%s] @ key=[%s] for tablet %llu.%llu.%llu during spill init.",
          DumpPrintableString(maxAllowedKey_, maxKey, sizeof maxKey),
          DumpPrintableString(iblKey, startKey, sizeof startKey), FID_ARGS(tabletFid_));
  }
  familyInfoBuilder_.Init(loader->schemaFamilyIds());
}

BulkLoadSpill::~BulkLoadSpill() { ReleaseMem(); }

// The result points to one object that the next call overwrites, so a caller must not keep two of
// them. Null when the lookup fails.
const SchemaFamily* BulkLoadSpill::FindFamily(int familyId) {
  if (const int err =
          table_->GetSchemaFamily(static_cast<uint32_t>(familyId), schemaFamily_.get())) {
    TRACE(BulkLoadClient, Err,
          "GetSchemaFamily failed to get entry for table %s, error %lld for familyid %lld fid "
          "%llu.%llu.%llu",
          table_->name(), err, familyId, FID_ARGS(table_->primaryFid()));
    return nullptr;
  }
  return schemaFamily_.get();
}

// Does not compare the key with the limit; the caller asks IsKeyInSpill first. An error returns
// before FinishRow, with the families added so far still in the spill.
int BulkLoadSpill::AppendRow(const BulkLoadRow& row) {
  spill_->StartRow(row.key);
  for (int i = 0; i < row.nFam; ++i) {
    const BulkLoadRow::FamilyInfo& family = row.famInfos[i];
    if (const int err = spill_->AddData(family.id, family.data.substr(0, family.len), nullptr)) {
      return err;
    }
    // Widened only once the data is in, so that a rejected family does not stretch the time range.
    familyInfoBuilder_.Widen(family.id, family.timeRange);
  }
  spill_->FinishRow(RowMeta{});
  return 0;
}

// The limit itself is outside: with "m", the key "lz" is in and "m" is not. An empty limit lets
// every key in, and the lower end is not checked.
bool BulkLoadSpill::IsKeyInSpill(StringRef key) const {
  return maxAllowedKey_.empty() || key < StringRef(maxAllowedKey_);
}

size_t BulkLoadSpill::Size() const { return spill_->TotalFamilyBytes() + spill_->TotalKeyBytes(); }

bool BulkLoadSpill::IsIncrBLSpill() const { return bulkLoader_->isIncrBulkLoad(); }

void BulkLoadSpill::UpdateTimeRangeInfo(const FamilyInfoBuilder& other) {
  familyInfoBuilder_.UpdateTimeRangeInfo(other);
}

// Makes a new writer and a new file at each call, from rows that stay in `spill_`. After a failed
// write the file stays open until FlushFile, which ReleaseMem and the destructor also call.
int BulkLoadSpill::WriteToFile() {
  const bool incremental = IsIncrBLSpill();
  spillWriter_ = std::make_unique<SpillWriter>();
  const StringRef uuid = bulkLoader_->uuid();
  bool createNewSpill = true;
  spillWriter_->Init(spill_.get(), /*addSpillHeader=*/true, nullptr, 0, nullptr, 0, 0,
                     &familyInfoBuilder_, /*canSplitSpillMapEntry=*/false,
                     /*shouldLocalizeSpillMapEntry=*/false, incremental,
                     uuid.empty() ? nullptr : &uuid, &createNewSpill);

  const uint64_t started = MonotonicMillis();
  const Fid parent = table_->primaryFid();
  if (const int err = client_->CreateDanglingWithTimeout(
          tabletFid_.cid, &parent, FTRegular, incremental ? FSTRegSortedBucket : FSTRegSpill,
          bulkLoader_->creds(), &spillFid_)) {
    TRACE(BulkLoadClient, Err,
          "Failed to create dangling spill with error %s(%lld) for tablet fid %llu.%llu.%llu, "
          "incr=%lld",
          STRERROR(err), err, FID_ARGS(tabletFid_), static_cast<long long>(incremental));
    return err;
  }
  bulkLoader_->CountCreate(MonotonicMillis() - started);

  // The fid is known only after the create, so the writer, set up earlier, learns it here, before
  // its first region is taken.
  spillWriter_->UpdateSpillFid(spillFid_);
  if (const int err = client_->OpenFidWithParams(spillFid_, {}, 0, 0, &spillInode_)) {
    TRACE(BulkLoadClient, Err,
          "Failed to open dangling spill with error %s(%lld) for spillfid %llu.%llu.%llu "
          "tabletfid %llu.%llu.%llu",
          STRERROR(err), err, FID_ARGS(spillFid_), FID_ARGS(tabletFid_));
    return err;
  }
  if (const int err = WriteSpillFile(*client_, *spillInode_, *spillWriter_, tabletFid_,
                                     &totalNumLogicalBlocks_)) {
    return err;
  }
  TRACE(BulkLoadClient, Debug,
        "Successfully completed write to spillfile with spillfid %llu.%llu.%llu tabletfid "
        "%llu.%llu.%llu numLogicalBlocks %lu",
        FID_ARGS(spillFid_), FID_ARGS(tabletFid_),
        static_cast<unsigned long>(totalNumLogicalBlocks_));
  // Frees the writer's memory but keeps the writer, from which AddSpillImportInfo still reads the
  // map entry.
  spillWriter_->FreeMem();
  return 0;
}

// Takes regions until one says writeDone, and returns 0 or a positive error code. A run of regions
// stays pending until one that does not continue it, a flush or the end forces it out.
int WriteSpillFile(TulmClient& client, Inode& file, SpillWriter& writer, const Fid& tabletFid,
                   uint32_t* blocks) {
  const Fid spillFid = file.primaryFid();
  *blocks = 0;
  uint32_t blocksSinceFlush = 0;
  PendingWrite pending;

  const auto writeOut = [&](bool atFlush) -> int {
    if (pending.empty()) return 0;
    const WriteOptions options = {
        .compression = {.useInCompressType = true,
                        .canCompress = pending.canCompress,
                        .compressorType = pending.compressorType,
                        .markCompressFailed = pending.markCompressFailed},
        .flushInline = false,
    };
    // Counted over the joined range, so that a block shared by two regions counts once: two halves
    // of one block give 1 here, but 1 + 1 if counted apart.
    const uint32_t touched = BlocksTouched(pending.offset, pending.length);
    if (atFlush) {
      TRACE(BulkLoadClient, Debug,
            "Flushing to FID %llu.%llu.%llu offset %u, len %u, numiov %u, numLogicalBlocks %u",
            FID_ARGS(spillFid), static_cast<unsigned>(pending.offset),
            static_cast<unsigned>(pending.length), static_cast<unsigned>(pending.iovs.size()),
            touched);
    } else {
      TRACE(BulkLoadClient, Debug,
            "Writing to FID %llu.%llu.%llu offset %u, len %u, numiov %u, numLogicalBlocks %u %d",
            FID_ARGS(spillFid), static_cast<unsigned>(pending.offset),
            static_cast<unsigned>(pending.length), static_cast<unsigned>(pending.iovs.size()),
            touched, static_cast<int>(pending.canCompress));
    }
    const int written = client.WriteBuffered(file, pending.offset, static_cast<int>(pending.length),
                                             pending.iovs, options);
    // WriteBuffered reports an error as a negative code; callers of this function get it positive.
    if (written < 0) {
      const int err = -written;
      if (atFlush) {
        TRACE(BulkLoadClient, Err,
              "Failed to flush to spillfile with error %s(%lld) for spillfid %llu.%llu.%llu "
              "tabletfid %llu.%llu.%llu",
              STRERROR(err), err, FID_ARGS(spillFid), FID_ARGS(tabletFid));
      } else {
        TRACE(BulkLoadClient, Err,
              "Failed to write to spillfile with error %s(%lld) for spillfid %llu.%llu.%llu "
              "tabletfid %llu.%llu.%llu",
              STRERROR(err), err, FID_ARGS(spillFid), FID_ARGS(tabletFid));
      }
      return err;
    }
    blocksSinceFlush += touched;
    pending = {};
    return 0;
  };

  for (;;) {
    SpillWriteRegion region{};
    if (const int err = writer.GetNextWriteRegion(&region)) return err;
    TRACE(BulkLoadClient, Debug, "Spill state %s len=%lld off=%lld flush=%lld vw=%lld sr=%lld",
          writer.GetState(), static_cast<long long>(region.len),
          static_cast<long long>(region.offset), static_cast<long long>(region.needFlush),
          static_cast<long long>(pending.length), static_cast<long long>(pending.offset));
    // A region without bytes can still carry needFlush or writeDone, so those are tested outside
    // this branch.
    if (region.len > 0) {
      if (pending.Continues(region)) {
        pending.Append(region);
      } else {
        // The old run must go out first, because Start drops its buffers.
        if (const int err = writeOut(false)) return err;
        // Every write starts on a cluster boundary, which the layout guarantees.
        VESK_CHECK(region.offset % kSpillClusterSize == 0);
        pending.Start(region);
      }
    }
    if (region.needFlush) {
      // Must precede the report to the writer: writeOut adds the last run's blocks, which would
      // otherwise slip into the next flush's count.
      if (const int err = writeOut(true)) return err;
      TRACE(BulkLoadClient, Debug, "Writing to FID %llu.%llu.%llu updating numLogicalBlocks %u",
            FID_ARGS(spillFid), blocksSinceFlush);
      // The writer gets the blocks since the previous flush, not the running total, and it gets
      // them before it is asked for another region.
      writer.AddSpillUsageNumBlocks(0, blocksSinceFlush);
      *blocks += blocksSinceFlush;
      blocksSinceFlush = 0;
    }
    if (region.writeDone) break;
  }
  // What follows the last flush counts in `blocks` but is not reported to the writer. With flushes
  // of 3 and 2 blocks and a tail of 1, `blocks` ends at 6 and the writer has heard of 5.
  if (const int err = writeOut(true)) return err;
  *blocks += blocksSinceFlush;
  // Does not wait, so success here does not mean that the data is stored; FlushFile returns the
  // result of the close.
  client.FlushBuffersNoWait(file);
  return 0;
}

// Closes the old file whatever the result, then writes the same rows to a new one with a new fid.
// Needs `spill_`, so it cannot follow ReleaseMem.
int BulkLoadSpill::ReWriteToFile() {
  (void)FlushFile();
  return WriteToFile();
}

int BulkLoadSpill::FlushFile() {
  // Makes repeated calls harmless: once the file is closed there is nothing to do.
  if (!spillInode_) return 0;
  const int err = client_->Close(std::move(spillInode_), /*flush=*/true);
  // Set to empty whatever the move left behind, so that a later call cannot close the file twice,
  // even after an error.
  spillInode_ = {};
  if (err != 0) {
    TRACE(BulkLoadClient, Err,
          "Failed to flush/close spillfile with error %s(%lld) for spillfid %llu.%llu.%llu "
          "tabletfid %llu.%llu.%llu",
          STRERROR(std::abs(err)), err, FID_ARGS(spillFid_), FID_ARGS(tabletFid_));
  }
  return std::abs(err);
}

int BulkLoadSpill::LookUpTablet(TabletEntry* te) {
  return table_->GetTabletEntry(*client_, FirstKey(), te, IsIncrBLSpill());
}

// Returns ESTALE when the second lookup still names the same tablet, and 0 when the tablet is
// another one, whose fid it takes over. It leaves the key limit alone, which RefreshTablet updates
// too.
int BulkLoadSpill::CheckStale() {
  TabletEntry te;
  if (const int err = LookUpTablet(&te)) {
    TRACE(BulkLoadClient, Err, "Got err %lld for spillfid = %llu.%llu.%llu %s", err,
          FID_ARGS(spillFid_), table_->name());
    return err;
  }
  // A failed second lookup leaves the first one's answer to judge by.
  int ignored = 0;
  (void)LookUpAgain(*table_, *client_, FirstKey(), &te, &ignored, IsIncrBLSpill());
  if (te.fid == tabletFid_) return ESTALE;
  tabletFid_ = te.fid;
  return 0;
}

// Looks a second time only when the first answer names the tablet already known. If that second
// lookup fails, the members and `changed` are still set from the answer at hand before the error
// is returned.
int BulkLoadSpill::RefreshTablet(bool* changed) {
  TabletEntry te;
  if (const int err = LookUpTablet(&te)) {
    TRACE(BulkLoadClient, Err, "Got err %lld for spillfid = %llu.%llu.%llu table %s", err,
          FID_ARGS(spillFid_), table_->name());
    return err;
  }
  int err = 0;
  if (te.fid == tabletFid_)
    (void)LookUpAgain(*table_, *client_, FirstKey(), &te, &err, IsIncrBLSpill());
  std::string limit = LimitOf(*bulkLoader_, te, FirstKey());
  // Compared before the members are overwritten. The same tablet with a nearer end, say "m" after
  // "t", counts as a change too, and rows accepted under the old limit may then lie past the new
  // one.
  if (changed != nullptr) *changed = te.fid != tabletFid_ || limit != maxAllowedKey_;
  tabletFid_ = te.fid;
  maxAllowedKey_ = std::move(limit);
  if (err != 0) {
    TRACE(BulkLoadClient, Err,
          "Failed refresh tablet for spillfile with error %s(%lld) for spillfid %llu.%llu.%llu",
          STRERROR(err), err, FID_ARGS(spillFid_));
    return err;
  }
  TRACE(BulkLoadClient, Debug,
        "Refreshed the tablet for spillfile for spillfid %llu.%llu.%llu, tabletfid %llu.%llu.%llu",
        FID_ARGS(spillFid_), FID_ARGS(tabletFid_));
  return 0;
}

void BulkLoadSpill::AddSpillImportInfo(ImportSegment* segment) const {
  // WriteToFile sets the writer up with splitting of the map entry turned off, and the segment
  // carries just the entry itself, so an extension must not exist.
  VESK_CHECK(spillWriter_->GetSpillMapEntryExtn() == nullptr);
  SpillMapEntry* entry = segment->mutable_smentry();
  *entry = spillWriter_->GetSpillMapEntry();
  entry->set_smesize(spillWriter_->StoredEntrySize());
  segment->set_numlogicalblocks(totalNumLogicalBlocks_);
  segment->set_startkey(std::string(FirstKey()));
  segment->set_endkey(std::string(LastKey()));
  if (isFirstSpill_) segment->set_isfirstsegment(true);
}

// Sends the block count and the key range but, unlike AddSpillImportInfo, no map entry.
void BulkLoadSpill::AddBucketImportInfo(ImportBucketRequest* request) const {
  VESK_CHECK(spillWriter_->GetSpillMapEntryExtn() == nullptr);
  request->set_numlogicalblocks(totalNumLogicalBlocks_);
  request->set_startkey(std::string(FirstKey()));
  request->set_endkey(std::string(LastKey()));
}

void BulkLoadSpill::ReleaseMem() {
  (void)FlushFile();
  spillWriter_.reset();
  spill_.reset();
}

// ---- Lists ----

void SpillList::PushBack(BulkLoadSpill* spill) {
  // The link lives in the spill itself, so a spill can be in one list at a time. As the new tail
  // it must end the chain.
  spill->next_ = nullptr;
  if (tail_) {
    tail_->next_ = spill;
  } else {
    head_ = spill;
  }
  tail_ = spill;
  ++count_;
}

void SpillList::PushFront(BulkLoadSpill* spill) {
  spill->next_ = head_;
  head_ = spill;
  if (!tail_) tail_ = spill;
  ++count_;
}

BulkLoadSpill* SpillList::PopFront() {
  BulkLoadSpill* spill = head_;
  if (!spill) return nullptr;
  head_ = spill->next_;
  // With the last spill gone, the tail would still point to it, and the next PushBack would link
  // behind a spill that is no longer in the list.
  if (!head_) tail_ = nullptr;
  spill->next_ = nullptr;
  --count_;
  return spill;
}

// Joins the lists without walking them: [a, b] put before [c] gives [a, b, c] with a count of 3.
// `front` must be another list, since joining a list to itself would close a ring.
void SpillList::Prepend(SpillList& front) {
  if (front.empty()) return;
  front.tail_->next_ = head_;
  if (!tail_) tail_ = front.tail_;
  head_ = front.head_;
  count_ += front.count_;
  // Empties the source, so that its spills are not reachable, and freed, through two lists.
  front = {};
}

// PopFront reads the link before the spill is deleted. Deleting a spill also closes its file if
// that is still open, and the list ends up empty.
void FreeSpillList(SpillList* list) {
  while (BulkLoadSpill* spill = list->PopFront()) delete spill;
}

}  // namespace vesk::fs

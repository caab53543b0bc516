/*
 * Gathers the rows of one spill in memory and builds a key entry for each. A row goes through
 * StartRow, then AddData or AddDataPointer for its families, then FinishRow, which lays out the
 * entry and links it to the list. In between, curEntryData_ and the inline buffers hold the state
 * of this one row. Values given to AddData go to the page writer of their family or, when small,
 * into the entry. Keys and entries lie in the arena and so live as long as the spill. The iterator
 * at the end reads a row's values back from its entry and the pages.
 */
#include "bulkload/spill.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "base/check.h"
#include "base/clock.h"
#include "base/coding.h"
#include "bulkload/key_index.h"
#include "dbserver_records.pb.h"
#include "dbserver_schema.pb.h"
#include "rowformat/row_decoder.h"
#include "rowformat/row_index.h"
#include "trace/trace.h"

namespace vesk::fs {

Spill::Spill(std::span<const int> familyIds, TableSchemaBase* schema, bool spillV2FormatEnabled,
             const FidMsg* backingBucketFid, bool isJson)
    : nFamilies_(static_cast<int>(familyIds.size())),
      schema_(schema),
      fmtVersion_(spillV2FormatEnabled ? kSpillKeyEntryFmtVersion : 0),
      isBucketBackedSpill_(backingBucketFid != nullptr),
      baseTime_(WallMillis()),
      isJson_(isJson) {
  VESK_CHECK(nFamilies_ <= kSpillMaxFamilies);
  if (backingBucketFid) backingBucketFid_ = *backingBucketFid;
  families_ = reinterpret_cast<FamilyWriter**>(
      arena_.AllocateAligned(sizeof(FamilyWriter*) * familyIds.size()));
  for (int i = 0; i < nFamilies_; ++i) {
    // Built in place in arena memory, which is why the destructor calls ~FamilyWriter by hand.
    families_[i] = new (arena_.AllocateAligned(sizeof(FamilyWriter))) FamilyWriter;
    families_[i]->id = familyIds[i];
    const SchemaFamily* family = schema_ ? schema_->FindFamily(familyIds[i]) : nullptr;
    // The mask has 64 bits, so a family from index 64 on gets no bit even if the schema calls it
    // in-memory. Bits stand for the index, not for the family id.
    if (i < 64 && family && family->has_inmemory() && family->inmemory()) {
      inMemMask_ |= uint64_t{1} << i;
    }
  }
}

Spill::~Spill() {
  for (int i = 0; i < nFamilies_; ++i) families_[i]->~FamilyWriter();
}

int Spill::FindWriterIndex(int id) const {
  for (int i = 0; i < nFamilies_; ++i) {
    if (families_[i]->id == id) return i;
  }
  return -1;
}

FamilyWriter* Spill::FindWriter(int id) {
  const int index = FindWriterIndex(id);
  return index < 0 ? nullptr : families_[index];
}

void Spill::StartRow(StringRef key) {
  // The copy frees the caller from keeping the key. The zero byte behind it is not part of the
  // size.
  char* copy = arena_.Allocate(key.size() + 1);
  std::memcpy(copy, key.data(), key.size());
  copy[key.size()] = '\0';
  curEntry_ = new (arena_.AllocateAligned(sizeof(IdxEntry))) IdxEntry;
  curEntry_->key = StringRef(copy, key.size());
  curEntryData_.nFam = 0;
  curEntryData_.inlineBufLen = 0;
  curEntryData_.unused = 0;
  inlineBufferLen_ = 0;
  autoInlineBufferLen_ = 0;
  // A row abandoned before FinishRow leaves no auto-inline value behind for the next one.
  for (int i = 0; i < nFamilies_; ++i) families_[i]->autoInlineOff = -1;
}

void Spill::StartRow(StringRef key, int64_t tovrinSeq) {
  StartRow(key);
  maxTovrinSeq_ = std::max(maxTovrinSeq_, tovrinSeq);
}

int Spill::AddData(int id, StringRef data, const RowIndexInfo* rowIdxStruct) {
  // An empty value leaves no trace: the row does not count it, and a row of empty values alone is
  // dropped in FinishRow.
  if (data.empty()) return 0;
  VESK_CHECK(curEntry_ != nullptr);
  VESK_CHECK(curEntryData_.nFam < kSpillMaxRowFamilies);
  const int writerIndex = FindWriterIndex(id);
  VESK_CHECK(writerIndex >= 0);
  FamilyWriter* writer = families_[writerIndex];

  // The header is found before anything changes, so that a value without one leaves the row as
  // it was.
  // Binary rows have no header: the message is made only for a JSON value that carries one.
  const bool wantsRowMeta = isJson_ && dbRowMetaInfoEnabled;
  std::optional<RowIndexHeader> decodedHeader;
  const RowIndexHeader* rowIdxHeader = nullptr;
  if (wantsRowMeta) {
    if (rowIdxStruct) {
      rowIdxHeader = &rowIdxStruct->rowIdxHeader();
    } else if (RowColDecoder::DecodeRowIndexHeader(data, &decodedHeader.emplace()) == 0) {
      rowIdxHeader = &*decodedHeader;
    } else {
      TRACE(DB, Err, "RowIndex: the value of family %d has no readable header", id);
      return EINVAL;
    }
  }

  totCFSize_ += data.size();
  SpillKeyEntryDesc::FamilyValue& value = curEntryData_.values[curEntryData_.nFam];
  // The slots are used again for each row; without this an earlier row's inline or row-index flag
  // would stick.
  value = {};
  value.id = static_cast<uint32_t>(id);
  value.length = data.size();
  curEntryData_.nFam = curEntryData_.nFam + 1;
  writer->sz += data.size();

  bool rowIndexWritten = false;
  if (rowIdxStruct && !rowIdxStruct->rowIdxKeys().empty()) {
    // A failure here does not fail the value: it is stored without hasRowIndex, and its row index
    // is left out.
    rowIndexWritten = SerializeRowIndex(writer, *rowIdxStruct) == 0;
  }
  if (rowIdxHeader) {
    SerializeRowMetaInfo(writer, *rowIdxHeader);
    // Set for the whole spill, not for the row: from now on BuildEntryV2 writes a meta length for
    // each value.
    hasRowMetaInfo_ = true;
  }
  if (rowIndexWritten) value.hasRowIndex = 1;

  // In-memory families take inline space at once; a value that finds none, or has a row index,
  // goes to the pages.
  if (IsInMemory(writerIndex)) {
    if (!rowIndexWritten && data.size() + inlineBufferLen_ <= kSpillMaxTotalInlineSz) {
      WriteDataInline(&value, data);
      return 0;
    }
  } else if (data.size() <= kSpillMaxAutoInlineSz && !rowIndexWritten &&
             data.size() + autoInlineBufferLen_ + inlineBufferLen_ < kSpillMaxTotalInlineSz + 1) {
    // Only set aside for now: an in-memory family later in the row goes first, and FinishRow
    // decides what still fits. Until then the value's offset and inline flag are not final.
    writer->autoInlineOff = autoInlineBufferLen_;
    std::memcpy(autoInlineBuffer_ + autoInlineBufferLen_, data.data(), data.size());
    autoInlineBufferLen_ += data.size();
    return 0;
  }
  WriteData(&value, writer, data);
  return 0;
}

// Records a value whose bytes already lie in a bucket file; nothing is copied. Offsets count from
// the family's first value, so later ones must lie behind it. With 50 bytes at 1000 and 30 at 1200
// the offsets are 0 and 200, and sz is 230: the span with its gap, not the sum.
void Spill::AddDataPointer(int id, uint64_t bucketOff, uint32_t dataSize) {
  VESK_CHECK(curEntry_ != nullptr);
  VESK_CHECK(curEntryData_.nFam < kSpillMaxRowFamilies);
  FamilyWriter* writer = FindWriter(id);
  VESK_CHECK(writer != nullptr);
  totCFSize_ += dataSize;
  if (writer->sz == 0) writer->bstartOffset = bucketOff;
  writer->sz = dataSize + bucketOff - writer->bstartOffset;
  SpillKeyEntryDesc::FamilyValue& value = curEntryData_.values[curEntryData_.nFam];
  value = {};
  value.id = static_cast<uint32_t>(id);
  value.offset = bucketOff - writer->bstartOffset;
  value.length = dataSize;
  curEntryData_.nFam = curEntryData_.nFam + 1;
}

void Spill::WriteData(SpillKeyEntryDesc::FamilyValue* value, FamilyWriter* writer, StringRef data) {
  value->offset = writer->fiov.CurrentOffset();
  writer->fiov.CopyIn(data.data(), data.size());
}

// Makes no test of its own; the callers have checked that the value fits in
// kSpillMaxTotalInlineSz.
void Spill::WriteDataInline(SpillKeyEntryDesc::FamilyValue* value, StringRef data) {
  value->inlined = 1;
  value->offset = inlineBufferLen_;
  std::memcpy(inlineBuffer_ + inlineBufferLen_, data.data(), data.size());
  inlineBufferLen_ += data.size();
}

// Writes a 4-byte header length, the header and one block of keys and entries into the family's
// row-index pages. The keys must be strictly increasing, as the block builder checks. The pages
// stay filled until BuildEntryV2 copies them into the entry and releases them.
int Spill::SerializeRowIndex(FamilyWriter* writer, const RowIndexInfo& rowIdxStruct) {
  FixedIOVWriter& pages = writer->rowIndexFiov;
  pages.Init(kSpillInitialRowIdxBlockSize);
  std::string bytes;
  if (!rowIdxStruct.rowIdxHeader().SerializeToString(&bytes)) {
    TRACE(DB, Err, "RowIndex: serialize header failed %d %d", writer->id,
          rowIdxStruct.rowIdxHeader().ByteSizeLong());
    pages.ReleaseMem();
    return EINVAL;
  }
  PutFixed32(&pages, bytes.size());
  pages.CopyIn(bytes.data(), bytes.size());
  LDBBlockBuilder block;
  block.InitBlockBuilder(&pages);
  const auto keys = rowIdxStruct.rowIdxKeys();
  const auto entries = rowIdxStruct.rowIdx();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!entries[i]->SerializeToString(&bytes)) {
      TRACE(DB, Err, "RowIndex: serialize failed %d %d %d", writer->id, i,
            entries[i]->ByteSizeLong());
      // The builder's destructor checks that the block is finished, even when its pages are thrown
      // away.
      block.Finish(nullptr);
      pages.ReleaseMem();
      return EINVAL;
    }
    block.Add(keys[i], bytes);
  }
  block.Finish(nullptr);
  TRACE(DB, Debug, "Added %d entries to RI of %d to fam %d\n", keys.size(), pages.CurrentOffset(),
        writer->id);
  return 0;
}

namespace {

// Stores `time` relative to the row's base (R, U), as the reader undoes it.
void StoreRelative(const RowTime& time, uint64_t baseTime, uint32_t baseUniq, RowTime* out) {
  // With a base of 1000, the time 990 is stored as 10, and 1000 - 10 gives it back. A time equal
  // to the base is left unset.
  if (time.time() != baseTime) out->set_time(baseTime - time.time());
  if (time.uniq() != baseUniq) out->set_uniq(baseUniq - time.uniq());
}

bool DiffersFromBase(bool present, const RowTime& time, uint64_t baseTime, uint32_t baseUniq) {
  return present && (time.time() != baseTime || time.uniq() != baseUniq);
}

// The row's header rewritten against the spill's base time.
void AddRowMetaInfo(const RowIndexHeader& row, uint64_t spillBaseTime, RowMetaInfo* info) {
  RowIndexHeader* rih = info->mutable_rih();
  const uint64_t baseTime = row.baserowtime().time();
  const uint32_t baseUniq = row.baserowtime().uniq();
  RowTime* base = rih->mutable_baserowtime();
  // The row's base time becomes a distance from the spill's: with 5000 for the spill and 4000 for
  // the row, 1000 is stored, and an update at 3990 is stored as 10 from the row's base. The uniq
  // part of the base stays absolute.
  base->set_time(spillBaseTime - baseTime);
  if (baseUniq != 0) base->set_uniq(baseUniq);
  TRACE(DB, Debug, "ByteSize of baserowtime(): %d", base->ByteSizeLong());

  const RowIndexNodeInfo& root = row.rootinfo();
  const bool create = DiffersFromBase(root.has_createtime(), root.createtime(), baseTime, baseUniq);
  const bool update = DiffersFromBase(root.has_updatetime(), root.updatetime(), baseTime, baseUniq);
  const bool remove = DiffersFromBase(root.has_deletetime(), root.deletetime(), baseTime, baseUniq);
  if (!create && !update && !remove) return;
  RowIndexNodeInfo* out = rih->mutable_rootinfo();
  if (create) StoreRelative(root.createtime(), baseTime, baseUniq, out->mutable_createtime());
  if (update) StoreRelative(root.updatetime(), baseTime, baseUniq, out->mutable_updatetime());
  if (remove) StoreRelative(root.deletetime(), baseTime, baseUniq, out->mutable_deletetime());
  TRACE(DB, Debug, "ByteSize of create time(): %d", out->createtime().ByteSizeLong());
  TRACE(DB, Debug, "ByteSize of update time(): %d", out->updatetime().ByteSizeLong());
  TRACE(DB, Debug, "ByteSize of delete time(): %d", out->deletetime().ByteSizeLong());
  TRACE(DB, Debug, "ByteSize of RowIndexNodeInfo %d", out->ByteSizeLong());
  TRACE(DB, Debug, "ByteSize of rih: %d", rih->ByteSizeLong());
  TRACE(DB, Debug, "ByteSize of modObj: %d", info->ByteSizeLong());
}

}  // namespace

void Spill::SerializeRowMetaInfo(FamilyWriter* writer, const RowIndexHeader& rowIdxHeader) {
  RowMetaInfo info;
  AddRowMetaInfo(rowIdxHeader, baseTime_, &info);
  std::string bytes;
  if (!info.SerializeToString(&bytes)) {
    TRACE(DB, Err, "RowIndex: serialize misc info failed %d", writer->id);
    VESK_FAIL("0");
  }
  writer->rowMetaInfoFiov.Init(kSpillInitialRowIdxBlockSize);
  writer->rowMetaInfoFiov.CopyIn(bytes.data(), bytes.size());
}

void Spill::FinishRow(const RowMeta& meta) {
  VESK_CHECK(curEntry_ != nullptr);
  if (curEntryData_.nFam == 0) {
    curEntry_ = nullptr;
    return;
  }
  totKeySize_ += curEntry_->key.size();
  for (int i = 0; i < nFamilies_; ++i) {
    FamilyWriter* writer = families_[i];
    if (writer->autoInlineOff < 0) continue;
    for (uint32_t v = 0; v < curEntryData_.nFam; ++v) {
      SpillKeyEntryDesc::FamilyValue& value = curEntryData_.values[v];
      if (static_cast<int>(value.id) != writer->id) continue;
      const StringRef data(autoInlineBuffer_ + writer->autoInlineOff, value.length);
      // Were the limit 100, with 60 bytes set aside and 70 then taken by an in-memory family, 130
      // would not fit and the value would go to the pages.
      if (value.length + inlineBufferLen_ > kSpillMaxTotalInlineSz) {
        WriteData(&value, writer, data);
      } else {
        WriteDataInline(&value, data);
      }
      break;
    }
    writer->autoInlineOff = -1;
  }
  curEntryData_.inlineBufLen = inlineBufferLen_;
  if (fmtVersion_ == 0) {
    BuildEntryV0();
  } else {
    BuildEntryV2();
  }
  // The list has the order of the FinishRow calls. SplitSpill takes it to be in key order, so rows
  // have to come sorted.
  if (lastEntry_) {
    lastEntry_->next = curEntry_;
  } else {
    firstEntry_ = curEntry_;
  }
  lastEntry_ = curEntry_;
  ++nKeys_;
  if (meta.HasDeletes()) ++nKeysWithDelete_;
  curEntry_ = nullptr;
}

void Spill::BuildEntryV0() {
  v0EntryData_.Clear();
  for (uint32_t v = 0; v < curEntryData_.nFam; ++v) {
    const SpillKeyEntryDesc::FamilyValue& value = curEntryData_.values[v];
    SpillKeyEntry::FamilyValue* out = v0EntryData_.add_values();
    out->set_id(static_cast<int32_t>(value.id));
    out->set_offset(value.offset);
    out->set_length(value.length);
    out->set_inlined(value.inlined != 0);
  }
  if (inlineBufferLen_ > 0) v0EntryData_.set_inlinevalue(inlineBuffer_, inlineBufferLen_);
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so it has
  // to come first, with no change to the message in between.
  const size_t size = v0EntryData_.ByteSizeLong();
  char* bytes = arena_.Allocate(size + 1);
  v0EntryData_.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(bytes));
  bytes[size] = '\0';
  curEntry_->data = StringRef(bytes, size);
}

// Lays the entry out as a word of counts, 12 bytes for each value, the inline bytes, the row-index
// lengths and then their pages, and last the meta lengths and their pages. The size is summed up
// first by the same conditions, so a change to the layout has to be made in both places, or the
// check at the end fails.
void Spill::BuildEntryV2() {
  const uint32_t nFam = curEntryData_.nFam;
  // The row's row-index and row-meta pages, in descriptor order.
  FamilyWriter* writers[kSpillMaxRowFamilies];
  size_t size = curEntryData_.DescSize() + inlineBufferLen_;
  for (uint32_t v = 0; v < nFam; ++v) {
    writers[v] = FindWriter(static_cast<int>(curEntryData_.values[v].id));
    if (curEntryData_.values[v].hasRowIndex) size += 4 + writers[v]->rowIndexFiov.CurrentOffset();
    if (hasRowMetaInfo_) size += 4 + writers[v]->rowMetaInfoFiov.CurrentOffset();
  }
  char* bytes = arena_.AllocateAligned(size);
  char* out = bytes;
  // Value count in the low 10 bits, inline length above: 2 values and 300 bytes give 2 + 300 *
  // 1024 = 307202.
  EncodeFixed32(out, curEntryData_.nFam | curEntryData_.inlineBufLen << 10);
  out += 4;
  for (uint32_t v = 0; v < nFam; ++v) {
    const SpillKeyEntryDesc::FamilyValue& value = curEntryData_.values[v];
    // The id has the low 30 bits, with the two flags above it: an inlined value of family 5
    // without a row index gives 0x80000005. The widening to uint32_t keeps the shift to bit 31
    // unsigned.
    EncodeFixed32(out, value.id | value.hasRowIndex << 30 | uint32_t{value.inlined} << 31);
    EncodeFixed32(out + 4, value.offset);
    EncodeFixed32(out + 8, value.length);
    out += 12;
  }
  std::memcpy(out, inlineBuffer_, inlineBufferLen_);
  out += inlineBufferLen_;
  auto copyPages = [&out](FixedIOVWriter& pages) {
    pages.CopyOut(out, pages.CurrentOffset(), 0);
    out += pages.CurrentOffset();
    pages.ReleaseMem();
  };
  for (uint32_t v = 0; v < nFam; ++v) {
    if (!curEntryData_.values[v].hasRowIndex) continue;
    EncodeFixed32(out, writers[v]->rowIndexFiov.CurrentOffset());
    out += 4;
  }
  for (uint32_t v = 0; v < nFam; ++v) {
    if (curEntryData_.values[v].hasRowIndex) copyPages(writers[v]->rowIndexFiov);
  }
  if (hasRowMetaInfo_) {
    for (uint32_t v = 0; v < nFam; ++v) {
      EncodeFixed32(out, writers[v]->rowMetaInfoFiov.CurrentOffset());
      out += 4;
    }
    for (uint32_t v = 0; v < nFam; ++v) copyPages(writers[v]->rowMetaInfoFiov);
  }
  VESK_CHECK(out == bytes + size);
  curEntry_->data = StringRef(bytes, size);
}

// ---- SpillKeyFamilyDataIterator ----

SpillKeyFamilyDataIterator::SpillKeyFamilyDataIterator(Spill* spill, const IdxEntry* entry,
                                                       char** buffer, size_t* bufferLen)
    : spill_(spill), buffer_(buffer), bufferLen_(bufferLen) {
  // The spill's own entries are sound; a failed parse leaves no values to return.
  alignas(SpillKeyEntryDesc) char desc[sizeof(SpillKeyEntryDesc)];
  if (Spill::ParseKeyEntry(spill->FmtVersion(), entry->data, desc, inline_, false)) {
    desc_ = Spill::ReadDesc(StringRef(desc, sizeof desc));
  } else {
    desc_.nFam = 0;
  }
}

bool SpillKeyFamilyDataIterator::GetNext(int* id, StringRef* data) {
  VESK_CHECK(static_cast<int>(familyIndex_) <= spill_->nFamilies_);
  if (familyIndex_ >= desc_.nFam) return false;
  const SpillKeyEntryDesc::FamilyValue& value = desc_.values[familyIndex_];
  *id = static_cast<int>(value.id);
  // The buffer belongs to the caller and is replaced through the pointers, so the caller must free
  // the one they name last. Twice the length leaves room for somewhat longer values later. The
  // returned data points into it and holds until the next call.
  if (*bufferLen_ < value.length) {
    delete[] *buffer_;
    *bufferLen_ = size_t{value.length} * 2;
    *buffer_ = new char[*bufferLen_];
  }
  if (value.inlined) {
    // The offset of an inlined value counts within the row's inline bytes, that of any other
    // within its family's pages.
    VESK_CHECK(value.offset + value.length <= kSpillMaxTotalInlineSz);
    std::memcpy(*buffer_, inline_ + value.offset, value.length);
  } else {
    FamilyWriter* fw = spill_->FindWriter(*id);
    VESK_CHECK(fw);
    fw->fiov.CopyOut(*buffer_, value.length, value.offset);
  }
  ++familyIndex_;
  *data = StringRef(*buffer_, value.length);
  return true;
}

}  // namespace vesk::fs

/*
 * Builds the sorted key index of a spill and hands its pages out for writing. Rows enter through
 * the table builder's Add, which fills data blocks in one page writer and, one key late, puts a
 * separator key and the block's handle into an index block in a second writer. Finish closes both,
 * and the table writer then gives out the index pages before the data pages. Handles in the index
 * block count from the start of the data pages, not of the file.
 */
#include "bulkload/key_index.h"

#include <algorithm>
#include <cstring>

#include "base/check.h"
#include "base/coding.h"
#include "trace/trace.h"

namespace vesk::fs {

int Compare(StringRef a, StringRef b) {
  const size_t common = std::min(a.size(), b.size());
  // An empty StringRef may carry a null pointer, which memcmp must not be given even for zero
  // bytes.
  if (common > 0) {
    if (const int order = std::memcmp(a.data(), b.data(), common)) return order;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

void FindShortestSeparator(std::string* start, StringRef limit) {
  const size_t common = std::min(start->size(), limit.size());
  size_t i = 0;
  while (i < common && (*start)[i] == limit[i]) ++i;
  if (i == common) return;  // One is a prefix of the other.
  const auto byte = static_cast<uint8_t>((*start)[i]);
  // The raised byte must stay below the limit's byte, so that the result sorts before `limit`.
  // From "abcd" and "abzz" comes "abd"; "abc1" and "abd" leave `start` whole, since 'd' is not
  // below 'd'.
  if (byte != 0xff && byte + 1 < static_cast<uint8_t>(limit[i])) {
    (*start)[i] = static_cast<char>(byte + 1);
    start->resize(i + 1);
  }
}

void FindShortSuccessor(std::string* key) {
  for (size_t i = 0; i < key->size(); ++i) {
    const auto byte = static_cast<uint8_t>((*key)[i]);
    // A 0xff byte cannot be raised, so the next one is tried: ff 41 07 becomes ff 42. An empty key
    // or one of 0xff bytes alone stays as it is, which still sorts no lower than itself.
    if (byte != 0xff) {
      (*key)[i] = static_cast<char>(byte + 1);
      key->resize(i + 1);
      return;
    }
  }
}

void BlockHandle::EncodeTo(std::string* out) const {
  VESK_CHECK(size_ > 0);
  PutFixed32(out, offset_);
  PutFixed32(out, size_);
}

bool BlockHandle::DecodeFrom(StringRef in) {
  if (in.size() < kEncodedLength) return false;
  offset_ = DecodeFixed32(in.data());
  size_ = DecodeFixed32(in.data() + 4);
  return true;
}

// ---- LDBBlockBuilder ----

LDBBlockBuilder::~LDBBlockBuilder() {
  VESK_CHECK(!sbrkRestarts_);
  VESK_CHECK(finished_);
}

void LDBBlockBuilder::InitBlockBuilder(FixedIOVWriter* fiov) {
  fiov_ = fiov;
  curStartOff_ = fiov->CurrentOffset();
  last_key_.clear();
  counter_ = 0;
  numEntries_ = 0;
  finished_ = false;
  sbrkRestarts_.reset();
  restartMult_ = 1;
  nRestarts_ = 0;
  block_restart_interval_ = kRestartInterval;
  // The first entry is a restart by itself; Add puts in further ones only once counter_ reaches
  // the interval.
  AddRestart(0);
}

void LDBBlockBuilder::AddRestart(uint32_t offset) {
  if (nRestarts_ == restartMult_ * kLowRestarts) {
    // Restarts beyond the first 16 move to the heap, which grows by 16 at a time.
    auto larger = std::make_unique<uint32_t[]>((restartMult_ + 1) * kLowRestarts);
    std::copy_n(sbrkRestarts_ ? sbrkRestarts_.get() : restarts_, nRestarts_, larger.get());
    sbrkRestarts_ = std::move(larger);
    ++restartMult_;
  }
  (sbrkRestarts_ ? sbrkRestarts_.get() : restarts_)[nRestarts_++] = offset;
}

void LDBBlockBuilder::Add(StringRef key, StringRef value) {
  VESK_CHECK(!finished_);
  VESK_CHECK(counter_ <= block_restart_interval_);
  const size_t blockBytes = fiov_->CurrentOffset() - curStartOff_;
  VESK_CHECK(blockBytes == 0 || Compare(key, last_key_) > 0);
  size_t shared = 0;
  // Entries 1 to 4 may share a prefix with their predecessor; entry 5 is a new restart and keeps
  // its whole key, as `shared` stays 0.
  if (counter_ < block_restart_interval_) {
    const size_t common = std::min(key.size(), last_key_.size());
    while (shared < common && key[shared] == last_key_[shared]) ++shared;
  } else {
    AddRestart(blockBytes);
    counter_ = 0;
  }
  // A small entry goes to the pages in one piece.
  char staged[256];
  char* end = EncodeVarint32(staged, shared);
  end = EncodeVarint32(end, key.size() - shared);
  end = EncodeVarint32(end, value.size());
  const size_t rest = key.size() - shared + value.size();
  // After "abc", the key "abd" with an 8-byte value takes 3 length bytes, 1 key byte and 8 value
  // bytes: 12 in all. The three varints alone need at most 15.
  if (static_cast<size_t>(end - staged) + rest <= sizeof staged) {
    std::memcpy(end, key.data() + shared, key.size() - shared);
    end += key.size() - shared;
    std::memcpy(end, value.data(), value.size());
    fiov_->CopyIn(staged, end + value.size() - staged);
  } else {
    fiov_->CopyIn(staged, end - staged);
    fiov_->CopyIn(key.data() + shared, key.size() - shared);
    fiov_->CopyIn(value.data(), value.size());
  }
  last_key_.assign(key);
  ++counter_;
  ++numEntries_;
}

size_t LDBBlockBuilder::CurrentSizeEstimate() const {
  return fiov_->CurrentOffset() - curStartOff_ + 4 * nRestarts_ + 4;
}

bool LDBBlockBuilder::IsEmpty() const { return fiov_->CurrentOffset() == curStartOff_; }

void LDBBlockBuilder::Finish(BlockHandle* handle) {
  const uint32_t* restarts = sbrkRestarts_ ? sbrkRestarts_.get() : restarts_;
  for (uint32_t i = 0; i < nRestarts_; ++i) PutFixed32(fiov_, restarts[i]);
  PutFixed32(fiov_, nRestarts_);
  finished_ = true;
  if (handle)
    *handle = {curStartOff_, static_cast<uint32_t>(fiov_->CurrentOffset() - curStartOff_)};
  sbrkRestarts_.reset();
}

// ---- LDBTableBuilder ----

LDBTableBuilder::LDBTableBuilder(uint32_t blockSize)
    : blockSize_(blockSize),
      // A spill's key index fills pages of a block, as its values do: pooled pages.
      idxFiov_(kSpillBlockSize, &kPooledPages),
      dataFiov_(kSpillBlockSize, &kPooledPages) {
  // The page writers are declared after the block builders and so constructed after them; the
  // builders can be tied to them only here.
  dataBlock_.InitBlockBuilder(&dataFiov_);
  idxBlock_.InitBlockBuilder(&idxFiov_);
}

LDBTableBuilder::~LDBTableBuilder() { VESK_CHECK(finished_); }

void LDBTableBuilder::Add(StringRef key, StringRef value) {
  // The entry of a closed block waits for the first key of the next one, which bounds the
  // separator: "apple" before "cherry" is indexed as "b".
  if (pending_index_entry) {
    FindShortestSeparator(&lastKey_, key);
    std::string handle;
    pendingHandle_.EncodeTo(&handle);
    idxBlock_.Add(lastKey_, handle);
    pending_index_entry = false;
  }
  ++numEntries_;
  dataBlock_.Add(key, value);
  // Large rows can push a block past blockSize_: at 50 bytes a row and a blockSize_ of 100 the
  // size is reached with the second row, but the block closes with the tenth.
  if (dataBlock_.CurrentSizeEstimate() >= blockSize_ &&
      dataBlock_.NumEntries() >= static_cast<int>(kMinBlockKeyEntries)) {
    CloseDataBlock();
  }
}

void LDBTableBuilder::CloseDataBlock() {
  if (dataBlock_.IsEmpty()) return;
  VESK_CHECK(!pending_index_entry);
  // InitBlockBuilder below clears the builder's last key, so the copy has to come first.
  lastKey_ = dataBlock_.LastKey();  // Taken here, not on every Add.
  dataBlock_.Finish(&pendingHandle_);
  dataBlock_.InitBlockBuilder(&dataFiov_);
  pending_index_entry = true;
}

uint32_t LDBTableBuilder::Finish() {
  VESK_CHECK(!finished_);
  CloseDataBlock();
  finished_ = true;
  // No key follows the last block, so a short successor takes the separator's place. A table
  // without rows skips this and comes to 16 bytes, two blocks of 8.
  if (pending_index_entry) {
    FindShortSuccessor(&lastKey_);
    std::string handle;
    pendingHandle_.EncodeTo(&handle);
    idxBlock_.Add(lastKey_, handle);
    pending_index_entry = false;
  }
  dataBlock_.Finish(nullptr);  // The closing block, which no index entry names.
  idxBlock_.Finish(nullptr);
  return IndexBytes() + DataBytes();
}

// ---- LDBTableWriter ----

void LDBTableWriter::Init(LDBTableBuilder* table, const Fid& fid, uint64_t offset,
                          BlockHandle* idxHandle) {
  tableBuilder_ = table;
  fid_ = fid;
  offset_ = offset;
  idxHandle_ = idxHandle;
  state_ = nextState_ = StateGetIndexBlock;
}

void LDBTableWriter::GetNextWriteRegion(SpillWriteRegion* region) {
  state_ = nextState_;
  *region = {};
  region->markCompressFailed = true;
  switch (state_) {
    case StateGetIndexBlock: {
      FixedIOVWriter& pages = tableBuilder_->idxFiov();
      const uint32_t bytes = tableBuilder_->IndexBytes();
      *idxHandle_ = {static_cast<uint32_t>(offset_), bytes};
      region->offset = offset_;
      region->len = bytes;
      region->iovs = pages.vecs();
      region->numIov = pages.NVecsUsed();
      TRACE(Global, Debug, "Write Idx Block handle on %u.%u.%u as %u-%u", FID_ARGS(fid_), offset_,
            bytes);
      // Data begins right behind the index: with the index at 1000 and 200 bytes long, a handle of
      // offset 0 means 1200 in the file.
      offset_ += bytes;
      nextState_ = StateGetDataBlock;
      return;
    }
    case StateGetDataBlock: {
      FixedIOVWriter& pages = tableBuilder_->dataFiov();
      const uint32_t bytes = tableBuilder_->DataBytes();
      region->offset = offset_;
      region->len = bytes;
      region->iovs = pages.vecs();
      region->numIov = pages.NVecsUsed();
      region->writeDone = true;
      TRACE(Global, Debug, "Write Data Block handle on %u.%u.%u as %u-%u", FID_ARGS(fid_), offset_,
            bytes);
      return;
    }
  }
  VESK_FAIL("0");
}

const char* LDBTableWriter::GetState() const {
  switch (state_) {
    case StateGetIndexBlock:
      return "StateGetIndexBlock";
    case StateGetDataBlock:
      return "StateGetDataBlock";
  }
  return "Invalid";
}

}  // namespace vesk::fs

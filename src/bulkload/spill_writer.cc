#include "bulkload/spill_writer.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/check.h"
#include "bulkload/family_info.h"
#include "bulkload/spill.h"
#include "dbserver_schema.pb.h"
#include "trace/trace.h"

namespace vesk::fs {

namespace {

constexpr uint32_t kLocalCid = 0xFFFFFFFF;  // The container that holds the entry.
constexpr uint32_t kSpillIdNeverAppended = 1;
constexpr uint32_t kSortedBucketSmallKeys = 1142;
constexpr uint32_t kSortedBucketFullKeys = 599187;
constexpr uint32_t kSpillMapEntrySplitLimit = 2015;

uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

void SetFid(const Fid& fid, FidMsg* message) { fid.CopyTo(message); }

}  // namespace

SpillWriter::SpillWriter() = default;
SpillWriter::~SpillWriter() = default;

void SpillWriter::Init(Spill* spill, bool addSpillHeader, const Fid* segFid, uint32_t spillId,
                       const Fid* oldSpillFid, uint32_t oldKeyIdxEnd, uint32_t oldCFEnd,
                       FamilyInfoBuilder* familyInfoBuilder, bool canSplitSpillMapEntry,
                       bool shouldLocalizeSpillMapEntry, bool isSortedBucket, const StringRef* uuid,
                       bool* createNewSpill) {
  if (segFid) {
    TRACE(DB, Debug, "Init writing the spill for segfid %u.%u.%u, spillId %u", FID_ARGS(*segFid),
          spillId);
  }
  spill_ = spill;
  addSpillHeader_ = addSpillHeader;
  segFid_ = segFid;
  spillId_ = spillId;
  familyInfoBuilder_ = familyInfoBuilder;
  canSplitSpillMapEntry_ = canSplitSpillMapEntry;
  shouldLocalizeSpillMapEntry_ = shouldLocalizeSpillMapEntry;
  isSortedBucket_ = isSortedBucket;
  uuid_.reset();
  if (uuid) uuid_ = *uuid;
  *createNewSpill = true;
  state_ = nextState_ = StateUpdateSpillFid;
  familyIdx_ = 0;
  spillUsage_ = {};
  spillUsage_.hasValidRowsWithDelete_ = true;
  spillUsage_.hasValidSegmentCount_ = true;
  spillEntry_.Clear();
  spillEntryExtn_.Clear();
  spillEntryExtnValid_ = false;
  spillMapUsageUpdated_ = false;
  ldbWriterInitDone_ = false;
  ldbWriteDone_ = false;
  canCompress_ = false;
  compressorType_ = 0;
  spillHdr_ = {};
  idxHandle_ = {};

  SizeBloom(spill->NumKeys());
  ldbTable_ = std::make_unique<LDBTableBuilder>(kSpillBlockSize);
  for (const IdxEntry* entry = spill->FirstEntry(); entry; entry = entry->next) {
    bloom_.AddKey(entry->key);
    ldbTable_->Add(entry->key, entry->data);
  }
  keyIndexSize_ = ldbTable_->Finish();
  keyIndexSizeWithHeader_ = keyIndexSize_;
  if (addSpillHeader_) keyIndexSizeWithHeader_ += SpillHeader::kSize + kSpillMapEntryMaxBytes;
  if (isSortedBucket_) keyIndexSizeWithHeader_ += bloomLen_;
  spillHdrSize_ = addSpillHeader_ ? SpillHeader::kSize : 0;

  const bool fitsBehindOld =
      oldSpillFid && spillId != kSpillIdNeverAppended && segFid &&
      segFid->cid == oldSpillFid->cid &&
      RoundUp(oldCFEnd, kSpillClusterSize) + spill->TotalFamilyBytes() <= kSpillFileMaxSize &&
      RoundUp(oldKeyIdxEnd, kSpillBlockSize) + keyIndexSizeWithHeader_ <=
          kSpillFileReservedSizeForIndex;
  if (fitsBehindOld) {
    *createNewSpill = false;
    keyIndexOffset_ = spillHdrSize_ + RoundUp(oldKeyIdxEnd, kSpillBlockSize);
    cfOffset_ =
        oldCFEnd == 0 ? kSpillFileReservedSizeForIndex : RoundUp(oldCFEnd, kSpillClusterSize);
    UpdateSpillFid(*oldSpillFid);
    return;
  }
  keyIndexOffset_ = spillHdrSize_;
  cfOffset_ = keyIndexSizeWithHeader_ < kSpillFileReservedSizeForIndex
                  ? kSpillFileReservedSizeForIndex
                  : RoundUp(keyIndexSizeWithHeader_, kSpillClusterSize);
}

void SpillWriter::SizeBloom(int numKeys) {
  const auto n = static_cast<uint64_t>(numKeys);
  uint32_t length = kSpillBloomMaxBytes;
  if (isSortedBucket_) {
    bloomBitsPerKey_ = kSortedBucketBloomBitsPerKey;
    if (n >= kSortedBucketFullKeys) {
      length = kSortedBucketBloomMaxBytes;
    } else if (n > kSortedBucketSmallKeys) {
      length = static_cast<uint32_t>(kSortedBucketBloomBitsPerKey * n / 8);
    }
  } else {
    bloomBitsPerKey_ = n < 2 ? 8000 : static_cast<int>(8000 / n);
  }
  bloomBuf_ = std::make_unique<char[]>(length);  // Zeroed.
  bloomLen_ = length;
  bloom_ = {bloomBuf_.get(), length, bloomBitsPerKey_, BloomFilter::ProbesFor(bloomBitsPerKey_)};
  iblIov_ = {bloomBuf_.get(), length};
}

void SpillWriter::UpdateSpillFid(const Fid& spillFid) {
  VESK_CHECK(state_ == StateUpdateSpillFid);
  spillFid_ = spillFid;
  spillEntry_.Clear();
  SetFid(spillFid, spillEntry_.mutable_fid());
  spillEntry_.set_bloombitsperkey(bloomBitsPerKey_);
  spillEntry_.set_keyidxoffset(keyIndexOffset_);
  spillEntry_.set_keyidxlength(keyIndexSize_);
  spillEntry_.set_ldbidxlength(ldbTable_->IndexBytes());
  spillEntry_.set_keyidxfmtversion(spill_->FmtVersion());
  if (isSortedBucket_) {
    spillEntry_.set_bloomlength(bloomLen_);
    spillEntry_.set_bloomoffset(
        static_cast<int32_t>(keyIndexOffset_ + keyIndexSize_ + spillEntry_.ByteSizeLong()));
  }
  if (spill_->IsBucketBacked())
    *spillEntry_.mutable_backingbucketfid() = spill_->BackingBucketFid();
  if (spill_->MaxTovrinSeq() != 0) spillEntry_.set_maxtovrinseq(spill_->MaxTovrinSeq());
  if (spill_->HasRowMetaInfo()) {
    spillEntry_.set_hasrowmetainfo(true);
    spillEntry_.set_basetime(spill_->BaseTime());
  }
  if (segFid_) {
    TRACE(DB, Debug, "Updating the spillfid %u.%u.%u for segfid %u.%u.%u", FID_ARGS(spillFid),
          FID_ARGS(*segFid_));
  }
}

int SpillWriter::GetNextWriteRegion(SpillWriteRegion* region) {
  *region = {};
  state_ = nextState_;
  switch (state_) {
    case StateUpdateSpillFid:
    case StateGetFamily:
      StepFamily(region);
      return 0;
    case StateGetSpillHeader:
      return StepSpillHeader(region);
    case StateGetKeyIndex:
      StepKeyIndex(region);
      return 0;
    case StateGetSpillMapEntry:
      StepSpillMapEntry(region);
      return 0;
    case StateCreateBloomFilterInSortedBucket:
      StepBloom(region);
      return 0;
    case StateUpdateSpillMapEntry:
      StepUpdateSpillMapEntry(region);
      return 0;
  }
  VESK_FAIL("0");
}

bool SpillWriter::IsCompressible(int familyId, uint8_t* compressorType) const {
  TableSchemaBase* schema = spill_->Schema();
  if (!schema || schema->ClientCompression()) return false;
  const SchemaFamily* family = schema->FindFamily(familyId);
  if (!family || !family->has_compression() || family->compression() == FCT_OFF) return false;
  *compressorType = static_cast<uint8_t>(family->compression());
  return true;
}

void SpillWriter::StepFamily(SpillWriteRegion* region) {
  nextState_ = StateGetFamily;
  for (; familyIdx_ < static_cast<uint32_t>(spill_->NumFamilies()); ++familyIdx_) {
    FamilyWriter& writer = spill_->Family(familyIdx_);
    if (writer.sz == 0) continue;
    SpillMapEntry::FamilyEntry* family = spillEntry_.add_families();
    family->set_id(writer.id);
    if (spill_->FmtVersion() > 0 && familyInfoBuilder_) {
      const FamilyInfoBuilder::Info* info = familyInfoBuilder_->Find(writer.id);
      // A family whose cells all carry the default version keeps the empty range; it goes without
      // one, which readers take as overlapping every window.
      if (info && info->timeRange.mints_ <= info->timeRange.maxts_) {
        family->mutable_timerange()->set_mints(info->timeRange.mints_);
        family->mutable_timerange()->set_maxts(info->timeRange.maxts_);
        TRACE(DB, Debug, "Set time range %lld %lld for famId %d %u.%u.%u", info->timeRange.mints_,
              info->timeRange.maxts_, writer.id, FID_ARGS(spillFid_));
      }
    }
    if (spill_->IsBucketBacked()) {
      family->set_offset(writer.bstartOffset);
      family->set_length(writer.sz);
      continue;
    }
    // The region holds what lies in the pages; values that went inline are not among them.
    const auto bytes = static_cast<uint32_t>(writer.fiov.CurrentOffset());
    if (bytes == 0) continue;
    canCompress_ = IsCompressible(writer.id, &compressorType_);
    if (!canCompress_) compressorType_ = 0;
    if (canCompress_) cfOffset_ = RoundUp(cfOffset_, kSpillClusterSize);
    family->set_offset(cfOffset_);
    family->set_length(bytes);
    const uint64_t end = uint64_t{cfOffset_} + bytes;
    nextCfOffset_ = canCompress_ ? RoundUp(end, kSpillClusterSize) : end;
    region->offset = cfOffset_;
    region->len = bytes;
    region->padLen = nextCfOffset_ - end;
    region->iovs = writer.fiov.vecs();
    region->numIov = writer.fiov.NVecsUsed();
    region->canCompress = canCompress_;
    region->markCompressFailed = !canCompress_;
    region->compressorType = compressorType_;
    TRACE(DB, Debug, "SpillWrite: fid %u.%u.%u off 0x%llx, len %u, padLen %u", FID_ARGS(spillFid_),
          region->offset, region->len, region->padLen);
    ++familyIdx_;
    cfOffset_ = nextCfOffset_;
    return;
  }
  region->needFlush = true;
  nextState_ = StateGetSpillHeader;
  TRACE(DB, Debug, "SpillWrite: fid %u.%u.%u family write done", FID_ARGS(spillFid_));
}

void SpillWriter::Localize() {
  auto localize = [](FidMsg* fid, uint32_t ownCid) {
    if (fid->cid() == ownCid) fid->set_cid(kLocalCid);
  };
  if (shouldLocalizeSpillMapEntry_ && segFid_) {
    localize(spillEntry_.mutable_fid(), segFid_->cid);
    if (spillEntry_.has_backingbucketfid()) {
      localize(spillEntry_.mutable_backingbucketfid(), segFid_->cid);
    }
  }
  if (isSortedBucket_) {
    const uint32_t ownCid = spillEntry_.fid().cid();
    spillEntry_.mutable_fid()->set_cid(kLocalCid);
    if (spillEntry_.has_backingbucketfid()) {
      localize(spillEntry_.mutable_backingbucketfid(), ownCid);
    }
  }
}

int SpillWriter::StepSpillHeader(SpillWriteRegion* region) {
  Localize();
  if (uuid_ && !uuid_->empty()) spillEntry_.set_uuid(uuid_->data(), uuid_->size());
  auto placeBloom = [this] {
    if (!isSortedBucket_) return;
    bloomOffset_ = keyIndexSize_ + spillEntry_.ByteSizeLong() + keyIndexOffset_;
    spillEntry_.set_bloomoffset(static_cast<int32_t>(bloomOffset_));
  };
  placeBloom();
  size_t entrySize = spillEntry_.ByteSizeLong();
  if (addSpillHeader_ && entrySize > kSpillMapEntryMaxBytes) {
    // The head area has room for kSpillMapEntryMaxBytes; the ranges are what an entry can lose.
    for (SpillMapEntry::FamilyEntry& family : *spillEntry_.mutable_families()) {
      family.clear_timerange();
    }
    placeBloom();
    entrySize = spillEntry_.ByteSizeLong();
    TRACE(DB, Warn, "SpillWrite: fid %u.%u.%u entry of %d bytes goes without time ranges",
          FID_ARGS(spillFid_), entrySize);
    if (entrySize > kSpillMapEntryMaxBytes) {
      TRACE(DB, Err, "SpillWrite: fid %u.%u.%u entry of %d bytes does not fit the head area",
            FID_ARGS(spillFid_), entrySize);
      return E2BIG;
    }
  }
  if (addSpillHeader_) {
    spillHdr_.keyIndexLength = keyIndexSize_;
    spillHdr_.spillIndex = static_cast<uint8_t>(spillId_);
    spillHdr_.smeSize = static_cast<uint16_t>(entrySize);
    spillHdr_.EncodeTo(shBuf_);
    spillEntry_.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(smeBuf_));
    shIov_ = {shBuf_, SpillHeader::kSize};
    smeIov_ = {smeBuf_, entrySize};
    region->offset = keyIndexOffset_ - SpillHeader::kSize;
    region->len = SpillHeader::kSize;
    region->iovs = &shIov_;
    region->numIov = 1;
    region->markCompressFailed = true;
    TRACE(DB, Debug, "SpillWrite Spill header fid %u.%u.%u off 0x%x, len %u", FID_ARGS(spillFid_),
          region->offset, region->len);
  }
  ldbTableWriter_.Init(ldbTable_.get(), spillFid_, keyIndexOffset_, &idxHandle_);
  ldbWriterInitDone_ = true;
  nextState_ = StateGetKeyIndex;
  return 0;
}

void SpillWriter::StepKeyIndex(SpillWriteRegion* region) {
  if (!ldbWriteDone_) {
    ldbTableWriter_.GetNextWriteRegion(region);
    ldbWriteDone_ = region->writeDone;
    region->needFlush = false;
    region->writeDone = false;
    TRACE(DB, Debug, "SpillWrite key index fid %u.%u.%u off 0x%x, len %u, padLen %u",
          FID_ARGS(spillFid_), region->offset, region->len, region->padLen);
    return;
  }
  TRACE(DB, Debug, "SpillWrite done writing keyindex fid %u.%u.%u", FID_ARGS(spillFid_));
  nextState_ = StateGetSpillMapEntry;
}

void SpillWriter::StepSpillMapEntry(SpillWriteRegion* region) {
  if (addSpillHeader_) {
    region->offset = keyIndexOffset_ + keyIndexSize_;
    region->len = spillHdr_.smeSize;
    region->iovs = &smeIov_;
    region->numIov = 1;
    region->markCompressFailed = true;
    TRACE(DB, Debug, "SpillWrite SpillMapEntry fid %u.%u.%u off 0x%x, len %u, padLen %u",
          FID_ARGS(spillFid_), region->offset, region->len, region->padLen);
  }
  nextState_ = StateCreateBloomFilterInSortedBucket;
}

void SpillWriter::StepBloom(SpillWriteRegion* region) {
  if (isSortedBucket_) {
    region->offset = bloomOffset_;
    region->len = bloomLen_;
    region->iovs = &iblIov_;
    region->numIov = 1;
    region->markCompressFailed = true;
    TRACE(DB, Debug, "BloomWrite: %u.%u.%u off 0x%x len %lu", FID_ARGS(spillFid_), region->offset,
          region->len);
  }
  region->needFlush = true;
  nextState_ = StateUpdateSpillMapEntry;
}

void SpillWriter::StepUpdateSpillMapEntry(SpillWriteRegion* region) {
  spillUsage_.numRows_ += spill_->NumKeys();
  spillUsage_.numRowsWithDelete_ += spill_->NumKeysWithDelete();
  if (spill_->IsBucketBacked()) {
    spillUsage_.numPhysicalBlocks_ += spill_->BucketPhysicalSize() / kSpillBlockSize;
    spillUsage_.numLogicalBlocks_ += spill_->BucketLogicalSize() / kSpillBlockSize;
  } else if (spill_->LogicalSizeDelta() != 0) {
    spillUsage_.numLogicalBlocks_ += spill_->LogicalSizeDelta() / kSpillBlockSize;
  }
  SpaceUsage* usage = spillEntry_.mutable_usage();
  usage->set_numlogicalblocks(spillUsage_.numLogicalBlocks_);
  usage->set_numphysicalblocks(spillUsage_.numPhysicalBlocks_);
  usage->set_numrows(spillUsage_.numRows_);
  if (spillUsage_.hasValidRowsWithDelete_) {
    usage->set_numrowswithdelete(spillUsage_.numRowsWithDelete_);
  }
  if (spillUsage_.hasValidSegmentCount_) {
    usage->set_numremoteblocks(spillUsage_.numRemoteBlocks_);
    usage->set_numspills(spillUsage_.numSpills_);
    usage->set_numsegments(spillUsage_.numSegments_);
  }
  const StringRef bloom(bloomBuf_.get(), kSpillBloomMaxBytes);
  if (spill_->FmtVersion() > 0 && canSplitSpillMapEntry_ &&
      spillEntry_.ByteSizeLong() + kSpillBloomMaxBytes > kSpillMapEntrySplitLimit) {
    spillEntryExtn_.Clear();
    *spillEntryExtn_.mutable_fid() = spillEntry_.fid();
    spillEntryExtn_.set_bloom(bloom.data(), bloom.size());
    spillEntryExtnValid_ = true;
    TRACE(DB, Debug, "splitting spillMapEntry %d spillFid %u.%u.%u size %d", spillId_,
          FID_ARGS(spillFid_), spillEntry_.ByteSizeLong());
  } else {
    spillEntry_.set_bloom(bloom.data(), bloom.size());
  }
  region->writeDone = true;
  // A further call is a mistake of the caller's.
  nextState_ = static_cast<SpillWriterState>(StateUpdateSpillMapEntry + 1);
}

void SpillWriter::AddSpillUsageNumBlocks(int64_t logical, int64_t physical) {
  spillUsage_.numLogicalBlocks_ += logical;
  spillUsage_.numPhysicalBlocks_ += physical;
  spillMapUsageUpdated_ = true;
}

const char* SpillWriter::GetState() const {
  switch (state_) {
    case StateUpdateSpillFid:
      return "StateUpdateSpillFid";
    case StateGetFamily:
      return "StateGetFamily";
    case StateGetSpillHeader:
      return "StateGetSpillHeader";
    case StateGetKeyIndex:
      return "StateGetKeyIndex";
    case StateGetSpillMapEntry:
      return "StateGetSpillMapEntry";
    case StateCreateBloomFilterInSortedBucket:
      return "StateCreateBloomFilterInSortedBucket";
    case StateUpdateSpillMapEntry:
      return "StateUpdateSpillMapEntry";
  }
  return "Invalid";
}

void SpillWriter::FreeMem() {
  ldbTableWriter_.FreeMem();
  ldbTable_.reset();
  bloomBuf_.reset();
  bloom_ = {};
  iblIov_ = {};
}

}  // namespace vesk::fs

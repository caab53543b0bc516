// Reading a spill's records back: key entries, row meta information, stored SpillMapEntries, and
// the time checks that decide whether a read needs the spill at all.
#include <cstring>
#include <limits>

#include "base/coding.h"
#include "bulkload/spill.h"
#include "dbserver_records.pb.h"
#include "fileserver.pb.h"
#include "rowformat/row_index.h"
#include "trace/trace.h"

namespace vesk::fs {

namespace {

// Set in the key of an extension record: spill 5 has its main record under key 5 and its extension
// under 0x80000005.
constexpr uint32_t kExtensionKeyBit = 0x80000000;

// A key entry's parts, each checked against the bytes that remain.
class EntryCursor {
 public:
  // `pos` must not lie beyond the bytes: the checks subtract it from the size, and the unsigned
  // result would wrap to a huge remainder.
  explicit EntryCursor(StringRef bytes, size_t pos = 0) : bytes_(bytes), pos_(pos) {}

  bool ReadFixed32(uint32_t* value) {
    if (bytes_.size() - pos_ < 4) return false;
    *value = DecodeFixed32(bytes_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool Skip(size_t count) {
    // Comparing with what remains, not adding to pos_, keeps a huge count from a damaged entry
    // from overflowing past the check.
    if (bytes_.size() - pos_ < count) return false;
    pos_ += count;
    return true;
  }
  size_t pos() const { return pos_; }
  size_t left() const { return bytes_.size() - pos_; }

 private:
  StringRef bytes_;
  size_t pos_;
};

// Stores the struct's own memory image, cut behind the last used value, so that ReadDesc can copy
// it back. The parsers check beforehand that the buffer holds DescSize() bytes.
void WriteDesc(const SpillKeyEntryDesc& desc, std::span<char> descBuf) {
  std::memcpy(descBuf.data(), &desc, desc.DescSize());
}

}  // namespace

SpillKeyEntryDesc Spill::ReadDesc(StringRef decoded) {
  SpillKeyEntryDesc desc{};
  // The copy may pick up row parts that follow a short descriptor; they land in values from nFam
  // on, so just the first nFam values mean anything. A short buffer leaves the rest zero.
  std::memcpy(&desc, decoded.data(), std::min(decoded.size(), sizeof desc));
  return desc;
}

// Format 0 is a protobuf message, while 1 and 2 share one binary layout. needRowIndex is not
// passed on for format 0, whose decoded values are marked as having no row index.
bool Spill::ParseKeyEntry(int fmtVersion, StringRef entry, std::span<char> descBuf, char* inlineBuf,
                          bool needRowIndex, size_t* descLen) {
  switch (fmtVersion) {
    case 0:
      return ParseKeyEntryV0(entry, descBuf, inlineBuf, descLen);
    case 1:
    case 2:
      return ParseKeyEntryV2(entry, descBuf, inlineBuf, needRowIndex, descLen);
    default:
      TRACE(DB, Err, "Invalid fmtversion %d", fmtVersion);
      return false;
  }
}

bool Spill::ParseKeyEntryV0(StringRef entry, std::span<char> descBuf, char* inlineBuf,
                            size_t* descLen) {
  SpillKeyEntry message;
  if (!message.ParseFromArray(entry.data(), static_cast<int>(entry.size()))) {
    TRACE(DB, Err, "Invalid key entry");
    return false;
  }
  const size_t inlineLen = message.has_inlinevalue() ? message.inlinevalue().size() : 0;
  SpillKeyEntryDesc desc{};
  // A stored count beyond what a row can hold would run past the caller's buffers.
  if (message.values_size() > kSpillMaxRowFamilies || inlineLen > kSpillMaxTotalInlineSz ||
      desc.kHeaderSize + message.values_size() * sizeof(SpillKeyEntryDesc::FamilyValue) >
          descBuf.size()) {
    TRACE(DB, Err, "Invalid key entry with %d values and %d inline bytes", message.values_size(),
          inlineLen);
    return false;
  }
  // The limits checked above, 64 values and 160 inline bytes, also make both counts fit their
  // 10-bit fields.
  desc.nFam = message.values_size();
  for (int v = 0; v < message.values_size(); ++v) {
    const SpillKeyEntry::FamilyValue& in = message.values(v);
    SpillKeyEntryDesc::FamilyValue& out = desc.values[v];
    // The id field has 30 bits; its two upper neighbours in the word are flags.
    out.id = static_cast<uint32_t>(in.id()) & 0x3FFFFFFF;
    out.offset = in.offset();
    out.length = in.length();
    out.inlined = in.inlined() ? 1 : 0;
    out.hasRowIndex = 0;
  }
  desc.inlineBufLen = inlineLen;
  if (inlineBuf && inlineLen > 0) std::memcpy(inlineBuf, message.inlinevalue().data(), inlineLen);
  WriteDesc(desc, descBuf);
  if (descLen) *descLen = desc.DescSize();
  return true;
}

bool Spill::ParseKeyEntryV2(StringRef entry, std::span<char> descBuf, char* inlineBuf,
                            bool needRowIndex, size_t* descLen) {
  // The header and one value, 16 bytes, are the least an entry can have; this also covers the
  // header read below.
  constexpr size_t kMinEntry = SpillKeyEntryDesc::kHeaderSize + 12;
  if (entry.size() < kMinEntry) {
    TRACE(DB, Err, "Invalid Key entry of sz %d", entry.size());
    return false;
  }
  const uint32_t header = DecodeFixed32(entry.data());
  // The low 10 bits count the values, the next 10 the inline bytes: a header of 5122 is 2 + 5 *
  // 1024, so 2 values and 5 inline bytes.
  const uint32_t nFam = header & 0x3FF;
  const uint32_t inlineLen = header >> 10 & 0x3FF;
  if (nFam > kSpillMaxRowFamilies || inlineLen > kSpillMaxTotalInlineSz) {
    TRACE(DB, Err, "Invalid key entry with %d values and %d inline bytes", nFam, inlineLen);
    return false;
  }
  // With 2 values and 5 inline bytes the descriptor takes 4 + 24 = 28 bytes and the row parts
  // start at byte 33.
  const size_t descSize = SpillKeyEntryDesc::kHeaderSize + 12 * nFam;
  const size_t expected = descSize + inlineLen;
  auto invalid = [&entry](size_t expectedSz) {
    TRACE(DB, Err, "Invalid Key entry sz %d found, expectedSz at least %d", entry.size(),
          expectedSz);
    return false;
  };
  auto tooLarge = [&entry, &descBuf](size_t needed) {
    TRACE(DB, Err, "Key entry of sz %d needs %d bytes, more than the buffer's %d", entry.size(),
          needed, descBuf.size());
    return false;
  };
  // Must come before the loop below, which reads nFam values from the entry without further
  // checks.
  if (entry.size() < expected) return invalid(expected);
  if (descBuf.size() < descSize) return tooLarge(descSize);

  SpillKeyEntryDesc desc{};
  desc.nFam = nFam;
  desc.inlineBufLen = inlineLen;
  // Row-index sizes are stored just for the values that have the flag, so their number has to be
  // counted here.
  uint32_t withRowIndex = 0;
  for (uint32_t v = 0; v < nFam; ++v) {
    const char* in = entry.data() + SpillKeyEntryDesc::kHeaderSize + 12 * v;
    const uint32_t word = DecodeFixed32(in);
    SpillKeyEntryDesc::FamilyValue& out = desc.values[v];
    out.id = word & 0x3FFFFFFF;
    out.hasRowIndex = word >> 30 & 1;
    out.inlined = word >> 31;
    out.offset = DecodeFixed32(in + 4);
    out.length = DecodeFixed32(in + 8);
    withRowIndex += out.hasRowIndex;
  }
  // Descriptor and inline bytes go out before the row parts are checked. A false result from
  // further down therefore leaves the buffers partly filled; use them only after true.
  WriteDesc(desc, descBuf);
  if (inlineBuf && inlineLen > 0) std::memcpy(inlineBuf, entry.data() + descSize, inlineLen);
  if (!needRowIndex) {
    if (descLen) *descLen = descSize;
    return true;
  }

  // The row parts: row-index sizes and indexes, then, when present, row-meta sizes and records.
  EntryCursor cursor(entry, expected);
  // 64 bits wide, so that the sum of up to 64 sizes of 32 bits cannot wrap and slip past Skip.
  uint64_t indexBytes = 0;
  for (uint32_t i = 0; i < withRowIndex; ++i) {
    uint32_t size;
    if (!cursor.ReadFixed32(&size)) return invalid(cursor.pos() + 4);
    indexBytes += size;
  }
  if (!cursor.Skip(indexBytes)) return invalid(cursor.pos() + indexBytes);
  // The row-meta part is optional, and bytes left over here are what shows its presence. Unlike
  // the row indexes it has a size for each value, flagged or not.
  if (cursor.left() > 0) {
    uint64_t metaBytes = 0;
    for (uint32_t v = 0; v < nFam; ++v) {
      uint32_t size;
      if (!cursor.ReadFixed32(&size)) return invalid(cursor.pos() + 4);
      metaBytes += size;
    }
    if (!cursor.Skip(metaBytes)) return invalid(cursor.pos() + metaBytes);
  }
  // The row parts move up against the descriptor, as the inline bytes between them are left out.
  // With the 28-byte descriptor, 5 inline bytes and one 10-byte index, 4 + 10 = 14 bytes move from
  // 33 to 28 and the length becomes 42.
  const size_t rowParts = cursor.pos() - expected;
  if (descBuf.size() < descSize + rowParts) return tooLarge(descSize + rowParts);
  std::memcpy(descBuf.data() + descSize, entry.data() + expected, rowParts);
  if (descLen) *descLen = descSize + rowParts;
  return true;
}

// Walks the row parts in the order ParseKeyEntryV2 checked them, but checks again. If a part is
// cut short or `k` is out of range, the record stays empty and the time conversion runs on the
// message's defaults.
void Spill::RowMetaInfoRead(StringRef decoded, int k, uint64_t baseTime, RowMetaInfo* info) {
  info->Clear();
  const SpillKeyEntryDesc desc = ReadDesc(decoded);
  StringRef record;
  // The clamp keeps the start within the buffer, as the cursor requires, even when the descriptor
  // claims more values than there are bytes.
  EntryCursor cursor(decoded, std::min(decoded.size(), desc.DescSize()));
  uint64_t indexBytes = 0;
  bool sound = k >= 0 && static_cast<uint32_t>(k) < desc.nFam;
  for (uint32_t v = 0; sound && v < desc.nFam; ++v) {
    uint32_t size;
    if (desc.values[v].hasRowIndex) {
      sound = cursor.ReadFixed32(&size);
      indexBytes += size;
    }
  }
  sound = sound && cursor.Skip(indexBytes);
  uint64_t before = 0;
  uint32_t ownSize = 0;
  // Runs on past `k`, because the records begin behind the last size word. With sizes 10, 0 and 7
  // and `k` = 2, `before` is 10 and `ownSize` 7.
  for (uint32_t v = 0; sound && v < desc.nFam; ++v) {
    uint32_t size;
    sound = cursor.ReadFixed32(&size);
    if (v < static_cast<uint32_t>(k)) before += size;
    if (v == static_cast<uint32_t>(k)) ownSize = size;
  }
  if (sound && cursor.Skip(before) && cursor.left() >= ownSize) {
    record = decoded.substr(cursor.pos(), ownSize);
  }
  if (!info->ParseFromArray(record.data(), static_cast<int>(record.size()))) {
    TRACE(DB, Err, "RowMetaInfo: parse failed.");
  }
  RowIndexHeader* rih = info->mutable_rih();
  // Times are stored as distances back: the row's base time from the spill's, the other three from
  // the row's. With baseTime 1000, a stored base of 30 becomes 970 and a stored create time of 5
  // becomes 965. The base's uniq is stored as it is, and the other uniqs count back from it.
  const uint64_t base = baseTime - rih->baserowtime().time();
  const uint32_t uniq = rih->baserowtime().uniq();
  rih->mutable_baserowtime()->set_time(base);
  RowIndexNodeInfo* root = rih->mutable_rootinfo();
  for (RowTime* time :
       {root->mutable_createtime(), root->mutable_updatetime(), root->mutable_deletetime()}) {
    time->set_time(base - time->time());
    time->set_uniq(uniq - time->uniq());
  }
}

const SpillMapEntry::FamilyEntry* Spill::FindFamilyEntry(const SpillMapEntry& entry, int familyId,
                                                         int* lastIdx) {
  const int n = entry.families_size();
  if (n == 0) return nullptr;
  // The previous match may have been the last element, leaving `*lastIdx` at n; the modulo brings
  // that back to 0. Callers that ask in the entry's own family order thus hit at the first try.
  // The empty case had to return before this division.
  const int start = static_cast<int>(static_cast<unsigned>(*lastIdx) % n);
  for (int tried = 0; tried < n; ++tried) {
    const int i = (start + tried) % n;
    if (entry.families(i).id() == familyId) {
      *lastIdx = i + 1;
      return &entry.families(i);
    }
  }
  return nullptr;
}

namespace {

// Whether the read asks for the family; searches on from behind the previous match.
bool ReadWantsFamily(const ReadConstraint& readConstraint, int familyId, int* hint) {
  const int n = readConstraint.nFamilies;
  for (int tried = 0; tried < n; ++tried) {
    const int i = (*hint + tried) % n;
    if (readConstraint.families[i].familyId == familyId) {
      *hint = (i + 1) % n;
      return true;
    }
  }
  return false;
}

}  // namespace

// Families that the entry lacks or the read does not want are passed over, so with no other family
// the result is false. Info::overlaps is set but not cleared here, so it keeps a true from an
// earlier call.
bool Spill::CheckOverlapAndUpdateTimeConstraint(const ReadConstraint& readConstraint,
                                                const SpillMapEntry& entry,
                                                TimeConstraint* timeConstraint) {
  bool overlaps = false;
  int entryIdx = 0;
  int readIdx = 0;
  for (int i = 0; i < timeConstraint->nFamilies_; ++i) {
    TimeConstraint::Info& info = timeConstraint->families_[i];
    const SpillMapEntry::FamilyEntry* family = FindFamilyEntry(entry, info.familyId, &entryIdx);
    if (!family || !ReadWantsFamily(readConstraint, info.familyId, &readIdx)) continue;
    // Both ranges include their ends: a window of 100 to 200 overlaps cells of 200 to 300, but not
    // those of 201 to 300. A family without a time range counts as overlapping, since nothing
    // rules it out.
    if (family->has_timerange() && (info.timeRange.maxts_ < family->timerange().mints() ||
                                    info.timeRange.mints_ > family->timerange().maxts())) {
      continue;
    }
    // Just the upper end opens. Later calls with this constraint can then rule out a family only
    // when its cells are older than mints_.
    info.timeRange.maxts_ = std::numeric_limits<int64_t>::max();
    info.overlaps = true;
    overlaps = true;
  }
  return overlaps;
}

// One wanted family that may still hold a live cell is enough for false. When the entry has none
// of the wanted families, the result is true.
bool Spill::CheckExpired(const ReadConstraint& readConstraint, const SpillMapEntry& entry,
                         const TimeConstraint& timeConstraint) {
  int entryIdx = 0;
  int readIdx = 0;
  for (int i = 0; i < timeConstraint.nFamilies_; ++i) {
    const TimeConstraint::Info& info = timeConstraint.families_[i];
    const SpillMapEntry::FamilyEntry* family = FindFamilyEntry(entry, info.familyId, &entryIdx);
    if (!family || !ReadWantsFamily(readConstraint, info.familyId, &readIdx)) continue;
    // With mints_ at 100, a newest cell at 99 is expired and one at 100 is not. An unknown time
    // range cannot prove expiry.
    if (!family->has_timerange() || family->timerange().maxts() >= info.timeRange.mints_) {
      return false;
    }
  }
  return true;
}

void Spill::ComputeTimeRangeForSpillEntries(const SpillMapEntry* entries, int count,
                                            DBTimeRange* range) {
  *range = {};
  for (int e = 0; e < count; ++e) {
    for (const SpillMapEntry::FamilyEntry& family : entries[e].families()) {
      // Families without a time range add nothing, so the result does not vouch for their cells.
      if (!family.has_timerange()) continue;
      range->mints_ = std::min(range->mints_, family.timerange().mints());
      range->maxts_ = std::max(range->maxts_, family.timerange().maxts());
    }
  }
}

// Called once per record, main record first: the extension is accepted only into an entry that
// already has its fid.
bool FillSpillMapEntry(const KvMsg& kv, uint32_t index, SpillMapEntry* entry) {
  const uint32_t key = kv.key().intkey();
  if (key == index) {
    if (!entry->ParseFromString(kv.value())) {
      TRACE(DB, Err, "Invalid SpillMapEntry: parse failed");
      return false;
    }
    if (!entry->has_fid()) {
      TRACE(DB, Err, "Invalid SpillMapEntry: no fid");
      return false;
    }
    // FindFamilyEntry matches by id, so an element without one could not be told apart from a
    // family with the default id.
    for (int i = 0; i < entry->families_size(); ++i) {
      if (!entry->families(i).has_id()) {
        TRACE(DB, Err, "Invalid SpillMapEntry: no familyId, for %d FamilyEntry", i);
        return false;
      }
    }
    return true;
  }
  // A record of another spill ends here, before `entry` is touched.
  if ((key & kExtensionKeyBit) == 0 || (key & ~kExtensionKeyBit) != index) return false;
  if (!entry->has_fid()) {
    TRACE(DB, Err, "Invalid SpillMapEntry: no fid");
    return false;
  }
  // Parsed into a message of its own, so that a failed check below leaves the main entry
  // unchanged.
  SpillMapEntry extension;
  if (!extension.ParseFromString(kv.value())) {
    TRACE(DB, Err, "Invalid SpillMapEntry: parse failed for extn entry");
    return false;
  }
  if (!extension.has_fid()) {
    TRACE(DB, Err, "Invalid SpillMapEntry: no fid in extn entry");
    return false;
  }
  const FidMsg& main = entry->fid();
  const FidMsg& extn = extension.fid();
  // An equal index does not prove that both records describe the same spill file; the three parts
  // of the fid have to agree as well.
  if (main.cid() != extn.cid() || main.cinum() != extn.cinum() || main.uniq() != extn.uniq()) {
    TRACE(DB, Err, "Invalid SpillMapEntries: fids mismatch");
    return false;
  }
  if (!extension.has_bloom()) {
    TRACE(DB, Err, "Invalid SpillMapEntry: no bloom in extn entry");
    return false;
  }
  // Merging appends repeated fields and overwrites singular ones that the extension sets. Merging
  // the same extension twice would therefore duplicate any repeated elements it carries.
  entry->MergeFrom(extension);
  TRACE(DB, Debug, "merging spillMapEntry %d spillFid %u.%u.%u", index, main.cid(), main.cinum(),
        main.uniq());
  return true;
}

}  // namespace vesk::fs

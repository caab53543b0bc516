// The table server's bulk imports: the partitions of a tablet, and the adoption of spill files
// and sorted buckets that a client wrote into a tablet's container.
//
// The spill file is read here with a reader of the table server's own: header, key index (index
// block, data blocks, closing block), the stored map entry and the family regions. Every row of a
// spill that passes the checks is put into the tablet, and the file stops being dangling.

#include "standin/cluster/tables/bulk_import.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "base/byte_reader.h"
#include "base/clock.h"
#include "base/guid.h"
#include "dbserver.pb.h"
#include "dbserver_bulkload.pb.h"
#include "standin/cluster/file_server.h"
#include "standin/cluster/tables/table_commands.h"
#include "standin/cluster/tables/table_store.h"

namespace vesk::fs::standin::tables {
namespace {

constexpr uint32_t kSpillMagic = 0x4C495053;  // "SPIL"
// In a fid this container id stands for the container at hand: Import replaces it with the
// tablet's own in the request's fid and with the file's own in the stored entry's.
constexpr uint32_t kLocalCid = 0xFFFFFFFF;
constexpr uint64_t kCluster = 65536;
// Three little-endian 32-bit words: the magic, the key index's length, and a word whose middle 16
// bits give the stored entry's size.
constexpr uint64_t kHeaderSize = 12;
constexpr uint32_t kInlineBit = 1u << 31;
constexpr uint32_t kIdBits = (1u << 30) - 1;
// Caps the inline area that all values of one key entry share, not a single value.
constexpr size_t kMaxInline = 160;
constexpr uint64_t kBloomSeed = 0xdeadf00d;
// The size that the filter inside an offered entry must have exactly; the filter in the file
// itself may have another, given by its entry's bloomlength.
constexpr size_t kEntryBloomBytes = 1000;

// ---- Reading a spill file. ----

// A spill that the import refuses with EINVAL; the reason goes to standard error.
struct Refusal {
  // Points at a string literal at each throw here, so it stays valid while the exception unwinds.
  const char* what;
};

// Throws when the condition is true, so calls state what is wrong rather than what must hold.
// Import catches the Refusal and turns it into EINVAL for that one spill.
void Malformed(bool condition, const char* what) {
  if (condition) throw Refusal{what};
}

// A view into `bytes`, not a copy. The offset is tested first so that the subtraction cannot wrap,
// and the length is compared with what remains because offset + length could overflow: with 12
// bytes, offset 10 and a length near 2^64, the sum would wrap to a small number and pass.
std::string_view Slice(std::string_view bytes, uint64_t offset, uint64_t length) {
  Malformed(offset > bytes.size() || length > bytes.size() - offset, "a range beyond its part");
  return bytes.substr(offset, length);
}

// The entries of one block: prefix-compressed keys, restart array, restart count.
std::vector<std::pair<std::string, std::string>> BlockEntries(std::string_view block) {
  // The least a block can hold is one restart and the restart count, 4 bytes each.
  Malformed(block.size() < 8, "a block shorter than its trailer");
  const uint32_t restarts = LoadLe<uint32_t>(block.data() + block.size() - 4);
  // Bounds the count before it is multiplied, so that entriesEnd below cannot wrap. A block of 8
  // bytes allows (8 - 4) / 4 = 1 restart, which leaves no room for entries.
  Malformed(restarts == 0 || restarts > (block.size() - 4) / 4, "a bad restart count");
  const size_t entriesEnd = block.size() - 4 - 4 * size_t{restarts};
  Malformed(LoadLe<uint32_t>(block.data() + entriesEnd) != 0,
            "a block whose first restart is not 0");  // The first restart.
  // Entries are read in sequence from the front; of the restart array, just the first value is
  // checked, and none is used to seek.
  ByteReader reader(block.substr(0, entriesEnd));
  std::vector<std::pair<std::string, std::string>> entries;
  std::string key;
  while (reader.ok() && !reader.empty()) {
    const auto shared = reader.ReadVarint<uint32_t>();
    const auto nonShared = reader.ReadVarint<uint32_t>();
    const auto valueLength = reader.ReadVarint<uint32_t>();
    // `key` still holds the previous entry's key here. The first entry has none to share with.
    Malformed(shared > key.size() || (entries.empty() && shared != 0), "a bad shared key length");
    // Keeps the shared start of the previous key and appends the rest: after "apple", a shared
    // length of 3 and the suffix "ly" give "apply".
    key.resize(shared);
    key += reader.ReadString(nonShared);
    const std::string_view value = reader.ReadString(valueLength);
    // Strictly ascending, so a key repeated within a block is refused too.
    Malformed(!reader.ok() || (!entries.empty() && key <= entries.back().first),
              "keys out of order or cut short");
    entries.emplace_back(key, value);
  }
  Malformed(!reader.ok(), "a block cut short");
  return entries;
}

// One key with copies of its values. Copies matter: the rows are used after the view of the file
// that they were read from may be gone.
struct SpillRow {
  std::string key;
  std::vector<std::pair<int32_t, std::string>> values;  // By family id, in entry order.
};

// What ReadSpill found, kept for Import to compare with the request: the entry and its size
// against the offered entry, the rows against the offered keys, and the block count against the
// offered count.
struct Spill {
  uint32_t smeSize = 0;
  SpillMapEntry stored;
  std::vector<SpillRow> rows;
  int64_t blocksWritten = 0;  // As the writer counts them: per write, the 8 KiB blocks it touches.
};

// Counts the blocks touched, not the bytes divided by the block size: 2 bytes at offset 8191 touch
// two blocks, (8193 + 8191) / 8192 - 8191 / 8192 = 2 - 0.
int64_t BlocksOf(uint64_t offset, uint64_t length) {
  return static_cast<int64_t>((offset + length + kBlockSize - 1) / kBlockSize -
                              offset / kBlockSize);
}

// Whether the filter answers "maybe" for every row: a key it denies would never be read.
bool FilterHoldsEvery(std::string_view filter, uint32_t bitsPerKey,
                      const std::vector<SpillRow>& rows) {
  // An empty filter would also make the modulo below divide by zero.
  if (filter.empty()) return false;
  // The number of probes has to be derived just as the filter's writer did, or bits would be
  // tested that were never set. 10 bits a key give 6.9, cut to 6 probes.
  const int probes = std::clamp(static_cast<int>(bitsPerKey * 0.69), 1, 30);
  const uint64_t bits = uint64_t{filter.size()} * 8;
  for (const SpillRow& row : rows) {
    const uint64_t h1 = MurmurHash64A(AsBytes(row.key.data(), row.key.size()), kBloomSeed);
    // The second hash is taken over the first one's bytes in little-endian order, which keeps it
    // the same on any host.
    uint8_t spread[8];
    StoreLe<uint64_t>(spread, h1);
    const uint64_t h2 = MurmurHash64A(ByteSpan(spread, sizeof spread), kBloomSeed);
    for (int i = 0; i < probes; ++i) {
      // Double hashing: probe i tests bit h1 + i * h2, where unsigned wrap-around is part of the
      // scheme.
      const uint64_t bit = (h1 + i * h2) % bits;
      // Bits count from the lowest of each byte: bit 13 is bit 5 of byte 1. One clear bit means
      // that a reader would take the key for absent.
      if (!(static_cast<uint8_t>(filter[bit / 8]) >> (bit % 8) & 1)) return false;
    }
  }
  return true;
}

// False for each family of a table with client compression, whatever the family's own setting, and
// for an unknown family. ReadSpill derives both the alignment of regions and the grouping into
// writes from this, so a change here shifts the expected block count.
bool IsCompressible(const Table& table, int32_t id) {
  if (table.schema.attr.clientcompression()) return false;
  const Family* family = table.schema.FindFamily(id);
  return family && family->schfamily().compression() != FCT_OFF;
}

// The row values that one key entry points at.
SpillRow RowOf(const std::string& key, std::string_view entry,
               const std::map<int32_t, std::string_view>& regions) {
  // An entry is a descriptor word, then three words for each value, then the inline bytes that
  // values may point into.
  ByteReader reader(entry);
  const uint32_t head = reader.ReadLe<uint32_t>();
  // The low 10 bits count the values, the next 10 give the inline length, and the top 12 must be
  // 0: 0x2802 means 2 values and 10 inline bytes.
  const uint32_t count = head & 0x3ff;
  const uint32_t inlineLength = (head >> 10) & 0x3ff;
  Malformed(
      !reader.ok() || (head >> 20) != 0 || count == 0 || count > 64 || inlineLength > kMaxInline,
      "a bad key entry descriptor");
  struct Value {
    uint32_t word, offset, length;
  };
  std::vector<Value> values(count);
  for (Value& value : values) {
    // A braced list evaluates its parts from left to right, so the reads follow the order in the
    // file; arguments of a function call would not promise that.
    value = {reader.ReadLe<uint32_t>(), reader.ReadLe<uint32_t>(), reader.ReadLe<uint32_t>()};
  }
  const std::string_view inlined = reader.ReadString(inlineLength);
  Malformed(!reader.ok(), "a key entry cut short");
  SpillRow row{key, {}};
  for (const Value& value : values) {
    const auto id = static_cast<int32_t>(value.word & kIdBits);
    std::string_view bytes;
    // The top bit chooses what the offset counts from: the entry's inline area, or the start of
    // the family's region.
    if (value.word & kInlineBit) {
      bytes = Slice(inlined, value.offset, value.length);
    } else {
      const auto region = regions.find(id);
      Malformed(region == regions.end(), "a value of a family without a region");
      bytes = Slice(region->second, value.offset, value.length);
    }
    row.values.emplace_back(id, std::string(bytes));
  }
  return row;
}

// Reads a spill written from offset 0 with a header, checking it against what it claims.
Spill ReadSpill(const Table& table, std::string_view file) {
  Spill spill;
  Malformed(file.size() < kHeaderSize, "a file shorter than its header");
  Malformed(LoadLe<uint32_t>(file.data()) != kSpillMagic, "no spill magic");
  const uint32_t keyIndexLength = LoadLe<uint32_t>(file.data() + 4);
  const uint32_t word = LoadLe<uint32_t>(file.data() + 8);
  Malformed((word & 0xff) != 0 || (word >> 24) != 0, "a spill index or unused byte that is not 0");
  // The middle 16 bits: a word of 0x00012C00 gives an entry of 300 bytes.
  spill.smeSize = (word >> 8) & 0xffff;
  Malformed(!spill.stored.ParseFromString(
                std::string(Slice(file, kHeaderSize + keyIndexLength, spill.smeSize))),
            "a stored entry that does not parse");
  const SpillMapEntry& entry = spill.stored;
  // The copy inside the file is taken before the usage and the filter are known.
  Malformed(entry.has_usage() || entry.has_bloom() || entry.has_smesize(),
            "a stored entry with usage, filter or size");
  Malformed(entry.keyidxoffset() != kHeaderSize || entry.keyidxlength() != keyIndexLength ||
                entry.keyidxfmtversion() != 2 || entry.ldbidxlength() > keyIndexLength,
            "a key index other than the entry's, or of another format");

  // Header, key index, stored entry and, if there is one, the filter lie back to back and are
  // counted as a single write.
  std::string_view head = Slice(file, 0, kHeaderSize + keyIndexLength + spill.smeSize);
  if (entry.has_bloomlength()) {
    Malformed(static_cast<uint64_t>(entry.bloomoffset()) != head.size(),
              "a filter elsewhere than behind the stored entry");
    head = Slice(file, 0, head.size() + entry.bloomlength());
  }
  // The reserved space, not the space used, decides where data may start: at 524288, or beyond
  // that at the next 64 KiB boundary. A key index of 590000 bytes with a filter of 10000 reserves
  // 602028, so the data starts at 655360.
  const uint64_t headReserved = keyIndexLength + 2028 + entry.bloomlength();
  const uint64_t dataStart =
      headReserved < 524288 ? 524288 : (headReserved + kCluster - 1) / kCluster * kCluster;
  spill.blocksWritten = BlocksOf(0, head.size());

  // Family regions: from the data start on, compressible ones 64 KiB aligned, and written in runs
  // of adjacent regions that compress alike.
  std::map<int32_t, std::string_view> regions;
  // The run being gathered, [runStart, runEnd). It is counted when a region does not continue it,
  // and the last one after the loop.
  uint64_t runStart = 0, runEnd = 0;
  std::optional<std::pair<bool, int>> runKind;
  for (const SpillMapEntry::FamilyEntry& family : entry.families()) {
    Malformed(!table.schema.FindFamily(family.id()) || regions.contains(family.id()),
              "a family unknown or listed twice");
    if (!family.has_offset()) {
      Malformed(family.has_length(), "a length without an offset");
      // A family without data still gets a region, an empty one, so RowOf can tell it from a
      // family that the entry does not list. Just a value of length 0 at offset 0 fits into it.
      regions[family.id()] = {};
      continue;
    }
    const bool compressible = IsCompressible(table, family.id());
    // Comparing with runEnd keeps the regions in file order and free of overlaps; gaps between
    // them are allowed but end a run.
    Malformed(family.offset() < dataStart || family.offset() < runEnd ||
                  (compressible && family.offset() % kCluster != 0),
              "a family region out of place");
    regions[family.id()] = Slice(file, family.offset(), family.length());
    // Incompressible families share the kind {false, 0} and so can run together, whatever their
    // own compression setting says.
    const std::pair<bool, int> kind = {
        compressible,
        compressible ? table.schema.FindFamily(family.id())->schfamily().compression() : 0};
    // Merging changes the count. Incompressible regions of 5000 bytes at 524288 and 529288 touch 2
    // blocks as one run, but would count 1 + 2 = 3 if taken apart, since they share a block.
    if (runKind && *runKind == kind && runEnd == family.offset()) {
      runEnd += family.length();
      continue;
    }
    if (runKind) spill.blocksWritten += BlocksOf(runStart, runEnd - runStart);
    runKind = kind;
    runStart = family.offset();
    runEnd = runStart + family.length();
  }
  if (runKind) spill.blocksWritten += BlocksOf(runStart, runEnd - runStart);

  // The key index: the index block, the data blocks it points at, then an empty closing block.
  const std::string_view index = Slice(file, kHeaderSize, keyIndexLength);
  // The entry's ldbidxlength was checked against the key index's length above, so this cannot
  // start beyond the end. Block handles count their offsets from here.
  const std::string_view data = index.substr(entry.ldbidxlength());
  uint64_t dataEnd = 0;
  for (const auto& [separator, handle] : BlockEntries(index.substr(0, entry.ldbidxlength()))) {
    // A handle is a 32-bit offset and a 32-bit size.
    Malformed(handle.size() != 8, "an index value that is no block handle");
    const uint32_t offset = LoadLe<uint32_t>(handle.data());
    const uint32_t size = LoadLe<uint32_t>(handle.data() + 4);
    // Each data block must start where the one before it ended, the first at 0, so that no bytes
    // of the index go unread.
    Malformed(offset != dataEnd || size == 0, "data blocks that do not follow each other");
    // Widened to 64 bits before adding, as the sum of two 32-bit numbers could wrap.
    dataEnd = offset + uint64_t{size};
    for (const auto& [key, value] : BlockEntries(Slice(data, offset, size))) {
      // BlockEntries checks the order within one block; this carries it across blocks and holds
      // each key to its block's separator, which may equal the last key.
      Malformed(key > separator || (!spill.rows.empty() && key <= spill.rows.back().key),
                "a key beyond its index key or out of order");
      spill.rows.push_back(RowOf(key, value, regions));
    }
  }
  // Eight bytes are one restart and the count, which is a block without entries.
  Malformed(data.size() != dataEnd + 8 || !BlockEntries(data.substr(dataEnd)).empty(),
            "no empty closing block");
  // Import takes the first and last row without asking whether there are any.
  Malformed(spill.rows.empty(), "a spill without rows");
  // The filter can be tested only now that all keys are known.
  if (entry.has_bloomlength()) {
    Malformed(!FilterHoldsEvery(Slice(file, entry.bloomoffset(), entry.bloomlength()),
                                entry.bloombitsperkey(), spill.rows),
              "a filter that denies a key of the spill");
  }
  // Done for all rows before the caller stores the first, so that a malformed value in a late row
  // cannot leave half a spill in the tablet.
  for (const SpillRow& row : spill.rows) {
    for (const auto& [id, bytes] : row.values) {
      Malformed(!TabletRows::IsWellFormed(bytes, table.schema.attr.json()),
                "values that the table does not store");
    }
  }
  return spill;
}

// ---- Importing. ----

struct Offer {
  const FidMsg* file;
  const std::string* startKey;
  const std::string* endKey;
  int64_t numLogicalBlocks;
  const SpillMapEntry* entry;  // Null for a bucket, whose entry is only in its file.
};

// The defaults mean success without rows. A split key goes with a failure and tells the client
// where the tablet now ends.
struct Outcome {
  int status = 0;
  std::string splitKey;
  uint64_t rows = 0;
};

// The start keys of the tablet's partitions: those scripted, else the tablet's own start.
std::vector<std::string> PartitionsOf(TableStore& tables, const Tablet& tablet) {
  // Scripted partitions are found by the tablet's fid, so a tablet with another fid falls back to
  // a single partition.
  const auto found = tables.imports.partitions.find(tablet.fid);
  if (found != tables.imports.partitions.end()) return found->second;
  return {tablet.start};
}

// Whether [start, end] lies in one partition.
bool InOnePartition(const std::vector<std::string>& starts, const std::string& start,
                    const std::string& end) {
  // `end` is the last key itself, so a bound equal to it already separates the two. With starts ""
  // and "m", the range "a" to "m" spans two partitions, while "m" to "z" lies in one.
  for (const std::string& bound : starts) {
    if (start < bound && bound <= end) return false;
  }
  return true;
}

// Checks the offer, then the file, then the file's content, and only then stores rows. Refusals
// are returned as an outcome, not thrown, so that one bad segment does not stop the others of its
// request.
Outcome Import(Call& call, Place place, const Offer& offer, bool isBucket) {
  Tablet& tablet = place.tablet;
  const std::string& start = *offer.startKey;
  const std::string& end = *offer.endKey;
  if (start > end || !tablet.Holds(start)) return {ERANGE};
  // The keys ran past the tablet: it was split after the spill was written.
  if (!tablet.Holds(end)) return {EBADFD, tablet.end};
  // Segments may span partitions; buckets may not.
  if (isBucket && !InOnePartition(PartitionsOf(call.cluster.tables, tablet), start, end)) {
    return {ERANGE};
  }
  FidMsg where = *offer.file;
  if (where.cid() == kLocalCid) where.set_cid(tablet.fid.cid);
  Node* file = nullptr;
  try {
    // A missing file fails this offer alone, hence the catch.
    file = &call.store.Get(where);
  } catch (const Failure&) {
    return {EINVAL};
  }
  // Only a dangling file of the tablet's own container can be adopted.
  if (!file->Is(FTRegular) || file->expiresAtSeconds == 0) return {EINVAL};
  if (file->fid.cid != tablet.fid.cid) return {EBADFD};
  const FileSubType subtype = isBucket ? FSTRegSortedBucket : FSTRegSpill;
  if (file->attr.subtype() != subtype) return {EINVAL};

  Spill spill;
  try {
    spill = ReadSpill(place.table, call.store.Contents(*file));
    // The offered range must be exact, not merely wide enough. ReadSpill has made sure that there
    // is at least one row.
    Malformed(spill.rows.front().key != start || spill.rows.back().key != end,
              "keys other than the offered ones");
    // The writer's own count must match the one derived from the layout, so a file laid out in
    // other runs is refused.
    Malformed(spill.blocksWritten != offer.numLogicalBlocks, "another count of written blocks");
    FidMsg stored = spill.stored.fid();
    // The writer may have stored its entry with the local container id, which has to be resolved
    // before the comparison.
    if (stored.cid() == kLocalCid) stored.set_cid(file->fid.cid);
    Malformed(FidOf(stored) != file->fid, "an entry of another file");
    if (offer.entry) {
      // The offered entry is the stored one completed, with the stored one's size.
      SpillMapEntry offered = *offer.entry;
      Malformed(!offered.has_smesize() || offered.smesize() != spill.smeSize,
                "an entry size other than the stored one's");
      Malformed(offered.bloom().size() != kEntryBloomBytes ||
                    !FilterHoldsEvery(offered.bloom(), offered.bloombitsperkey(), spill.rows),
                "a filter that denies a key of the spill");
      // Checked before these fields are cleared below; the stored entry has none of them to
      // compare with.
      Malformed(offered.usage().numrows() != static_cast<int64_t>(spill.rows.size()) ||
                    offered.usage().numphysicalblocks() != spill.blocksWritten,
                "a usage other than the spill's");
      offered.clear_smesize();
      offered.clear_usage();
      offered.clear_bloom();
      // With size, usage and filter removed, the two entries must serialize to the same bytes,
      // which catches a difference in any remaining field.
      Malformed(offered.SerializeAsString() != spill.stored.SerializeAsString(),
                "an entry other than the stored one");
    } else {
      // A bucket's request brings no entry and thus no filter, so the one in the file, which
      // ReadSpill has tested, is required.
      Malformed(!spill.stored.has_bloomlength(), "a bucket without its filter");
    }
  } catch (const Refusal& refusal) {
    fprintf(stderr, "import of spill %u.%u.%u refused: %s\n", FID_ARGS(file->fid), refusal.what);
    return {EINVAL};
  }

  const bool isJson = place.table.schema.attr.json();
  // Taken once, so all rows of a spill get the same time.
  const auto now = static_cast<int64_t>(WallMillis());
  for (const SpillRow& row : spill.rows) {
    std::vector<FamilyPart> parts;
    for (const auto& [id, bytes] : row.values) parts.push_back({id, bytes});
    tablet.rows.Put(row.key, now, parts, isJson);
  }
  // From here on the file no longer counts as dangling: a second import of it ends with EINVAL
  // above.
  file->expiresAtSeconds = 0;
  return {0, {}, spill.rows.size()};
}

// The script that strikes this request, if any, used up by one.
std::optional<BulkImports::Script> Strike(BulkImports& imports, uint16_t procedure) {
  for (auto at = imports.scripts.begin(); at != imports.scripts.end(); ++at) {
    if (at->procedure != procedure) continue;
    // Copied first, because the erase below destroys the original.
    BulkImports::Script script = *at;
    if (--at->count == 0) imports.scripts.erase(at);
    return script;
  }
  return std::nullopt;
}

// The last outcome repeats for all further segments: with two outcomes, segments 1, 2, 3 and so on
// get the second. The list must not be empty, or size() - 1 would wrap; callers check that.
BulkImports::Outcome ScriptedFor(const BulkImports::Script& script, size_t index) {
  return script.outcomes[std::min(index, script.outcomes.size() - 1)];
}

// Notes one offer, whatever became of it. The file's fid is noted as the request gave it, before
// any local container id is resolved, and segments of one request share its number.
void Record(BulkImports& imports, uint16_t procedure, const Fid& tablet, const Offer& offer,
            std::optional<bool> isFirst, const Outcome& outcome) {
  imports.records.push_back({
      .procedure = procedure,
      .request = imports.requests,
      .tablet = tablet,
      .file = FidOf(*offer.file),
      .startKey = *offer.startKey,
      .endKey = *offer.endKey,
      .hasFirst = isFirst.has_value(),
      .isFirst = isFirst.value_or(false),
      .numLogicalBlocks = offer.numLogicalBlocks,
      .status = outcome.status,
      .rows = outcome.rows,
  });
}

// Reaches the tablet and checks the right to write before a scripted split, so a caller without
// that right changes nothing.
Place ReachForImport(Call& call, const FidMsg& tablet, std::optional<BulkImports::Script>& script) {
  Place place = call.cluster.tables.ReachTablet(call, tablet, /*forUpdate=*/true);
  call.caller.Needs(Caller::kWrite, call.cluster.tables.NodeOf(place.table));
  // A split at the tablet's own start would leave an empty half. The test also keeps a script with
  // a count above one from splitting again: of the two halves, one no longer holds the key and the
  // other starts with it.
  if (script && script->splitAt && place.tablet.Holds(*script->splitAt) &&
      *script->splitAt != place.tablet.start) {
    call.cluster.tables.Split(place.tablet, *script->splitAt);
  }
  return place;
}

void ImportSegments(Call& call, const ImportSegmentRequest& request,
                    ImportSegmentResponse& response) {
  Require(request.has_tablet() && request.has_schemaversion() && request.has_creds(),
          "a tablet, a schema version and credentials");
  BulkImports& imports = call.cluster.tables.imports;
  // Counted before anything can fail further on, so numbers may be missing from the records.
  ++imports.requests;
  std::optional<BulkImports::Script> script = Strike(imports, ImportSegmentProc);
  // This shortcut applies when no segment is to be really imported: the script marks the request
  // as unread, or has no outcome of status 0. A whole status or a split needs the tablet and takes
  // the longer way below.
  if (script && script->whole == 0 && !script->splitAt && !script->outcomes.empty() &&
      (script->unread ||
       std::ranges::none_of(script->outcomes, [](const auto& o) { return o.status == 0; }))) {
    // Answered as scripted, also by a tablet that has gone: nothing of the request is looked at.
    for (int i = 0; i < request.segments_size(); ++i) {
      const ImportSegment& segment = request.segments(i);
      const Offer offer = {&segment.smentry().fid(), &segment.startkey(), &segment.endkey(),
                           segment.numlogicalblocks(), &segment.smentry()};
      const BulkImports::Outcome scripted = ScriptedFor(*script, i);
      Record(imports, ImportSegmentProc, FidOf(request.tablet()), offer,
             segment.has_isfirstsegment() ? std::optional(segment.isfirstsegment()) : std::nullopt,
             {scripted.status});
      // Cuts the answer short while the remaining segments are still recorded.
      if (script->results && response.segments_size() >= *script->results) continue;
      ImportSegmentStatus& status = *response.add_segments();
      status.set_status(scripted.status);
      if (scripted.splitKey) status.set_splitkey(*scripted.splitKey);
    }
    return;
  }
  const Place place = ReachForImport(call, request.tablet(), script);
  // A full load goes only into a table that is in bulk-load mode.
  FailIf(!place.table.schema.attr.bulkload(), EOPNOTSUPP);
  for (int i = 0; i < request.segments_size(); ++i) {
    const ImportSegment& segment = request.segments(i);
    const Offer offer = {&segment.smentry().fid(), &segment.startkey(), &segment.endkey(),
                         segment.numlogicalblocks(), &segment.smentry()};
    Outcome outcome;
    // A whole status comes first, then a scripted failure, then the check of the first-segment
    // mark. A scripted status of 0 falls through to a real import: with outcomes 0 and 22, the
    // first segment is imported and the others are answered with 22.
    if (script && script->whole != 0) {
      outcome.status = script->whole;
    } else if (script && !script->outcomes.empty() && ScriptedFor(*script, i).status != 0) {
      const BulkImports::Outcome scripted = ScriptedFor(*script, i);
      outcome = {scripted.status, scripted.splitKey.value_or("")};
    } else if (segment.has_isfirstsegment() && !segment.isfirstsegment()) {
      outcome.status = EINVAL;  // The mark is sent only where it holds.
    } else {
      outcome = Import(call, place, offer, /*isBucket=*/false);
    }
    Record(imports, ImportSegmentProc, place.tablet.fid, offer,
           segment.has_isfirstsegment() ? std::optional(segment.isfirstsegment()) : std::nullopt,
           outcome);
    if (script && script->results && response.segments_size() >= *script->results) continue;
    ImportSegmentStatus& status = *response.add_segments();
    status.set_status(outcome.status);
    if (!outcome.splitKey.empty()) status.set_splitkey(outcome.splitKey);
  }
  // Thrown after the loop, so that each segment is recorded before the request fails as a whole.
  if (script && script->whole != 0) throw Failure(script->whole);
}

void ImportBucket(Call& call, const ImportBucketRequest& request, ImportBucketResponse& response) {
  Require(request.has_tablet() && request.has_bucketfid() && request.has_schemaversion() &&
              request.has_creds(),
          "a tablet, a bucket, a schema version and credentials");
  BulkImports& imports = call.cluster.tables.imports;
  ++imports.requests;
  std::optional<BulkImports::Script> script = Strike(imports, ImportBucketProc);
  const Place place = ReachForImport(call, request.tablet(), script);
  // The opposite of segments: buckets are taken only by a table that is not in bulk-load mode.
  FailIf(place.table.schema.attr.bulkload(), EOPNOTSUPP);
  const Offer offer = {&request.bucketfid(), &request.startkey(), &request.endkey(),
                       request.numlogicalblocks(), nullptr};
  Outcome outcome;
  if (script && script->whole != 0) {
    outcome.status = script->whole;
  } else if (script && !script->outcomes.empty() &&
             (script->unread || script->outcomes[0].status != 0)) {
    // With "unread", even a scripted status of 0 is answered without importing anything, so the
    // client sees success while the tablet stays as it was.
    outcome = {script->outcomes[0].status, script->outcomes[0].splitKey.value_or("")};
  } else {
    outcome = Import(call, place, offer, /*isBucket=*/true);
  }
  // Recorded before the throw below, so failed buckets are listed too.
  Record(imports, ImportBucketProc, place.tablet.fid, offer, std::nullopt, outcome);
  if (!outcome.splitKey.empty()) response.set_splitkey(outcome.splitKey);
  if (outcome.status != 0) throw Failure(outcome.status);
}

// Gives the same start keys that Import checks buckets against, so a client that cuts its buckets
// at them passes that check while they stay unchanged.
void GetPartitionSplits(Call& call, const GetPartitionSplitsRequest& request,
                        GetPartitionSplitsResponse& response) {
  const Tablet& tablet = call.cluster.tables.ReachTablet(call, request.tablet(), false).tablet;
  for (const std::string& key : PartitionsOf(call.cluster.tables, tablet)) {
    response.add_startkeys(key);
  }
}

// ---- Commands. ----

// "import-status segment|bucket COUNT WHOLE [STATUS[@SPLIT-KEY]...] [results=N] [split-at=KEY]
// [unread]"
standin::Table ScriptImports(Cluster& cluster, Words& words) {
  const std::string& kind = words.Text();
  if (kind != "segment" && kind != "bucket") throw std::invalid_argument("segment or bucket");
  // The initializers run in the order written, so COUNT is taken from the words before WHOLE;
  // swapping the fields would swap the arguments.
  BulkImports::Script script = {
      .procedure = static_cast<uint16_t>(kind == "segment" ? ImportSegmentProc : ImportBucketProc),
      .count = words.Number<int>(),
      .whole = words.Number<int>(),
  };
  if (script.count < 1) throw std::invalid_argument("a count of at least one");
  while (!words.empty()) {
    const std::string& word = words.Text();
    if (word.starts_with("results=")) {
      // The number cut off here, and for "split-at=" below, is the length of the prefix.
      script.results = ToNumber<int>(word.substr(8));
    } else if (word == "unread") {
      script.unread = true;
    } else if (word.starts_with("split-at=")) {
      script.splitAt = UnescapedKey(word.substr(9));
    } else {
      // "17@m" gives status 17 with the split key m. Without an "@", substr takes the whole word
      // as the status and no split key is set.
      const size_t at = word.find('@');
      BulkImports::Outcome outcome{ToNumber<int>(word.substr(0, at))};
      if (at != std::string::npos) outcome.splitKey = UnescapedKey(word.substr(at + 1));
      script.outcomes.push_back(std::move(outcome));
    }
  }
  cluster.tables.imports.scripts.push_back(std::move(script));
  return {};
}

// "partitions TABLE KEY START-KEY..." gives the tablet that holds KEY these partition start keys.
standin::Table SetPartitions(Cluster& cluster, Words& words) {
  Node& node = TakeNodeOfType(cluster.store, words, FTKvstore);
  Table* table = cluster.tables.FindTable(node.fid);
  if (!table) throw std::invalid_argument("that key-value store is no table");
  const Tablet& tablet = TableStore::TabletOf(*table, UnescapedKey(words.Text()));
  std::vector<std::string> starts;
  while (!words.empty()) starts.push_back(UnescapedKey(words.Text()));
  // Replaces what was set for the tablet before. The keys are kept in the order given, which is
  // also the order in which clients receive them.
  cluster.tables.imports.partitions[tablet.fid] = std::move(starts);
  return {};
}

standin::Table ListImports(Cluster& cluster, Words&) {
  standin::Table rows;
  for (const BulkImports::Record& record : cluster.tables.imports.records) {
    Row row = {record.procedure == ImportSegmentProc ? "segment" : "bucket",
               std::to_string(record.request)};
    const Row tablet = FidRow(record.tablet);
    const Row file = FidRow(record.file);
    row.insert(row.end(), tablet.begin(), tablet.end());
    row.insert(row.end(), file.begin(), file.end());
    // A dash means that the request did not carry the first-segment mark at all, as with buckets;
    // 0 and 1 are marks that were sent.
    row.insert(row.end(), {EscapedKey(record.startKey), EscapedKey(record.endKey),
                           record.hasFirst ? std::to_string(record.isFirst) : "-",
                           std::to_string(record.numLogicalBlocks), std::to_string(record.status),
                           std::to_string(record.rows)});
    rows.push_back(std::move(row));
  }
  return rows;
}

standin::Table ListDangling(Cluster& cluster, Words&) {
  standin::Table rows;
  for (auto& [id, volume] : cluster.store.volumes()) {
    for (const Container* container : volume.containers) {
      for (const auto& [inum, node] : container->nodes) {
        // An expiry of 0 marks a file that is not dangling, which is also how Import leaves an
        // adopted one.
        if (node->expiresAtSeconds == 0) continue;
        Row row = FidRow(node->fid);
        row.insert(row.end(),
                   {std::to_string(node->attr.subtype()), std::to_string(node->expiresAtSeconds)});
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

// The help text names the columns in the order in which the list functions build them, so the two
// have to change together.
constexpr Command kCommands[] = {
    {"import-status",
     "segment|bucket COUNT WHOLE [STATUS[@SPLIT-KEY]...] [results=N] [split-at=KEY] [unread]",
     ScriptImports},
    {"partitions", "TABLE KEY START-KEY...", SetPartitions},
    {"imports",
     "-> KIND REQUEST TABLET-FID FILE-FID START END FIRST BLOCKS STATUS ROWS, one row a segment",
     ListImports},
    {"dangling", "-> FID SUBTYPE EXPIRES-AT-SECONDS", ListDangling},
};

}  // namespace

void AddBulkImportProcedures(Service& service) {
  service.Add(GetPartitionSplitsProc, GetPartitionSplits);
  service.Add(ImportSegmentProc, ImportSegments);
  service.Add(ImportBucketProc, ImportBucket);
}

// The span refers to a constant array of static storage, so it stays valid for the whole run of
// the program.
std::span<const Command> BulkImportCommands() { return kCommands; }

}  // namespace vesk::fs::standin::tables

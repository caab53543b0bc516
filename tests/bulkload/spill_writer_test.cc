// The files that the spill writer lays out, read back by the tests' own reader.

#include "bulkload/spill_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "bulkload/family_info.h"
#include "fileserver.pb.h"
#include "spill_reader.h"

namespace vesk::fs::test {
namespace {

using namespace std::string_literals;

// Writes complete spills into an in-memory image and checks where the bytes land and whether they
// can be found again. A test fills spill_ through Make and AddRow, and Write then creates a fresh
// writer, runs it and leaves the bytes in image_, the order of writes in regions_ and the
// resulting entry in the writer. Some tests pin exact bytes, while others recompute offsets from
// the sizes that went in and look keys up with SpillFileReader. The image survives from one Write
// to the next, so a test either resets it or uses it to place a second spill in the same file.
constexpr uint64_t kDataStart = 524288;
constexpr uint64_t kCluster = 65536;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Rounds up to a multiple of unit, which need not be a power of two. A value already on a boundary
// stays: 65536 gives 65536 and 65537 gives 131072 for a unit of 65536. The sum must not overflow.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// How a test writes its spill.
struct Options {
  bool header = true;
  const Fid* segFid = nullptr;
  uint32_t spillId = 0;
  // This and the next two fields describe the spill already in a file: its fid, where its key
  // index part ends and where its family data ends. They matter when a second spill is to go
  // behind it.
  const Fid* oldSpillFid = nullptr;
  uint32_t oldKeyIdxEnd = 0;
  uint32_t oldCFEnd = 0;
  bool split = false;
  bool localize = false;
  bool sortedBucket = false;
  // Left empty, it reaches the writer as a null pointer, not as an empty uuid.
  std::string uuid;
};

// One spill of a table, its families' time ranges, and its writer.
class SpillWriterTest : public testing::Test {
 protected:
  // Starts a new spill and resets the time ranges, but schema_ keeps the families of earlier
  // calls. Families registered by the test beforehand keep their properties.
  void Make(std::vector<int> familyIds, bool v2 = true, bool json = false) {
    familyIds_ = familyIds;
    for (int id : familyIds) {
      if (!schema_.FindFamily(id)) schema_.Add(id);
    }
    spill_ = std::make_unique<Spill>(familyIds_, &schema_, v2, nullptr, json);
    families_.Init(familyIds_);
  }

  // Adds a row with its values and widens the time range of each family that gets one, as Spill
  // itself is not told the range. Keys must be passed in ascending order for the reader's lookups
  // to work.
  void AddRow(const std::string& key, const std::vector<std::pair<int, std::string>>& values,
              DBTimeRange range = {100, 200}) {
    spill_->StartRow(key);
    for (const auto& [id, value] : values) {
      ASSERT_EQ(spill_->AddData(id, value, nullptr), 0);
      families_.Widen(id, range);
    }
    spill_->FinishRow(RowMeta{});
  }

  // Writes the spill into `image_`; returns 0 or the writer's error.
  int Write(const Fid& fid, const Options& options = {}) {
    writer_ = std::make_unique<SpillWriter>();
    // Init receives a pointer to this local, so it is declared outside the call and lives until
    // WriteAll has finished.
    const StringRef uuid = options.uuid;
    writer_->Init(spill_.get(), options.header, options.segFid, options.spillId,
                  options.oldSpillFid, options.oldKeyIdxEnd, options.oldCFEnd, &families_,
                  options.split, options.localize, options.sortedBucket,
                  options.uuid.empty() ? nullptr : &uuid, &createNewSpill_);
    // Init decides whether the spill starts a file of its own. Just then does the fid given here
    // apply; a spill that is appended stays with the fid of the existing file.
    if (createNewSpill_) writer_->UpdateSpillFid(fid);
    regions_.clear();
    return WriteAll(*writer_, &image_, &regions_);
  }

  TestSchema schema_;
  std::vector<int> familyIds_;
  std::unique_ptr<Spill> spill_;
  FamilyInfoBuilder families_;
  std::unique_ptr<SpillWriter> writer_;
  bool createNewSpill_ = false;
  SpillImage image_;
  std::vector<WrittenRegion> regions_;
};

// Pins the format byte by byte. The head is 12 bytes of header, 20 of block index, 49 of data
// block, 8 of closing block and 36 of stored entry, together 125. A change to any of these bytes
// changes what is kept on disk.
TEST_F(SpillWriterTest, ATwoRowSpillAndItsStoredEntryArePinned) {
  Make({1});
  AddRow("a", {{1, "x"}});
  AddRow("b", {{1, std::string(40, 'y')}});
  ASSERT_EQ(Write({5, 6, 7}), 0);

  // Row a keeps its byte inline; row b's 40 bytes are the family's first.
  const std::string entryA =
      "\x01\x04\x00\x00"
      "\x01\x00\x00\x80"
      "\x00\x00\x00\x00"
      "\x01\x00\x00\x00"
      "x"s;
  // The 40 bytes of y exceed the inline limit of 32, so the entry ends after its descriptor with
  // offset 0 and length 0x28. Entry a instead has the top bit set in its id word and its byte at
  // the end.
  const std::string entryB =
      "\x01\x00\x00\x00"
      "\x01\x00\x00\x00"
      "\x00\x00\x00\x00"
      "\x28\x00\x00\x00"s;
  // Each key is preceded by the length shared with the key before it, the length of its own part
  // and the length of its value: 0, 1 and 17 for a. The block ends with one restart offset and the
  // restart count.
  const std::string dataBlock = "\x00\x01\x11"s + "a" + entryA + "\x00\x01\x10"s + "b" + entryB +
                                "\x00\x00\x00\x00"
                                "\x01\x00\x00\x00"s;
  const std::string closingBlock =
      "\x00\x00\x00\x00"
      "\x01\x00\x00\x00"s;
  // The last block is indexed under the successor of "b"; its handle is {0, 49}.
  const std::string indexBlock =
      "\x00\x01\x08"
      "c"
      "\x00\x00\x00\x00"
      "\x31\x00\x00\x00"
      "\x00\x00\x00\x00"
      "\x01\x00\x00\x00"s;
  // fid, bloomBitsPerKey 4000, ldbIdxLength 20, keyIdxOffset 12, keyIdxLength 77, the family
  // {id 1, offset 524288, length 40, timeRange {100, 200}}, keyIdxFmtVersion 2.
  const std::string stored =
      "\x0a\x06\x08\x05\x10\x06\x18\x07"
      "\x18\xa0\x1f"
      "\x20\x14"
      "\x28\x0c"
      "\x30\x4d"
      "\x3a\x0f\x08\x01\x18\x80\x80\x20\x20\x28\x2a\x05\x08\x64\x10\xc8\x01"
      "\x48\x02"s;
  // After the four letters comes the key index length, 0x4d = 77, which is the 20 bytes of block
  // index plus the 49 and 8 bytes of the two blocks.
  const std::string header =
      "SPIL"
      "\x4d\x00\x00\x00"
      "\x00\x24\x00\x00"s;
  EXPECT_EQ(image_.Read(0, 125), header + indexBlock + dataBlock + closingBlock + stored);
  EXPECT_EQ(image_.Read(kDataStart, 40), std::string(40, 'y'));

  // The order matters as much as the offsets: family data goes out first and is flushed before the
  // header and the index that refer to it. The stored entry follows at 12 + 77 = 89 and is flushed
  // too before the region that reports the end.
  const std::vector<std::tuple<uint64_t, uint32_t, bool, bool>> expected = {
      {kDataStart, 40, false, false}, {0, 0, true, false},    {0, 12, false, false},
      {12, 20, false, false},         {32, 57, false, false}, {0, 0, false, false},
      {89, 36, false, false},         {0, 0, true, false},    {0, 0, false, true}};
  std::vector<std::tuple<uint64_t, uint32_t, bool, bool>> seen;
  for (const WrittenRegion& r : regions_)
    seen.emplace_back(r.offset, r.len, r.needFlush, r.writeDone);
  EXPECT_EQ(seen, expected);

  // What goes with the import is the stored entry plus the usage and the bloom.
  const SpillMapEntry& entry = writer_->GetSpillMapEntry();
  EXPECT_EQ(writer_->StoredEntrySize(), 36u);
  EXPECT_EQ(entry.usage().numrows(), 2);
  EXPECT_EQ(entry.bloom().size(), 1000u);
  // Usage and bloom go with the entry but not into the file, so a copy is stripped of both before
  // it is compared with the 36 stored bytes.
  SpillMapEntry withoutThem = entry;
  withoutThem.clear_usage();
  withoutThem.clear_bloom();
  EXPECT_EQ(withoutThem.SerializeAsString(), stored);
  EXPECT_EQ(writer_->GetSpillMapEntryExtn(), nullptr);
}

// The filter has 8000 bits for three keys, and 8000 / 3 rounds down to 2666. The bits are pinned
// because a reader with another hash or probe order would miss keys that are present.
TEST_F(SpillWriterTest, TheBloomOfThreeKeysIsPinned) {
  Make({1});
  for (const char* key : {"apple", "banana", "cherry"}) AddRow(key, {{1, "v"}});
  ASSERT_EQ(Write({1, 2, 3}), 0);

  // 2666 bits per key, 30 probes, each of h1 + i * h2 modulo 8000 bits.
  std::string expected(1000, '\0');
  // Pairs of byte position and byte value. The whole filter is compared, so every position not
  // listed must be zero.
  const std::pair<int, int> set[] = {
      {12, 0x03},  {14, 0x20},  {30, 0x01},  {39, 0x02},  {46, 0x08},  {60, 0x04},  {85, 0x02},
      {107, 0x08}, {126, 0x02}, {138, 0x04}, {140, 0x04}, {148, 0x80}, {155, 0x10}, {180, 0x20},
      {191, 0x08}, {193, 0x08}, {202, 0x20}, {212, 0x08}, {235, 0x02}, {244, 0x12}, {246, 0x10},
      {250, 0x40}, {266, 0x80}, {297, 0xa0}, {298, 0x21}, {299, 0x20}, {345, 0x02}, {346, 0x02},
      {352, 0x40}, {369, 0x08}, {378, 0x08}, {393, 0x04}, {401, 0x02}, {432, 0x80}, {440, 0x08},
      {441, 0x08}, {453, 0x80}, {455, 0x80}, {464, 0x20}, {487, 0x08}, {488, 0x10}, {507, 0x01},
      {509, 0x01}, {519, 0x02}, {535, 0x20}, {536, 0x20}, {550, 0x80}, {560, 0x02}, {562, 0x02},
      {583, 0xc0}, {613, 0x04}, {615, 0x04}, {621, 0x20}, {631, 0x01}, {653, 0x08}, {668, 0x08},
      {679, 0x02}, {685, 0x02}, {707, 0x80}, {723, 0x10}, {726, 0x04}, {739, 0x20}, {769, 0x10},
      {771, 0x08}, {774, 0x08}, {794, 0x02}, {821, 0x10}, {822, 0x30}, {824, 0x20}, {869, 0x60},
      {873, 0x80}, {875, 0x40}, {877, 0x40}, {905, 0x20}, {916, 0x40}, {928, 0x88}, {930, 0x80},
      {960, 0x02}, {964, 0x80}, {965, 0x01}, {984, 0x01}, {991, 0x80}};
  for (const auto& [at, bits] : set) expected[at] = static_cast<char>(bits);
  EXPECT_EQ(writer_->GetSpillMapEntry().bloombitsperkey(), 2666u);
  EXPECT_EQ(writer_->GetSpillMapEntry().bloom(), expected);
}

// Without a sorted bucket the filter is fixed at 1000 bytes and the keys share its 8000 bits,
// which for 16000 keys rounds down to 0 bits but still leaves one probe. A sorted bucket takes 7
// bits per key with a floor of 1000 bytes, rounded down: 2000 keys give 14000 bits or 1750 bytes,
// and 1143 keys give 8001 bits or 1000 bytes.
TEST_F(SpillWriterTest, TheBloomIsSizedByTheNumberOfKeys) {
  const struct {
    bool sortedBucket;
    int keys;
    uint32_t bitsPerKey;
    uint32_t length;
    int probes;
  } cases[] = {
      {false, 1, 8000, 1000, 30}, {false, 10, 800, 1000, 30},   {false, 8000, 1, 1000, 1},
      {false, 16000, 0, 1000, 1}, {true, 1142, 7, 1000, 4},     {true, 1143, 7, 1000, 4},
      {true, 2000, 7, 1750, 4},   {true, 599186, 7, 524287, 4},
  };
  for (const auto& row : cases) {
    Make({1});
    // Adding 1000000 gives all keys seven digits, so counting order is also byte order.
    for (int i = 0; i < row.keys; ++i) AddRow("k" + std::to_string(1000000 + i), {{1, "v"}});
    ASSERT_EQ(Write({1, 2, 3}, {.sortedBucket = row.sortedBucket}), 0);
    EXPECT_EQ(writer_->GetSpillMapEntry().bloombitsperkey(), row.bitsPerKey) << row.keys;
    EXPECT_EQ(writer_->BloomLength(), row.length) << row.keys;
    EXPECT_EQ(BloomFilter::ProbesFor(row.bitsPerKey), row.probes) << row.keys;
    // Write adds to the image that is there, so the bytes of this case are dropped before the next
    // one.
    image_ = {};
  }
}

// The first key count whose filter reaches 524288 bytes: 599187 * 7 bits is 4194309, or 524288
// whole bytes, while one key fewer gives 524287. From there the entry keeps just the first 1000
// bytes, and the file holds the full filter at bloomoffset.
TEST_F(SpillWriterTest, ASortedBucketOf599187KeysKeepsItsWholeFilterBehindTheStoredEntry) {
  Make({1});
  std::vector<std::string> keys;
  for (int i = 0; i < 599187; ++i) keys.push_back("k" + std::to_string(1000000 + i));
  for (const std::string& key : keys) AddRow(key, {{1, "v"}});
  const Fid fid{7, 8, 9};
  ASSERT_EQ(Write(fid, {.sortedBucket = true}), 0);

  const SpillMapEntry& entry = writer_->GetSpillMapEntry();
  const uint64_t bloomOffset =
      SpillHeader::kSize + entry.keyidxlength() + writer_->StoredEntrySize();
  EXPECT_EQ(entry.bloomlength(), 524288u);
  EXPECT_EQ(static_cast<uint64_t>(entry.bloomoffset()), bloomOffset);
  EXPECT_EQ(entry.fid().cid(), 0xFFFFFFFFu);  // Always localized.
  const uint64_t headEnd = bloomOffset + 524288;
  // The family data no longer starts at 524288 but on the first 64 KiB boundary after the head.
  // The 2028 bytes are 12 of header plus 2016, the bound that a later test sets for the stored
  // entry, so the offset does not depend on the entry's real size.
  EXPECT_EQ(writer_->FamilyDataOffset(), RoundUp(entry.keyidxlength() + 2028 + 524288, kCluster));
  // Guards the unsigned subtraction in the next check, which would wrap around if the data began
  // before the end of the head.
  ASSERT_GT(writer_->FamilyDataOffset(), headEnd);
  EXPECT_FALSE(image_.Touched(headEnd, writer_->FamilyDataOffset() - headEnd));

  SpillFileReader reader(image_, 0, entry);
  EXPECT_EQ(reader.stored().bloomoffset(), entry.bloomoffset());
  const std::string bloom = image_.Read(bloomOffset, 524288);
  EXPECT_EQ(bloom.substr(0, 1000), entry.bloom());
  // Samples every 997th key, 601 in all, spread over the whole key range.
  for (size_t i = 0; i < keys.size(); i += 997) {
    EXPECT_TRUE(reader.Find(keys[i]).has_value()) << keys[i];
    EXPECT_TRUE(reader.BloomMayHold(keys[i], bloom)) << keys[i];
  }
  EXPECT_FALSE(reader.Find("k0").has_value());
}

// Covers the placement of each kind of family at once: raw, compressible, in-memory, without
// values, small, and raw again after the compressible one. Family 4 gets no values and so does not
// show up in the entry at all.
TEST_F(SpillWriterTest, AReaderFindsEveryKeyAndEachFamilyLiesAtItsOffset) {
  schema_.Add(2, false, FCT_LZ4);
  schema_.Add(3, /*inMemory=*/true);
  Make({1, 2, 3, 4, 5, 6});
  std::vector<std::string> keys;
  auto value = [](int family, int row, size_t length) {
    // The letter depends on both row and family, so bytes taken from a neighbouring row or from
    // another family would not match.
    return std::string(length, static_cast<char>('a' + (row * 7 + family) % 26));
  };
  for (int i = 0; i < 2000; ++i) {
    keys.push_back("row" + std::to_string(100000 + i));
    AddRow(keys.back(), {{1, value(1, i, 100)},
                         {2, value(2, i, 200)},
                         {3, value(3, i, 20)},
                         {5, value(5, i, 4)},
                         {6, value(6, i, 50)}});
  }
  ASSERT_EQ(Write({3, 4, 5}), 0);

  // Raw data from 524288, the compressible family on the next 64 KiB, the raw one behind it on
  // the boundary after its padding; in-memory and small families live inline only.
  const uint64_t compressibleAt = RoundUp(kDataStart + 200000, kCluster);
  const uint64_t afterAt = RoundUp(compressibleAt + 400000, kCluster);
  const SpillMapEntry& entry = writer_->GetSpillMapEntry();
  ASSERT_EQ(entry.families_size(), 5);
  const std::vector<std::tuple<int, bool, uint64_t, uint64_t>> expected = {
      {1, true, kDataStart, 200000},
      {2, true, compressibleAt, 400000},
      {3, false, 0, 0},
      {5, false, 0, 0},
      {6, true, afterAt, 100000}};
  for (int i = 0; i < entry.families_size(); ++i) {
    const auto& family = entry.families(i);
    const auto& [id, hasOffset, offset, length] = expected[i];
    EXPECT_EQ(family.id(), id);
    EXPECT_EQ(family.has_offset(), hasOffset) << id;
    EXPECT_EQ(family.offset(), offset) << id;
    EXPECT_EQ(family.length(), length) << id;
    EXPECT_EQ(family.timerange().mints(), 100) << id;
  }
  bool sawCompressible = false;
  for (const WrittenRegion& region : regions_) {
    if (region.offset != compressibleAt) continue;
    sawCompressible = region.canCompress;
    // The padding, 58752 bytes here, is reported with the region and not written, as the checks on
    // untouched ranges below confirm.
    EXPECT_EQ(region.padLen, afterAt - compressibleAt - 400000);
  }
  EXPECT_TRUE(sawCompressible);
  // Neither the holes nor the padding are written.
  const uint64_t headEnd = 12 + entry.keyidxlength() + writer_->StoredEntrySize();
  EXPECT_FALSE(image_.Touched(headEnd, kDataStart - headEnd));
  EXPECT_FALSE(image_.Touched(kDataStart + 200000, compressibleAt - kDataStart - 200000));
  EXPECT_FALSE(image_.Touched(compressibleAt + 400000, afterAt - compressibleAt - 400000));

  SpillFileReader reader(image_, 0, entry);
  // The 2000 keys must spread over several blocks, otherwise the lookups below would not exercise
  // the block index.
  EXPECT_GT(reader.numBlocks(), 1u);
  std::map<int, uint64_t> regionOf;
  // A family without an offset gets 0 here. That does no harm, because its values are inline and
  // do not use the map.
  for (const auto& family : entry.families()) regionOf[family.id()] = family.offset();
  for (int i = 0; i < static_cast<int>(keys.size()); ++i) {
    const auto keyEntry = reader.Find(keys[i]);
    ASSERT_TRUE(keyEntry.has_value()) << keys[i];
    ASSERT_TRUE(reader.BloomMayHold(keys[i]));
    // Large enough for a full descriptor, so ReadDesc can be given the whole array without knowing
    // how much of it was filled.
    alignas(SpillKeyEntryDesc) char desc[sizeof(SpillKeyEntryDesc)];
    char inlined[160];
    ASSERT_TRUE(Spill::ParseKeyEntry(2, *keyEntry, desc, inlined, false));
    const SpillKeyEntryDesc parsed = Spill::ReadDesc(StringRef(desc, sizeof desc));
    ASSERT_EQ(parsed.nFam, 5u);
    for (uint32_t v = 0; v < parsed.nFam; ++v) {
      const auto& fv = parsed.values[v];
      // A value in the pages has an offset relative to its family's region, so the region's place
      // in the file is added before reading.
      const std::string bytes = fv.inlined ? std::string(inlined + fv.offset, fv.length)
                                           : image_.Read(regionOf[fv.id] + fv.offset, fv.length);
      // Indexed by family id; slots 0 and 4 are fillers for ids that no value has.
      const size_t lengths[] = {0, 100, 200, 20, 0, 4, 50};
      EXPECT_EQ(bytes, value(fv.id, i, lengths[fv.id])) << keys[i] << " family " << fv.id;
      EXPECT_EQ(fv.inlined != 0, fv.id == 3 || fv.id == 5);
    }
  }
  // The two misses lie at the ends of the order: "row0" sorts before the first key and "zzz" after
  // the last.
  EXPECT_FALSE(reader.Find("row0").has_value());
  EXPECT_FALSE(reader.Find("zzz").has_value());
}

// A second spill may share the file of an earlier one. Its header then starts on the next
// 8192-byte boundary after the first key index part, and its data on the next 64 KiB boundary
// after the first data. The first data ends at 524288 + 50 * 60 = 527288, so the second begins at
// 589824.
TEST_F(SpillWriterTest, ASpillGoesBehindAnEarlierOneInItsFileWhenItFits) {
  const Fid segment{9, 1, 1};
  const Fid file{9, 50, 2};
  Make({1});
  for (int i = 0; i < 50; ++i) AddRow("a" + std::to_string(100 + i), {{1, std::string(60, 'p')}});
  ASSERT_EQ(Write(file, {.segFid = &segment, .spillId = 2}), 0);
  ASSERT_TRUE(createNewSpill_);
  // Copied, not referenced, because the next Write replaces the writer that owns the entry.
  const SpillMapEntry first = writer_->GetSpillMapEntry();
  const uint32_t keyIdxEnd = 12 + first.keyidxlength() + writer_->StoredEntrySize();
  const uint32_t cfEnd = first.families(0).offset() + first.families(0).length();

  const struct {
    uint32_t spillId;
    const Fid* segFid;
    // The earlier spill was written with id 2. Id 3 with the segment's fid is appended, while id
    // 1, or a call without the segment's fid, gets a new file.
    bool appended;
  } cases[] = {{3, &segment, true}, {1, &segment, false}, {3, nullptr, false}};
  for (const auto& row : cases) {
    // Each case must start from the file with just the first spill in it, so the image is saved
    // here and put back at the end of the case.
    SpillImage before = image_;
    Make({1});
    for (int i = 0; i < 40; ++i) AddRow("b" + std::to_string(100 + i), {{1, std::string(70, 'q')}});
    ASSERT_EQ(Write({9, 60, 3}, {.segFid = row.segFid,
                                 .spillId = row.spillId,
                                 .oldSpillFid = &file,
                                 .oldKeyIdxEnd = keyIdxEnd,
                                 .oldCFEnd = cfEnd}),
              0);
    EXPECT_EQ(!createNewSpill_, row.appended) << row.spillId;
    if (!row.appended) {
      image_ = before;
      continue;
    }
    const SpillMapEntry& second = writer_->GetSpillMapEntry();
    // The call offered cinum 60, yet the entry keeps 50, the file it was appended to.
    EXPECT_EQ(second.fid().cinum(), 50u);
    EXPECT_EQ(second.keyidxoffset(), 12 + RoundUp(keyIdxEnd, 8192));
    EXPECT_EQ(second.families(0).offset(), RoundUp(cfEnd, kCluster));
    // The reader wants the start of the spill's header, which lies 12 bytes before its key index.
    SpillFileReader secondReader(image_, second.keyidxoffset() - 12, second);
    SpillFileReader firstReader(image_, 0, first);
    EXPECT_TRUE(secondReader.Find("b120").has_value());
    // The first spill must still read as before, and it must not see the keys of the second.
    EXPECT_TRUE(firstReader.Find("a120").has_value());
    EXPECT_FALSE(firstReader.Find("b120").has_value());
    image_ = before;
  }
}

// A uuid of 1100 bytes and a bloom of 1000 make the entry large. If splitting is allowed the bloom
// moves to an extension with the same fid; if not, the main entry keeps it.
TEST_F(SpillWriterTest, ALargeEntryGivesItsBloomToAnExtensionThatMergesBack) {
  const Fid segment{9, 1, 1};
  for (const bool split : {true, false}) {
    Make({1});
    AddRow("k", {{1, std::string(50, 'v')}});
    ASSERT_EQ(
        Write(
            {9, 70, 4},
            {.segFid = &segment, .split = split, .localize = true, .uuid = std::string(1100, 'u')}),
        0);
    const SpillMapEntry& main = writer_->GetSpillMapEntry();
    EXPECT_EQ(main.fid().cid(), 0xFFFFFFFFu);
    if (!split) {
      EXPECT_EQ(writer_->GetSpillMapEntryExtn(), nullptr);
      EXPECT_EQ(main.bloom().size(), 1000u);
      continue;
    }
    const SpillMapEntry* extension = writer_->GetSpillMapEntryExtn();
    ASSERT_NE(extension, nullptr);
    EXPECT_FALSE(main.has_bloom());
    EXPECT_EQ(extension->fid().SerializeAsString(), main.fid().SerializeAsString());
    EXPECT_EQ(extension->bloom().size(), 1000u);

    KvMsg mainRecord;
    mainRecord.mutable_key()->set_intkey(3);
    mainRecord.set_value(main.SerializeAsString());
    KvMsg extensionRecord;
    // The top bit of the key marks the extension and the low bits still name spill 3. This is the
    // form that FillSpillMapEntry merges.
    extensionRecord.mutable_key()->set_intkey(3 | 0x80000000u);
    extensionRecord.set_value(extension->SerializeAsString());
    SpillMapEntry merged;
    ASSERT_TRUE(FillSpillMapEntry(mainRecord, 3, &merged));
    // Asking for spill 4 must fail without spoiling merged, since the same record is then merged
    // under the right id.
    EXPECT_FALSE(FillSpillMapEntry(extensionRecord, 4, &merged));
    ASSERT_TRUE(FillSpillMapEntry(extensionRecord, 3, &merged));
    EXPECT_EQ(merged.bloom(), extension->bloom());
    EXPECT_EQ(merged.uuid(), std::string(1100, 'u'));
  }
}

// A negative minimum takes 10 bytes as a varint and the huge maximum 9, so with tags and length a
// range costs 23 bytes, or 1472 for 64 families. The writer drops the ranges to stay within 2016
// bytes. With a uuid of 1400 bytes even that does not help, and it returns E2BIG.
TEST_F(SpillWriterTest, SixtyFourFamiliesWithExtremeVersionsFitWithoutTheirRanges) {
  std::vector<int> ids;
  for (int id = 1; id <= 64; ++id) ids.push_back(id);
  const struct {
    std::string uuid;
    int result;
  } cases[] = {{"", 0}, {std::string(1400, 'u'), E2BIG}};
  for (const auto& row : cases) {
    Make(ids);
    std::vector<std::pair<int, std::string>> values;
    // At 40 bytes each value goes to the pages, so all 64 families need an offset and a length in
    // the entry.
    for (int id : ids) values.emplace_back(id, std::string(40, static_cast<char>(id)));
    for (int i = 0; i < 20; ++i) {
      AddRow("r" + std::to_string(10 + i), values, DBTimeRange{kMin + 1, kMax - 1});
    }
    ASSERT_EQ(Write({2, 3, 4}, {.uuid = row.uuid}), row.result);
    if (row.result != 0) continue;
    const SpillMapEntry& entry = writer_->GetSpillMapEntry();
    EXPECT_LE(writer_->StoredEntrySize(), 2016u);
    ASSERT_EQ(entry.families_size(), 64);
    // The ranges are dropped for all families together. A family without a range counts as
    // overlapping any window, so reads lose a shortcut but no data.
    for (const auto& family : entry.families()) EXPECT_FALSE(family.has_timerange());
    SpillFileReader reader(image_, 0, entry);
    EXPECT_EQ(reader.stored().families_size(), 64);
    EXPECT_TRUE(reader.Find("r15").has_value());
    image_ = {};
  }
}

// Fills the rows by hand because AddRow would widen both ranges. Family 1 is given the full range,
// which is stored as it is, while the inverted empty range of family 2 is left out of the entry.
TEST_F(SpillWriterTest, AFamilyWhoseCellsAllCarryTheDefaultVersionHasNoRange) {
  Make({1, 2});
  spill_->StartRow("k");
  ASSERT_EQ(spill_->AddData(1, std::string(40, 'a'), nullptr), 0);
  ASSERT_EQ(spill_->AddData(2, std::string(40, 'b'), nullptr), 0);
  families_.Widen(1, {kMin, kMax});  // Family 2 keeps the empty range.
  spill_->FinishRow(RowMeta{});
  ASSERT_EQ(Write({1, 1, 1}), 0);
  const SpillMapEntry& entry = writer_->GetSpillMapEntry();
  ASSERT_EQ(entry.families_size(), 2);
  EXPECT_EQ(entry.families(0).timerange().mints(), kMin);
  EXPECT_EQ(entry.families(0).timerange().maxts(), kMax);
  EXPECT_FALSE(entry.families(1).has_timerange());
}

// Without a header the key index starts at 0 instead of 12, the blocks follow right after the
// block index, and no stored entry is written. The family data keeps its place at 524288.
TEST_F(SpillWriterTest, WithoutAHeaderNothingButKeyIndexAndDataIsWritten) {
  Make({1});
  AddRow("k", {{1, std::string(40, 'a')}});
  ASSERT_EQ(Write({1, 1, 1}, {.header = false}), 0);
  const SpillMapEntry& entry = writer_->GetSpillMapEntry();
  EXPECT_EQ(entry.keyidxoffset(), 0u);
  std::vector<uint64_t> written;
  for (const auto& [offset, bytes] : image_.writes) written.push_back(offset);
  EXPECT_EQ(written, (std::vector<uint64_t>{0, entry.ldbidxlength(), kDataStart}));
}

// The values already lie in a bucket, so the spill records where they are instead of copying them.
// It is built by hand because Make passes no bucket.
TEST_F(SpillWriterTest, ABucketBackedSpillPointsIntoItsBucketAndCountsItsBlocks) {
  FidMsg bucket;
  bucket.set_cid(4);
  bucket.set_cinum(5);
  bucket.set_uniq(6);
  schema_.Add(1);
  spill_ = std::make_unique<Spill>(std::vector<int>{1}, &schema_, true, &bucket, false);
  families_.Init(std::vector<int>{1});
  spill_->StartRow("a");
  // The two pointers adjoin: 1000 + 50 = 1050 is where the next begins. The family thus covers 110
  // bytes from offset 1000.
  spill_->AddDataPointer(1, 1000, 50);
  spill_->FinishRow(RowMeta{});
  spill_->StartRow("b");
  spill_->AddDataPointer(1, 1050, 60);
  spill_->FinishRow(RowMeta{});
  // Sizes go in as bytes and come out in the usage as counts of 8192-byte blocks, 10 physical and
  // 20 logical.
  spill_->SetBucketSizes(10 * 8192, 20 * 8192);
  const Fid segment{4, 1, 1};
  ASSERT_EQ(Write({4, 9, 9}, {.segFid = &segment, .localize = true}), 0);

  const SpillMapEntry& entry = writer_->GetSpillMapEntry();
  ASSERT_EQ(entry.families_size(), 1);
  EXPECT_EQ(entry.families(0).offset(), 1000u);
  EXPECT_EQ(entry.families(0).length(), 110u);
  // Localizing replaces the bucket's cid as it does the spill's own, and leaves cinum as it was.
  EXPECT_EQ(entry.backingbucketfid().cid(), 0xFFFFFFFFu);
  EXPECT_EQ(entry.backingbucketfid().cinum(), 5u);
  EXPECT_EQ(entry.usage().numphysicalblocks(), 10);
  EXPECT_EQ(entry.usage().numlogicalblocks(), 20);
  // No family data may appear in the spill's own file, so the first MiB from the usual data start
  // stays untouched.
  EXPECT_FALSE(image_.Touched(kDataStart, 1 << 20));
  SpillFileReader reader(image_, 0, entry);
  const auto keyEntry = reader.Find("b");
  ASSERT_TRUE(keyEntry.has_value());
  // Byte 8 comes after the count word and the value's id word and holds its offset. The bucket
  // position 1050 less the family's start of 1000 gives 50.
  EXPECT_EQ(LoadLe<uint32_t>(keyEntry->data() + 8), 50u);  // Offset from the family's first value.
}

}  // namespace
}  // namespace vesk::fs::test

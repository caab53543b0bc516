// Spills written through the client's buffered writes into a file of the stand-in file server.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bulkload/bulk_load_spill.h"
#include "bulkload/family_info.h"
#include "bulkload/spill_writer.h"
#include "data/data_fixture.h"
#include "data/file_io.h"
#include "spill_reader.h"

namespace vesk::fs::test {
namespace {

constexpr uint64_t kDataStart = 524288;
constexpr uint64_t kCluster = 65536;

// Integer division drops the remainder, so a multiple of the unit stays as it is: 614288 becomes
// 655360 for a unit of 65536, and 655360 is unchanged.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

class SpillFileTest : public DataTest {};

TEST_F(SpillFileTest, FamiliesLieAtTheirOffsetsAndPaddingIsNeverWritten) {
  Start({.chunkSize = 16 * MiB, .compressor = FCT_LZ4});
  TestSchema schema;
  schema.Add(1);
  schema.Add(2, false, FCT_LZ4);
  schema.Add(3, /*inMemory=*/true);
  schema.Add(4);
  const std::vector<int> ids = {1, 2, 3, 4};
  Spill spill(ids, &schema, true, nullptr, false);
  FamilyInfoBuilder families;
  families.Init(ids);
  std::vector<std::string> keys;
  // The letter depends on row and family, so a value read from a neighbouring row or from another
  // family's region does not match.
  auto value = [](int family, int row, size_t length) {
    return std::string(length, static_cast<char>('a' + (row + family) % 26));
  };
  // Indexed by family id, so slot 0 is unused. Over 1000 rows, families 1, 2 and 4 fill 90000,
  // 300000 and 70000 bytes.
  const size_t lengths[] = {0, 90, 300, 24, 70};
  for (int i = 0; i < 1000; ++i) {
    keys.push_back("key" + std::to_string(10000 + i));
    spill.StartRow(keys.back());
    for (int id : ids) ASSERT_EQ(spill.AddData(id, value(id, i, lengths[id]), nullptr), 0);
    for (int id : ids) families.Widen(id, {i, i + 1});
    spill.FinishRow(RowMeta{});
  }

  const Stream file = Create("/spill");
  auto writer = std::make_unique<SpillWriter>();
  bool createNewSpill = false;
  writer->Init(&spill, true, nullptr, 0, nullptr, 0, 0, &families, false, false, false, nullptr,
               &createNewSpill);
  writer->UpdateSpillFid(cluster().FidOf("/spill"));
  uint32_t blocks = 0;
  ASSERT_EQ(WriteSpillFile(client(), *file->inode(), *writer, {}, &blocks), 0);
  ASSERT_EQ(file->closeFile(true), 0);

  // Regions start on cluster boundaries: family 1 ends at 614288, so family 2 starts at 655360;
  // that one ends at 955360, so family 4 starts at 983040. In-memory family 3 takes no region
  // between them.
  const uint64_t compressibleAt = RoundUp(kDataStart + 90000, kCluster);
  const uint64_t lastAt = RoundUp(compressibleAt + 300000, kCluster);
  const SpillMapEntry& entry = writer->GetSpillMapEntry();
  ASSERT_EQ(entry.families_size(), 4);
  EXPECT_EQ(entry.families(0).offset(), kDataStart);
  EXPECT_EQ(entry.families(1).offset(), compressibleAt);
  EXPECT_FALSE(entry.families(2).has_offset());
  EXPECT_EQ(entry.families(3).offset(), lastAt);

  // One write for the head area, one per family region; none into a hole or padding.
  const uint64_t headEnd = 12 + entry.keyidxlength() + writer->StoredEntrySize();
  // The 8 KiB blocks that each write touches: the head area, then the three regions.
  EXPECT_EQ(blocks, (headEnd + 8191) / 8192 + 11 + 37 + 9);
  EXPECT_EQ(entry.usage().numphysicalblocks(), blocks);
  EXPECT_EQ(entry.usage().numlogicalblocks(), 0);
  std::vector<Range> writes = Writes();
  std::ranges::sort(writes);
  for (const auto& [offset, count] : writes) {
    // Each flag tests whether a half-open write range overlaps a span that must stay unwritten:
    // from the head's end to the data start, then behind family 1 and behind family 2.
    const bool inHole = offset < kDataStart && offset + count > headEnd;
    const bool inGap = offset < compressibleAt && offset + count > kDataStart + 90000;
    const bool inPadding = offset < lastAt && offset + count > compressibleAt + 300000;
    EXPECT_FALSE(inHole || inGap || inPadding) << offset << "+" << count;
  }
  // With no writes the loop above would pass without checking anything, and front() would be
  // undefined.
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front().first, 0u);

  SpillImage image;
  // The whole file goes in as a single write at offset 0, so file offsets work unchanged in
  // image.Read. The reader keeps references to the image and the entry, so both must outlive it.
  image.writes[0] = cluster().ReadFile("/spill");
  EXPECT_EQ(image.writes[0].size(), lastAt + 70000);
  SpillFileReader reader(image, 0, entry);
  EXPECT_EQ(reader.stored().families_size(), 4);
  EXPECT_FALSE(reader.stored().has_usage());
  EXPECT_FALSE(reader.stored().has_bloom());
  // A step of 37 samples 28 rows and lands on both the first and the last, since 27 * 37 = 999.
  for (int i = 0; i < 1000; i += 37) {
    const auto keyEntry = reader.Find(keys[i]);
    ASSERT_TRUE(keyEntry.has_value()) << keys[i];
    alignas(SpillKeyEntryDesc) char desc[sizeof(SpillKeyEntryDesc)];
    char inlined[160];
    ASSERT_TRUE(Spill::ParseKeyEntry(2, *keyEntry, desc, inlined, false));
    const SpillKeyEntryDesc parsed = Spill::ReadDesc(StringRef(desc, sizeof desc));
    ASSERT_EQ(parsed.nFam, 4u);
    for (uint32_t v = 0; v < 4; ++v) {
      const auto& fv = parsed.values[v];
      // Ids 1 to 4 sit in the entry in that order, hence id - 1. An inlined value's offset counts
      // from the inlined buffer instead, and the base is then ignored, as family 3 has no offset.
      const uint64_t base = entry.families(fv.id - 1).offset();
      const std::string bytes = fv.inlined ? std::string(inlined + fv.offset, fv.length)
                                           : image.Read(base + fv.offset, fv.length);
      EXPECT_EQ(bytes, value(fv.id, i, lengths[fv.id])) << keys[i] << " family " << fv.id;
    }
  }
  // The server got the compressible family as blocks it may compress.
  int compressed = 0;
  for (const auto& request : cluster().Messages<WriteFileRequest>(FileWriteProc)) {
    for (const auto& block : request.blockinfo()) compressed += block.iscompressed();
  }
  EXPECT_GT(compressed, 0);
}

}  // namespace
}  // namespace vesk::fs::test

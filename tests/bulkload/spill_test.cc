// Rows in a spill, their key entries, and the readers of key entries and stored entries.

#include "bulkload/spill.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "base/coding.h"
#include "dbserver_records.pb.h"
#include "fileserver.pb.h"
#include "rowformat/documents.h"
#include "rowformat/row_decoder.h"
#include "rowformat/row_index.h"
#include "spill_reader.h"

namespace vesk::fs::test {
namespace {

using namespace std::string_literals;

// Checks how a spill turns rows into key entries, how those entries are decoded again, and how
// stored map entries are searched, merged and compared by time. Most tests fill a Spill through
// StartRow, AddData and FinishRow, in that order, then take its last entry through Parse and
// compare the decoded descriptor with what went in. The damage tests skip the spill and build the
// bytes or messages by hand, starting from Entry or a valid main record, so that each refusal has
// one cause. The remaining tests call the static lookup and time functions on entries made by
// EntryWith.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The result of one Parse call. When ok is false the other members keep their empty defaults, so a
// test must check ok before it reads them.
struct Decoded {
  bool ok = false;
  SpillKeyEntryDesc desc{};
  std::string inlined;
  std::string bytes;  // The descriptor buffer as filled.
};

// Runs ParseKeyEntry with buffers of its own and copies the results out, since those buffers end
// with the call. Lowering bufSize lets a test probe the bound of the caller's buffer; needRowIndex
// asks for the parts that follow the value descriptors.
Decoded Parse(int fmtVersion, StringRef entry, bool needRowIndex = false, size_t bufSize = 4096) {
  Decoded decoded;
  std::vector<char> buffer(bufSize);
  char inlined[kSpillMaxTotalInlineSz];
  size_t length = 0;
  decoded.ok = Spill::ParseKeyEntry(fmtVersion, entry, buffer, inlined, needRowIndex, &length);
  if (!decoded.ok) return decoded;
  // Cut to the reported length, not the buffer size, so that a later read past the end of the
  // entry meets the end of the string instead of spare zero bytes.
  decoded.bytes.assign(buffer.data(), length);
  decoded.desc = Spill::ReadDesc(decoded.bytes);
  decoded.inlined.assign(inlined, decoded.desc.inlineBufLen);
  return decoded;
}

class SpillTest : public DocumentTest {
 protected:
  // Adds just the families that the schema lacks. A test can therefore register a family with
  // special properties first, as the next test does with 10 and 11, and Make leaves it as it is.
  // The spill keeps using schema_ by pointer.
  std::unique_ptr<Spill> Make(std::vector<int> ids, bool v2 = true, bool json = false) {
    for (int id : ids) {
      if (!schema_.FindFamily(id)) schema_.Add(id);
    }
    return std::make_unique<Spill>(ids, &schema_, v2, nullptr, json);
  }

  TestSchema schema_;
};

// Two limits decide the placement. A value of an ordinary family stays inline up to 32 bytes,
// while an in-memory family is bound just by the 160 bytes that all inline values of a row share.
// Five values of 32 bytes use up 160, so a sixth of one byte goes to the pages; 150 bytes leave
// 10, too few for the next 20.
TEST_F(SpillTest, SmallValuesStayInlineWithinTheBudget) {
  schema_.Add(10, /*inMemory=*/true);
  schema_.Add(11, /*inMemory=*/true);
  const struct {
    std::vector<std::pair<int, size_t>> values;  // Family, length.
    std::string inlined;                         // Per value: i inline, p in the pages.
  } cases[] = {
      {{{1, 32}, {2, 32}, {3, 32}, {4, 32}, {5, 32}}, "iiiii"},
      {{{1, 32}, {2, 32}, {3, 32}, {4, 32}, {5, 32}, {6, 1}}, "iiiiip"},
      {{{1, 33}}, "p"},
      {{{10, 150}, {11, 20}}, "ip"},
      {{{10, 161}}, "p"},
  };
  for (const auto& row : cases) {
    auto spill = Make({1, 2, 3, 4, 5, 6, 10, 11});
    spill->StartRow("k");
    std::vector<std::string> values;
    for (const auto& [id, length] : row.values) {
      // Each family gets its own fill letter, so a value read from a neighbour's bytes would not
      // compare equal.
      values.push_back(std::string(length, static_cast<char>('a' + id)));
      ASSERT_EQ(spill->AddData(id, values.back(), nullptr), 0);
    }
    spill->FinishRow(RowMeta{});
    const Decoded decoded = Parse(2, spill->LastEntry()->data);
    ASSERT_TRUE(decoded.ok);
    std::string placement;
    for (uint32_t v = 0; v < decoded.desc.nFam; ++v) {
      const auto& value = decoded.desc.values[v];
      placement += value.inlined ? 'i' : 'p';
      if (value.inlined) {
        // Inline offsets count from the start of the row's shared inline bytes, not from the start
        // of the key entry.
        EXPECT_EQ(decoded.inlined.substr(value.offset, value.length), values[v]);
      }
    }
    EXPECT_EQ(placement, row.inlined);

    // Every value comes back, from the inline bytes or the pages.
    char* buffer = nullptr;
    size_t bufferLen = 0;
    // The iterator allocates through buffer and bufferLen, but the caller owns the result, hence
    // the delete[] after the loop.
    SpillKeyFamilyDataIterator it(spill.get(), spill->LastEntry(), &buffer, &bufferLen);
    int id;
    StringRef data;
    for (const std::string& value : values) {
      ASSERT_TRUE(it.GetNext(&id, &data));
      EXPECT_EQ(data, value);
    }
    // After the last value the iterator must report the end instead of repeating a value or
    // running into the pages.
    EXPECT_FALSE(it.GetNext(&id, &data));
    delete[] buffer;
  }
}

// A row counts once it has a non-empty value: "a" gets an empty one and is dropped at FinishRow,
// so "b" is the first entry.
TEST_F(SpillTest, ARowWithoutValuesLeavesNoEntryAndInlinedFamiliesHaveNoPageBytes) {
  auto spill = Make({1, 2});
  spill->StartRow("a");
  ASSERT_EQ(spill->AddData(1, "", nullptr), 0);
  spill->FinishRow(RowMeta{});
  spill->StartRow("b");
  ASSERT_EQ(spill->AddData(1, "tiny", nullptr), 0);
  RowMeta deleted;
  deleted.SetDeletes();
  spill->FinishRow(deleted);
  EXPECT_EQ(spill->NumKeys(), 1);
  EXPECT_EQ(spill->NumKeysWithDelete(), 1);
  EXPECT_EQ(spill->FirstEntry()->key, "b");
  // The two sizes differ on purpose: sz counts the 4 bytes of "tiny" although they are inline,
  // while the page vector stays at offset 0 because nothing was put there.
  EXPECT_EQ(spill->Family(0).sz, 4u);
  EXPECT_EQ(spill->Family(0).fiov.CurrentOffset(), 0u);
  EXPECT_EQ(spill->MaxTovrinSeq(), 0);
  // The sequence is taken over when the row starts, without waiting for a value or for FinishRow.
  spill->StartRow("c", 77);
  EXPECT_EQ(spill->MaxTovrinSeq(), 77);
}

// Format 0 is a serialized message and format 2 a fixed binary layout, yet both must fill the same
// descriptor. The value of 100 bytes exceeds the inline limit of 32 and is the first of family 2
// in the pages, hence offset 0.
TEST_F(SpillTest, BothKeyEntryFormatsDecodeToTheSameValues) {
  for (const bool v2 : {false, true}) {
    auto spill = Make({1, 2}, v2);
    spill->StartRow("k");
    ASSERT_EQ(spill->AddData(1, "inline", nullptr), 0);
    ASSERT_EQ(spill->AddData(2, std::string(100, 'p'), nullptr), 0);
    spill->FinishRow(RowMeta{});
    const Decoded decoded = Parse(v2 ? 2 : 0, spill->LastEntry()->data);
    ASSERT_TRUE(decoded.ok) << v2;
    ASSERT_EQ(decoded.desc.nFam, 2u);
    EXPECT_EQ(decoded.inlined, "inline");
    EXPECT_EQ(decoded.desc.values[0].id, 1u);
    EXPECT_TRUE(decoded.desc.values[0].inlined);
    EXPECT_EQ(decoded.desc.values[1].id, 2u);
    EXPECT_FALSE(decoded.desc.values[1].inlined);
    EXPECT_EQ(decoded.desc.values[1].offset, 0u);
    EXPECT_EQ(decoded.desc.values[1].length, 100u);
  }
}

// Builds a fixed-layout entry whose first word holds the value count in the low 10 bits and the
// inline length from bit 10 up. For example, one value with 10 inline bytes gives 1 | 10 << 10 =
// 10241. The rest is zero, and size is independent of both counts so that an entry can be made too
// short. It must be at least 4.
std::string Entry(uint32_t nFam, uint32_t inlineLen, size_t size) {
  std::string entry(size, '\0');
  EncodeFixed32(entry.data(), nFam | inlineLen << 10);
  return entry;
}

// A fixed-layout entry needs 4 bytes, 12 for each value, and its inline bytes. One value thus
// takes 16 bytes, and with 10 inline bytes 26, so the entry of 21 is refused. The oversized counts
// come with enough bytes behind them, which leaves the count itself as the reason for the refusal.
TEST_F(SpillTest, DamagedKeyEntriesAreRefused) {
  // One value of family 1 with a row index of 8 bytes, of which the entry holds 4.
  std::string shortRowIndex = Entry(1, 0, 16);
  // The value's first word carries its family id and, in bit 30, the flag that a row index
  // follows.
  EncodeFixed32(shortRowIndex.data() + 4, 1 | 1u << 30);
  // The literal is split after the size because a hex escape takes in all hex digits that follow,
  // and "abcd" consists of such digits. The suffix s keeps the embedded zero bytes.
  shortRowIndex +=
      "\x08\x00\x00\x00"
      "abcd"s;
  // A row-meta size beyond the entry.
  std::string shortRowMeta = Entry(1, 0, 16) +
                             "\x09\x00\x00\x00"
                             "abc"s;
  SpillKeyEntry tooMany;
  // One value more than the 64 that an entry may describe. The ids are set so that the count is
  // what gets refused.
  for (int i = 0; i < 65; ++i) tooMany.add_values()->set_id(i);
  SpillKeyEntry tooLong;
  // One byte above the 160 that the inline buffer in Parse must hold.
  tooLong.set_inlinevalue(std::string(161, 'x'));

  const struct {
    const char* name;
    int fmtVersion;
    std::string entry;
    bool needRowIndex;
    bool ok;
  } cases[] = {
      {"sixteen bytes", 2, Entry(1, 0, 16), false, true},
      {"fifteen bytes", 2, Entry(1, 0, 15), false, false},
      {"inline bytes missing", 2, Entry(1, 10, 16 + 5), false, false},
      {"65 values", 2, Entry(65, 0, 4 + 65 * 12), false, false},
      {"1023 inline bytes", 2, Entry(1, 1023, 16 + 1023), false, false},
      {"format 1", 1, Entry(1, 0, 16), false, true},
      {"format 3", 3, Entry(1, 0, 16), false, false},
      {"row index past the end", 2, shortRowIndex, true, false},
      {"row index not asked for", 2, shortRowIndex, false, true},
      {"row meta past the end", 2, shortRowMeta, true, false},
      {"not a message", 0, "\xff\xff\xff"s, false, false},
      {"65 values of format 0", 0, tooMany.SerializeAsString(), false, false},
      {"161 inline bytes of format 0", 0, tooLong.SerializeAsString(), false, false},
  };
  // The short row index appears twice in the table: it is refused when the row parts are asked for
  // and accepted when they are not, because then they are left unread.
  for (const auto& row : cases) {
    EXPECT_EQ(Parse(row.fmtVersion, row.entry, row.needRowIndex).ok, row.ok) << row.name;
  }
  // The row parts must fit the caller's buffer too.
  const std::string rowMeta = Entry(1, 0, 16) +
                              "\x02\x00\x00\x00"
                              "ab"s;
  // The parts take 16 bytes of descriptor, 4 of size and 2 of row meta, so 22 bytes are just
  // enough and 21 are not.
  EXPECT_TRUE(Parse(2, rowMeta, true, 22).ok);
  EXPECT_FALSE(Parse(2, rowMeta, true, 21).ok);
}

// A key entry keeps row times relative to a base, so the reader must be given the spill's BaseTime
// to restore them. The first document was created at 995 and updated at 1000, the second has both
// at 1000, which covers a non-zero and a zero distance.
TEST_F(SpillTest, RowMetaTimesComeBackAbsolute) {
  auto spill = Make({1, 2}, true, /*json=*/true);
  // The row time is the update time; the create time lies 5 ms before it.
  const std::string first = Encode(Root(Times(995, 1000), {Field("a", Int(1), Times(995, 1000))}));
  const std::string second = Encode(Root(Times(1000, 1000), {Field("b", Int(2))}));
  spill->StartRow("k");
  ASSERT_EQ(spill->AddData(1, first, nullptr), 0);
  ASSERT_EQ(spill->AddData(2, second, nullptr), 0);
  spill->FinishRow(RowMeta{});
  EXPECT_TRUE(spill->HasRowMetaInfo());

  const Decoded decoded = Parse(2, spill->LastEntry()->data, true);
  ASSERT_TRUE(decoded.ok);
  const std::string bytes = decoded.bytes;  // Exactly as long as the decoded entry.
  for (int k = 0; k < 2; ++k) {
    RowIndexHeader original;
    // The expected times are decoded from the encoded documents themselves, so the comparison
    // covers whatever the encoder put into the header.
    ASSERT_EQ(RowColDecoder::DecodeRowIndexHeader(k == 0 ? first : second, &original), 0);
    RowMetaInfo info;
    Spill::RowMetaInfoRead(bytes, k, spill->BaseTime(), &info);
    const RowIndexHeader& read = info.rih();
    EXPECT_EQ(read.baserowtime().time(), original.baserowtime().time()) << k;
    EXPECT_EQ(read.rootinfo().createtime().time(), original.rootinfo().createtime().time()) << k;
    EXPECT_EQ(read.rootinfo().updatetime().time(), original.rootinfo().updatetime().time()) << k;
  }
  RowMetaInfo info;
  Spill::RowMetaInfoRead(bytes, 0, spill->BaseTime(), &info);
  // Literal values as well, because the loop above would also pass if both decoders went wrong in
  // the same way.
  EXPECT_EQ(info.rih().baserowtime().time(), 1000u);
  EXPECT_EQ(info.rih().rootinfo().createtime().time(), 995u);
  EXPECT_EQ(info.rih().rootinfo().updatetime().time(), 1000u);

  // A record that the entry does not hold is read as empty, from the base time alone.
  Spill::RowMetaInfoRead(bytes.substr(0, bytes.size() - 3), 1, 5000, &info);
  EXPECT_EQ(info.rih().baserowtime().time(), 5000u);
  // Index 7 lies beyond the two values of the row and is handled like the truncated record.
  Spill::RowMetaInfoRead(bytes, 7, 5000, &info);
  EXPECT_EQ(info.rih().rootinfo().createtime().time(), 5000u);
}

// AddData must refuse the value before it records anything. FinishRow still follows, and with no
// accepted value it leaves no key, no family bytes and no row meta.
TEST_F(SpillTest, AJsonValueWithoutAReadableHeaderFailsAndLeavesTheRow) {
  auto spill = Make({1}, true, /*json=*/true);
  spill->StartRow("k");
  // No row time, yet a create time stored against it.
  EXPECT_EQ(spill->AddData(1, "\x00\xfe\x00\x00\x00\x00"s, nullptr), EINVAL);
  spill->FinishRow(RowMeta{});
  EXPECT_EQ(spill->NumKeys(), 0);
  EXPECT_EQ(spill->TotalFamilyBytes(), 0u);
  EXPECT_FALSE(spill->HasRowMetaInfo());
}

TEST_F(SpillTest, AValueWithARowIndexCarriesItInTheKeyEntry) {
  // The interval is global, so the old one is kept and put back right after encoding. That happens
  // before the first ASSERT, which would leave the test early and let the small interval reach
  // other tests.
  const uint32_t interval = kRowIndexInterval.exchange(16);
  Document* doc = Root(
      At(1000), {Field("a", Text(std::string(100, 'a'))), Field("b", Text(std::string(100, 'b'))),
                 Field("c", Text(std::string(100, 'c')))});
  RowIndexInfo rowIndex;
  const std::string bytes = Encode(doc, true, &rowIndex);
  kRowIndexInterval = interval;
  ASSERT_FALSE(rowIndex.rowIdxKeys().empty());

  auto spill = Make({1}, true, /*json=*/true);
  spill->StartRow("k");
  ASSERT_EQ(spill->AddData(1, bytes, &rowIndex), 0);
  spill->FinishRow(RowMeta{});
  const Decoded decoded = Parse(2, spill->LastEntry()->data, true);
  ASSERT_TRUE(decoded.ok);
  ASSERT_EQ(decoded.desc.nFam, 1u);
  EXPECT_TRUE(decoded.desc.values[0].hasRowIndex);
  EXPECT_FALSE(decoded.desc.values[0].inlined);

  // Behind the descriptor: the index's size, then its header and a block of its entries.
  const std::string& parts = decoded.bytes;
  // With one value the descriptor takes 4 + 12 = 16 bytes, so the size word sits at 16 and the
  // index itself begins at 20.
  const uint32_t indexSize = LoadLe<uint32_t>(parts.data() + 16);
  const std::string index = parts.substr(20, indexSize);
  const uint32_t headerSize = LoadLe<uint32_t>(index.data());
  RowIndexHeader header;
  ASSERT_TRUE(header.ParseFromString(index.substr(4, headerSize)));
  EXPECT_EQ(header.SerializeAsString(), rowIndex.rowIdxHeader().SerializeAsString());
  // The block starts after the header's size word and the header, and runs to the end of the
  // index.
  const auto entries = ParseBlock(index.substr(4 + headerSize));
  ASSERT_EQ(entries.size(), rowIndex.rowIdxKeys().size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].first, rowIndex.rowIdxKeys()[i]);
    EXPECT_EQ(entries[i].second, rowIndex.rowIdx()[i]->SerializeAsString());
  }
  RowMetaInfo info;
  // The row meta lies behind the row index, so reading it here shows that the reader steps over an
  // index of this size.
  Spill::RowMetaInfoRead(parts, 0, spill->BaseTime(), &info);
  EXPECT_EQ(info.rih().baserowtime().time(), 1000u);
}

// Each tuple is id, whether a time range is set, and its two ends. With false the ends are ignored
// and the family has no range at all, which differs from the range 0 to 0.
SpillMapEntry EntryWith(std::vector<std::tuple<int, bool, int64_t, int64_t>> families) {
  SpillMapEntry entry;
  for (const auto& [id, ranged, min, max] : families) {
    auto* family = entry.add_families();
    family->set_id(id);
    if (ranged) {
      family->mutable_timerange()->set_mints(min);
      family->mutable_timerange()->set_maxts(max);
    }
  }
  return entry;
}

// The search starts at the given index and wraps around, so from slot 2 it passes family 3 and
// finds family 1 in slot 0. The index then moves to the slot after the match, which suits a caller
// that looks up ids in ascending order. A miss leaves it as it was.
TEST_F(SpillTest, FamiliesAreFoundCyclicallyAndNoneWithoutFamilies) {
  const SpillMapEntry entry = EntryWith({{1, true, 0, 0}, {2, true, 0, 0}, {3, true, 0, 0}});
  int index = 2;
  const auto* found = Spill::FindFamilyEntry(entry, 1, &index);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id(), 1);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(Spill::FindFamilyEntry(entry, 9, &index), nullptr);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(Spill::FindFamilyEntry(SpillMapEntry{}, 1, &index), nullptr);
}

// Two separate questions are asked of each entry: whether a family that is read overlaps its
// window, and whether everything relevant is older than the window. Newer data answers no to both.
// A family without a range may hold any time, so it counts as overlapping and keeps the entry from
// being expired.
TEST_F(SpillTest, TimeChecksCompareTheReadsWindowsWithTheFamiliesRanges) {
  FamilyConstraint wanted[2];
  wanted[0].familyId = 1;
  wanted[1].familyId = 2;
  const ReadConstraint read{2, wanted};
  const struct {
    const char* name;
    SpillMapEntry entry;
    DBTimeRange window;  // Of both families.
    bool overlaps;
    bool expired;
  } cases[] = {
      {"before the window",
       EntryWith({{1, true, 10, 20}, {2, true, 5, 30}}),
       {50, 100},
       false,
       true},
      {"after the window", EntryWith({{1, true, 200, 300}}), {50, 100}, false, false},
      {"inside", EntryWith({{1, true, 10, 60}}), {50, 100}, true, false},
      {"without a range", EntryWith({{1, true, 10, 20}, {2, false, 0, 0}}), {50, 100}, true, false},
      {"family not read", EntryWith({{3, true, 60, 70}}), {50, 100}, false, true},
      {"without families", SpillMapEntry{}, {50, 100}, false, true},
  };
  for (const auto& row : cases) {
    TimeConstraint times;
    times.nFamilies_ = 2;
    times.families_[0] = {1, row.window, false};
    times.families_[1] = {2, row.window, false};
    // CheckExpired has to come first, because the overlap check that follows changes times.
    EXPECT_EQ(Spill::CheckExpired(read, row.entry, times), row.expired) << row.name;
    EXPECT_EQ(Spill::CheckOverlapAndUpdateTimeConstraint(read, row.entry, &times), row.overlaps)
        << row.name;
    if (row.overlaps) {
      // An overlap opens the upper end of a window up to the maximum. The test accepts this in
      // either family, as the cases differ in which one overlaps.
      EXPECT_EQ(times.families_[0].timeRange.maxts_ == kMax ||
                    times.families_[1].timeRange.maxts_ == kMax,
                true)
          << row.name;
    }
  }
  // A constraint without families has no window that could keep the entry, so it counts as expired
  // even though its family has no range.
  TimeConstraint none;
  EXPECT_TRUE(Spill::CheckExpired(read, EntryWith({{1, false, 0, 0}}), none));

  DBTimeRange range;
  const SpillMapEntry entries[] = {EntryWith({{1, true, 10, 20}, {2, false, 0, 0}}),
                                   EntryWith({{1, true, -5, 7}})};
  // The result spans the ranges that are set: 10 to 20 and -5 to 7 give -5 to 20. Family 2 has
  // none and adds nothing.
  Spill::ComputeTimeRangeForSpillEntries(entries, 2, &range);
  EXPECT_EQ(range.mints_, -5);
  EXPECT_EQ(range.maxts_, 20);
  // No entries give the inverted range, whose minimum lies above its maximum. Widening it by any
  // real range yields that range, and the old result in range is overwritten.
  Spill::ComputeTimeRangeForSpillEntries(entries, 0, &range);
  EXPECT_EQ(range.mints_, kMax);
  EXPECT_EQ(range.maxts_, kMin);
}

// An entry may be stored as two records: the main one under the spill id, and an extension with
// the bloom under the same id with the top bit set. FillSpillMapEntry is called once per record,
// main first, and builds up one entry.
TEST_F(SpillTest, DamagedStoredEntriesAreRefused) {
  auto record = [](uint32_t key, const SpillMapEntry& entry) {
    KvMsg kv;
    kv.mutable_key()->set_intkey(key);
    kv.set_value(entry.SerializeAsString());
    return kv;
  };
  SpillMapEntry main;
  main.mutable_fid()->set_cid(1);
  main.mutable_fid()->set_cinum(2);
  main.mutable_fid()->set_uniq(3);
  main.add_families()->set_id(4);
  SpillMapEntry extension;
  *extension.mutable_fid() = main.fid();
  extension.set_bloom(std::string(1000, 'b'));
  SpillMapEntry otherUniq = extension;
  // Cid and cinum still match, so uniq alone must be enough to reject the extension.
  otherUniq.mutable_fid()->set_uniq(4);
  SpillMapEntry noBloom = extension;
  noBloom.clear_bloom();
  SpillMapEntry noFid = main;
  noFid.clear_fid();
  SpillMapEntry noFamilyId = main;
  // Adds a second family without an id beside the valid family 4, so one bad family refuses the
  // whole record.
  noFamilyId.add_families();
  KvMsg unparsable;
  unparsable.mutable_key()->set_intkey(5);
  unparsable.set_value("\xff\xff");

  const uint32_t ext = 5 | 0x80000000u;
  const struct {
    const char* name;
    std::vector<KvMsg> records;
    bool lastOk;
  } cases[] = {
      {"main and extension", {record(5, main), record(ext, extension)}, true},
      {"extension of another fid", {record(5, main), record(ext, otherUniq)}, false},
      {"extension without bloom", {record(5, main), record(ext, noBloom)}, false},
      {"extension before its main", {record(ext, extension)}, false},
      {"main without fid", {record(5, noFid)}, false},
      {"family without id", {record(5, noFamilyId)}, false},
      {"not a message", {unparsable}, false},
      {"another spill", {record(6, main)}, false},
  };
  for (const auto& row : cases) {
    SpillMapEntry filled;
    bool ok = false;
    // Just the result of the last record is kept. The earlier ones set up the entry that the last
    // one is checked against.
    for (const KvMsg& kv : row.records) ok = FillSpillMapEntry(kv, 5, &filled);
    EXPECT_EQ(ok, row.lastOk) << row.name;
  }
}

}  // namespace
}  // namespace vesk::fs::test

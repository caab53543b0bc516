/*
 * Tests the byte format of rows from single times up to whole merges. Rows are written by hand or
 * by RowColEncoder, combined by RowColReducer and read back through RowColDecoder into a
 * ParsedRow, then checked as bytes or as one letter per value. The reducer tests largely share the
 * three constant rows in kVersions, whose overlapping times and deletes give each limit something
 * to act on. The delete list, which decides what a delete hides, is tested alone at the end.
 */
#include <gmock/gmock.h>

#include <vector>

#include "documents.h"
#include "rowformat/delete_list.h"
#include "rowformat/parsed_row.h"
#include "rowformat/reducer.h"
#include "rowformat/row_encoder.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;

// Row delete at 100. a: 300 "N", 200 "O". b: exact delete at 150. c: 500 "C".
const std::string kNewest = FromHex(
    "01 6400000000000000 84"
    "0100 61  10 2c01000000000000 01 4e  90 c800000000000000 01 4f"
    "0100 62  94 9600000000000000"
    "0100 63  90 f401000000000000 01 43");
// Compact against 1000. a: 200 "d", 150 "m", 90 "o". b: delete at 120, 150 "x", 140 "y".
const std::string kMiddle = FromHex(
    "16 e803000000000000 84"
    "0100 61  10 04 2003 01 64  10 04 5203 01 6d  90 04 8e03 01 6f"
    "0100 62  01 04 7003  10 04 5203 01 78  90 04 5c03 01 79");
// a: 120 "z". b: 130 "w", 110 "v". d: 400 "D".
const std::string kOldest = FromHex(
    "84 0100 61  90 7800000000000000 01 7a"
    "0100 62  10 8200000000000000 01 77  90 6e00000000000000 01 76"
    "0100 64  90 9001000000000000 01 44");
// The order matters at equal times: a has a value at 200 in the first two rows, and O from the
// first one wins over d.
const StringRef kVersions[] = {kNewest, kMiddle, kOldest};

std::string Reduced(const RowColReducer& reducer, std::span<const StringRef> rows = kVersions) {
  std::string out;
  EXPECT_EQ(reducer.Reduce(rows, AppendToString, &out), 0);
  return out;
}

// Adds to what parsed already holds, so the caller clears it first and passes the start of the
// row, from which the offsets count.
int DecodeInto(StringRef row, ParsedRow* parsed) {
  RowColDecoder decoder;
  decoder.Init(&RowColToParsedRow, false);
  return decoder.Decode(row, parsed);
}

// The first byte of each value; '-' for a delete and '=' for an exact one.
std::string Letters(StringRef row) {
  ParsedRow parsed;
  parsed.Clear(row.data());
  // A reduce may leave an empty row, which the decoder would refuse, so it skips decoding and
  // gives no letters.
  EXPECT_TRUE(row.empty() || DecodeInto(row, &parsed) == 0);
  std::string letters;
  for (size_t i = 0; i < parsed.ts.size(); ++i) {
    letters += parsed.isDelete[i] ? '-' : parsed.isDeleteExact[i] ? '=' : row[parsed.valoff[i]];
  }
  return letters;
}

TEST(RowTime, CompactFormTakesTheNarrowestFields) {
  // Times near the base 1000 are stored as base minus time: 990 becomes 10, or 0a 00. The
  // difference is signed, so -32768 for 33768 still fits two bytes, while +32768 for -31768 needs
  // four. The delete time takes one byte for 5 but four for 256.
  const std::pair<RowColTime, const char*> cases[] = {
      {{0, 0, 0}, "00"},
      {{1000, 990, 5}, "15 0a 00 05"},
      {{0, 1000, 256}, "06 00 00 00 01"},
      {{999, 999, 65536}, "23 01 00 00 00 00 00 01 00"},
      {{0, 1000 + 32768, 0}, "04 00 80"},
      {{0, 1000 - 32768, 0}, "08 00 80 00 00"},
      {{1LL << 32, INT64_MIN, 0}, "3c 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 80"},
  };
  for (const auto& [time, hex] : cases) {
    char bytes[RowColTime::kMaxBufSz];
    const StringRef encoded(bytes, time.Encode(1000, bytes));
    EXPECT_EQ(ToHex(encoded), hex);
    // The first byte alone must give the length of the rest, since a reader has to know how far to
    // go before it decodes the fields.
    EXPECT_EQ(RowColTime::ByteSize(encoded[0]), encoded.size() - 1);
    RowColTime decoded;
    // The base is not part of the encoded time, so decoding needs the same 1000.
    decoded.DecodeFrom(1000, encoded[0], AsBytes(encoded.substr(1)), 0);
    EXPECT_TRUE(decoded.Equals(time)) << hex;
  }
}

TEST(RowEncoder, WritesEachTokenAndRefusesWhatIsOutOfOrder) {
  std::string out;
  RowColEncoder encoder;
  encoder.Init(AppendToString, &out);
  // Each refused call returns -1, so a sum counts the refusals: without an open column all three
  // fail. They also write nothing, as the expected bytes begin with column a.
  EXPECT_EQ(encoder.PutValue(1, true) + encoder.PutBinary("x") + encoder.PutDelete(), -3);
  EXPECT_EQ(encoder.PutColumn(std::string(65536, 'n')), -1);
  EXPECT_EQ(encoder.BuildRowDelete(1), -1);
  // PutValue gives a time and whether it is the column's last, and the next call gives the
  // content. With false the column stays open, which is why b is refused next.
  EXPECT_EQ(encoder.PutColumn("a") + encoder.PutValue(7, false) + encoder.PutDelete(), 0);
  EXPECT_EQ(encoder.PutColumn("b"), -1);
  // PutDeleteExact follows without a new PutValue and takes the same time, so 7 appears twice in
  // the expected bytes.
  EXPECT_EQ(encoder.PutDeleteExact() + encoder.PutValue(6, true) + encoder.PutExtFile(1, 2, 3), 0);
  // Reset forgets the row but not the sink, so the row delete lands in out behind the first row.
  // No column may follow it.
  encoder.Reset();
  EXPECT_EQ(encoder.BuildRowDelete(9), 0);
  EXPECT_EQ(encoder.PutColumn("c"), -1);
  EXPECT_EQ(out, FromHex("84 0100 61  01 0700000000000000  14 0700000000000000"
                         "88 0600000000000000 01000000 02000000 03000000  81 0900000000000000"));

  // The sizes lie on both sides of each step in the length field: one byte up to 255, two up to
  // 65535, then four.
  const std::pair<size_t, const char*> binaries[] = {
      {255, "90 00 ff"}, {256, "91 00 0001"}, {65535, "91 00 ffff"}, {65536, "92 00 00000100"}};
  for (const auto& [size, head] : binaries) {
    const std::string value(size, 'v');
    // The nine bytes of the base time are put in by hand, so substr(9) is just what the encoder
    // added, while Letters gets a whole row to decode.
    out = FromHex("16 0100000000000000");
    encoder.Init(AppendToString, &out, 1, /*compressTime=*/true);
    EXPECT_EQ(encoder.PutColumn("") + encoder.PutValue(0, true) + encoder.PutBinary(value), 0);
    EXPECT_TRUE(out.substr(9) == FromHex("84 0000") + FromHex(head) + value) << size;
    EXPECT_EQ(Letters(out), "v");
  }
}

// An encoder that only counts can be given lengths for bytes, and counts and refuses as it would
// for the bytes themselves.
TEST(RowEncoder, CountsFromLengthsWhatItWritesForBytes) {
  const auto count = [](void* total, const char*, size_t len) {
    *static_cast<size_t*>(total) += len;
  };
  for (const size_t size : {0, 1, 255, 256, 65535, 65536}) {
    const std::string bytes(size, 'b');
    size_t written = 0;
    size_t counted = 0;
    RowColEncoder writer;
    RowColEncoder counter;
    writer.Init(count, &written);
    counter.Init(count, &counted);
    // Up to 65535 bytes only "c" is refused, which makes -1, and the value at 4 closes the first
    // column. At 65536 the name, its time and its value all fail, "c" succeeds, and the last name
    // fails again, which makes -4.
    const int wrote = writer.PutColumn(bytes) + writer.PutValue(5, false) +
                      writer.PutBinary(bytes) + writer.PutColumn("c") + writer.PutValue(4, true) +
                      writer.PutBinary(bytes) + writer.PutColumn(bytes);
    const int sized = counter.PutColumnOfLength(size) + counter.PutValue(5, false) +
                      counter.PutBinaryOfLength(size) + counter.PutColumnOfLength(1) +
                      counter.PutValue(4, true) + counter.PutBinaryOfLength(size) +
                      counter.PutColumnOfLength(size);
    // "c" opens while the first column is still open, and a name of 65536 bytes is too long, which
    // also leaves that column without values.
    EXPECT_EQ(wrote, size > 65535 ? -4 : -1) << size;
    EXPECT_EQ(sized, wrote) << size;
    EXPECT_EQ(counted, written) << size;
    // Two counters that both stayed at zero would agree as well, so the total is also held against
    // the size.
    EXPECT_GT(counted, size) << size;
  }
}

TEST(RowDecoder, RejectsMalformedRowsAndTokensWithoutACallback) {
  // The rows are cut short, have a bad base time or claim more bytes than they hold. The last has
  // the layout that PutExtFile writes and fails because the parsed row has no callback for it.
  for (const char* hex :
       {"", "04", "84 01", "84 0200 61", "84 0100 61", "82 0000000000000000",
        "16 0000000000000000 84", "16 ffffffffffffffff 84", "84 0000 92 0000000000000000 ffffffff",
        "84 0000 88 0000000000000000 010000000200000003000000"}) {
    const std::string row = FromHex(hex);
    ParsedRow parsed;
    parsed.Clear(row.data());
    EXPECT_EQ(DecodeInto(row, &parsed), -1) << hex;
  }
}

TEST(ParsedRow, RowDeletesOfSuccessiveFamiliesAreColumnsOfTheirOwn) {
  const std::string row =
      FromHex("01 0200000000000000 01 0100000000000000 84  81 0300000000000000");
  ParsedRow parsed;
  parsed.Clear(row.data());
  ASSERT_EQ(DecodeInto(StringRef(row).substr(0, 19), &parsed), 0);
  // The first 19 bytes are two deletes of nine bytes each and an end byte. There is no Clear
  // between the calls, so the second family adds its own nameless column with one version to the
  // first, which has two.
  ASSERT_EQ(DecodeInto(StringRef(row).substr(19), &parsed), 0);
  EXPECT_THAT(parsed.clen, ElementsAre(0, 0));
  EXPECT_THAT(parsed.versions, ElementsAre(2, 1));
}

TEST(RowReducer, MergesThreeVersionsUnderLimitsAndAProjection) {
  const StringRef columns[] = {"a", "b", "bb", "d"};
  // The limit of three cuts z from a, and the row delete at 100 removes o. In b the exact delete
  // takes x at 150, and the delete at 120 hides v at 110.
  RowColReducer reducer({.maxNumValues = 3, .fields = columns, .keepDeletes = true});
  DBTimeRange range;
  RowColEntryTime latest;
  RowMeta meta;
  reducer.SetTimeRange(&range);
  reducer.SetMaxEntryTm(&latest);
  std::string row;
  ASSERT_EQ(reducer.Reduce(kVersions, {}, &meta, AppendToString, &row), 0);
  EXPECT_EQ(ToHex(row), ToHex(FromHex("01 6400000000000000 84"
                                      "0100 61  10 2c01000000000000 01 4e"
                                      "  10 c800000000000000 01 4f  90 9600000000000000 01 6d"
                                      "0100 62  01 7800000000000000  14 9600000000000000"
                                      "  10 8c00000000000000 01 79  90 8200000000000000 01 77"
                                      "0100 64  90 9001000000000000 01 44")));
  EXPECT_TRUE(meta.HasDeletes());
  // The row delete gives the 100 and d gives the 400. The value of c at 500 is outside the
  // projection and must not widen the range.
  EXPECT_EQ(std::tuple(range.mints_, range.maxts_, latest.entryTS), std::tuple(100, 400, 400));

  ParsedRow parsed;
  parsed.Clear(row.data());
  ASSERT_EQ(DecodeInto(row, &parsed), 0);
  // The row delete takes ten bytes and a name has a two-byte length before it, so a starts at 12.
  // Its one byte, three values of eleven bytes and the next length lead to 48 for b.
  EXPECT_THAT(parsed.coff, ElementsAre(0, 12, 48, 91));
  EXPECT_THAT(parsed.clen, ElementsAre(0, 1, 1, 1));
  EXPECT_THAT(parsed.versions, ElementsAre(1, 3, 4, 1));
  EXPECT_THAT(parsed.ts, ElementsAre(100, 300, 200, 150, 120, 150, 140, 130, 400));
  EXPECT_EQ(Letters(row), "-NOm-=ywD");

  reducer.Init({.fields = std::span(columns).last(1), .keepDeletes = true, .compressTime = true});
  // Compact times count back from 1000: the delete at 100 is stored as 900, or 84 03, and the
  // value at 400 as 600, or 58 02.
  EXPECT_EQ(Reduced(reducer),
            FromHex("16 e803000000000000 01 04 8403 84 0100 64 90 04 5802 01 44"));
  // No version has bb, yet the row delete stays, since it applies whatever the projection is.
  reducer.Init({.fields = std::span(columns).subspan(2, 1), .keepDeletes = true});
  EXPECT_EQ(Reduced(reducer), FromHex("81 6400000000000000"));
}

TEST(RowReducer, AppliesEachLimit) {
  // Limits differ at their edge: maxCellTS 150 excludes m at 150 itself, while minCellTS 200 keeps
  // O at 200. A minNumValues of 2 saves the two newest values of a column even though they are too
  // old.
  const std::pair<ReducerOptions, const char*> cases[] = {
      {{}, "NOmzywCD"},
      {{.maxNumValues = 1}, "NyCD"},
      {{.maxCellTS = 150, .maxNumValues = 1, .keepDeletes = true}, "-z-y"},
      {{.minCellTS = 200}, "NOCD"},
      {{.minCellTS = 1000, .minNumValues = 2}, "NOywCD"},
      {{.minCellTS = 120, .keepDeletes = true}, "NOmz=ywCD"},
      {{.reqMinCellTS = 250}, "NCD"},
      {{.minDelEntryTS = 1, .keepDeletes = true}, "NOmzywCD"},
      {{.minCellTS = 1000, .keepDeletes = true, .compressTime = true}, ""},
  };
  for (const auto& [options, letters] : cases) {
    EXPECT_EQ(Letters(Reduced(RowColReducer(options))), letters);
  }
  // A value refused by the filter does not use up the limit of one, so a yields O after N is
  // dropped.
  RowColReducer filtered({.maxNumValues = 1});
  filtered.SetFilterKeyValueCB(
      [](void*, KeyValue* kv) { return kv->value_ == "N" || kv->qualifier_ == "c"; }, nullptr);
  EXPECT_EQ(Letters(Reduced(filtered)), "OyD");
}

TEST(RowReducer, EntryTimesOutrankTheOrderOfInputs) {
  const RowColTime entered[] = {{10, 0, 0}, {0, 0, 0}, {20, 0, 0}};
  const std::string put = FromHex("84 0100 61 10 ffffffffffffff7f 01 50 90 5000000000000000 01 51");
  const std::string rowDelete = FromHex("81 6400000000000000");
  for (const bool putIsLater : {false, true}) {
    // The put entered at 15, between the 10 and the 20 that the delete gets in turn. Only a delete
    // that entered later hides it. P is written with the largest 64-bit time, yet the delete at
    // 100 covers it in the second case, so the default 90 takes its place.
    const RowColTime defaults[] = {entered[putIsLater ? 0 : 2], {15, 90, 0}};
    const StringRef rows[] = {rowDelete, put};
    std::string out;
    ASSERT_EQ(RowColReducer().Reduce(rows, defaults, nullptr, AppendToString, &out), 0);
    EXPECT_EQ(Letters(out), putIsLater ? "PQ" : "");
  }
}

TEST(RowReducer, AnyDamageGivesAnErrorOrARowThatDecodes) {
  const RowColReducer reducer({.keepDeletes = true, .compressTime = true});
  const auto check = [&](const std::string& damaged) {
    // A buffer of exactly the right size has no terminator behind it, so a memory checker can
    // notice a read past the end.
    const std::vector<char> exact(damaged.begin(), damaged.end());
    const StringRef rows[] = {kNewest, {exact.data(), exact.size()}};
    std::string out;
    // An error is a valid answer to damage. If the reduce succeeds, its output has to parse to the
    // end.
    if (reducer.Reduce(rows, AppendToString, &out) != 0) return;
    RowColParseCtx ctx(out);
    while (ctx.state != RowColParseCtx::kFinished) ASSERT_EQ(RowColParseNext(&ctx), 0);
  };
  // Each position is tried twice over: the row cut off there, and the row with that byte set to
  // each of its 256 values.
  for (size_t at = 0; at < kMiddle.size(); ++at) {
    check(kMiddle.substr(0, at));
    for (int byte = 0; byte < 256; ++byte) check(std::string(kMiddle).replace(at, 1, 1, byte));
  }
}

TEST(DeleteList, FoldKeepsOnlyDeletesThatAddSomething) {
  RowColDeleteList list;
  for (const RowColTime& time : {RowColTime(60, 90, 0), {50, 100, 0}, {50, 80, 0}, {60, 90, 0}}) {
    list.Add(time, DeleteTypeAll);
  }
  list.Add({55, 95, 0}, DeleteTypeExact);
  list.Add({55, 85, 0}, DeleteTypeExact);
  list.ValidateList();
  // Four deletes were added but {60, 90} came twice, so three remain. {50, 80} is still there, as
  // only Fold removes what another delete covers.
  EXPECT_EQ(list.NumDeletes(DeleteTypeAll), 3);
  // A delete hides only what entered strictly before it: 49 is below 50 and matches, 50 is not.
  EXPECT_TRUE(list.Matches({49, 100, 0}));
  EXPECT_FALSE(list.Matches({50, 100, 0}));

  RowColDeleteList expected;
  expected.Append({50, 100, 0}, DeleteTypeAll);
  expected.Append({60, 90, 0}, DeleteTypeAll);
  // {55, 85} is covered by {60, 90}, which has both the later entry and the later time. {55, 95}
  // stays: 95 is above 90, and the delete up to 100 entered at 50, before 55.
  expected.Append({55, 95, 0}, DeleteTypeExact);
  RowColDeleteList folded;
  list.Fold(nullptr, 0, 0, /*supportsMultiDelAll=*/true, &folded);
  folded.ValidateFoldedList();
  EXPECT_TRUE(folded.Equals(expected));
  // The target is reused, so Fold has to replace its content; without support for several full
  // deletes just one may be left.
  list.Fold(nullptr, 0, 0, /*supportsMultiDelAll=*/false, &folded);
  EXPECT_EQ(folded.NumDeletes(DeleteTypeAll), 1);
}

}  // namespace
}  // namespace vesk::fs::test

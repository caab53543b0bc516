/*
 * Builds the C API's puts, gets, scans and results and checks them byte by byte, first alone and
 * then against a table. A put made by MakePut gets family ids and cell order from Resolve,
 * encodeRow writes it through an EncodedRow, and the output is compared with strings put together
 * from the token helpers. The same helpers make up the replies that the result tests decode. The
 * fixture tests close the loop: encoded rows go into a table and come back through scanners and
 * gets. Many inputs are borrowed pointers, so the tests watch lifetimes: result tests overwrite or
 * free the source first, then read the result. Ids must be set before families are sorted, and
 * both must be done before encoding.
 */
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rowformat/row_encoder.h"
#include "support/bytes.h"
#include "support/result_cells.h"
#include "support/wait_for.h"
#include "table/api_common.h"
#include "table/bulk_load_row.h"
#include "table/c_row_mutations.h"
#include "table/c_row_reads.h"
#include "table/c_row_result.h"
#include "table/scanner.h"
#include "table_fixture.h"

using namespace std::string_literals;

namespace vesk::fs {
namespace {

using test::CellsOf;
using testing::ElementsAre;
using testing::Pair;

const uint8_t* U(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
// Gives the bytes without their length, so callers pass the size separately. Nothing is copied:
// the string must outlive whatever keeps the pointer.
const uint8_t* U(const std::string& s) { return U(s.data()); }

// Token bytes as the encoder writes them with full times: the map token opens a family's columns,
// a column is its 2-byte name length and name, a value is its head (0x80 on the column's last),
// its 8-byte time, and for a binary its 1-byte length and bytes.
const std::string kMap = "\x84";
// Name("a") is 3 bytes, two of length and one of name. An empty name is still 2 bytes, which is
// how an empty qualifier shows up as a column.
std::string Name(std::string_view q) { return Le(q.size(), 2) + std::string(q); }
// Val(9, false, "v9") is 1 + 8 + 1 + 2 = 12 bytes. The last flag adds 0x80 to the head: 0x10
// becomes 0x90. The length takes one byte here, so this describes short values, not the 50000-byte
// one written further down.
std::string Val(int64_t ts, bool last, std::string_view v) {
  return std::string(1, last ? '\x90' : '\x10') + Le(ts, 8) + Le(v.size(), 1) + std::string(v);
}
// Deletes carry a head and a time but no length or value, 9 bytes in all. This head covers
// versions up to the time; DeleteExact differs from it in the head byte alone.
std::string DeleteAll(int64_t ts, bool last = true) { return (last ? "\x81" : "\x01") + Le(ts, 8); }
std::string DeleteExact(int64_t ts, bool last = true) {
  return (last ? "\x94" : "\x14") + Le(ts, 8);
}

// An encoder that writes into a string, and the running count the put buffers keep.
struct EncodedRow {
  // The encoder keeps this object's address as its callback argument, so an EncodedRow must stay
  // where it was built; a copy would go on printing into the first one.
  EncodedRow() { encoder.Init(&Print, this); }
  static void Print(void* arg, const char* bytes, size_t len) {
    auto* self = static_cast<EncodedRow*>(arg);
    self->bytes.append(bytes, len);
    // Counted here as bytes arrive. encodeRow is handed this counter's address, so it can see how
    // much has been printed so far.
    self->counter += len;
  }
  RowColEncoder encoder;
  std::string bytes;
  size_t counter = 0;
};

// Keeps the message's order, so comparing the result checks the order of the families as well as
// their lengths.
std::vector<std::pair<int, uint32_t>> FamiliesOf(const CompressedRow& crow) {
  std::vector<std::pair<int, uint32_t>> families;
  for (const FamilyValueIndex& f : crow.families()) families.emplace_back(f.id(), f.length());
  return families;
}

// Gives the families their ids by name (cf 1, cg 2, ch 7, ci 3) and orders the put as the C API
// does before it sends.
void Resolve(VeskCRowConstraint* rc) {
  for (VeskCColumnFamily* f : rc->columnFamilies) {
    const std::string name(f->getFamily(), f->getFamilyLen());
    // The ids of ch (7) and ci (3) run against the order of their names, so sorting by name
    // instead of id would be caught. Any name other than cf, cg and ch gets 3, so a put should not
    // mix ci with an unlisted name.
    f->setFamilyId(name == "cf" ? 1 : name == "cg" ? 2 : name == "ch" ? 7 : 3);
    // Orders the cells inside the family; without it the encoder would meet them in the order they
    // were added.
    f->preparePutRequest();
  }
  // Has to follow the loop above, since the families are compared by the ids it sets.
  std::sort(rc->columnFamilies.begin(), rc->columnFamilies.end(), sortColumnFamilyFunc);
}

struct CellIn {
  std::string family;
  std::optional<std::string> qualifier;  // None: a NULL qualifier, the whole family.
  // Empty is passed to addCell as a NULL value of length 0, which is what the deletes use.
  std::string value;
  int64_t ts;
  // Matters in the kDeleteExactAsync cases: true at time 40 encodes as DeleteExact(40), false at
  // time 41 as DeleteAll(41).
  bool deleteColumn = false;
};

// A put of `cells`, resolved and ordered. It points at the bytes of its key and cells, as C puts
// do, so they are kept for the whole run.
std::unique_ptr<VeskCPut> MakePut(char type, const std::string& key, std::vector<CellIn> cells) {
  // A list, because its nodes stay put as it grows. In a vector, growth would move the strings,
  // and a short string keeps its bytes inside the object, so earlier puts would be left pointing
  // at freed memory.
  static std::list<std::pair<std::string, std::vector<CellIn>>> kept;
  kept.emplace_back(key, std::move(cells));
  // Taken from the kept copy, not from the parameter, which is gone once this function returns.
  const std::string& k = kept.back().first;
  auto put = std::make_unique<VeskCPut>(type, U(k), k.size(), false);
  for (const CellIn& c : kept.back().second) {
    // The qualifier's NULL and empty forms must stay apart: none gives a NULL pointer, while ""
    // gives a real pointer with length 0 and so names a column.
    put->addCell(c.family.data(), c.family.size(), c.qualifier ? U(*c.qualifier) : nullptr,
                 c.qualifier ? c.qualifier->size() : 0, c.value.empty() ? nullptr : U(c.value),
                 c.value.size(), c.ts, c.deleteColumn);
  }
  // Cells added after this call are neither ordered nor given an id for a new family; a test that
  // adds some calls Resolve again or adds them already in order.
  Resolve(put->getRowConstraint());
  return put;
}

// ---- Encoding ---------------------------------------------------------------------------------

struct EncodingCase {
  const char* name;
  // One of the put type constants, such as kPutAsync; it decides whether a cell is written as a
  // value or as a delete.
  char type;
  std::vector<CellIn> cells;
  std::vector<std::pair<int, std::string>> families;  // Id and bytes, in encoding order.
};

// Each case runs through both forms of encodeRow, the one that fills a CompressedRow and the one
// that fills a CheckAndPutRequest, against a single expected string.
TEST(CPutTest, EachMutationKindEncodesItsCellsAsTheServerReadsThem) {
  // Traced for the first case: the map token (1), name a (3) with x at 3 (11), then name b (3)
  // with v9 at 9 (12) and v5 at 5 (12) make 42 bytes, so family 1 is listed with length 42. The
  // cells went in as b, b, a.
  const std::vector<EncodingCase> cases = {
      {"versions newest first, lower qualifier first",
       kPutAsync,
       {{"cf", "b", "v5", 5}, {"cf", "b", "v9", 9}, {"cf", "a", "x", 3}},
       {{1, kMap + Name("a") + Val(3, true, "x") + Name("b") + Val(9, false, "v9") +
                Val(5, true, "v5")}}},
      {"families by ascending id, each on its own",
       kPutSync,
       {{"ch", "q", "7", 1}, {"ci", "q", "3", 2}},
       {{3, kMap + Name("q") + Val(2, true, "3")}, {7, kMap + Name("q") + Val(1, true, "7")}}},
      {"columns up to a time, and a whole family",
       kDeleteColumnsAsync,
       {{"cf", "q", "", 40}, {"cg", std::nullopt, "", 50}},
       {{1, kMap + Name("q") + DeleteAll(40)}, {2, DeleteAll(50)}}},
      {"a family's deletes head the column deletes of the same family",
       kDeleteColumnsAsync,
       {{"cf", "q", "", 40}, {"cf", std::nullopt, "", 50}, {"cf", std::nullopt, "", 30}},
       {{1, DeleteAll(50, false) + DeleteAll(30, false) + kMap + Name("q") + DeleteAll(40)}}},
      {"an empty qualifier is a column of its own, not the family",
       kDeleteColumnsAsync,
       {{"cf", "", "", 40}, {"cf", std::nullopt, "", 20}},
       {{1, DeleteAll(20, false) + kMap + Name("") + DeleteAll(40)}}},
      {"exact versions of one column are deletes of one column",
       kDeleteExactAsync,
       {{"cf", "q", "", 30, true}, {"cf", "r", "", 7, true}, {"cf", "q", "", 40, true}},
       {{1, kMap + Name("q") + DeleteExact(40, false) + DeleteExact(30) + Name("r") +
                DeleteExact(7)}}},
      {"a cell set twice at one version keeps the value set last",
       kPutAsync,
       {{"cf", "q", "v1", 5}, {"cf", "q", "v9", 9}, {"cf", "q", "v2", 5}, {"cf", "q", "v3", 5}},
       {{1, kMap + Name("q") + Val(9, false, "v9") + Val(5, true, "v3")}}},
      {"exact versions and whole columns",
       kDeleteExactAsync,
       {{"cf", "q", "", 40, true}, {"cf", "r", "", 41}},
       {{1, kMap + Name("q") + DeleteExact(40) + Name("r") + DeleteAll(41)}}},
      {"the server's time for cells without one",
       kPutAsync,
       {{"cf", "q", "v", VeskCPut::kLatest}},
       {{1, kMap + Name("q") + Val(VeskCPut::kLatest, true, "v")}}},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = MakePut(c.type, "row", c.cells);
    EncodedRow out;
    out.bytes = "key";  // The row's key precedes its families in a request.
    // Set by hand because the key was assigned directly and did not pass through Print. The
    // counter has to agree with the bytes already in the buffer.
    out.counter = 3;
    CompressedRow crow;
    // A NULL BulkLoadRow selects the put request form. The count starts at 3, yet family lengths
    // must leave the key out: in the ch and ci case each family is 1 + 3 + 11 = 15 bytes, listed
    // as (3, 15) and (7, 15), while the buffer holds 33.
    ASSERT_EQ(put->encodeRow(&crow, nullptr, &out.encoder, out.counter, &out.counter, false), 0);
    std::string expected = "key";
    std::vector<std::pair<int, uint32_t>> families;
    for (const auto& [id, bytes] : c.families) {
      expected += bytes;
      families.emplace_back(id, bytes.size());
    }
    // Compared as hex because the bytes are mostly unprintable and a mismatch would be hard to
    // read.
    EXPECT_EQ(test::ToHex(out.bytes), test::ToHex(expected));
    EXPECT_EQ(FamiliesOf(crow), families);

    // The check-and-put form writes the same bytes and the same family lengths.
    EncodedRow cap;
    // This form takes no counter. It is handed the buffer, whose off the callback below moves
    // forward by the bytes printed.
    TempBuf buf;
    struct Counting {
      EncodedRow* row;
      TempBuf* buf;
    } counting{&cap, &buf};
    // Replaces the callback that the constructor installed, so cap's own counter stays at 0 and
    // off does the counting.
    cap.encoder.Init(
        [](void* arg, const char* bytes, size_t len) {
          auto* self = static_cast<Counting*>(arg);
          self->row->bytes.append(bytes, len);
          self->buf->off += len;
        },
        &counting);
    CheckAndPutRequest req;
    ASSERT_EQ(put->encodeRow(&cap.encoder, &buf, &req, false), 0);
    // This form writes the families without the row's key, so the key is put in front before
    // comparing.
    EXPECT_EQ(test::ToHex("key" + cap.bytes), test::ToHex(expected));
    std::vector<std::pair<int, uint32_t>> putFamilies;
    for (const FamilyValueIndex& f : req.putfamilies())
      putFamilies.emplace_back(f.id(), f.length());
    EXPECT_EQ(putFamilies, families);
  }
}

TEST(CPutTest, AQualifierTooLongForAColumnFailsTheRow) {
  // A column's name length has 2 bytes and so ends at 65535. 65536 is the first length that does
  // not fit; cut to 2 bytes it would read as 0.
  const std::string longQualifier(65536, 'q');
  auto put = MakePut(kPutAsync, "row", {{"cf", longQualifier, "v", 1}});
  EncodedRow out;
  CompressedRow crow;
  // The refusal comes back as the return value, so a caller has to check it before using the bytes
  // or the family list.
  EXPECT_EQ(put->encodeRow(&crow, nullptr, &out.encoder, 0, &out.counter, false), -1);
}

// The parts are encoded already, so the encoder adds no tokens of its own. Resolve is not called,
// and the families come out in the order they were added: 2, 1, 3.
TEST(CPutTest, AJsonRowCopiesItsEncodedPartsFamilyByFamily) {
  const std::string key = "doc";
  VeskCPut put(kPutAsync, U(key), key.size(), /*isJson=*/true);
  const std::string first = "\x01\x02\x03"s;
  const std::string second = "\x04\x05"s;
  put.addFamily(2, "cg", 2, second.data(), second.size());
  put.addFamily(1, "cf", 2, first.data(), first.size());
  put.addFamily(3, "ci", 2, nullptr, 0);  // A family the document does not touch.
  // Each added part counts as one cell, the empty one too.
  EXPECT_EQ(put.getNumCells(), 3);
  // Key 3, parts 3 and 2: 8 bytes. Unlike ordinary cells, a part adds no 8 bytes for a time.
  EXPECT_EQ(put.getRowSize(), 3 + 3 + 2);
  EncodedRow out;
  CompressedRow crow;
  ASSERT_EQ(put.encodeRow(&crow, nullptr, &out.encoder, 0, &out.counter, false), 0);
  EXPECT_EQ(out.bytes, second + first);
  // The untouched family still gets an entry, with length 0, so lengths added up along the list
  // still find each family's bytes.
  EXPECT_THAT(FamiliesOf(crow), ElementsAre(Pair(2, 2), Pair(1, 3), Pair(3, 0)));
}

TEST(CPutTest, ABulkLoadRowGetsEachFamilysLengthAndTimeRange) {
  auto put =
      MakePut(kPutAsync, "row",
              {{"cf", "a", "x", 30}, {"cf", "b", "y", 10}, {"cg", "c", "z", VeskCPut::kLatest}});
  EncodedRow out;
  BulkLoadRow brow;
  // Here the CompressedRow is NULL and the BulkLoadRow receives the family details.
  ASSERT_EQ(put->encodeRow(nullptr, &brow, &out.encoder, 0, &out.counter, false), 0);
  ASSERT_EQ(brow.nFam, 2);
  EXPECT_EQ(brow.famInfos[0].id, 1);
  // The map token, then two columns of 3 for the name, 1 for the head, 8 for the time and 2 for
  // the value with its length: 1 + 2 * 14 = 29.
  EXPECT_EQ(brow.famInfos[0].len, 1 + 2 * (3 + 1 + 8 + 2));
  // The cells came with times 30 and 10, so the range is gathered over the cells and does not
  // depend on their order.
  EXPECT_EQ(brow.famInfos[0].timeRange.mints_, 10);
  EXPECT_EQ(brow.famInfos[0].timeRange.maxts_, 30);
  // Times the server assigns say nothing of the range.
  EXPECT_EQ(brow.famInfos[1].timeRange.mints_, std::numeric_limits<int64_t>::max());
  // With no time taken into account, the smallest stays at the type's maximum and the largest at
  // its minimum. A minimum above the maximum marks a range that holds nothing.
  EXPECT_EQ(brow.famInfos[1].timeRange.maxts_, std::numeric_limits<int64_t>::min());
  // Both families together: 29 bytes for family 1 and 1 + 14 = 15 for family 2, so 44.
  EXPECT_EQ(out.counter, 2 + 2 * (3 + 1 + 8 + 2) + 3 + 1 + 8 + 2);

  // More families than a bulk load row holds are refused before anything is written.
  VeskCPut wide(kPutAsync, U("row"), 3, false);
  // Filled completely before any pointer is taken: growing the vector afterwards would move the
  // names that the put's families are built from.
  std::vector<std::string> names;
  for (int i = 0; i < BulkLoadRow::kMaxFamilies + 1; ++i) names.push_back("f" + std::to_string(i));
  for (int i = 0; i < BulkLoadRow::kMaxFamilies + 1; ++i) {
    wide.addCell(names[i].data(), names[i].size(), U("q"), 1, U("v"), 1, 1, false);
    // Numbered by hand because Resolve would give all of these names the same id, 3.
    wide.getRowConstraint()->columnFamilies[i]->setFamilyId(i + 1);
  }
  BulkLoadRow full;
  EncodedRow none;
  EXPECT_EQ(wide.encodeRow(nullptr, &full, &none.encoder, 0, &none.counter, false), E2BIG);
  EXPECT_EQ(full.nFam, 0);
  // Nothing printed means that a caller has no half-written row to take back out of its buffer.
  EXPECT_EQ(none.counter, 0u);
}

// getRowSize adds up the key, and for each cell its qualifier, value and 8 bytes of time, then
// keeps the sum. prepareForEnqueue and both forms of encodeRow drop the kept sum, so the next call
// counts afresh.
TEST(CPutTest, TheRowSizeIsCountedOncePerSendAndSaturates) {
  const std::string key = "abc";
  VeskCPut put(kPutAsync, U(key), key.size(), false);
  put.addCell("cf", 2, U("q"), 1, U("vv"), 2, 1, false);
  // Key 3, qualifier 1, value 2 and time 8 make 14; the family's name is not counted.
  EXPECT_EQ(put.getRowSize(), 3 + 1 + 2 + 8);
  put.addCell("cf", 2, U("r"), 1, U("w"), 1, 1, false);
  EXPECT_EQ(put.getRowSize(), 14) << "kept within one send";

  // Sent again with more cells: the size covers them.
  put.prepareForEnqueue();
  // The two cells together: 14 for the key and q, then 10 for r, which the kept size had left out
  // until now.
  EXPECT_EQ(put.getRowSize(), 14 + 1 + 1 + 8);

  // Encoding ends the send, whichever form encodes it.
  for (bool checkAndPut : {false, true}) {
    SCOPED_TRACE(checkAndPut ? "check-and-put" : "put request");
    // 24 in the first pass and 34 in the second, as each pass leaves one more cell behind. This
    // call also makes the put hold a kept size, which the encoding must then drop.
    const int before = put.getRowSize();
    EncodedRow out;
    // Needed in each pass, because the cell added at the end of the pass before has not been
    // ordered yet.
    Resolve(put.getRowConstraint());
    CompressedRow crow;
    TempBuf buf;
    CheckAndPutRequest req;
    ASSERT_EQ(checkAndPut ? put.encodeRow(&out.encoder, &buf, &req, false)
                          : put.encodeRow(&crow, nullptr, &out.encoder, 0, &out.counter, false),
              0);
    put.addCell("cf", 2, U("s"), 1, U("x"), 1, 1, false);
    // If encoding had left the kept size in place, this would still equal before. In the second
    // pass the added cell repeats one already there at the same version, and it is counted all the
    // same.
    EXPECT_EQ(put.getRowSize(), before + 1 + 1 + 8);
  }

  // A counter's value counts 8 bytes.
  VeskCPut amounts(kPutSync, U(key), key.size(), false);
  amounts.addCell("cf", 2, U("q"), 1, nullptr, 0, 1, false);
  // The amount is set on the cell directly; addCell was given no value bytes, so the size has to
  // come from this flag.
  amounts.getRowConstraint()->columnFamilies[0]->kvs[0]->longValueSet = true;
  // Key 3, qualifier 1, time 8 and the number's 8: 20.
  EXPECT_EQ(amounts.getRowSize(), 3 + 1 + 8 + 8);

  // Cells of more than 2 GiB in all neither wrap nor go negative: the put path refuses the size.
  VeskCPut huge(kPutAsync, U(key), key.size(), false);
  // Three lengths of 2^30 add up to 3221225472, above the 2147483647 an int32_t holds. Each points
  // at a single byte, so this put can be measured but must not be encoded.
  for (int i = 0; i < 3; ++i) huge.addCell("cf", 2, U("q"), 1, U("v"), size_t{1} << 30, 1, false);
  EXPECT_EQ(huge.getRowSize(), std::numeric_limits<int32_t>::max());
}

// An append is sent as two parallel lists, the qualifiers grouped by family and the values in one
// flat list. They belong together by position, so both must walk the cells in the same order.
TEST(CPutTest, AppendsNameEachCellAndSendItsValue) {
  auto put = MakePut(kPutSync, "row", {{"cg", "b", "BB", 1}, {"cf", "a", "A", 1}});
  // Added after Resolve has run. That holds here because cg already has its id and c sorts after
  // b.
  put->addCell("cg", 2, U("c"), 1, nullptr, 0, 1, false);
  // Family index 1 is cg, now behind cf, and cell index 1 is the c just added.
  VeskCKeyValue* counter = put->getRowConstraint()->columnFamilies[1]->kvs[1];
  counter->longValue = 0x0102030405060708;
  counter->longValueSet = true;
  RowConstraint constraint;
  AppendRequest req;
  // Fills both messages in one walk: cf's a, then cg's b and c.
  ASSERT_EQ(put->readKeyValues(&constraint, &req, false), 0);
  ASSERT_EQ(constraint.qualifiers_size(), 2);
  EXPECT_EQ(constraint.qualifiers(0).family(), 1);
  EXPECT_THAT(constraint.qualifiers(0).qualifiers(), ElementsAre("a"));
  EXPECT_EQ(constraint.qualifiers(1).family(), 2);
  EXPECT_THAT(constraint.qualifiers(1).qualifiers(), ElementsAre("b", "c"));
  // A cell holding a number is sent as its 8 bytes, at the same position as any other value.
  EXPECT_THAT(req.values(), ElementsAre("A", "BB", Le(0x0102030405060708, 8)));

  // Positions run on across families: 0 is a, 1 is b, 2 is c. Outside that range, on either side,
  // the answer is NULL.
  EXPECT_EQ(put->getKeyValue(2), counter);
  EXPECT_EQ(put->getKeyValue(3), nullptr);
  EXPECT_EQ(put->getKeyValue(-1), nullptr);
}

TEST(CPutTest, ARowEncodedBeforehandIsItsOwnTypeAndKey) {
  std::string bytes = "key+row";
  // Points at the string's bytes, so bytes has to live as long as the put is used.
  iovec vec = {bytes.data(), bytes.size()};
  CompressedRow crow;
  // Tells the key from the rest: the first 3 of the 7 bytes are the key, and the payload length of
  // 7 covers both.
  crow.set_compressedkeylength(3);
  crow.set_payloadlength(7);
  // A value the callback is not called with, so a callback that never ran would be noticed.
  int called = -1;
  VeskCPut put(
      9, &crow, &vec, 1, false, [](void* arg, int err) { *static_cast<int*>(arg) = err; }, &called);
  EXPECT_EQ(put.getType(), 0);
  // Such a put is marked to be freed by the flush, unlike the plain one below, whose creator keeps
  // it.
  EXPECT_TRUE(put.shouldBeFreedDuringFlush());
  EXPECT_EQ(*put.getKey(), "key");
  EXPECT_EQ(put.getRowSize(), 7);
  EXPECT_EQ(put.getARow()->streamId, 9u);
  put.gatewayCallback(5);
  EXPECT_EQ(called, 5);

  VeskCPut plain(kDeleteExactAsync, U("k"), 1, false);
  EXPECT_EQ(plain.getType(), kDeleteExactAsync);
  EXPECT_FALSE(plain.shouldBeFreedDuringFlush());
}

// ---- Completion -------------------------------------------------------------------------------

struct Completions {
  // What is recorded depends on the test: the chain test pushes the put's index, the resend test
  // pushes the status.
  std::vector<int> order;
  int status = 0;
};

// The parameter of one put's callback. It carries the put itself so that the callback can delete
// it.
struct ChainedPut {
  Completions* seen;
  int index;
  VeskCPut* put;
};

// A full buffer of one-cell puts, called back on a write-queue thread's stack. Each callback frees
// its own put.
void* CallBackChain(void* arg) {
  auto* chain = static_cast<std::vector<ChainedPut>*>(arg);
  // Called on the first put alone; the others are reached through their next links, with the same
  // status.
  chain->front().put->callBack(5);
  return nullptr;
}

// 128 KiB shared among 7000 puts is under 19 bytes each, too little for a stack frame per put. The
// chain therefore has to be walked in a loop, and a put's next link read before its callback frees
// it.
TEST(CPutTest, AFlushCallsBackAChainOfSevenThousandPutsInOrderOnASmallStack) {
  constexpr int kPuts = 7000;
  Completions seen;
  // Sized once and not grown afterwards, since each callback parameter is the address of an
  // element.
  std::vector<ChainedPut> chain(kPuts);
  for (int i = 0; i < kPuts; ++i) {
    chain[i] = {&seen, i, new VeskCPut(kPutAsync, U("k"), 1, false)};
    chain[i].put->addCell("cf", 2, U("q"), 1, U("v"), 1, 1, false);
    chain[i].put->setCallBackParam(&chain[i]);
    chain[i].put->setCallBackMethod([](int status, void* param) {
      auto* self = static_cast<ChainedPut*>(param);
      self->seen->order.push_back(self->index);
      self->seen->status = status;
      // From here on the put is gone, so callBack may not touch it after the callback returns.
      delete self->put;
    });
    if (i > 0) chain[i - 1].put->setNext(chain[i].put);
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, CallBackChain, &chain), 0);
  // The join comes before seen is read. It orders the thread's writes before the checks below, so
  // no lock is needed.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(seen.order.size(), size_t{kPuts});
  // Together with the count above, this shows that the callbacks followed the links from the first
  // put to the last.
  EXPECT_TRUE(std::is_sorted(seen.order.begin(), seen.order.end()));
  EXPECT_EQ(seen.status, 5);
}

TEST(CUpdateAndGetTest, TheLastRowsStatusesStand) {
  VeskCUpdateAndGet sink(1);
  UpdateAndGetResponse empty;
  // A status set beforehand must survive a response without rows, which has nothing to replace it
  // with.
  sink.setConditionStatus(4);
  EXPECT_EQ(sink.processResponse(&empty, 0), 0);
  EXPECT_EQ(sink.getConditionStatus(), 4);

  UpdateAndGetResponse resp;
  resp.set_status(0);
  auto* row = resp.add_rows();
  row->set_condition_status(1);
  row->set_update_status(13);
  row = resp.add_rows();
  row->set_condition_status(0);
  row->set_update_status(11);
  EXPECT_EQ(sink.processResponse(&resp, 0), 0);
  // The rows carry (1, 13) and (0, 11). Each row overwrites the one before, leaving 0 and 11.
  EXPECT_EQ(sink.getConditionStatus(), 0);
  EXPECT_EQ(sink.getUpdateStatus(), 11);
  sink.setConditionSuccess(false);
  // A failure given as a bool has no code of its own and is stored as EINVAL, replacing the 0 from
  // the response.
  EXPECT_EQ(sink.getConditionStatus(), EINVAL);
}

// ---- Read constraints -------------------------------------------------------------------------

TEST(CReadTest, ConstraintsSendTheirFamiliesQualifiersTimesAndVersions) {
  VeskCGet get(U("row"), 3);
  // The same column is asked for twice, and then the whole family. The message below must name q
  // once, and the later NULL qualifier does not widen cf to all its columns.
  get.addColumn("cf", 2, U("q"), 1, false, 0);
  get.addColumn("cf", 2, U("q"), 1, false, 0);
  get.addColumn("cf", 2, nullptr, 0, false, 0);
  get.addColumn("cg", 2, nullptr, 0, false, 0);
  for (VeskCColumnFamily* f : get.rowConstraint().columnFamilies) {
    // cf gets the higher id although it was added first, so the sort has real work to do and cg
    // comes out in front.
    f->setFamilyId(f->compareFamily("cf", 2) ? 9 : 4);
  }
  std::sort(get.rowConstraint().columnFamilies.begin(), get.rowConstraint().columnFamilies.end(),
            sortColumnFamilyFunc);

  RowConstraint defaults;
  // With nothing set on the get, no time bounds are sent at all and one version is asked for.
  get.getRowConstraint()->encodeRowConstraintMsg(&defaults, false, false);
  EXPECT_FALSE(defaults.has_mintimestamp());
  EXPECT_FALSE(defaults.has_maxtimestamp());
  EXPECT_EQ(defaults.maxversions(), 1);
  ASSERT_EQ(defaults.qualifiers_size(), 2);
  EXPECT_EQ(defaults.qualifiers(0).family(), 4);
  EXPECT_EQ(defaults.qualifiers(0).qualifiers_size(), 0);  // The whole family.
  EXPECT_EQ(defaults.qualifiers(1).family(), 9);
  EXPECT_THAT(defaults.qualifiers(1).qualifiers(), ElementsAre("q"));

  // How a single time becomes a range. The upper bound is exclusive, so time 100 is sent as 100 to
  // 101; kLatest is sent with a lower bound and no upper one.
  struct TimeCase {
    int64_t ts;
    int64_t min;
    bool hasMax;
    int64_t max;
  };
  for (const TimeCase& c :
       {TimeCase{100, 100, true, 101}, TimeCase{VeskCPut::kLatest, VeskCPut::kLatest, false, 0}}) {
    // The same get is used for both cases, so each setting has to replace the last one entirely,
    // including the upper bound that the second case lacks.
    get.setTimeStamp(c.ts);
    get.setNumVersions(3);
    RowConstraint msg;
    get.getRowConstraint()->encodeRowConstraintMsg(&msg, false, false);
    EXPECT_EQ(msg.mintimestamp(), c.min);
    EXPECT_EQ(msg.has_maxtimestamp(), c.hasMax);
    if (c.hasMax) {
      EXPECT_EQ(msg.maxtimestamp(), c.max);
    }
    EXPECT_EQ(msg.maxversions(), 3);
  }

  // A filter cut off before its closing parenthesis does not parse: none is kept, none is lent.
  EXPECT_EQ(get.setFilter("ValueFilter(=, 'binary:x')", 25), EINVAL);
  EXPECT_EQ(get.getFilterMsg(), nullptr);
  // With no filter lent, the caller still hands back the NULL it got, and that has to be accepted.
  get.releaseFilterMsg(nullptr);

  VeskCScan scan;
  EXPECT_EQ(scan.getNumMaxRows(), 32768u);
  // A scan without a start key lends an empty key rather than NULL. What is lent goes back through
  // releaseStartKey.
  StringRef* start = scan.getStartKey();
  EXPECT_TRUE(start->empty());
  scan.releaseStartKey(start);
}

TEST(CReadTest, CellsSortByQualifierBytesThenNewestFirstAndEqualOnesKeepTheirOrder) {
  auto put = MakePut(kPutAsync, "row",
                     {{"cf", "ab", "1", 1},
                      {"cf", "a", "2", 2},
                      {"cf", "ab", "7", 7},
                      {"cf", "", "0", 0},
                      {"cf", "\xff", "f", 0},
                      {"cf", "ab", "7b", 7}});
  std::vector<std::string> order;
  std::vector<std::pair<bool, bool>> marks;
  // The values serve as labels here, showing where each of the added cells ended up.
  for (const VeskCKeyValue* kv : put->getRowConstraint()->columnFamilies[0]->kvs) {
    order.emplace_back(reinterpret_cast<const char*>(kv->value), kv->valLength);
    marks.emplace_back(kv->firstCell, kv->lastCell);
  }
  // Qualifiers compare as unsigned bytes, so 0xff comes last; as signed chars it would sort before
  // a. The two cells at version 7 both remain, in the order added. That matters when encoding,
  // where the later of two equal cells is the one kept.
  EXPECT_THAT(order, ElementsAre("0", "2", "7", "7b", "1", "f"));
  // The marks frame each column: the three ab cells read first, neither, last, and a column of one
  // cell is both. The encoder needs the end of a column to set 0x80 on its last value.
  EXPECT_THAT(marks, ElementsAre(Pair(true, true), Pair(true, true), Pair(true, false),
                                 Pair(false, false), Pair(false, true), Pair(true, true)));
}

// What a read object or a family cannot use is refused with its code, and nothing is kept of it.
TEST(CReadTest, FiltersAndCellPositionsThatCannotBeUsedAreRefused) {
  VeskCGet get(nullptr, 0);
  VeskCScan scan;
  VeskCColumnFamily family(/*copyValues=*/true);
  family.addKeyValue(U("q"), 1, U("v"), 1, 5);
  const std::string row = "qv";
  VeskCRowcolColumnFamily scanned(U(row.data()), 1);
  // Locates the cell inside row: the qualifier is 1 byte at offset 0, the value 1 byte at offset
  // 1, the time 5.
  scanned.addOffset(0, 1, 1, 1, 5);
  VeskCCell cell;
  // The calls share the objects above by reference, so a refusal that left something behind would
  // show in a later call or in the checks after the loop. UINT32_MAX is tried because adding 1 to
  // it wraps to 0, which would pass a careless bound check.
  const struct {
    const char* what;
    std::function<int()> call;
    int answer;
  } cases[] = {
      {"no filter for a get", [&] { return get.setFilter(nullptr, 3); }, EINVAL},
      {"no filter for a scan", [&] { return scan.setFilter(nullptr, 3); }, EINVAL},
      {"a scan filter cut short", [&] { return scan.setFilter("KeyOnlyFilter(", 14); }, EINVAL},
      {"the cell after the last", [&] { return family.getCellAt(1, &cell); }, ERANGE},
      {"the last cell of all", [&] { return family.getCellAt(UINT32_MAX, &cell); }, ERANGE},
      {"a qualifier it lacks", [&] { return family.getCell(U("x"), 1, &cell); }, ENOENT},
      {"a scanned cell after the last", [&] { return scanned.getCellAt(1, &cell); }, ERANGE},
      {"a scanned qualifier it lacks", [&] { return scanned.getCell(U("qq"), 2, &cell); }, ENOENT},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.answer) << c.what;
  EXPECT_EQ(get.getFilterMsg(), nullptr);
  EXPECT_EQ(scan.getFilterMsg(), nullptr);
  // After all the refusals, the valid position still answers.
  ASSERT_EQ(scanned.getCellAt(0, &cell), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell.getValue()), cell.getValLen()), "v");
}

TEST(CIncrementTest, AmountsGoFamilyByFamilyAndNoFamilyIsReadWhole) {
  VeskCIncrement inc(kPutSync, U("row"), 3);
  VeskCCell cell;
  cell.setFamily("cf", 2);
  cell.setQualifier(U("a"), 1);
  inc.addCell(&cell, 5);
  // The cell is only a carrier and is used again; each addCell must take what it needs before the
  // qualifier changes.
  cell.setQualifier(U("b"), 1);
  inc.addCell(&cell, -2);
  Resolve(inc.getRowConstraint());
  RowConstraint msg;
  inc.encodeRowConstraintMsg(&msg, false, false);
  EXPECT_TRUE(msg.has_readallcfs());
  // The field is present and false: the message says outright that families are not read whole,
  // instead of leaving it to a default.
  EXPECT_FALSE(msg.readallcfs());
  EXPECT_FALSE(msg.has_maxversions());
  IncrementRequest req;
  inc.encodeIncDeltas(&req);
  // Amounts travel without names, in the order of the columns in the constraint, so a negative one
  // keeps its place behind a.
  EXPECT_THAT(req.amount(), ElementsAre(5, -2));
  EXPECT_EQ(inc.getNumColumns(), 2);
}

// ---- Results ----------------------------------------------------------------------------------

// Family 2: column a with two versions; family 5: columns b and c.
const std::string kFamily2 = kMap + Name("a") + Val(9, false, "a9") + Val(4, true, "a4");
// This family is 1 + 3 + 11 + 3 + 11 = 29 bytes and the one above 1 + 3 + 12 + 12 = 28; the length
// checks below rest on these sizes.
const std::string kFamily5 = kMap + Name("b") + Val(3, true, "b") + Name("c") + Val(2, true, "c");

// Describes a row inside a reply: it starts at offset, and the families' bytes follow each other
// from there in the order of values, with the given lengths.
GetResponse_Row GetRow(uint32_t offset, std::vector<std::pair<int, uint32_t>> values) {
  GetResponse_Row row;
  row.set_row_status(0);
  row.set_offset(offset);
  for (auto [id, length] : values) {
    FamilyValueIndex* v = row.add_values();
    v->set_id(id);
    v->set_length(length);
  }
  return row;
}

TEST(CResultTest, AGetRowOwnsCopiesOfItsKeyAndCells) {
  std::string key = "kkkk";
  std::string reply = "other row" + kFamily2 + kFamily5;
  VeskCResult result(nullptr, 0, "/t", 2, U(key), key.size(), false, false);
  // The row starts at 9, behind the 9 bytes of "other row". Family 2 takes 28 bytes from there and
  // family 5 the 29 after them.
  ASSERT_EQ(result.extractResult(reply, GetRow(9, {{2, kFamily2.size()}, {5, kFamily5.size()}})),
            0);
  key.assign("xxxx");
  // Wiped in place before the cells are read; a result still pointing into the reply would now
  // show zeros.
  reply.assign(reply.size(), '\0');
  EXPECT_THAT(CellsOf(result),
              ElementsAre("kkkk/2/a@9=a9", "kkkk/2/a@4=a4", "kkkk/5/b@3=b", "kkkk/5/c@2=c"));
  EXPECT_EQ(result.getJsonCFOffset(1), -1);  // Located by offset only in a JSON row.

  VeskCCell cell;
  EXPECT_EQ(result.getCell(5, U("c"), 1, &cell), 0);
  EXPECT_EQ(cell.getTs(), 2);
  // A missing column and, below, a missing family give the same code.
  EXPECT_EQ(result.getCell(5, U("z"), 1, &cell), ENOENT);
  EXPECT_EQ(result.getCell(6, U("c"), 1, &cell), ENOENT);

  // A missing row: no families, no cells.
  VeskCResult missing(nullptr, 0, "/t", 2, U("k"), 1, false, false);
  // Succeeds with no values at all, so an absent row is not an error. Asking it by position then
  // gives ERANGE and by name ENOENT.
  ASSERT_EQ(missing.extractResult(reply, GetRow(0, {})), 0);
  EXPECT_EQ(missing.getCellAt(0, &cell), ERANGE);
  EXPECT_EQ(missing.getCell(2, U("a"), 1, &cell), ENOENT);
}

TEST(CResultTest, AGetRowOutsideItsReplyOrNotDecodingIsRefused) {
  // A column whose name would run past the end of the bytes.
  const std::string reply = "\x84\xff\xff" + kFamily2;
  const uint32_t n = kFamily2.size();
  struct Case {
    const char* name;
    GetResponse_Row row;
  };
  // The reply is 3 + 28 = 31 bytes. Offset 32 lies outside it, and a length of 29 from offset 3
  // ends at 32. In the wrapping case 28 and twice 0xffffffff add up to 26 in 32 bits, which would
  // seem to fit, so the sum must not be taken that way. The last case claims a name of 65535
  // bytes.
  const std::vector<Case> cases = {
      {"offset past the end", GetRow(reply.size() + 1, {{2, 0}})},
      {"length past the end", GetRow(3, {{2, n + 1}})},
      {"lengths that wrap", GetRow(3, {{2, n}, {5, 0xffffffff}, {6, 0xffffffff}})},
      {"bytes that are no row", GetRow(0, {{2, 3}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VeskCResult result(nullptr, 0, "/t", 2, U("k"), 1, false, false);
    // Negative here, while the cell lookups answer with positive codes.
    EXPECT_EQ(result.extractResult(reply, c.row), -EINVAL);
  }
  VeskCResult exact(nullptr, 0, "/t", 2, U("k"), 1, false, false);
  // The boundary itself: 3 + 28 ends exactly at the reply's last byte and is accepted.
  EXPECT_EQ(exact.extractResult(reply, GetRow(3, {{2, n}})), 0);
}

TEST(CResultTest, AJsonGetLocatesItsFamiliesInTheReply) {
  const std::string reply(40, 'j');
  VeskCResult result(nullptr, 0, "/t", 2, U("k"), 1, false, /*isJson=*/true);
  ASSERT_EQ(result.extractResult(reply, GetRow(5, {{1, 10}, {2, 20}})), 0);
  EXPECT_EQ(result.getNumFam(), 2);
  // Offsets count from the start of the row, not of the reply: the first family is at 0 and the
  // second behind its 10 bytes.
  EXPECT_EQ(result.getJsonCFOffset(0), 0);
  EXPECT_EQ(result.getJsonCFOffset(1), 10);
  StringRef buffer;
  result.getRowBuffer(buffer);
  // A JSON row is lent from the reply without a copy, so the reply must outlive the buffer. It
  // begins at 5 and covers 10 + 20 bytes.
  EXPECT_EQ(buffer.data(), reply.data() + 5);
  EXPECT_EQ(buffer.size(), 30u);
}

TEST(CResultTest, IncrementAndAppendResultsOutliveTheMutationsBytes) {
  std::string key = "row";
  std::string family = "cf";
  std::string qualifiers = "abc";
  auto inc = std::make_unique<VeskCIncrement>(kPutSync, U(key), key.size());
  VeskCCell cell;
  cell.setFamily(family.data(), family.size());
  for (int i = 0; i < 3; ++i) {
    // Each qualifier is one byte inside the shared string "abc", so overwriting that string later
    // disturbs all three at once.
    cell.setQualifier(U(qualifiers) + i, 1);
    inc->addCell(&cell, 1);
  }
  Resolve(inc->getRowConstraint());

  // One cell for three columns cannot be matched by position, so the response is refused and no
  // result is made.
  IncrementResponse short_;
  short_.add_cells()->set_newvalue(1);
  EXPECT_EQ(inc->processResponse(&short_), -EINVAL);
  EXPECT_EQ(inc->getResult(), nullptr);

  IncrementResponse resp;
  resp.set_status(0);
  resp.set_timestamp(77);
  for (int status : {0, EACCES, 0}) {
    IncrementResponse::Cell* c = resp.add_cells();
    c->set_status(status);
    // cells_size already includes the cell just added, so the values are 101, 102 and 103.
    c->set_newvalue(100 + resp.cells_size());
  }
  // The status of the second cell is returned even though the third succeeded, and the result is
  // still built with all three.
  EXPECT_EQ(inc->processResponse(&resp), EACCES);
  std::unique_ptr<VeskCResult> result(inc->getResult());
  // Once the result has a new owner, the mutation is told to forget it, before the mutation itself
  // is destroyed.
  inc->resetResult();
  inc.reset();
  key.assign("xxx");
  family.assign("xx");
  qualifiers.assign("xxx");
  std::vector<std::string> cells;
  // Ends at the first position without a cell, so the count is checked by the comparison after the
  // loop.
  for (uint32_t i = 0; result->getCellAt(i, &cell) == 0; ++i) {
    int64_t value = 0;
    ASSERT_EQ(cell.getValLen(), sizeof value);
    // Copied out rather than read through a cast pointer, as the value's bytes need not be aligned
    // for an int64_t.
    std::memcpy(&value, cell.getValue(), sizeof value);
    cells.push_back(std::string(reinterpret_cast<const char*>(cell.getRow()), cell.getRowLen()) +
                    "/" + std::string(cell.getFamily(), cell.getFamilyLen()) + ":" +
                    std::string(reinterpret_cast<const char*>(cell.getQualifier()), 1) + "@" +
                    std::to_string(cell.getTs()) + "=" + std::to_string(value));
  }
  EXPECT_THAT(cells, ElementsAre("row/cf:a@77=101", "row/cf:b@77=102", "row/cf:c@77=103"));

  // An append hands each new value to the cell at its position across families.
  auto put =
      MakePut(kPutSync, "r", {{"cg", "x", "1", 1}, {"cf", "y", "2", 1}, {"cf", "z", "3", 1}});
  // After Resolve the cells stand as cf:y, cf:z, cg:x, although x was added first. The new values
  // Y, Z, X are given in that order.
  AppendResponse appended;
  appended.set_timestamp(5);
  for (const char* v : {"Y", "Z", "X"}) appended.add_newvalues(v);
  put->processResponse(&appended);
  EXPECT_EQ(put->getResult(), nullptr) << "no result was asked for";
  put->setNeedResult(true);
  put->processResponse(&appended);
  ASSERT_NE(put->getResult(), nullptr);
  std::unique_ptr<VeskCResult> appendResult(put->getResult());
  put->resetResult();
  EXPECT_THAT(CellsOf(*appendResult), ElementsAre("r/1/y@5=Y", "r/1/z@5=Z", "r/2/x@5=X"));
}

TEST(CResultTest, ScanResultsShareOneNamePerFamily) {
  std::map<int, SharedStringRef*>* names = nullptr;
  auto scan = std::make_unique<VeskCScan>();
  names = scan->getFamilyIdMap();
  auto* cf = new SharedStringRef(StringRef(duplicateString("cf", 2), 2), false, true);
  // The map's own reference, which brings the count to 1.
  cf->ref0();
  names->emplace(3, cf);

  const std::string data = "key1" + kFamily5;
  int32_t ids[] = {3};
  int32_t lengths[] = {static_cast<int32_t>(kFamily5.size())};
  auto Scanned = [&] {
    ScannedRow row;
    row.keyLength = 4;
    row.rowLength = kFamily5.size();
    // The cast satisfies the field's type. The data holds the 4 bytes of the key and then the 29
    // of family 5's row, here filed under id 3.
    row.data = const_cast<char*>(data.data());
    row.fIds = ids;
    row.fLengths = lengths;
    row.families = 1;
    return row;
  };
  ParsedRow prow;
  std::vector<std::unique_ptr<VeskCResult>> results;
  for (int i = 0; i < 2; ++i) {
    results.push_back(std::make_unique<VeskCResult>(nullptr, 0, "/t", 2, nullptr, 0, true, false));
    ScannedRow row = Scanned();
    ASSERT_EQ(results.back()->parseScannedRow(row, prow, false), 0);
    // The name is found in the map, so neither a client nor a table is needed.
    ASSERT_EQ(results.back()->populateFamilyNames(nullptr, nullptr, names), 0);
  }
  // One reference for the map and one for each of the two results.
  EXPECT_EQ(cf->refCount(), 3u);
  results[0].reset();
  // Drops the map's reference and the map with it, so names may not be used from here on. One
  // result is left holding the name.
  scan.reset();
  // A copying cell, filled twice, keeps its bytes after the result is gone.
  VeskCCell cell(/*doesCopyMem=*/true);
  ASSERT_EQ(results[1]->getCellAt(0, &cell), 0);
  // The second fill has to replace the first one's copies; the cell ends up with column c, as the
  // value checked at the end shows.
  ASSERT_EQ(results[1]->getCellAt(1, &cell), 0);
  // The copying cell took the name's bytes and no reference, so the count is the remaining
  // result's alone.
  EXPECT_EQ(cf->refCount(), 1u);
  // Releases the last reference, so cf itself must not be touched after this.
  results[1].reset();
  // Compared as a C string, so the cell's copy of the name has to end in a zero byte.
  EXPECT_STREQ(cell.getFamily(), "cf");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell.getRow()), cell.getRowLen()), "key1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell.getValue()), cell.getValLen()), "c");
}

// ---- Through the stand-in ---------------------------------------------------------------------

class CRowObjectsTest : public TableTest {
 protected:
  // Scans the whole table into C results, which it gives back after the scanner is gone.
  std::vector<std::unique_ptr<VeskCResult>> ScanResults(Inode& table) {
    std::vector<std::unique_ptr<VeskCResult>> results;
    Scanner scanner;
    // Serves as both start and end key; empty at both ends leaves the scan unbounded.
    const StringRef none;
    EXPECT_EQ(scanner.Init(client_.get(), &table, &none, &none, RowConstraint(), false, false), 0);
    ScannedRow scanned[8];
    ParsedRow prow;
    // Starts at 1 just to enter the loop. Next then sets it, and a batch of 0 rows means the end.
    for (int got = 1; got > 0;) {
      EXPECT_EQ(scanner.Next(8, scanned, &got), 0);
      for (int i = 0; i < got; ++i) {
        results.push_back(
            std::make_unique<VeskCResult>(nullptr, 0, "/t", 2, nullptr, 0, true, false));
        // prow is used again for each row and scanned for each batch, so a result may not depend
        // on either after this.
        EXPECT_EQ(results.back()->parseScannedRow(scanned[i], prow, false), 0);
        // The names are looked up while the client and table are at hand; with no map given, they
        // come from there.
        EXPECT_EQ(results.back()->populateFamilyNames(client_.get(), &table, nullptr), 0);
      }
    }
    EXPECT_EQ(scanner.Close(), 0);
    return results;
  }
};

TEST_F(CRowObjectsTest, RowsEncodedByCPutsScanIntoResultsThatOutliveTheScanner) {
  InodeRef table = MakeTable("/t", {"m"});
  std::vector<std::unique_ptr<VeskCPut>> puts;
  std::vector<PutRow> rows;
  const std::vector<std::string> keys = {"a1", "b2", "n3"};
  for (const std::string& key : keys) {
    puts.push_back(MakePut(
        kPutAsync, key,
        {{"cf", "q", "v1-" + key, 10}, {"cf", "p", "v2-" + key, 20}, {"cg", "r", "w-" + key, 30}}));
    EncodedRow out;
    CompressedRow crow;
    ASSERT_EQ(puts.back()->encodeRow(&crow, nullptr, &out.encoder, 0, &out.counter, false), 0);
    PutRow row{key, {}};
    // Cuts the encoded bytes back into families by their lengths. For key a1, family 1 is 1 + 2 *
    // (3 + 15) = 37 bytes and family 2 is 1 + 3 + 14 = 18, so the cuts are at 0 and 37 and the row
    // ends at 55.
    size_t at = 0;
    for (const FamilyValueIndex& f : crow.families()) {
      row.families.emplace_back(f.id(), out.bytes.substr(at, f.length()));
      at += f.length();
    }
    rows.push_back(row);
  }
  // a1 and b2 sort before the table's m and n3 after it, so the rows go in by two calls.
  ASSERT_EQ(Put(*table, {rows[0], rows[1]}), 0);
  ASSERT_EQ(Put(*table, {rows[2]}), 0);

  std::vector<std::unique_ptr<VeskCResult>> results = ScanResults(*table);
  ASSERT_EQ(results.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    // The scan returns p before q although q was added first, and the rows in the order of their
    // keys.
    EXPECT_THAT(CellsOf(*results[i]),
                ElementsAre(k + "/1/p@20=v2-" + k, k + "/1/q@10=v1-" + k, k + "/2/r@30=w-" + k));
    VeskCCell cell;
    ASSERT_EQ(results[i]->getCell(2, U("r"), 1, &cell), 0);
    EXPECT_EQ(std::string(cell.getFamily(), cell.getFamilyLen()), "cg");
  }
}

TEST_F(CRowObjectsTest, APutSentAgainWithMoreCellsIsWrittenWholeThroughThePutBuffer) {
  InodeRef table = MakeTable("/t");
  auto put = MakePut(kPutAsync, "row", {{"cf", "q", "v", 1}});
  Completions seen;
  put->setCallBackParam(&seen);
  put->setCallBackMethod([](int status, void* param) {
    // Records the status and leaves the put alone, as this put is sent twice.
    auto* self = static_cast<Completions*>(param);
    self->order.push_back(status);
  });
  // As the C API sends: the size is counted afresh, and the common layer adds its own.
  const auto send = [&] {
    put->prepareForEnqueue();
    // One byte per family, 7 per cell and the row size. The first send is 1 + 7 + 13 = 21; the
    // second, with the big cell, is 2 + 14 + 50022 = 50038.
    const uint64_t size = put->getNumFamilies() + 7 * put->getNumCells() + put->getRowSize();
    return table->PutRow(*client_, put.get(), size, false, nullptr, nullptr);
  };
  ASSERT_EQ(send(), 0);
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  // Checked without waiting, so the callback must have run by the time the flush returns.
  ASSERT_THAT(seen.order, ElementsAre(0));

  // Far more than the first send's size: reserved from the old size, it would not fit.
  const std::string big(50000, 'b');
  put->addCell("cg", 2, U("r"), 1, U(big), big.size(), 2, false);
  // The new family has no id until this runs, and the families need sorting again.
  Resolve(put->getRowConstraint());
  ASSERT_EQ(send(), 0);
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  ASSERT_THAT(seen.order, ElementsAre(0, 0));

  std::vector<std::unique_ptr<VeskCResult>> results = ScanResults(*table);
  ASSERT_EQ(results.size(), 1u);
  // The second send writes q again at the same version, and the row still shows it once.
  EXPECT_THAT(CellsOf(*results[0]), ElementsAre("row/1/q@1=v", "row/2/r@2=" + big));
}

// Families named as the C API names them before it sends: cf is 1, cg is 2.
template <typename Families>
void ResolveIds(Families& families) {
  // Any family other than cf becomes 2, so this suits lists made of cf and cg. Unlike Resolve it
  // leaves the cells as they are.
  for (VeskCColumnFamily* f : families) f->setFamilyId(f->compareFamily("cf", 2) ? 1 : 2);
  std::sort(families.begin(), families.end(), sortColumnFamilyFunc);
}

TEST_F(CRowObjectsTest, CPutsWrittenThroughTheCommonLayerComeBackThroughCGetsAndCScans) {
  InodeRef table = MakeTable("/t", {"m"});
  const std::vector<std::string> keys = {"a1", "k2", "p3", "z4"};
  // Atomic because the callbacks may run on another thread while the test polls it.
  std::atomic<int> completed = 0;
  std::vector<std::unique_ptr<VeskCPut>> puts;
  std::vector<ApiCommonPut*> rows;
  for (const std::string& key : keys) {
    puts.push_back(
        MakePut(kPutAsync, key, {{"cf", "q", "v-" + key, 5}, {"cg", "r", "w-" + key, 6}}));
    puts.back()->setCallBackParam(&completed);
    puts.back()->setCallBackMethod([](int status, void* param) {
      // A failed put is not counted, so the wait below would run out instead of passing.
      if (status == 0) ++*static_cast<std::atomic<int>*>(param);
    });
    puts.back()->prepareForEnqueue();
    rows.push_back(puts.back().get());
  }
  ASSERT_EQ(apiCommonPutOrDelete(rows, table.get(), client_.get(), true, true, false), 0);
  // The puts and the counter must stay alive until the last callback, hence the wait before going
  // on.
  ASSERT_TRUE(test::WaitFor([&] { return completed == 4; }));

  // Gets of every row and of one that is missing: each key its own cells, none for the missing.
  std::vector<std::string> getKeys = keys;
  // Lands at index 2, between k2 and p3, so a result shifted by one position would show up in the
  // rows behind it.
  getKeys.insert(getKeys.begin() + 2, "m0");
  std::vector<std::unique_ptr<VeskCGet>> gets;
  std::vector<ApiCommonGet*> getList;
  for (const std::string& key : getKeys) {
    gets.push_back(std::make_unique<VeskCGet>(U(key), key.size()));
    gets.back()->setTable("/t", 2);
    // cf is asked for whole and cg by the single qualifier r, so one get covers both kinds of
    // request.
    gets.back()->addColumn("cf", 2, nullptr, 0, false, 0);
    gets.back()->addColumn("cg", 2, U("r"), 1, false, 0);
    ResolveIds(gets.back()->rowConstraint().columnFamilies);
    getList.push_back(gets.back().get());
  }
  ASSERT_EQ(apiCommonGet(getList, false, table.get(), client_.get(), nullptr), 0);
  // Done before any result is read, and once for the list, through the first get. The results
  // checked below must therefore hold their own bytes.
  apiCommonFreeArenas(gets.front()->getAllocator());
  for (size_t i = 0; i < getKeys.size(); ++i) {
    const std::string& k = getKeys[i];
    std::unique_ptr<VeskCResult> result(gets[i]->getResult());
    gets[i]->resetResult();
    // The missing row gets a result too, one without cells, so a caller need not test for NULL to
    // find an absent row.
    ASSERT_NE(result, nullptr) << k;
    ASSERT_EQ(result->populateFamilyNames(client_.get(), table.get(), nullptr), 0);
    if (k == "m0") {
      EXPECT_EQ(result->getCellCount(), 0u);
      continue;
    }
    EXPECT_THAT(CellsOf(*result), ElementsAre(k + "/1/q@5=v-" + k, k + "/2/r@6=w-" + k));
  }

  // A scan of family cf, its results read after the scanner is gone.
  VeskCScan scan;
  scan.setTable("/t", 2);
  scan.addColumn("cf", 2, nullptr, 0);
  ResolveIds(scan.rowConstraint.columnFamilies);
  std::vector<std::unique_ptr<VeskCResult>> results;
  Scanner* scanner = apiCommonGetScanner(&scan, table.get(), client_.get());
  // Four rows in batches of up to 3 take more than one call; a batch of 0 ends the loop.
  for (int got = 1; got > 0;) {
    std::vector<std::unique_ptr<VeskCResult>> batch;
    std::vector<ApiCommonResult*> sinks;
    for (int i = 0; i < 3; ++i) {
      batch.push_back(std::make_unique<VeskCResult>(nullptr, 0, "/t", 2, nullptr, 0, true, false));
      sinks.push_back(batch.back().get());
    }
    ASSERT_EQ(apiCommonScanNext(sinks, table.get(), scanner, &got), 0);
    // Results past got were not filled in. They stay in batch and are freed with it.
    for (int i = 0; i < got; ++i) {
      // Passing the scan's map lets the results share one name per family. They are read after the
      // scanner is deleted, while the scan itself still exists.
      ASSERT_EQ(batch[i]->populateFamilyNames(client_.get(), table.get(), scan.getFamilyIdMap()),
                0);
      results.push_back(std::move(batch[i]));
    }
  }
  // The scanner came back as a raw pointer that the caller owns: closed first, then deleted.
  ASSERT_EQ(scanner->Close(), 0);
  delete scanner;
  ASSERT_EQ(results.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    // The rows also hold cg, which must not appear because the scan asked for cf.
    EXPECT_THAT(CellsOf(*results[i]), ElementsAre(k + "/1/q@5=v-" + k));
    VeskCCell cell;
    ASSERT_EQ(results[i]->getCellAt(0, &cell), 0);
    EXPECT_EQ(std::string(cell.getFamily(), cell.getFamilyLen()), "cf");
  }
}

}  // namespace
}  // namespace vesk::fs

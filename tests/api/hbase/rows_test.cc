// Gets, mutations and results of the asynchronous table interface, against the stand-in cluster.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/program_id.h"
#include "dbserver.pb.h"
#include "hb_fixture.h"
#include "row_helpers.h"
#include "support/fake_clock.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Each test builds gets, mutations and scanners through the C-style hb_ calls, sends them to a
// cluster object held by the fixture, and compares what the callbacks deliver with plain strings
// such as "f1:a@6=2". A send goes through the fixture's client, and its outcome lands in an Inbox,
// or a Resender, passed as the callback's context, so that object has to outlive the callback.
// Tests wait on the Inbox before reading it, except where the callback is expected inside the call
// itself. Results belong to the test once delivered and are destroyed by it. The cluster can also
// recreate or split a table, fail calls or hold them while requests are under way.
constexpr Procedure kGet{ProgramId::DBServer, GetProc};
constexpr Procedure kIncrement{ProgramId::DBServer, IncrementProc};
constexpr Procedure kPut{ProgramId::DBServer, PutProc};

// The literal 2 passed next to this name throughout is its length, so a longer name means changing
// those calls as well.
constexpr char kTable[] = "/t";

// Filled by position, so the field order is part of its use: {"f1", "a", "1", 5} writes the cell
// that reads back as "f1:a@5=1".
struct CellIn {
  std::string family;
  std::string qualifier;
  std::string value;
  int64_t ts;
};

// Gives the tests one table and synchronous wrappers for writing. The wrappers use EXPECT rather
// than ASSERT because they return values, and a fatal assertion can only stand in a function
// returning void.
class HbRowsTest : public HbTest {
 protected:
  // The table is made before the base class sets itself up. f1 keeps three versions, which the
  // reads of older cells rely on; f2 is left with its default.
  void SetUp() override {
    cluster_.MakeTable(kTable, {.families = {{.name = "f1", .maxVersions = 3}, {.name = "f2"}}});
    HbTest::SetUp();
  }

  // Hands the same handle back so that a creation can be wrapped in the call, as in
  // OnTable(make()). It takes puts, deletes, increments and appends alike.
  static hb_mutation_t OnTable(hb_mutation_t mutation) {
    EXPECT_EQ(hb_mutation_set_table(mutation, kTable, 2), 0);
    return mutation;
  }

  // Sends and waits for the callback; its error. The cells' bytes are the caller's.
  int32_t Send(hb_mutation_t mutation, hb_result_t* result = nullptr) {
    // The inbox lives on this stack frame and the callback writes into it, so the wait below has
    // to finish before the function returns.
    Inbox inbox;
    EXPECT_EQ(hb_mutation_send(client_, mutation, Inbox::Mutation, &inbox), 0);
    EXPECT_TRUE(inbox.WaitFor(1));
    const Delivery got = inbox.at(0);
    // A caller that passes a pointer takes over the result and must destroy it, after checking it
    // for null. Without a pointer the result is destroyed here, if there is one, so that callers
    // interested in the error alone leak nothing.
    if (result != nullptr) {
      *result = got.result;
    } else if (got.result != nullptr) {
      EXPECT_EQ(hb_result_destroy(got.result), 0);
    }
    return got.err;
  }

  // A put written at once.
  int32_t Put(const std::string& key, const std::vector<CellIn>& cells) {
    hb_put_t put = nullptr;
    // The key goes in with its explicit length, as do the family, qualifier and value below, so
    // none of them needs a terminator.
    EXPECT_EQ(hb_put_create(B(key), key.size(), &put), 0);
    OnTable(put);
    for (const CellIn& c : cells) {
      EXPECT_EQ(hb_put_add_ts_column(put, c.family.data(), c.family.size(), B(c.qualifier),
                                     c.qualifier.size(), B(c.value), c.value.size(), c.ts),
                0);
    }
    // Send waits for the callback without flushing, so the put must not sit in the client's
    // buffers waiting for more.
    EXPECT_EQ(hb_mutation_set_bufferable(put, 0), 0);
    const int32_t err = Send(put);
    // The handle is still this function's after the callback, since Inbox::Mutation is paired with
    // an explicit destroy. Destroying it before Send returns would pull it from under the request.
    EXPECT_EQ(hb_mutation_destroy(put), 0);
    return err;
  }

  // Lets the caller narrow the delete between creation and sending. A configure that adds nothing
  // leaves a delete of the whole row.
  int32_t Delete(const std::string& key, const std::function<void(hb_delete_t)>& configure) {
    hb_delete_t del = nullptr;
    EXPECT_EQ(hb_delete_create(B(key), key.size(), &del), 0);
    OnTable(del);
    configure(del);
    EXPECT_EQ(hb_mutation_set_bufferable(del, 0), 0);
    const int32_t err = Send(del);
    EXPECT_EQ(hb_mutation_destroy(del), 0);
    return err;
  }
};

// Names and qualifiers are read by their lengths: the bytes after them are not the caller's.
TEST_F(HbRowsTest, RowsAreReadByColumnTimeAndVersionAndDeletedByVersionFamilyAndRow) {
  // Two versions of f1:a and one cell of f2:b. Times 5, 6 and 7 are all different, so each read
  // below can be told apart by the time it returns.
  ASSERT_EQ(Put("r1", {{"f1", "a", "1", 5}, {"f1", "a", "2", 6}, {"f2", "b", "x", 7}}), 0);

  // With no version count set, a get returns the newest version of each column: f1:a at 6 hides
  // the one at 5.
  EXPECT_THAT(RowCells(kTable, "r1"), ElementsAre("f1:a@6=2", "f2:b@7=x"));
  EXPECT_THAT(RowCells(kTable, "r1",
                       [](hb_get_t get) {
                         // The family is given as "f1x" with length 2, so only "f1" counts. The
                         // NULL qualifier asks for the whole family.
                         ASSERT_EQ(hb_get_add_column(get, "f1x", 2, nullptr, 0), 0);
                         // Asking for two versions brings back the one at 5 as well, newest first.
                         ASSERT_EQ(hb_get_set_num_versions(get, 2), 0);
                       }),
              ElementsAre("f1:a@6=2", "f1:a@5=1"));
  // An exact time picks the version at 5 although a newer one exists, and leaves out f2:b, whose
  // only cell is at 7.
  EXPECT_THAT(
      RowCells(kTable, "r1", [](hb_get_t get) { ASSERT_EQ(hb_get_set_timestamp(get, 5), 0); }),
      ElementsAre("f1:a@5=1"));
  EXPECT_THAT(RowCells(kTable, "r1",
                       [](hb_get_t get) {
                         ASSERT_EQ(hb_get_add_column(get, "f2", 2, B("b"), 1), 0);
                         // The cell's time equals the start of the range 7 to 8, so this read also
                         // shows that the lower bound is inclusive.
                         ASSERT_EQ(hb_get_set_timerange(get, 7, 8), 0);
                       }),
              ElementsAre("f2:b@7=x"));

  ASSERT_EQ(Delete("r1",
                   [](hb_delete_t del) {
                     // An exact delete removes the version at 6 alone, so the older one at 5 comes
                     // into view in the next read. The qualifier "ab" with length 1 means "a";
                     // reading both bytes would delete nothing here.
                     ASSERT_EQ(hb_delete_add_column_exact(del, "f1x", 2, B("ab"), 1, 6), 0);
                   }),
            0);
  EXPECT_THAT(RowCells(kTable, "r1"), ElementsAre("f1:a@5=1", "f2:b@7=x"));
  // A NULL qualifier deletes the family, whatever length comes with it.
  ASSERT_EQ(Delete("r1",
                   [](hb_delete_t del) {
                     // INT64_MAX as the time covers whatever versions the family holds. f1 has to
                     // survive this, which the next read checks.
                     ASSERT_EQ(hb_delete_add_column(del, "f2x", 2, nullptr, 3, INT64_MAX), 0);
                   }),
            0);
  EXPECT_THAT(RowCells(kTable, "r1"), ElementsAre("f1:a@5=1"));
  // A delete without columns takes the rest of the row, here the version of f1:a at 5.
  ASSERT_EQ(Delete("r1", [](hb_delete_t) {}), 0);
  EXPECT_THAT(RowCells(kTable, "r1"), IsEmpty());
}

// Only a NULL qualifier stands for the whole family: an empty one names the column of no name,
// for gets and scanners as for deletes.
TEST_F(HbRowsTest, AnEmptyQualifierReadsTheColumnOfNoNameAndANullOneTheFamily) {
  // Built by hand rather than through Put because the cell form of the call is wanted, with a
  // qualifier pointer that is not NULL and a length of zero.
  hb_put_t put = nullptr;
  ASSERT_EQ(hb_put_create(B("r1"), 2, &put), 0);
  OnTable(put);
  std::string family = "f1", blank = "blank";
  // The qualifier points at the same bytes as the value but has length 0, so the column has an
  // empty name while the value is the full "blank". If the length were ignored, the cell would
  // read back as "f1:blank@5=blank".
  hb_cell_t cell = {.family = reinterpret_cast<byte_t*>(family.data()),
                    .family_len = family.size(),
                    .qualifier = reinterpret_cast<byte_t*>(blank.data()),
                    .qualifier_len = 0,
                    .value = reinterpret_cast<byte_t*>(blank.data()),
                    .value_len = blank.size(),
                    .ts = 5};
  ASSERT_EQ(hb_put_add_cell(put, &cell), 0);
  // A second, named column in the same family. Without it, the read by empty qualifier and the
  // read of the whole family would return the same cells.
  ASSERT_EQ(hb_put_add_ts_column(put, "f1", 2, B("a"), 1, B("1"), 1, 5), 0);
  ASSERT_EQ(hb_mutation_set_bufferable(put, 0), 0);
  ASSERT_EQ(Send(put), 0);
  ASSERT_EQ(hb_mutation_destroy(put), 0);
  EXPECT_THAT(
      RowCells(kTable, "r1",
               [](hb_get_t get) { ASSERT_EQ(hb_get_add_column(get, "f1", 2, B(""), 0), 0); }),
      ElementsAre("f1:@5=blank"));
  EXPECT_THAT(
      RowCells(kTable, "r1",
               [](hb_get_t get) { ASSERT_EQ(hb_get_add_column(get, "f1", 2, nullptr, 0), 0); }),
      ElementsAre("f1:@5=blank", "f1:a@5=1"));

  // The scanner gets the same pair of questions as the gets above, and both passes read the same
  // unchanged row.
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty qualifier" : "NULL qualifier");
    hb_scanner_t scanner = nullptr;
    ASSERT_EQ(hb_scanner_create(client_, &scanner), 0);
    ASSERT_EQ(hb_scanner_set_table(scanner, kTable, 2), 0);
    // The length is 0 in both passes; the pointer alone decides between the column of no name and
    // the whole family.
    ASSERT_EQ(hb_scanner_add_column(scanner, B("f1"), 2, empty ? B("") : nullptr, 0), 0);
    Inbox inbox;
    ASSERT_EQ(hb_scanner_next(scanner, Inbox::Batch, &inbox), 0);
    ASSERT_TRUE(inbox.WaitFor(1));
    ASSERT_EQ(inbox.at(0).err, 0);
    // The table holds one row, so one batch with one result is the complete answer. The assertion
    // also guards the index into the batch below.
    ASSERT_EQ(inbox.at(0).batch.size(), 1u);
    const std::vector<std::string> expected =
        empty ? std::vector<std::string>{"f1:@5=blank"}
              : std::vector<std::string>{"f1:@5=blank", "f1:a@5=1"};
    EXPECT_EQ(CellsOf(inbox.at(0).batch[0]), expected);
    // Each result in a batch is destroyed separately; destroying the scanner is a step of its own.
    for (hb_result_t result : inbox.at(0).batch) EXPECT_EQ(hb_result_destroy(result), 0);
    // Destroying a scanner is reported by callback too, so this second inbox must stay in scope
    // until that has arrived.
    Inbox gone;
    ASSERT_EQ(hb_scanner_destroy(scanner, Inbox::ScannerGone, &gone), 0);
    ASSERT_TRUE(gone.WaitFor(1));
  }
}

TEST_F(HbRowsTest, ResultsHandOutCellsByColumnByPositionAndAllAtOnce) {
  ASSERT_EQ(Put("r1", {{"f1", "a", "1", 5}, {"f2", "b", "x", 7}}), 0);
  // One result with exactly two cells serves all lookups up to its destroy; the out-of-range
  // checks and the count depend on that number.
  hb_result_t result = SendGet(kTable, "r1").result;
  ASSERT_NE(result, nullptr);

  const hb_cell_t* cell = nullptr;
  // Both names carry extra bytes past their lengths: "f2:b" with length 2 means "f2", and "bc"
  // with length 1 means "b".
  ASSERT_EQ(hb_result_get_cell(result, B("f2:b"), 2, B("bc"), 1, &cell), 0);
  EXPECT_EQ(Text(cell->value, cell->value_len), "x");
  EXPECT_EQ(Text(cell->row, cell->row_len), "r1");
  EXPECT_EQ(cell->ts, 7);
  EXPECT_EQ(cell->flags_, 0);
  EXPECT_EQ(cell->private_, nullptr);
  // A column that is missing from a known family gives ENOENT and sets the out pointer to NULL,
  // replacing the cell left there by the lookup before.
  EXPECT_EQ(hb_result_get_cell(result, B("f1"), 2, B("zz"), 2, &cell), ENOENT);
  EXPECT_EQ(cell, nullptr);
  // A recognisable address that is not a cell and is never dereferenced. It shows that a lookup
  // refused for its family leaves the out pointer as it was, unlike the ENOENT case above, which
  // clears it.
  const hb_cell_t* untouched = reinterpret_cast<const hb_cell_t*>(&result);
  EXPECT_NE(hb_result_get_cell(result, B("nofamily"), 8, B("a"), 1, &untouched), 0);
  EXPECT_EQ(untouched, reinterpret_cast<const hb_cell_t*>(&result));
  // The result has cells 0 and 1, so 2 is the first index past the end.
  EXPECT_EQ(hb_result_get_cell_at(result, 2, &cell), ERANGE);
  // Cut down to 32 bits, this index would become 0 and find a cell. ERANGE shows that the full
  // size_t is compared.
  EXPECT_EQ(hb_result_get_cell_at(result, size_t{1} << 32, &cell), ERANGE);

  // Two arrays are fetched from one result to show that every call builds its own.
  const hb_cell_t** first = nullptr;
  const hb_cell_t** second = nullptr;
  size_t count = 0;
  ASSERT_EQ(hb_result_get_cells(result, &first, &count), 0);
  ASSERT_EQ(count, 2u);
  ASSERT_EQ(hb_result_get_cells(result, &second, &count), 0);
  for (size_t i = 0; i < count; ++i) {
    // The cell structs are separate objects in each array, yet equal byte for byte. As the structs
    // hold pointers, equality also means that both copies point at the same row, family, qualifier
    // and value bytes.
    EXPECT_NE(first[i], second[i]);
    EXPECT_EQ(std::memcmp(first[i], second[i], sizeof(hb_cell_t)), 0);
  }
  EXPECT_EQ(Text(first[0]->family, first[0]->family_len), "f1");
  // The array comes from malloc as far as the caller is concerned and is released with free, one
  // call for each hb_result_get_cells. The cells in it are not freed one by one, and the result
  // has its own destroy.
  std::free(first);
  std::free(second);
  EXPECT_EQ(hb_result_destroy(result), 0);

  // A row that is not there: a result without cells.
  const Delivery nothing = SendGet(kTable, "nothing");
  result = nothing.result;
  ASSERT_EQ(nothing.err, 0);
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(hb_result_get_cells(result, &first, &count), 0);
  EXPECT_EQ(count, 0u);
  // An empty result still hands out an array that is not NULL, so a count of 0 is the sign of
  // emptiness and the array is freed like any other.
  EXPECT_NE(first, nullptr);
  std::free(first);
  EXPECT_EQ(hb_result_destroy(result), 0);
}

TEST_F(HbRowsTest, BadArgumentsAndHandlesOfAnotherKindAreRefused) {
  hb_put_t put = nullptr;
  hb_delete_t del = nullptr;
  hb_increment_t inc = nullptr;
  hb_append_t append = nullptr;
  hb_get_t get = nullptr;
  ASSERT_EQ(hb_put_create(B("k"), 1, &put), 0);
  ASSERT_EQ(hb_delete_create(B("k"), 1, &del), 0);
  ASSERT_EQ(hb_increment_create(B("k"), 1, &inc), 0);
  ASSERT_EQ(hb_append_create(B("k"), 1, &append), 0);
  ASSERT_EQ(hb_get_create(B("k"), 1, &get), 0);
  // The smallest cell that is accepted: a family, with NULL and zero elsewhere. Each variant below
  // changes one field of it, so a refusal can be put down to that field.
  hb_cell_t cell = {};
  cell.family = const_cast<byte_t*>(B("f1"));
  cell.family_len = 2;
  hb_cell_t noFamily = cell;
  noFamily.family = nullptr;
  // A NULL pointer goes with length 0 in the base cell and is accepted; the same pointer with
  // length 1 is a contradiction and is refused. The value variant below works the same way.
  hb_cell_t nullQualifier = cell;
  nullQualifier.qualifier_len = 1;
  hb_cell_t nullValue = cell;
  nullValue.value_len = 1;
  hb_cell_t negative = cell;
  negative.ts = -1;

  // The cases run in order on shared handles, and some depend on earlier ones. The up-to delete
  // marks del, so the exact delete after it is refused while another up-to delete is still
  // accepted. Keep that order when adding cases.
  const struct {
    const char* what;
    std::function<int32_t()> call;
    int32_t answer;
  } cases[] = {
      {"put without key", [] { return hb_put_create(nullptr, 1, nullptr); }, EINVAL},
      {"get without pointer", [] { return hb_get_create(nullptr, 0, nullptr); }, EINVAL},
      {"empty value", [&] { return hb_put_add_column(put, "f1", 2, B("q"), 1, B(""), 0); }, EINVAL},
      {"negative put time",
       [&] { return hb_put_add_ts_column(put, "f1", 2, B("q"), 1, B("v"), 1, -1); }, EINVAL},
      {"put cell on an increment", [&] { return hb_put_add_cell(inc, &cell); }, EINVAL},
      {"put column on a get", [&] { return hb_put_add_column(get, "f1", 2, B("q"), 1, B("v"), 1); },
       EINVAL},
      {"cell without family", [&] { return hb_put_add_cell(put, &noFamily); }, EINVAL},
      {"NULL qualifier with a length", [&] { return hb_append_add_column(append, &nullQualifier); },
       EINVAL},
      {"NULL value with a length", [&] { return hb_put_add_cell(put, &nullValue); }, EINVAL},
      {"negative cell time", [&] { return hb_increment_add_column(inc, &negative, 1); }, EINVAL},
      {"increment without family", [&] { return hb_increment_add_column(inc, &noFamily, 1); },
       EINVAL},
      {"cell with family alone", [&] { return hb_put_add_cell(put, &cell); }, 0},
      {"bufferable increment", [&] { return hb_mutation_set_bufferable(inc, 0); }, EINVAL},
      {"bufferable append", [&] { return hb_mutation_set_bufferable(append, 1); }, EINVAL},
      {"bufferable delete", [&] { return hb_mutation_set_bufferable(del, 0); }, 0},
      {"durability", [&] { return hb_mutation_set_durability(put, DURABILITY_USE_DEFAULT); },
       EOPNOTSUPP},
      {"durability of a get", [&] { return hb_mutation_set_durability(get, DURABILITY_SYNC_WAL); },
       EINVAL},
      {"up-to delete", [&] { return hb_delete_add_column(del, "f1", 2, B("q"), 1, 9); }, 0},
      {"then an exact one", [&] { return hb_delete_add_column_exact(del, "f1", 2, B("q"), 1, 9); },
       EINVAL},
      {"then another up-to", [&] { return hb_delete_add_column(del, "f1", 2, nullptr, 0, 9); }, 0},
      {"negative delete time", [&] { return hb_delete_set_timestamp(del, -5); }, EINVAL},
      {"table of a result", [&] { return hb_mutation_set_table(get, kTable, 2); }, EINVAL},
      {"empty table", [&] { return hb_get_set_table(get, kTable, 0); }, EINVAL},
      {"negative get range", [&] { return hb_get_set_timerange(get, 5, -1); }, EINVAL},
      {"reversed get range", [&] { return hb_get_set_timerange(get, 9, 5); }, 0},
      {"NULL filter", [&] { return hb_get_set_filter(get, nullptr, 3); }, EINVAL},
      {"negative filter length", [&] { return hb_get_set_filter(get, B("KeyOnlyFilter()"), -1); },
       EINVAL},
      {"filter", [&] { return hb_get_set_filter(get, B("KeyOnlyFilter()"), 15); }, 0},
      {"malformed filter", [&] { return hb_get_set_filter(get, B("KeyOnlyFilter("), 14); }, EINVAL},
      {"result key of a get",
       [&] {
         // Both out pointers are valid, so the refusal comes from the handle being a get and not a
         // result.
         const byte_t* key;
         size_t len;
         return hb_result_get_key(get, &key, &len);
       },
       EINVAL},
      {"destroy get as mutation", [&] { return hb_mutation_destroy(get); }, EINVAL},
  };
  // EXPECT lets the remaining cases run after a mismatch, with the case's text naming the one that
  // failed.
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.answer) << c.what;

  hb_put_t other = nullptr;
  ASSERT_EQ(hb_put_create(B("k"), 1, &other), 0);
  ASSERT_EQ(hb_delete_add_column_exact(other, "f1", 2, B("q"), 1, 9), EINVAL) << "not a delete";
  hb_delete_t exact = nullptr;
  ASSERT_EQ(hb_delete_create(B("k"), 1, &exact), 0);
  // An exact delete accepts a negative time, although setting a delete's overall time to -5 was
  // refused above.
  EXPECT_EQ(hb_delete_add_column_exact(exact, "f1", 2, B("q"), 1, -3), 0);
  // The mix is refused in this order as well: once a delete has an exact column, an up-to column
  // can't join it.
  EXPECT_EQ(hb_delete_add_column(exact, "f1", 2, B("q"), 1, 9), EINVAL);
  // Puts, deletes, increments and appends share one destroy call. The get needs its own;
  // hb_mutation_destroy refused it in the cases above and left it intact.
  for (hb_mutation_t m : {put, del, inc, append, other, exact})
    EXPECT_EQ(hb_mutation_destroy(m), 0);
  EXPECT_EQ(hb_get_destroy(get), 0);
}

// A NULL handle or pointer is refused with 22. A send, flush or destroy without its handle still
// calls back, at once and on the caller's thread, with 22; one without a callback has nobody to
// tell and answers 22 itself.
TEST_F(HbRowsTest, NullHandlesAndPointersAreRefusedAndCallsWithoutAHandleCallBackAtOnce) {
  // Exactly one cell is written, so in the cases below index 0 is valid and index 1 is the first
  // that gives ERANGE.
  ASSERT_EQ(Put("r1", {{"f1", "a", "1", 5}}), 0);
  hb_get_t get = nullptr;
  ASSERT_EQ(hb_get_create(B("r1"), 2, &get), 0);
  ASSERT_EQ(hb_get_set_table(get, kTable, 2), 0);
  Inbox got;
  ASSERT_EQ(hb_get_send(client_, get, Inbox::Get, &got), 0);
  ASSERT_TRUE(got.WaitFor(1));
  // The result, get, put and scanner are all real handles. Each case then spoils a single
  // argument, so the answer can be traced to it.
  const hb_result_t result = got.at(0).result;
  ASSERT_NE(result, nullptr);
  hb_put_t put = nullptr;
  ASSERT_EQ(hb_put_create(B("r1"), 2, &put), 0);
  hb_scanner_t scanner = nullptr;
  ASSERT_EQ(hb_scanner_create(client_, &scanner), 0);

  // Valid targets for the out parameters of the cases that spoil something else.
  const byte_t* bytes = nullptr;
  const char* text = nullptr;
  size_t length = 0;
  const hb_cell_t* cell = nullptr;
  const hb_cell_t** cells = nullptr;
  // The lambda captures nothing, so it converts to the C function pointer type; the inbox reaches
  // it through the context argument instead.
  hb_client_flush_cb flushed = [](int32_t err, hb_client_t, void* inbox) {
    static_cast<Inbox*>(inbox)->Add({.err = err});
  };
  // Distinct from 0 and from EINVAL, so it can't be mistaken for an error that a callback
  // delivers. It is the default, which lets cases without a callback leave the field out.
  constexpr int kNoCallback = -1;
  // `answer` is what the call returns, `callback` the error handed to the callback. A pair of 0
  // and EINVAL means that the call itself reports success and the refusal arrives through the
  // callback.
  const struct {
    const char* what;
    std::function<int32_t(Inbox*)> call;
    int32_t answer;
    int32_t callback = kNoCallback;
  } cases[] = {
      // Results.
      {"key of no result", [&](Inbox*) { return hb_result_get_key(nullptr, &bytes, &length); },
       EINVAL},
      {"key into nothing", [&](Inbox*) { return hb_result_get_key(result, nullptr, &length); },
       EINVAL},
      {"key length into nothing",
       [&](Inbox*) { return hb_result_get_key(result, &bytes, nullptr); }, EINVAL},
      {"table of no result", [&](Inbox*) { return hb_result_get_table(nullptr, &text, &length); },
       EINVAL},
      {"table length into nothing",
       [&](Inbox*) { return hb_result_get_table(result, &text, nullptr); }, EINVAL},
      {"namespace into nothing",
       [&](Inbox*) { return hb_result_get_namespace(result, nullptr, &length); }, EINVAL},
      {"count of no result", [&](Inbox*) { return hb_result_get_cell_count(nullptr, &length); },
       EINVAL},
      {"count into nothing", [&](Inbox*) { return hb_result_get_cell_count(result, nullptr); },
       EINVAL},
      {"cell of no result",
       [&](Inbox*) { return hb_result_get_cell(nullptr, B("f1"), 2, B("a"), 1, &cell); }, EINVAL},
      {"cell of no family",
       [&](Inbox*) { return hb_result_get_cell(result, nullptr, 2, B("a"), 1, &cell); }, EINVAL},
      {"cell of an empty family",
       [&](Inbox*) { return hb_result_get_cell(result, B("f1"), 0, B("a"), 1, &cell); }, EINVAL},
      {"cell of no qualifier",
       [&](Inbox*) { return hb_result_get_cell(result, B("f1"), 2, nullptr, 1, &cell); }, EINVAL},
      {"cell of an empty qualifier",
       [&](Inbox*) { return hb_result_get_cell(result, B("f1"), 2, B("a"), 0, &cell); }, EINVAL},
      {"cell into nothing",
       [&](Inbox*) { return hb_result_get_cell(result, B("f1"), 2, B("a"), 1, nullptr); }, EINVAL},
      {"cell past the last", [&](Inbox*) { return hb_result_get_cell_at(result, 1, &cell); },
       ERANGE},
      {"cell far past the last",
       [&](Inbox*) { return hb_result_get_cell_at(result, SIZE_MAX, &cell); }, ERANGE},
      {"cell at into nothing", [&](Inbox*) { return hb_result_get_cell_at(result, 0, nullptr); },
       EINVAL},
      {"cells of no result", [&](Inbox*) { return hb_result_get_cells(nullptr, &cells, &length); },
       EINVAL},
      {"cells into nothing", [&](Inbox*) { return hb_result_get_cells(result, nullptr, &length); },
       EINVAL},
      {"cell count into nothing",
       [&](Inbox*) { return hb_result_get_cells(result, &cells, nullptr); }, EINVAL},
      {"destroy no result", [&](Inbox*) { return hb_result_destroy(nullptr); }, EINVAL},
      // Gets and mutations.
      {"get into nothing", [&](Inbox*) { return hb_get_create(B("k"), 1, nullptr); }, EINVAL},
      {"get of an empty key",
       [&](Inbox*) {
         // The out pointer is valid here, so the key's length of 0 is what gets refused.
         hb_get_t out = nullptr;
         return hb_get_create(B("k"), 0, &out);
       },
       EINVAL},
      {"table of no get", [&](Inbox*) { return hb_get_set_table(nullptr, kTable, 2); }, EINVAL},
      {"namespace of no get", [&](Inbox*) { return hb_get_set_namespace(nullptr, "n", 1); },
       EINVAL},
      {"row of no get", [&](Inbox*) { return hb_get_set_row(nullptr, B("k"), 1); }, EINVAL},
      {"NULL row of a get", [&](Inbox*) { return hb_get_set_row(get, nullptr, 1); }, EINVAL},
      {"column of no get", [&](Inbox*) { return hb_get_add_column(nullptr, "f1", 2, B("a"), 1); },
       EINVAL},
      {"NULL family of a get",
       [&](Inbox*) { return hb_get_add_column(get, nullptr, 2, B("a"), 1); }, EINVAL},
      {"versions of no get", [&](Inbox*) { return hb_get_set_num_versions(nullptr, 1); }, EINVAL},
      {"negative get time", [&](Inbox*) { return hb_get_set_timestamp(get, -1); }, EINVAL},
      {"destroy no get", [&](Inbox*) { return hb_get_destroy(nullptr); }, EINVAL},
      {"table of no mutation", [&](Inbox*) { return hb_mutation_set_table(nullptr, kTable, 2); },
       EINVAL},
      {"NULL table of a mutation", [&](Inbox*) { return hb_mutation_set_table(put, nullptr, 2); },
       EINVAL},
      {"row of no mutation", [&](Inbox*) { return hb_mutation_set_row(nullptr, B("k"), 1); },
       EINVAL},
      {"namespace of no mutation",
       [&](Inbox*) { return hb_mutation_set_namespace(nullptr, "n", 1); }, EINVAL},
      {"NULL namespace of a mutation",
       [&](Inbox*) { return hb_mutation_set_namespace(put, nullptr, 1); }, EINVAL},
      {"empty namespace of a mutation",
       [&](Inbox*) { return hb_mutation_set_namespace(put, "n", 0); }, EINVAL},
      {"column of no put",
       [&](Inbox*) { return hb_put_add_column(nullptr, "f1", 2, B("a"), 1, B("v"), 1); }, EINVAL},
      {"NULL cell", [&](Inbox*) { return hb_put_add_cell(put, nullptr); }, EINVAL},
      {"destroy no mutation", [&](Inbox*) { return hb_mutation_destroy(nullptr); }, EINVAL},
      // Sends, flushes and destroys.
      {"get without a callback",
       [&](Inbox*) { return hb_get_send(client_, get, nullptr, nullptr); }, EINVAL},
      {"get without a client",
       [&](Inbox* inbox) { return hb_get_send(nullptr, get, Inbox::Get, inbox); }, 0, EINVAL},
      {"no get", [&](Inbox* inbox) { return hb_get_send(client_, nullptr, Inbox::Get, inbox); }, 0,
       EINVAL},
      {"mutation without a callback",
       [&](Inbox*) { return hb_mutation_send(client_, put, nullptr, nullptr); }, EINVAL},
      {"mutation without a client",
       [&](Inbox* inbox) { return hb_mutation_send(nullptr, put, Inbox::Mutation, inbox); }, 0,
       EINVAL},
      {"no mutation",
       [&](Inbox* inbox) { return hb_mutation_send(client_, nullptr, Inbox::Mutation, inbox); }, 0,
       EINVAL},
      {"flush without a callback",
       [&](Inbox*) { return hb_client_flush(client_, nullptr, nullptr); }, EINVAL},
      {"flush of no client", [&](Inbox* inbox) { return hb_client_flush(nullptr, flushed, inbox); },
       0, EINVAL},
      {"destroy without a callback",
       [&](Inbox*) { return hb_client_destroy(client_, nullptr, nullptr); }, EINVAL},
      {"destroy no client",
       [&](Inbox* inbox) { return hb_client_destroy(nullptr, flushed, inbox); }, 0, EINVAL},
      // Scanners.
      {"scanner into nothing", [&](Inbox*) { return hb_scanner_create(client_, nullptr); }, EINVAL},
      {"table of no scanner", [&](Inbox*) { return hb_scanner_set_table(nullptr, kTable, 2); },
       EINVAL},
      {"NULL table of a scanner", [&](Inbox*) { return hb_scanner_set_table(scanner, nullptr, 2); },
       EINVAL},
      {"namespace of no scanner", [&](Inbox*) { return hb_scanner_set_namespace(nullptr, "n", 1); },
       EINVAL},
      {"start of no scanner", [&](Inbox*) { return hb_scanner_set_start_row(nullptr, B("a"), 1); },
       EINVAL},
      {"empty start row", [&](Inbox*) { return hb_scanner_set_start_row(scanner, B("a"), 0); },
       EINVAL},
      {"NULL end row", [&](Inbox*) { return hb_scanner_set_end_row(scanner, nullptr, 1); }, EINVAL},
      {"versions of no scanner", [&](Inbox*) { return hb_scanner_set_num_versions(nullptr, 1); },
       EINVAL},
      {"rows of no scanner", [&](Inbox*) { return hb_scanner_set_num_max_rows(nullptr, 1); },
       EINVAL},
      {"filter of no scanner", [&](Inbox*) { return hb_scanner_set_filter(nullptr, B("x"), 1); },
       EINVAL},
      {"column of no scanner",
       [&](Inbox*) { return hb_scanner_add_column(nullptr, B("f1"), 2, nullptr, 0); }, EINVAL},
      {"NULL family of a scanner",
       [&](Inbox*) { return hb_scanner_add_column(scanner, nullptr, 2, nullptr, 0); }, EINVAL},
      {"time of no scanner", [&](Inbox*) { return hb_scanner_set_timestamp(nullptr, 1); }, EINVAL},
      {"range of no scanner", [&](Inbox*) { return hb_scanner_set_timerange(nullptr, 1, 2); },
       EINVAL},
      {"negative end of range", [&](Inbox*) { return hb_scanner_set_timerange(scanner, 1, -2); },
       EINVAL},
      {"next of no scanner",
       [&](Inbox* inbox) { return hb_scanner_next(nullptr, Inbox::Batch, inbox); }, 0, EINVAL},
      {"destroy no scanner",
       [&](Inbox* inbox) { return hb_scanner_destroy(nullptr, Inbox::ScannerGone, inbox); }, 0,
       EINVAL},
      {"destroy no scanner silently",
       [&](Inbox*) { return hb_scanner_destroy(nullptr, nullptr, nullptr); }, 0},
  };
  // Each case has an inbox of its own, so its size counts that case's callbacks alone.
  for (const auto& c : cases) {
    Inbox inbox;
    EXPECT_EQ(c.call(&inbox), c.answer) << c.what;
    if (c.callback == kNoCallback) {
      // A refusal that is returned must not be reported a second time through the callback.
      EXPECT_EQ(inbox.size(), 0u) << c.what;
      continue;
    }
    // The size is checked without waiting: the callback must have run before the call returned.
    // The fatal assertion keeps the lines below from indexing an empty inbox.
    ASSERT_EQ(inbox.size(), 1u) << c.what;
    EXPECT_EQ(inbox.at(0).err, c.callback) << c.what;
    EXPECT_EQ(inbox.at(0).thread, std::this_thread::get_id()) << c.what;
  }

  // The handles refused nothing of their own: the result still holds its cell, and the scanner
  // scans.
  ASSERT_EQ(hb_result_get_cell_at(result, 0, &cell), 0);
  EXPECT_EQ(Text(cell->value, cell->value_len), "1");
  EXPECT_EQ(hb_result_destroy(result), 0);
  EXPECT_EQ(hb_mutation_destroy(put), 0);
  EXPECT_EQ(hb_get_destroy(get), 0);
  // The refused calls on this scanner included a NULL table, an empty start row and a negative
  // range. Had one of them stuck, the scan from the table's beginning would not return the one
  // row.
  ASSERT_EQ(hb_scanner_set_table(scanner, kTable, 2), 0);
  Inbox batch;
  ASSERT_EQ(hb_scanner_next(scanner, Inbox::Batch, &batch), 0);
  ASSERT_TRUE(batch.WaitFor(1));
  EXPECT_EQ(batch.at(0).err, 0);
  ASSERT_EQ(batch.at(0).batch.size(), 1u);
  EXPECT_EQ(KeyOf(batch.at(0).batch[0]), "r1");
  EXPECT_EQ(hb_result_destroy(batch.at(0).batch[0]), 0);
  Inbox gone;
  ASSERT_EQ(hb_scanner_destroy(scanner, Inbox::ScannerGone, &gone), 0);
  ASSERT_TRUE(gone.WaitFor(1));
  EXPECT_EQ(gone.at(0).err, 0);
}

TEST_F(HbRowsTest, SendsThatCannotBeQueuedCallBackOnTheCallersThread) {
  hb_put_t put = nullptr;
  ASSERT_EQ(hb_put_create(B("k"), 1, &put), 0);
  ASSERT_EQ(hb_put_add_column(put, "f1", 2, B("q"), 1, B("v"), 1), 0);
  // Without a callback there is nobody to deliver the error to, so it is the return value. The put
  // stays usable and is sent again below.
  EXPECT_EQ(hb_mutation_send(client_, put, nullptr, nullptr), EINVAL);
  hb_get_t get = nullptr;
  ASSERT_EQ(hb_get_create(B("k"), 1, &get), 0);
  // f3 is not among the families of the table made in SetUp. The get has no table yet, so its
  // first send fails for that reason and its second for the family.
  ASSERT_EQ(hb_get_add_column(get, "f3", 2, nullptr, 0), 0);

  Inbox inbox;
  // The order matters twice. The errors are checked by position further down, and the put and the
  // get carry their state from one entry to the next: the put goes out with no table, then
  // "plain", then "/missing".
  const std::vector<std::function<int32_t()>> sends = {
      [&] { return hb_mutation_send(nullptr, put, Inbox::Mutation, &inbox); },
      [&] { return hb_mutation_send(client_, nullptr, Inbox::Mutation, &inbox); },
      [&] { return hb_mutation_send(client_, put, Inbox::Mutation, &inbox); },  // No table.
      [&] {
        // A table name without a leading slash is refused with EINVAL, while "/missing" is well
        // formed but not found and gives ENOENT.
        EXPECT_EQ(hb_mutation_set_table(put, "plain", 5), 0);
        return hb_mutation_send(client_, put, Inbox::Mutation, &inbox);
      },
      [&] {
        EXPECT_EQ(hb_mutation_set_table(put, "/missing", 8), 0);
        return hb_mutation_send(client_, put, Inbox::Mutation, &inbox);
      },
      [&] { return hb_get_send(client_, get, Inbox::Get, &inbox); },  // No table.
      [&] {
        EXPECT_EQ(hb_get_set_table(get, kTable, 2), 0);
        return hb_get_send(client_, get, Inbox::Get, &inbox);  // No family f3.
      },
  };
  // Every send returns 0 although none succeeds; the failure is reported through the callback
  // alone.
  for (const auto& send : sends) EXPECT_EQ(send(), 0);
  // No wait comes first, so seven deliveries at this point mean that each callback ran inside its
  // own send.
  ASSERT_EQ(inbox.size(), sends.size());
  std::vector<int32_t> errors;
  for (const Delivery& d : inbox.deliveries()) {
    errors.push_back(d.err);
    EXPECT_EQ(d.thread, std::this_thread::get_id());
    EXPECT_EQ(d.result, nullptr);
  }
  EXPECT_EQ(errors[0], EINVAL);
  EXPECT_EQ(errors[1], EINVAL);
  EXPECT_EQ(errors[2], EINVAL);
  EXPECT_EQ(errors[3], EINVAL);
  EXPECT_EQ(errors[4], ENOENT);
  EXPECT_EQ(errors[5], EINVAL);
  // For the unknown family the test asks for some error, without fixing which one.
  EXPECT_NE(errors[6], 0);
  // A failed send leaves the handle with the caller, who can reuse it, as above, and still has to
  // destroy it.
  EXPECT_EQ(hb_mutation_destroy(put), 0);
  EXPECT_EQ(hb_get_destroy(get), 0);
}

// The put and the get each find the cached table recreated, retry once against it and succeed;
// their callbacks destroy their handles.
TEST_F(HbRowsTest, ARecreatedTableIsOpenedAgainOnceAndASecondStaleAnswerReachesTheCallback) {
  ASSERT_EQ(Put("r0", {{"f1", "a", "0", 1}}), 0);  // The table is cached.
  cluster_.RecreateTable(kTable);
  const std::vector<std::string> keys = {"r1", "r2"};
  Inbox puts;
  for (size_t i = 0; i < keys.size(); ++i) {
    hb_put_t put = nullptr;
    // The keys are two bytes long and serve as the values too, which is where the literal 2 here
    // and in the column call comes from.
    ASSERT_EQ(hb_put_create(B(keys[i]), 2, &put), 0);
    OnTable(put);
    ASSERT_EQ(hb_put_add_ts_column(put, "f1", 2, B("a"), 1, B(keys[i]), 2, 3), 0);
    // One written at once, one from the buffers by the flush.
    ASSERT_EQ(hb_mutation_set_bufferable(put, i == 0 ? 0 : 1), 0);
    ASSERT_EQ(hb_mutation_send(client_, put, Inbox::MutationDestroying, &puts), 0);
    // The first put must be finished before the table is recreated again. That way it meets the
    // first recreation and the second put meets the next one, each with a cached table gone stale.
    if (i == 0) {
      ASSERT_TRUE(puts.WaitFor(1));
      cluster_.RecreateTable(kTable);
    }
  }
  // The second put is bufferable, so waiting for its callback before this flush could mean waiting
  // for a write that has not started.
  Flush();
  ASSERT_TRUE(puts.WaitFor(2));
  EXPECT_EQ(puts.at(0).err, 0);
  EXPECT_EQ(puts.at(1).err, 0);
  // r1 was written successfully but went away with the second recreation, so r2 is the only row
  // left.
  EXPECT_THAT(cluster_.RowsOf(kTable), ElementsAre(ElementsAre("r2", testing::_)));

  // The get meets the table recreated (empty) behind the cached entry.
  cluster_.RecreateTable(kTable);
  EXPECT_THAT(RowCells(kTable, "r2"), IsEmpty());

  // Two answers of 116 in a row: the one retry meets the second.
  cluster_.FailNext(kGet, ESTALE, 2);
  const Delivery stale = SendGet(kTable, "r5");
  EXPECT_EQ(stale.err, ESTALE);
  EXPECT_EQ(stale.result, nullptr);

  // And for a put, whose buffer's write keeps sending, with a back-off, to a tablet that answers
  // 116 and that its lookup still names: twelve such answers for each write.
  const FakeClock clock;
  // Clears the earlier puts from the record, so that the count below belongs to this put alone.
  cluster_.ForgetRequests();
  // 24 is two writes of twelve answers each: the first write uses up its twelve, the table is
  // opened again, and the second write uses up the rest. The error then reaches the callback.
  cluster_.FailNext(kPut, ESTALE, 24);
  EXPECT_EQ(Put("r6", {{"f1", "a", "6", 6}}), ESTALE);
  EXPECT_EQ(cluster_.Count(kPut), 24u);
  cluster_.ForgetRequests();
  // One failure fewer than a write puts up with: eleven stale answers and a twelfth request that
  // succeeds. The count of 12 shows that the first write was enough.
  cluster_.FailNext(kPut, ESTALE, 11);
  EXPECT_EQ(Put("r7", {{"f1", "a", "7", 7}}), 0);
  EXPECT_EQ(cluster_.Count(kPut), 12u);
}

// Sends its mutation again from the callback until it has completed `target` times, then
// destroys it.
struct Resender {
  // Set before the first send and only read afterwards, so it needs no atomic. The Resender must
  // stay alive until `done` has been signalled, because each callback works through a pointer to
  // it.
  int target = 0;
  // Atomic because callbacks and the test run on different threads.
  std::atomic<int> completed = 0;
  std::atomic<int> failed = 0;
  // Guards `counters` while callbacks append to it.
  std::mutex mutex;
  std::vector<int64_t> counters;  // An increment's new values, in the order they came.
  Latch done;

  static void Complete(int32_t err, hb_client_t client, hb_mutation_t mutation, hb_result_t result,
                       void* context) {
    auto* self = static_cast<Resender*>(context);
    if (err != 0) ++self->failed;
    const hb_cell_t* counter = nullptr;
    // Takes a value only from a result whose first cell is exactly eight bytes long. Puts and
    // deletes deliver no such cell and leave `counters` empty.
    if (result != nullptr && hb_result_get_cell_at(result, 0, &counter) == 0 &&
        counter->value_len == sizeof(int64_t)) {
      int64_t value = 0;
      // Copied out byte by byte because the cell's value is a byte pointer with no promise of
      // int64_t alignment.
      std::memcpy(&value, counter->value, sizeof value);
      std::lock_guard lock(self->mutex);
      self->counters.push_back(value);
    }
    // Destroyed only now, after the counter has been copied out of it.
    if (result != nullptr) {
      EXPECT_EQ(hb_result_destroy(result), 0);
    }
    // Counted before the next send, because that send's callback may run before hb_mutation_send
    // returns. With a target of 200, completions 1 to 199 send again and the 200th goes on to the
    // destroy.
    if (++self->completed < self->target) {
      EXPECT_EQ(hb_mutation_send(client, mutation, &Complete, context), 0);
      // Nothing may touch the mutation after the send: later callbacks may already have run, and
      // the last of them destroys it.
      return;
    }
    // The handle goes first and the signal last. Once `done` is signalled the test may leave the
    // scope that holds the Resender, so nothing of it is used after that.
    EXPECT_EQ(hb_mutation_destroy(mutation), 0);
    self->done.Done(0);
  }
};

// Each send completes once, in whichever order its hand-over and its answer come, while the
// callback sends the handle again; the last callback destroys it.
TEST_F(HbRowsTest, ACallbackMaySendItsMutationAgainAndTheLastDestroysIt) {
  constexpr int kSends = 200;
  const std::string key = "again";
  // Leaves the table unset; the loop below sets it for all three kinds through OnTable.
  const auto put = [&] {
    hb_put_t mutation = nullptr;
    EXPECT_EQ(hb_put_create(B(key), key.size(), &mutation), 0);
    EXPECT_EQ(hb_put_add_column(mutation, "f1", 2, B("a"), 1, B("v"), 1), 0);
    EXPECT_EQ(hb_mutation_set_bufferable(mutation, 0), 0);
    return mutation;
  };
  const auto del = [&] {
    hb_delete_t mutation = nullptr;
    EXPECT_EQ(hb_delete_create(B(key), key.size(), &mutation), 0);
    EXPECT_EQ(hb_mutation_set_bufferable(mutation, 0), 0);
    return mutation;
  };
  // Doesn't touch the bufferable setting, unlike the two above, because that call is refused for
  // increments.
  const auto increment = [&] {
    hb_increment_t mutation = nullptr;
    EXPECT_EQ(hb_increment_create(B(key), key.size(), &mutation), 0);
    hb_cell_t cell = {};
    cell.family = const_cast<byte_t*>(B("f1"));
    cell.family_len = 2;
    cell.qualifier = const_cast<byte_t*>(B("n"));
    cell.qualifier_len = 1;
    EXPECT_EQ(hb_increment_add_column(mutation, &cell, 1), 0);
    return mutation;
  };
  // The row delete leaves the counter to start again from 1; puts and deletes have no result.
  std::vector<int64_t> counted(kSends);
  // The values 1 to 200 can be compared in order because each increment is sent from the callback
  // of the one before, so no two are under way together.
  std::iota(counted.begin(), counted.end(), 1);
  const struct {
    const char* name;
    std::function<hb_mutation_t()> make;
    std::vector<int64_t> counters;
  } kinds[] = {{"put", put, {}}, {"row delete", del, {}}, {"increment", increment, counted}};
  for (const auto& [name, make, counters] : kinds) {
    SCOPED_TRACE(name);
    Resender resender;
    resender.target = kSends;
    hb_mutation_t mutation = OnTable(make());
    ASSERT_EQ(hb_mutation_send(client_, mutation, &Resender::Complete, &resender), 0);
    // The latch is signalled once for the whole chain, by the last completion, so one is the
    // number to wait for.
    ASSERT_TRUE(resender.done.WaitFor(1));
    EXPECT_EQ(resender.completed, kSends);
    EXPECT_EQ(resender.failed, 0);
    // Nothing is left outstanding: the flush calls back at once.
    Flush();
    // Read without the mutex: the last callback has signalled, and no further send exists that
    // could add to the vector.
    EXPECT_EQ(resender.counters, counters);
  }
}

// The split happens while one increment is held on its way, so the test covers calls that reach
// the tablet before, during and after the row moves.
TEST_F(HbRowsTest, IncrementsFromEightThreadsDuringASplitSumExactlyAndAppendsHandBackNewValues) {
  // Adds `amount` to f1:n of "k5" and waits; the counter's new value, or -1.
  const auto increment = [this](int64_t amount) -> int64_t {
    hb_increment_t inc = nullptr;
    EXPECT_EQ(hb_increment_create(B("k5"), 2, &inc), 0);
    OnTable(inc);
    hb_cell_t cell = {};
    cell.family = const_cast<byte_t*>(B("f1"));
    cell.family_len = 2;
    cell.qualifier = const_cast<byte_t*>(B("n"));
    cell.qualifier_len = 1;
    EXPECT_EQ(hb_increment_add_column(inc, &cell, amount), 0);
    hb_result_t result = nullptr;
    const int32_t err = Send(inc, &result);
    EXPECT_EQ(hb_mutation_destroy(inc), 0);
    // -1 can stand for failure because the counter starts at 0 and is never lowered, so no real
    // value here is negative.
    if (err != 0 || result == nullptr) return -1;
    const hb_cell_t* counter = nullptr;
    int64_t value = -1;
    if (hb_result_get_cell_at(result, 0, &counter) == 0 && counter->value_len == sizeof value) {
      std::memcpy(&value, counter->value, sizeof value);
    }
    EXPECT_EQ(hb_result_destroy(result), 0);
    return value;
  };
  // Adding 0 reads the counter through the same path as a real increment. This one also creates
  // the cell, and is finished before the hold is set so that it isn't the call that gets caught.
  ASSERT_EQ(increment(0), 0);
  // Must be set before the threads start, so that the call it catches is one of theirs.
  Fault held = cluster_.HoldNext(kIncrement);
  std::atomic<int> failed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The comparison is evaluated first, so each failed increment adds 1 and each successful one
      // adds 0.
      for (int i = 0; i < 50; ++i) failed += increment(1) < 0;
    });
  }
  // Splitting earlier could finish before any increment was under way. Waiting for the hit makes
  // sure that one is caught in the middle.
  held.AwaitHits();
  // "k5" sorts after the split key "k", so the row lands in the upper half.
  cluster_.SplitTablet(kTable, "k");  // The row moves away from the held call's tablet.
  held.Release();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  // Eight threads times 50 increments. A lost increment would give less than 400, and one applied
  // twice after a resend would give more.
  EXPECT_EQ(increment(0), 400);

  // Starting values for the append, one in each family, so that the result has to bring back cells
  // from both.
  ASSERT_EQ(Put("k5", {{"f1", "s", "ab", 1}, {"f2", "t", "cd", 1}}), 0);
  hb_append_t append = nullptr;
  ASSERT_EQ(hb_append_create(B("k5"), 2, &append), 0);
  OnTable(append);
  // The cells point at string literals, which live as long as the program, so nothing has to be
  // kept or freed for them.
  hb_cell_t cells[2] = {};
  const char* families[] = {"f1", "f2"};
  const char* qualifiers[] = {"s", "t"};
  const char* tails[] = {"-x", "-y"};
  for (int i = 0; i < 2; ++i) {
    cells[i].family = const_cast<byte_t*>(B(families[i]));
    cells[i].family_len = 2;
    cells[i].qualifier = const_cast<byte_t*>(B(qualifiers[i]));
    cells[i].qualifier_len = 1;
    cells[i].value = const_cast<byte_t*>(B(tails[i]));
    cells[i].value_len = 2;
    ASSERT_EQ(hb_append_add_column(append, &cells[i]), 0);
  }
  hb_result_t result = nullptr;
  ASSERT_EQ(Send(append, &result), 0);
  ASSERT_NE(result, nullptr);
  std::vector<std::string> values;
  // Keeps only what follows the equals sign, since the time of an appended cell isn't known in
  // advance: "f1:s@9=ab-x" would become "ab-x".
  for (const std::string& cell : CellsOf(result)) values.push_back(cell.substr(cell.find('=') + 1));
  EXPECT_THAT(values, ElementsAre("ab-x", "cd-y"));
  EXPECT_EQ(hb_result_destroy(result), 0);
  EXPECT_EQ(hb_mutation_destroy(append), 0);
}

// The caller's key, family and qualifier bytes are freed before the results are read.
TEST_F(HbRowsTest, ResultsStayReadableAfterTheCallersBuffersAreFreed) {
  // The value of f1:n is eight zero bytes, the width of a counter, so the later increment by 7
  // finds a 0 to add to.
  ASSERT_EQ(Put("row", {{"f1", "a", "va", 2}, {"f1", "n", std::string(8, '\0'), 2}}), 0);
  // Heap copies, because a string literal never goes away and could not show whether a result
  // still points into the caller's memory.
  const auto copy = [](const char* text) {
    char* bytes = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(bytes, text);
    return bytes;
  };
  std::vector<hb_result_t> results;
  Inbox inbox;
  {
    char* key = copy("row");
    char* family = copy("f1");
    hb_get_t get = nullptr;
    ASSERT_EQ(hb_get_create(B(key), 3, &get), 0);
    ASSERT_EQ(hb_get_set_table(get, kTable, 2), 0);
    ASSERT_EQ(hb_get_add_column(get, family, 2, B("a"), 1), 0);
    ASSERT_EQ(hb_get_send(client_, get, Inbox::GetDestroying, &inbox), 0);
    // The buffers are freed only after the callback has arrived, since the request may read them
    // until then.
    ASSERT_TRUE(inbox.WaitFor(1));
    std::free(key);
    std::free(family);
  }
  // The append runs first and the increment second, which fixes their deliveries as 1 and 2 for
  // the checks at the end.
  for (const bool isAppend : {true, false}) {
    char* key = copy("row");
    char* family = copy("f1");
    char* qualifier = copy(isAppend ? "a" : "n");
    hb_mutation_t mutation = nullptr;
    hb_cell_t cell = {};
    cell.family = reinterpret_cast<byte_t*>(family);
    cell.family_len = 2;
    cell.qualifier = reinterpret_cast<byte_t*>(qualifier);
    cell.qualifier_len = 1;
    cell.value = const_cast<byte_t*>(B("+"));
    // The increment takes its amount, 7, as a separate argument, so its cell carries a value
    // length of 0.
    cell.value_len = isAppend ? 1 : 0;
    if (isAppend) {
      ASSERT_EQ(hb_append_create(B(key), 3, &mutation), 0);
      ASSERT_EQ(hb_append_add_column(mutation, &cell), 0);
    } else {
      ASSERT_EQ(hb_increment_create(B(key), 3, &mutation), 0);
      ASSERT_EQ(hb_increment_add_column(mutation, &cell, 7), 0);
    }
    OnTable(mutation);
    // The inbox is shared by all the requests, so the wait is for one delivery more than it
    // already holds: two for the append, three for the increment.
    const size_t before = inbox.size();
    ASSERT_EQ(hb_mutation_send(client_, mutation, Inbox::MutationDestroying, &inbox), 0);
    ASSERT_TRUE(inbox.WaitFor(before + 1));
    std::free(key);
    std::free(family);
    std::free(qualifier);
  }
  {
    char* start = copy("row");
    char* family = copy("f1");
    hb_scanner_t scanner = nullptr;
    ASSERT_EQ(hb_scanner_create(client_, &scanner), 0);
    ASSERT_EQ(hb_scanner_set_table(scanner, kTable, 2), 0);
    ASSERT_EQ(hb_scanner_set_start_row(scanner, B(start), 3), 0);
    ASSERT_EQ(hb_scanner_add_column(scanner, B(family), 2, nullptr, 0), 0);
    ASSERT_EQ(hb_scanner_next(scanner, Inbox::Batch, &inbox), 0);
    // The fourth delivery is the batch, after the get, the append and the increment; the scanner's
    // own end is the fifth. Waiting for each in turn keeps these positions fixed.
    ASSERT_TRUE(inbox.WaitFor(4));
    ASSERT_EQ(hb_scanner_destroy(scanner, Inbox::ScannerGone, &inbox), 0);
    ASSERT_TRUE(inbox.WaitFor(5));
    std::free(start);
    std::free(family);
  }
  const std::vector<Delivery> got = inbox.deliveries();
  for (const Delivery& d : got) EXPECT_EQ(d.err, 0);
  ASSERT_EQ(got[3].batch.size(), 1u);
  // Picked by order of arrival, and each request was complete before the next was sent. So the get
  // still shows "va", the append gives "va+", and the scan sees the append and the increment
  // together.
  const hb_result_t each[] = {got[0].result, got[1].result, got[2].result, got[3].batch[0]};
  // The increment's result and the scan show the counter as the same bytes, least significant
  // first.
  const std::string seven("\7\0\0\0\0\0\0\0", 8);
  // family:qualifier=value of each cell, whatever its time.
  const std::vector<std::string> expected[] = {
      {"f1:a=va"}, {"f1:a=va+"}, {"f1:n=" + seven}, {"f1:a=va+", "f1:n=" + seven}};
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(each[i], nullptr) << i;
    EXPECT_EQ(KeyOf(each[i]), "row") << i;
    std::vector<std::string> cells;
    for (const std::string& cell : CellsOf(each[i])) {
      // Cuts out the time, which the servers choose for the append and the increment: "f1:a@2=va"
      // becomes "f1:a" plus "=va".
      cells.push_back(cell.substr(0, cell.find('@')) + cell.substr(cell.find('=')));
    }
    EXPECT_EQ(cells, expected[i]) << i;
  }
  // The results are the last things alive. Every key, family and qualifier buffer behind them was
  // freed before the first of these reads.
  for (hb_result_t r : each) EXPECT_EQ(hb_result_destroy(r), 0);
}

}  // namespace
}  // namespace vesk::fs::test

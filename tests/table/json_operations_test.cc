// Document puts, gets and scans of JSON tables on the stand-in, and the exerciser program run from
// its prompt to its last line.

#include "table/json_operations.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/program_id.h"
#include "dbfilters.pb.h"
#include "dbserver.pb.h"
#include "rowformat/document.h"
#include "rowformat/json_record.h"
#include "rowformat/row_encoder.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "table/scanner.h"
#include "table_fixture.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// What a put's callback was told, batch by batch.
struct Reports {
  // Guards the fields that Callback writes on whatever thread the client reports from. Tests read
  // them without it after Await has returned, when the last report is in.
  std::mutex mutex;
  std::condition_variable done;
  // In the order the callbacks came, so a test can check how the completions were grouped as well
  // as how many there were.
  std::vector<int> batchSizes;
  // A vector rather than one status, so that a record reported twice shows up as two entries and
  // fails the ElementsAre checks.
  std::map<int, std::vector<int>> statusesOf;  // Record index to every status it got.
  // Must be set to the number of records put: it decides when the wait ends and when freeInLast is
  // deleted. Left at 0, Await would return at once.
  int expected = 0;
  int received = 0;
  Arena* freeInLast = nullptr;  // Freed by the callback that reports the last record.

  // Has the signature that jsonPut expects, with ctx pointing back at the Reports. The object
  // lives on the test's stack, so a test has to Await before it leaves that scope.
  static void Callback(void* ctx, int* errs, int* idxs, int n) {
    auto* self = static_cast<Reports*>(ctx);
    std::lock_guard lock(self->mutex);
    self->batchSizes.push_back(n);
    // The two arrays run in parallel: errs[k] is the status of the record at idxs[k] in the array
    // given to jsonPut, not of record k.
    for (int k = 0; k < n; ++k) self->statusesOf[idxs[k]].push_back(errs[k]);
    self->received += n;
    // Equality rather than >=, so that freeInLast is deleted at most once even if too many reports
    // come. Deleting null does nothing, which serves the tests that leave it unset.
    if (self->received == self->expected) {
      delete self->freeInLast;
      // Notified while the mutex is still held, so Await cannot return, and the test cannot
      // destroy this object, while the callback is still using `done`.
      self->done.notify_all();
    }
  }

  // Has no time limit: a record that is never reported hangs the test here. The predicate also
  // covers callbacks that ran before the wait began.
  void Await() {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return received >= expected; });
  }
};

// Each test makes its tables on the fixture's cluster and reaches them through the fixture's
// client. Puts are asynchronous, so the usual order is jsonPut, FlushPutBuffers, Await, and then
// the checks or reads.
class JsonOperationsTest : public TableTest {
 protected:
  JsonOperationsTest() : TableTest({.secure = false}) {}

  // The default family gets id 1 and the given families 2, 3 and so on in their order, which the
  // tests rely on when they name a family by number.
  InodeRef OpenJsonTable(const std::string& path, std::vector<std::string> splitKeys = {},
                         std::vector<test::FamilyOptions> families = {}) {
    cluster_.MakeTable(
        path, {.json = true, .splitKeys = std::move(splitKeys), .families = std::move(families)});
    InodeRef table;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(client_->OpenTable(path, &table), 0);
    return table;
  }

  // A table of plain rows, with one family "cf".
  InodeRef OpenBinaryTable(const std::string& path) {
    cluster_.MakeTable(path, {.families = {{.name = "cf"}}});
    InodeRef table;
    EXPECT_EQ(client_->OpenTable(path, &table), 0);
    return table;
  }

  // Records of `arena` keyed by `keys`, each with a number and a text of `textBytes`.
  std::vector<JsonRecord*> Records(Arena* arena, const std::vector<std::string>& keys,
                                   size_t textBytes = 8) {
    std::vector<JsonRecord*> records;
    for (const std::string& key : keys) {
      // Placed in the arena's memory, so the record must not be deleted; its storage goes when the
      // arena does.
      auto* rec = new (arena->AllocateAligned(sizeof(JsonRecord))) JsonRecord(key, arena);
      // The size before the push is the record's own index, so record 0 gets n.i = 0 and the scan
      // test can compare the number with the position.
      rec->set("n.i", static_cast<int64_t>(records.size()));
      texts_.push_back(std::string(textBytes, static_cast<char>('a' + records.size() % 26)));
      rec->set("t", StringRef(texts_.back()));
      records.push_back(rec);
    }
    return records;
  }

  // Counting from 1000 keeps the numbers at four digits, so byte order and numeric order agree up
  // to 9000 keys. Keys("k", 300) runs from k1000 to k1299, already in the order a scan returns
  // them.
  static std::vector<std::string> Keys(const std::string& prefix, int count) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) keys.push_back(prefix + std::to_string(1000 + i));
    return keys;
  }

  // A deque because push_back leaves references to its existing elements valid. In a vector,
  // growth would move the short strings and leave earlier records with dangling texts.
  std::deque<std::string> texts_;  // Records refer to their texts.
};

// With 45 records the batches are 21 + 21 + 3. A record that cannot be encoded takes a place in a
// batch like the others and does not change the sizes.
TEST_F(JsonOperationsTest, PutReportsEveryRecordOnceInBatchesOf21) {
  struct Case {
    std::string name;
    int nullRecord;  // -1 for none.
    std::vector<int> batchSizes;
  };
  const std::vector<Case> cases = {
      {"all encode", -1, {21, 21, 3}},
      // The refused record travels in the first batch, with 20 completions.
      {"record 2 has no document", 2, {21, 21, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two cases use tables of their own, "/t0" for nullRecord -1 and "/t3" for nullRecord 2,
    // so the row counts at the end do not mix.
    InodeRef table = OpenJsonTable("/t" + std::to_string(c.nullRecord + 1));
    Arena arena;
    const std::vector<std::string> keys = Keys("k", 45);
    std::vector<JsonRecord*> records = Records(&arena, keys);
    // Takes the document away and leaves the record and its key. The put still returns 0; the
    // refusal comes through the callback as 22, which is EINVAL.
    if (c.nullRecord >= 0) records[c.nullRecord]->SetDocument(nullptr);

    Reports reports{.expected = 45};
    ASSERT_EQ(
        table->jsonPut(&arena, client_.get(), records.data(), 45, &Reports::Callback, &reports), 0);
    // Sends what the client still holds back, so that Await does not depend on the buffers being
    // flushed by something else.
    ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
    reports.Await();
    EXPECT_EQ(reports.batchSizes, c.batchSizes);
    ASSERT_EQ(reports.statusesOf.size(), 45U);
    for (const auto& [index, statuses] : reports.statusesOf) {
      EXPECT_THAT(statuses, ElementsAre(index == c.nullRecord ? 22 : 0)) << index;
    }
    EXPECT_EQ(cluster_.TabletsOf("/t" + std::to_string(c.nullRecord + 1)).front().rows,
              c.nullRecord >= 0 ? 44U : 45U);
  }
}

TEST_F(JsonOperationsTest, SubmissionFailingPartWayReportsTheRestWithItsError) {
  // The split at "m" puts the five "a" keys in the first tablet and the five "z" keys in the
  // second, so the failure falls exactly between records 4 and 5.
  InodeRef table = OpenJsonTable("/t", {"m"});
  TabletOf(*table, "a");  // The first tablet is known; looking up the second fails.
  // Armed after the first tablet has been looked up, since otherwise the single failure would be
  // spent on the "a" keys and not on the second tablet.
  cluster_.FailNext(kTabletLookup, EACCES, 1);
  Arena arena;
  std::vector<std::string> keys = Keys("a", 5);
  for (const std::string& key : Keys("z", 5)) keys.push_back(key);
  std::vector<JsonRecord*> records = Records(&arena, keys);

  Reports reports{.expected = 10};
  // The error is told twice: as the return value and as the status of the records from the failure
  // on. A caller must still expect callbacks after a put that returned an error.
  EXPECT_EQ(table->jsonPut(&arena, client_.get(), records.data(), 10, &Reports::Callback, &reports),
            EACCES);
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  reports.Await();
  ASSERT_EQ(reports.statusesOf.size(), 10U);
  for (const auto& [index, statuses] : reports.statusesOf) {
    // Records 0 to 4 were accepted before the lookup failed and are stored normally; records 5 to
    // 9 get EACCES, including those after the one that hit the failure.
    EXPECT_THAT(statuses, ElementsAre(index < 5 ? 0 : EACCES)) << index;
  }
}

// The table is made again and its handle's inode forgotten, as when a call meets the new table:
// the schema goes with it, and the records that the old handle still puts are told 116, which
// asks for the table to be opened again, rather than 22.
TEST_F(JsonOperationsTest, RecordsPutThroughTheHandleOfATableMadeAgainAreToldItIsStale) {
  InodeRef table = OpenJsonTable("/t");
  cluster_.RecreateTable("/t");
  client_->InvalidateInodeForced(table->primaryFid());
  Arena arena;
  std::vector<JsonRecord*> records = Records(&arena, Keys("k", 3));
  // The put's own return value is left unchecked, because the point is the status that each record
  // is told. ESTALE is the 116 named above.
  Reports reports{.expected = 3};
  (void)table->jsonPut(&arena, client_.get(), records.data(), 3, &Reports::Callback, &reports);
  reports.Await();
  ASSERT_EQ(reports.statusesOf.size(), 3U);
  for (const auto& [index, statuses] : reports.statusesOf) {
    EXPECT_THAT(statuses, ElementsAre(ESTALE)) << index;
  }
}

TEST_F(JsonOperationsTest, CallerMayFreeItsArenaInTheLastCallback) {
  // Split at k1020, the 45 records fall 20 and 25 into two tablets, so their completions come from
  // more than one tablet before the last callback.
  InodeRef table = OpenJsonTable("/t", {"k1020"});
  auto* arena = new Arena();
  const std::vector<std::string> keys = Keys("k", 45);  // The records refer to them.
  std::vector<JsonRecord*> records = Records(arena, keys);
  // The callback that brings the count to 45 deletes the arena, and the records with it. From then
  // on neither the test nor the put code may touch them, and the test reads just its own Reports.
  Reports reports{.expected = 45, .freeInLast = arena};
  ASSERT_EQ(table->jsonPut(arena, client_.get(), records.data(), 45, &Reports::Callback, &reports),
            0);
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  reports.Await();
  EXPECT_EQ(reports.statusesOf.size(), 45U);
}

TEST_F(JsonOperationsTest, ScannedRecordsOutliveThePagesAndTheScanner) {
  // The split leaves 100 rows in the first tablet and 200 in the second, and the extra family
  // makes each record come together from two encoded parts.
  InodeRef table = OpenJsonTable("/t", {"k1100"}, {{.name = "n", .jsonPath = "n"}});
  Arena putArena;
  // About 300 KiB: several pages, in two tablets.
  const std::vector<std::string> keys = Keys("k", 300);
  std::vector<JsonRecord*> records = Records(&putArena, keys, 1000);
  Reports reports{.expected = 300};
  ASSERT_EQ(
      table->jsonPut(&putArena, client_.get(), records.data(), 300, &Reports::Callback, &reports),
      0);
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  reports.Await();

  Arena arena;
  std::vector<JsonRecord*> scanned;
  Scanner scanner;
  const StringRef none;
  ASSERT_EQ(scanner.Init(client_.get(), table.get(), &none, &none, RowConstraint(), false, true),
            0);
  while (JsonRecord* rec = scanner.jsonScanNext(&arena)) scanned.push_back(rec);
  ASSERT_EQ(scanner.Close(), 0);

  // The contents are checked after the last page has been read and the scanner closed, so a record
  // that still pointed into a page would fail here instead of passing while that page was alive.
  ASSERT_EQ(scanned.size(), 300U);
  for (size_t i = 0; i < scanned.size(); ++i) {
    // Position i must hold key i: the keys were made in ascending order, and the scan has to keep
    // that order across the tablet boundary.
    EXPECT_EQ(scanned[i]->rowkey(), keys[i]);
    int64_t n = -1;
    EXPECT_EQ(scanned[i]->getLong("n.i", n), 0);
    EXPECT_EQ(n, static_cast<int64_t>(i));
    const StringValue* text = scanned[i]->getString("t");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->view(), texts_[i]);
  }
}

TEST_F(JsonOperationsTest, ARowWhoseFamiliesRunPastItsBytesIsRefused) {
  InodeRef table = OpenJsonTable("/t", {}, {{.name = "n", .jsonPath = "n"}});
  // A row's bytes are its key followed by its families' values: here 3 key bytes and 8 value
  // bytes, matching keyLength and rowLength below.
  std::string bytes = "key" + std::string(8, 'v');
  // Too long alone, too long after a family that fits, and a length that is negative.
  for (std::vector<int32_t> lengths : {std::vector<int32_t>{9}, {4, 5}, {8, -1}}) {
    // Gives each length an entry with the same family id, 1, so the cases differ in their lengths
    // alone.
    std::vector<int32_t> ids(lengths.size(), 1);
    ScannedRow row{.keyLength = 3,
                   .rowLength = 8,
                   .data = bytes.data(),
                   .fIds = ids.data(),
                   .fLengths = lengths.data(),
                   .families = static_cast<int32_t>(lengths.size())};
    Arena arena;
    JsonRecord* record = nullptr;
    EXPECT_EQ(DecodeJsonRow(row, table.get(), &arena, &record), EINVAL) << lengths.back();
    // A refused row must leave the caller's pointer null, so that no half-built record can be
    // mistaken for a result.
    EXPECT_EQ(record, nullptr);
  }
}

TEST_F(JsonOperationsTest, GetRefusesWhatItCannotServe) {
  InodeRef json = OpenJsonTable("/json");
  InodeRef binary = OpenBinaryTable("/binary");
  Arena arena;
  StringRef key = "k";
  int* errs = nullptr;

  // The output slots must be null on entry. This one holds an address that is merely non-null; it
  // is no record, and the call has to refuse it without following it.
  JsonRecord* taken[1] = {reinterpret_cast<JsonRecord*>(&arena)};
  EXPECT_EQ(json->jsonGet(&arena, client_.get(), &key, 1, &errs, taken), 22);
  JsonRecord* none[1] = {nullptr};
  // From here the slot is null, so each refusal is down to the one null argument: first the keys,
  // then the place for the statuses. The deletes below check the same two.
  EXPECT_EQ(json->jsonGet(&arena, client_.get(), nullptr, 1, &errs, none), 22);
  EXPECT_EQ(json->jsonGet(&arena, client_.get(), &key, 1, nullptr, none), 22);
  EXPECT_EQ(json->jsonDelete(&arena, client_.get(), nullptr, 1, &errs), 22);
  EXPECT_EQ(json->jsonDelete(&arena, client_.get(), &key, 1, nullptr), 22);

  JsonRecord* out[1] = {nullptr};
  EXPECT_EQ(binary->jsonGet(&arena, client_.get(), &key, 1, &errs, out), 22);
  // The arguments are valid here and the table is at fault, so the status array is handed out and
  // the key's entry carries the same 22 as the return value.
  EXPECT_EQ(errs[0], 22);
  // A key without a row is no error.
  EXPECT_EQ(json->jsonGet(&arena, client_.get(), &key, 1, &errs, out), 0);
  EXPECT_EQ(errs[0], 0);
  // The null record, not a status, is how a caller learns that the row does not exist.
  EXPECT_EQ(out[0], nullptr);
}

// The library runs inside its caller's process: what it refuses goes to its trace, never to the
// caller's standard output.
TEST_F(JsonOperationsTest, RefusalsAreTracedAndNothingReachesStandardOutput) {
  InodeRef json = OpenJsonTable("/json");
  InodeRef binary = OpenBinaryTable("/binary");
  Arena arena;
  StringRef key = "k";
  int* errs = nullptr;
  JsonRecord* out[1] = {nullptr};
  JsonRecord* bare = Records(&arena, {"k"}).front();
  // Without a document the record cannot be encoded, which is what the first case needs.
  bare->SetDocument(nullptr);
  const struct {
    const char* name;
    std::function<int()> call;
    const char* traced;
  } cases[] = {
      {"a put of a record without a document",
       [&] {
         // Reports is local to the lambda, so the Await below must come before the return, or a
         // late callback would write to a dead object.
         Reports reports{.expected = 1};
         const int err =
             json->jsonPut(&arena, client_.get(), &bare, 1, &Reports::Callback, &reports);
         reports.Await();
         // The refusal may come as the return value or through the callback; either way the case
         // yields one number to compare with 22.
         return err == 0 ? reports.statusesOf[0].at(0) : err;
       },
       "ERROR: Caller needs to provide a valid json record to encode."},
      {"a get without keys",
       [&] { return json->jsonGet(&arena, client_.get(), nullptr, 1, &errs, out); },
       "ERROR: Invalid arguments for get ids="},
      {"a get of a table without documents",
       [&] { return binary->jsonGet(&arena, client_.get(), &key, 1, &errs, out); },
       "does not hold documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both streams are captured before the call and read back after it: standard output must be
    // empty and standard error must hold the trace.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.call(), 22);
    const std::string traced = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(traced, HasSubstr(c.traced));
  }
}

TEST_F(JsonOperationsTest, ProjectionAsksEachFamilyForItsOwnPaths) {
  InodeRef table =
      OpenJsonTable("/t", {}, {{.name = "ab", .jsonPath = "a.b"}, {.name = "x", .jsonPath = "x"}});
  Arena arena;
  std::vector<StringRef> fields = {"x.y", "a.b.c", "q", "a.b", "x.y"};
  RowConstraint constraint;
  // In the path sent to a family, "v" stands for the family's own path: a.b.c becomes v.c, and a.b
  // itself becomes just v. The field q belongs to no named family and keeps its path in the
  // default one.
  ASSERT_EQ(table->getJsonRowConstraint(&constraint, &arena, client_.get(), fields.data(), 5), 0);
  EXPECT_EQ(constraint.maxversions(), 1);
  // Flattened to plain pairs so that ElementsAre compares the order of the families, the order of
  // the fields, and the repeated x.y, which is kept twice.
  std::vector<std::pair<int, std::vector<std::string>>> got;
  for (const Qualifier& q : constraint.qualifiers()) {
    got.emplace_back(q.family(),
                     std::vector<std::string>(q.qualifiers().begin(), q.qualifiers().end()));
  }
  // Default 1, a.b 2, x 3: in id order, each with its fields' in-family paths in field order.
  EXPECT_THAT(got, ElementsAre(std::pair(1, std::vector<std::string>{"q"}),
                               std::pair(2, std::vector<std::string>{"v.c", "v"}),
                               std::pair(3, std::vector<std::string>{"v.y", "v.y"})));
}

// The condition that the number at `field` of the family equals `value`.
FilterMsg FieldEquals(Arena* arena, const std::string& field, int family, int64_t value) {
  // The reference number is wrapped in a one-field document because the comparison value travels
  // in the same encoding as stored documents. The name X is just a holder and is not the field
  // being tested.
  Document* doc = Document::Alloc(arena, /*isRoot=*/true, /*isArray=*/false);
  doc->set("X", value);
  std::string serialized;
  RowColEncoder encoder;
  // The encoder hands its bytes to this function, which appends them to `serialized`. The lambda
  // captures nothing, so it converts to a plain function pointer, and the string comes through the
  // void pointer.
  encoder.Init([](void* out, const char* bytes,
                  size_t len) { static_cast<std::string*>(out)->append(bytes, len); },
               &serialized, 0, false, /*isJson=*/true, false, arena);
  encoder.SetJsonDoc(doc);
  EXPECT_EQ(encoder.SerializeJsonDoc(), 0);
  BinaryComparatorProto binary;
  binary.set_comparable(serialized);
  // The messages nest as serialized bytes: the comparison value inside the comparator, that inside
  // the condition, and the condition inside the filter. Each must be complete before it is
  // serialized into the next.
  ConditionFilterProto condition;
  condition.set_familyid(family);
  condition.set_fieldpath(field);
  FilterComparatorProto* comparator = condition.mutable_filtercomparator();
  comparator->set_compareop(EQUAL);
  comparator->mutable_comparator()->set_name("45a94888");
  comparator->mutable_comparator()->set_serializedcomparator(binary.SerializeAsString());
  FilterMsg filter;
  filter.set_id("8cbdcd12");
  filter.set_serializedstate(condition.SerializeAsString());
  return filter;
}

TEST_F(JsonOperationsTest, ConditionalDeleteGoesOnlyWhereItsConditionHolds) {
  InodeRef table = OpenJsonTable("/t", {}, {{.name = "meta", .jsonPath = "meta"}});
  Arena arena;
  const std::vector<std::string> keys = {"held", "failed", "unconditional"};
  std::vector<JsonRecord*> records = Records(&arena, keys);
  // All three rows start with meta.seq = 2, so the filters alone decide which of them go.
  for (JsonRecord* rec : records) rec->set("meta.seq", int64_t{2});
  Reports reports{.expected = 3};
  ASSERT_EQ(table->jsonPut(&arena, client_.get(), records.data(), 3, &Reports::Callback, &reports),
            0);
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  reports.Await();

  // The meta family is the first after the default, so its id is 2, and its value is stored under
  // "v": meta.seq is v.seq there. The first filter asks for 2 and holds; the second asks for 3 and
  // does not.
  FilterMsg holds = FieldEquals(&arena, "v.seq", 2, 2);
  FilterMsg fails = FieldEquals(&arena, "v.seq", 2, 3);
  // Entry i applies to record i, and a null entry means no condition.
  FilterMsg* filters[] = {&holds, &fails, nullptr};
  int* errs = nullptr;
  bool* executed = nullptr;
  EXPECT_EQ(table->jsonCheckAndDelete(&arena, client_.get(), filters, records.data(), 3, &errs,
                                      &executed),
            0);
  // A condition that does not hold is no error: its status is 0 and `executed` alone tells that
  // nothing was deleted.
  EXPECT_THAT(std::vector<int>(errs, errs + 3), ElementsAre(0, 0, 0));
  EXPECT_THAT(std::vector<bool>(executed, executed + 3), ElementsAre(true, false, true));

  std::vector<StringRef> ids(keys.begin(), keys.end());
  JsonRecord* out[3] = {};
  ASSERT_EQ(table->jsonGet(&arena, client_.get(), ids.data(), 3, &errs, out), 0);
  // The reads confirm the flags: the middle row is still there, and the other two are gone.
  EXPECT_EQ(out[0], nullptr);
  ASSERT_NE(out[1], nullptr);
  EXPECT_EQ(out[2], nullptr);
}

// The server carries the check-and-put out and its reply is lost. A second copy would test the
// condition against the row the first one changed, and tell "not executed": so the call is not
// sent again, and ends ETIMEDOUT, its outcome not known.
TEST_F(JsonOperationsTest, ACheckAndPutWhoseReplyIsLostIsNeverToldNotExecuted) {
  InodeRef table = OpenJsonTable("/t", {}, {{.name = "meta", .jsonPath = "meta"}});
  Arena arena;
  const std::vector<std::string> keys = {"row"};
  std::vector<JsonRecord*> records = Records(&arena, keys);
  records[0]->set("meta.seq", int64_t{1});
  Reports reports{.expected = 1};
  ASSERT_EQ(table->jsonPut(&arena, client_.get(), records.data(), 1, &Reports::Callback, &reports),
            0);
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  reports.Await();

  FilterMsg holds = FieldEquals(&arena, "v.seq", 2, 1);
  FilterMsg* filters[] = {&holds};
  // A second record for the same key, differing from the stored one in meta.seq, so the final read
  // can tell which of the two the row holds.
  std::vector<JsonRecord*> next = Records(&arena, keys);
  next[0]->set("meta.seq", int64_t{2});
  // Drops the reply and not the request: the server still does the work, while the client hears
  // nothing.
  test::Fault dropped =
      cluster_.DropNextReply(test::Procedure(ProgramId::DBServer, JsonUpdateAndGetProc));
  int* errs = nullptr;
  bool* executed = nullptr;
  EXPECT_EQ(
      table->jsonCheckAndPut(&arena, client_.get(), filters, next.data(), 1, &errs, &executed),
      ETIMEDOUT);
  EXPECT_EQ(errs[0], ETIMEDOUT);
  // One reply dropped and one call counted together show that the request arrived once and was not
  // repeated.
  EXPECT_EQ(dropped.hits(), 1);
  EXPECT_EQ(cluster_.Count(test::Procedure(ProgramId::DBServer, JsonUpdateAndGetProc)), 1u);

  StringRef ids[] = {"row"};
  JsonRecord* out[1] = {};
  ASSERT_EQ(table->jsonGet(&arena, client_.get(), ids, 1, &errs, out), 0);
  ASSERT_NE(out[0], nullptr);
  int64_t seq = 0;
  EXPECT_EQ(out[0]->getLong("meta.seq", seq), 0);
  // The stored 2 shows that the put took effect although the caller was told ETIMEDOUT, so that
  // error must not be read as "nothing changed".
  EXPECT_EQ(seq, 2);
}

TEST_F(JsonOperationsTest, EachPutReplacesWhatTheLastOneWrote) {
  // Puts that follow each other within one millisecond, into the root's family and another.
  InodeRef table = OpenJsonTable("/t", {}, {{.name = "meta", .jsonPath = "meta"}});
  // No family has the path "root", so root.* falls into the default family, while meta.* goes to
  // the family made for it.
  for (const std::string family : {"root", "meta"}) {
    SCOPED_TRACE(family);
    // A record keeps its field names by reference, so they outlive it.
    const std::string deletedField = family + ".deleted";
    const std::string seqField = family + ".seq";
    for (int round = 0; round < 3; ++round) {
      Arena arena;
      auto* rec = new (arena.AllocateAligned(sizeof(JsonRecord))) JsonRecord("k", &arena);
      // The flag goes false, true, false and the number 0, 1, 2 over the rounds. In the last round
      // a leftover true from the one before would be caught.
      rec->set(deletedField, round == 1);
      rec->set(seqField, int64_t{round});
      JsonRecord* recs[] = {rec};
      Reports reports{.expected = 1};
      ASSERT_EQ(table->jsonPut(&arena, client_.get(), recs, 1, &Reports::Callback, &reports), 0);
      ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
      reports.Await();

      StringRef ids[] = {"k"};
      JsonRecord* out[1] = {};
      int* errs = nullptr;
      ASSERT_EQ(table->jsonGet(&arena, client_.get(), ids, 1, &errs, out), 0);
      ASSERT_NE(out[0], nullptr);
      // Starts as the opposite of what is expected, so a getter that returned 0 without writing
      // the value would fail the check below.
      bool deleted = round != 1;
      int64_t seq = -1;
      EXPECT_EQ(out[0]->getBoolean(deletedField, deleted), 0);
      EXPECT_EQ(out[0]->getLong(seqField, seq), 0);
      EXPECT_EQ(deleted, round == 1) << "round " << round;
      EXPECT_EQ(seq, round);
    }
  }
}

// The family of a.b has the lower id, so it comes first in the row; a's own family must not cover
// it when the document is put back together.
TEST_F(JsonOperationsTest, ANestedFamilyMadeBeforeItsAncestorsFamilyIsReadBackWhole) {
  InodeRef table =
      OpenJsonTable("/t", {}, {{.name = "fb", .jsonPath = "a.b"}, {.name = "fa", .jsonPath = "a"}});
  Arena arena;
  const std::vector<std::string> keys = {"k"};
  std::vector<JsonRecord*> records = Records(&arena, keys);
  // a.x goes to the family of a, with id 3, and a.b.c to the family of a.b, with id 2, so the
  // document comes whole only if both parts are merged.
  records[0]->set("a.x", int64_t{7});
  records[0]->set("a.b.c", int64_t{9});
  Reports reports{.expected = 1};
  ASSERT_EQ(table->jsonPut(&arena, client_.get(), records.data(), 1, &Reports::Callback, &reports),
            0);
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  reports.Await();

  // Shared by the get and the scan, so both ways of reading a row back are held to the same
  // result.
  const auto expectWhole = [](const JsonRecord& rec) {
    int64_t x = -1;
    int64_t c = -1;
    EXPECT_EQ(rec.getLong("a.x", x), 0);
    EXPECT_EQ(rec.getLong("a.b.c", c), 0);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(c, 9);
  };
  StringRef key("k");
  int* errs = nullptr;
  JsonRecord* got = nullptr;
  ASSERT_EQ(table->jsonGet(&arena, client_.get(), &key, 1, &errs, &got), 0);
  ASSERT_NE(got, nullptr);
  expectWhole(*got);

  Scanner scanner;
  const StringRef none;
  ASSERT_EQ(scanner.Init(client_.get(), table.get(), &none, &none, RowConstraint(), false, true),
            0);
  JsonRecord* scanned = scanner.jsonScanNext(&arena);
  ASSERT_NE(scanned, nullptr);
  expectWhole(*scanned);
  // The row's two families must come back as one record, so a second call finds nothing more.
  EXPECT_EQ(scanner.jsonScanNext(&arena), nullptr);
  ASSERT_EQ(scanner.Close(), 0);
}

TEST_F(JsonOperationsTest, ExerciserRunsToTheEnd) {
  // Names, paths and the order of the families must match what the program expects. In
  // "/jsonCAPIMCFCAP" topicMeta is the first named family and so gets id 2, the number the program
  // writes in its filter.
  cluster_.MakeTable("/jsonCAPI", {.json = true});
  cluster_.MakeTable("/jsonCAPIMCF", {.json = true,
                                      .families = {{.name = "abc", .jsonPath = "a.b.c"},
                                                   {.name = "p", .jsonPath = "p"}}});
  cluster_.MakeTable("/jsonCAPINMCF", {.json = true,
                                       .families = {{.name = "ab", .jsonPath = "a.b"},
                                                    {.name = "abcd", .jsonPath = "a.b.c.d"}}});
  cluster_.MakeTable("/jsonCAPIMCFCAP",
                     {.json = true, .families = {{.name = "topicMeta", .jsonPath = "topicMeta"}}});
  // The program does not flush its puts itself; it waits for their callbacks. A threshold of 1
  // second keeps each of those waits short.
  cluster_.WriteCoreSite({{"db.vesk.putbuffer.threshold.sec", "1"}});
  cluster_.home().Write("conf/dbclient.conf", "");

  test::ChildProcess program({test::BuildPath("tests/jsoncrud")}, cluster_.environment());
  program.WriteLine("127.0.1.1:" + std::to_string(cluster_.Radi().port()));
  // Reads to the end of the output before waiting for the exit, since a child blocked on a full
  // pipe would never exit. The text also explains a failed exit status.
  const std::string output = program.ReadAll();
  EXPECT_EQ(program.Wait(), 0) << output;
  for (const char* line :
       {"puts done. waiting for callbacks...", "gets done", "gets with projections done",
        "scan got 7, exp 7 scan done.", "scanSS got 3, exp 3 scan range done.", "delete done.",
        "checkAndPut done.", "multiCF done.", "multiCF CaP done.", "Nested multiCF done.",
        "jsoncrud done."}) {
    EXPECT_THAT(output, HasSubstr(line));
  }
}

TEST_F(JsonOperationsTest, ExerciserGivesUpWithoutACluster) {
  struct Case {
    const char* input;  // Null for none at all.
    const char* message;
  };
  cluster_.home().Write("conf/dbclient.conf", "");
  // With no input scanf returns EOF, and the -1 in the message is that value.
  for (const Case& c : {Case{nullptr, "ERROR: Unable to parse input radis. Erroring out -1."},
                        // Nothing listens on that port of the loopback.
                        Case{"127.0.0.1:1", "ERROR: Cannot connect to db cluster 127.0.0.1:1"}}) {
    SCOPED_TRACE(c.message);
    test::ChildProcess program({test::BuildPath("tests/jsoncrud")}, cluster_.environment());
    if (c.input != nullptr) program.WriteLine(c.input);
    // Closing the input is what ends the program's read when nothing was written; otherwise it
    // would wait at its prompt.
    program.CloseInput();
    EXPECT_THAT(program.ReadAll(), HasSubstr(c.message));
    // The program returns -1 from main, and an exit status keeps the low eight bits, which makes
    // 255.
    EXPECT_EQ(program.Wait(), 255);
  }
}

}  // namespace
}  // namespace vesk::fs

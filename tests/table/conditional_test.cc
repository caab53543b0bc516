// Conditional writes of one row: check-and-put, the update-and-get of rows and of a document row,
// against the stand-in table server, through moved and stale tablets and scripted row statuses.

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dbfilters.pb.h"
#include "support/fake_clock.h"
#include "table/c_row_cells.h"
#include "table/c_row_mutations.h"
#include "table/conditional_calls.h"
#include "table/filter_parser.h"
#include "table/json_codec.h"
#include "table_fixture.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;

// These name the procedures when a test counts calls, makes the next one fail or reads the last
// request. The row and document updates share the UpdateAndGetRequest message but are separate
// procedures, so each is counted apart.
constexpr test::Procedure kCheckAndPut = TableCall(CheckAndPutProc);
constexpr test::Procedure kUpdate = TableCall(UpdateAndGetProc);
constexpr test::Procedure kJsonUpdate = TableCall(JsonUpdateAndGetProc);

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The bytes that the puts of a test point at, which must outlive them.
std::deque<std::string>& Kept() {
  // A function-local static lives until the program ends, so bytes kept by one test are never
  // freed under a put. Nothing clears it, and it grows over the whole run.
  static std::deque<std::string> kept;
  return kept;
}

// The pointer stays valid over later calls because a deque does not move existing elements when it
// grows at the end.
const uint8_t* Keep(const std::string& bytes) { return U(Kept().emplace_back(bytes)); }

// A put of cells of family "cf" (id 1), as the C API resolves it before sending.
std::unique_ptr<VeskCPut> CfPut(char type, const std::string& key,
                                const std::vector<std::pair<std::string, std::string>>& cells,
                                int64_t ts) {
  auto put = std::make_unique<VeskCPut>(type, Keep(key), key.size(), /*isJson=*/false);
  for (const auto& [qualifier, value] : cells) {
    put->addCell("cf", 2, Keep(qualifier), qualifier.size(), Keep(value), value.size(), ts, false);
  }
  for (VeskCColumnFamily* f : put->getRowConstraint()->columnFamilies) {
    // The id is set before the family's request is prepared, and a test that adds cells afterwards
    // has to prepare the families again.
    f->setFamilyId(1);
    f->preparePutRequest();
  }
  return put;
}

// Shared helpers for conditional calls on one row. A call reports in two ways: its return value
// tells whether it was carried out, and the put's status tells whether the condition held. A
// condition that fails therefore gives 0 with a false status, and tests must check both.
class ConditionalTest : public TableTest {
 protected:
  // Checks column "q" of family 1 against value, or asks that the cell be absent when value is
  // null. The StringRefs are locals passed by address, so they are good for this call only.
  int CheckAndPut(Inode& table, VeskCPut& put, const std::string& key, const char* value) {
    StringRef k = key;
    StringRef column = "q";
    // The empty string only fills the variable when value is null; the call then gets a null
    // pointer, which differs from asking for an empty value.
    StringRef v = value != nullptr ? value : "";
    return apiCommonCheckAndPutOrDeleteRPC(&put, &table, client_.get(), /*shouldFlush=*/false, &k,
                                           1, &column, value != nullptr ? &v : nullptr, true);
  }

  // A row reads as its key followed by its cells, each as family:qualifier@timestamp=value. An
  // index past the end gives an empty list, so a missing row fails a comparison instead of reading
  // out of range.
  std::vector<std::string> Row(const std::string& path, size_t index = 0) {
    const auto rows = cluster_.RowsOf(path);
    return index < rows.size() ? rows[index] : std::vector<std::string>{};
  }

  // Hands back the waits between busy sends, so that tests can compare them with exact durations.
  test::FakeClock clock_;
};

// ---- Check-and-put ----

TEST_F(ConditionalTest, CheckAndPutExecutesOnlyWhenTheNamedCellMatches) {
  InodeRef table = MakeTable("/t");
  // The first put asks that the cell be absent.
  auto first = CfPut(kPutSync, "r", {{"q", "v1"}}, 10);
  ASSERT_EQ(CheckAndPut(*table, *first, "r", nullptr), 0);
  EXPECT_TRUE(first->getStatus());
  ASSERT_THAT(Row("/t"), ElementsAre("r", "1:q@10=v1"));

  struct Case {
    const char* name;
    const char* expected;  // Null: the cell must be absent.
    bool executes;
  };
  // The order matters: the two conditions that fail come first and leave the row as it was, so
  // "v1" is still the stored value when the last one is tried.
  const Case cases[] = {
      {"another value", "v0", false},
      {"absence of a cell that exists", nullptr, false},
      {"the stored value", "v1", true},
  };
  // Stays 20 for all three puts. Only the last may be stored, so one cell v20 is expected.
  int64_t ts = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = CfPut(kPutSync, "r", {{"q", "v" + std::to_string(ts)}}, ts);
    const auto before = Row("/t");
    ASSERT_EQ(CheckAndPut(*table, *put, "r", c.expected), 0);
    EXPECT_EQ(put->getStatus(), c.executes);
    if (c.executes) {
      // The matching put adds a newer version above the one at timestamp 10 and does not replace
      // it.
      EXPECT_THAT(Row("/t"), ElementsAre("r", "1:q@20=v20", "1:q@10=v1"));
    } else {
      EXPECT_EQ(Row("/t"), before);
    }
  }
}

TEST_F(ConditionalTest, CheckAndPutOfAWholeRowDeleteSendsTheKeysCheckWordAndNoData) {
  InodeRef table = MakeTable("/t");
  auto put = CfPut(kPutSync, "row", {{"q", "v"}}, 5);
  ASSERT_EQ(CheckAndPut(*table, *put, "row", nullptr), 0);
  VeskCPut erase(kDeleteRowSync, Keep("row"), 3, false);
  // Later than the put's timestamp 5, so the delete covers that cell.
  erase.setTimeStamp(6);
  ASSERT_EQ(CheckAndPut(*table, erase, "row", "v"), 0);
  EXPECT_TRUE(erase.getStatus());
  const auto sent = cluster_.Last<CheckAndPutRequest>(kCheckAndPut);
  EXPECT_TRUE(sent.putisdelete());
  EXPECT_FALSE(sent.has_putdata() && !sent.putdata().empty());
  // With no cell data to send, the check word is taken over the key's three bytes alone.
  EXPECT_EQ(sent.putcrc(), CheckWord("row"));
  EXPECT_EQ(sent.family(), 1);
  EXPECT_EQ(sent.qualifier(), "q");
  // The delete hides the cell written before it.
  EXPECT_THAT(Row("/t"), testing::Not(testing::Contains("1:q@5=v")));
}

TEST_F(ConditionalTest, CheckAndPutRefusesABufferedRowWithoutACall) {
  InodeRef table = MakeTable("/t");
  auto put = CfPut(kPutBuffered, "r", {{"q", "v"}}, 5);
  // The refusal is a negative error, unlike the positive results that come back from a sent call,
  // such as ESTALE. Callers that compare error codes must keep the sign in mind.
  EXPECT_EQ(CheckAndPut(*table, *put, "r", nullptr), -EINVAL);
  EXPECT_EQ(cluster_.Count(kCheckAndPut), 0U);
}

// A put keeps the size it counted first: cells added after that are more than it declares.
TEST_F(ConditionalTest, CheckAndPutRefusesARowThatEncodesMoreThanItDeclares) {
  InodeRef table = MakeTable("/t");
  auto put = CfPut(kPutSync, "r", {{"q", "v"}}, 5);
  // More than a check: this call makes the put count its size while it holds a single small cell,
  // and that size is kept when the 50000-byte value is added below.
  ASSERT_GT(put->getRowSize(), 0);
  const std::string big(50000, 'b');
  put->addCell("cf", 2, Keep("r2"), 2, Keep(big), big.size(), 5, false);
  for (VeskCColumnFamily* f : put->getRowConstraint()->columnFamilies) f->preparePutRequest();
  EXPECT_EQ(CheckAndPut(*table, *put, "r", nullptr), -EINVAL);
  EXPECT_EQ(cluster_.Count(kCheckAndPut), 0U);
}

TEST_F(ConditionalTest, CheckAndPutFollowsMovedAndStaleTabletsAndStopsAtOtherResults) {
  struct Case {
    const char* name;
    int fault;  // A call result, or 0 for a tablet moved behind the client's back.
    int result;
    size_t calls;
    bool stored;
  };
  const Case cases[] = {
      {"key outside the tablet", ERANGE, 0, 2, true},
      {"stale, same tablet", ESTALE, ESTALE, 1, false},
      {"stale, new tablet", 0, 0, 2, true},
      {"bulk-load table", EOPNOTSUPP, EOPNOTSUPP, 1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own table, /t0 to /t3, so the row is absent at the start and the condition
    // holds whenever the put gets through.
    const std::string path = "/t" + std::to_string(n++);
    InodeRef table = MakeTable(path);
    (void)TabletOf(*table, "r");
    if (c.fault != 0) {
      // ERANGE is followed by a second send that stores the row. ESTALE is not when the tablet
      // turns out to be the same, since a second send would go to the same place.
      cluster_.FailNext(kCheckAndPut, c.fault);
    } else {
      // A real move instead of a scripted result. It is given the cid the tablet already has, and
      // the client learns of the change only from its first send, hence two calls.
      cluster_.MoveTablet(path, "r", cluster_.TabletsOf(path)[0].fid.cid);
    }
    // Clears the count so that only this case's sends are seen. A scripted failure stays armed, as
    // the two calls expected after ERANGE show.
    cluster_.ForgetRequests();
    auto put = CfPut(kPutSync, "r", {{"q", "v"}}, 7);
    EXPECT_EQ(CheckAndPut(*table, *put, "r", nullptr), c.result);
    EXPECT_EQ(cluster_.Count(kCheckAndPut), c.calls);
    EXPECT_EQ(put->getStatus(), c.stored);
    EXPECT_EQ(cluster_.RowsOf(path).size(), c.stored ? 1U : 0U);
  }
}

// ---- Update-and-get of rows ----

TEST_F(ConditionalTest, UpdateAndGetOfRowsReportsWhetherTheConditionHeld) {
  InodeRef table = MakeTable("/t");
  StringRef key = "k";
  std::vector<ApiCommonPut*> none;
  // An empty list is refused before anything is sent, here with a positive EINVAL.
  EXPECT_EQ(apiCommonUpdateAndGetRPC(none, table.get(), client_.get(), false, &key, true, nullptr,
                                     nullptr, false),
            EINVAL);
  EXPECT_EQ(cluster_.Count(kUpdate), 0U);

  // Two mutations of the key, applied together while the row is absent.
  auto b = CfPut(kPutSync, "k", {{"b", "2"}}, 10);
  auto a = CfPut(kPutSync, "k", {{"a", "1"}}, 10);
  std::vector<ApiCommonPut*> rows = {b.get(), a.get()};
  // With true after the key and no condition bytes, the update is applied only while the row is
  // absent.
  ASSERT_EQ(apiCommonUpdateAndGetRPC(rows, table.get(), client_.get(), false, &key, true, nullptr,
                                     nullptr, false),
            0);
  // Read through the vector, not through a or b, because preparing the rows may reorder it.
  EXPECT_TRUE(static_cast<VeskCPut*>(rows.front())->getStatus());
  // The mutations were given as b, then a; the stored row lists its cells by qualifier.
  EXPECT_THAT(Row("/t"), ElementsAre("k", "1:a@10=1", "1:b@10=2"));
  const auto sent = cluster_.Last<UpdateAndGetRequest>(kUpdate);
  ASSERT_EQ(sent.rows_size(), 1);
  // Both puts travel as mutations of one row message, so a single condition decides for the two.
  EXPECT_EQ(sent.rows(0).mutations_size(), 2);
  EXPECT_EQ(sent.rows(0).filtermsglength(), 0U);

  // Now the row exists: nothing changes.
  auto c = CfPut(kPutSync, "k", {{"c", "3"}}, 20);
  std::vector<ApiCommonPut*> again = {c.get()};
  ASSERT_EQ(apiCommonUpdateAndGetRPC(again, table.get(), client_.get(), false, &key, true, nullptr,
                                     nullptr, false),
            0);
  // The call succeeded and the status alone tells that the row already existed.
  EXPECT_FALSE(c->getStatus());
  EXPECT_THAT(Row("/t"), ElementsAre("k", "1:a@10=1", "1:b@10=2"));
}

TEST_F(ConditionalTest, UpdateAndGetOfRowsFollowsAMovedKeyAndTellsScriptedFailures) {
  InodeRef table = MakeTable("/t");
  StringRef key = "k";
  (void)TabletOf(*table, "k");
  cluster_.FailNext(kUpdate, ERANGE);
  auto a = CfPut(kPutSync, "k", {{"a", "1"}}, 10);
  std::vector<ApiCommonPut*> rows = {a.get()};
  EXPECT_EQ(apiCommonUpdateAndGetRPC(rows, table.get(), client_.get(), false, &key, true, nullptr,
                                     nullptr, false),
            0);
  // The first send met ERANGE and the second stored the row, so the caller sees just success.
  EXPECT_EQ(cluster_.Count(kUpdate), 2U);
  EXPECT_TRUE(a->getStatus());

  // Unlike ERANGE, this result is handed to the caller as it is, and the put's status stays false.
  cluster_.FailNext(kUpdate, ENOSYS);
  auto b = CfPut(kPutSync, "k", {{"b", "2"}}, 10);
  std::vector<ApiCommonPut*> refused = {b.get()};
  EXPECT_EQ(apiCommonUpdateAndGetRPC(refused, table.get(), client_.get(), false, &key, false,
                                     nullptr, nullptr, false),
            ENOSYS);
  EXPECT_FALSE(b->getStatus());
}

// ---- Update-and-get of a document row ----

class JsonUpdateTest : public ConditionalTest {
 protected:
  // Makes the JSON table and looks up the id of its default family, which the updates must name.
  // The checks are EXPECT because ASSERT returns from the function, which a constructor does not
  // allow.
  JsonUpdateTest() {
    cluster_.MakeTable("/j", {.json = true});
    table_ = OpenInode("/j");
    uint32_t id = 0;
    EXPECT_EQ(table_->GetFamilyId(*client_, "default", &id), 0);
    family_ = static_cast<int>(id);
  }

  // An update of the default family with an empty record, which deletes what it holds.
  int Update(VeskCUpdateAndGet& sink, const std::string& key = "doc",
             const std::string& filter = "") {
    StringRef k = key;
    StringRef record;
    // Declared outside the block because condition refers to its bytes until the call returns.
    // Without a filter it stays empty, and so does the condition.
    std::string serialized;
    if (!filter.empty()) {
      // The filter text is parsed here, and the condition is the serialized message, not the text.
      FilterSerializer parsed(filter.data(), static_cast<uint32_t>(filter.size()));
      const FilterMsg* message = parsed.parseFilter();
      // ASSERT cannot be used in a function that returns int, so a failed parse is recorded here
      // and the null pointer is tested separately below.
      EXPECT_NE(message, nullptr);
      if (message != nullptr) serialized = message->SerializeAsString();
    }
    StringRef condition = serialized;
    return apiCommonUpdateAndGetRPC(&sink, table_.get(), client_.get(), false, &k, &record,
                                    &family_, 1, nullptr, 0, condition, /*isDelete=*/false,
                                    /*isMutationRecord=*/true);
  }

  InodeRef table_;
  int family_ = 0;
};

TEST_F(JsonUpdateTest, AnEmptyRecordSendsTheFamilyDeleteDocument) {
  VeskCUpdateAndGet sink(1);
  ASSERT_EQ(Update(sink), 0);
  EXPECT_EQ(sink.getResponseStatus(), 0);
  const auto sent = cluster_.Last<UpdateAndGetRequest>(kJsonUpdate);
  ASSERT_EQ(sent.rows_size(), 1);
  ASSERT_EQ(sent.rows(0).mutations_size(), 1);
  const CompressedRow& row = sent.rows(0).mutations(0);
  ASSERT_EQ(row.families_size(), 1);
  EXPECT_EQ(row.families(0).id(), family_);
  EXPECT_EQ(row.families(0).length(), jsondeleteCFBufSize);
  // The payload is the 3 bytes of "doc" followed by the fixed delete document. The family's length
  // counts the document alone, while the check word covers both.
  EXPECT_EQ(row.payloadlength(), 3 + jsondeleteCFBufSize);
  EXPECT_EQ(row.compressedkeylength(), 3U);
  const std::string data = cluster_.Requests(kJsonUpdate).back().data;
  EXPECT_EQ(data, "doc" + std::string(jsondeleteCFBuf, jsondeleteCFBufSize));
  EXPECT_EQ(row.crc(), CheckWord(data));
}

// A delete with nothing to check and nothing to change is refused, also for an empty key, which
// leaves nothing at all to send.
TEST_F(JsonUpdateTest, ADeleteWithNeitherRecordsNorConditionIsRefusedUnsent) {
  for (const std::string key : {"doc", ""}) {
    SCOPED_TRACE(key);
    VeskCUpdateAndGet sink(1);
    StringRef k = key;
    StringRef condition;
    EXPECT_EQ(apiCommonUpdateAndGetRPC(&sink, table_.get(), client_.get(), false, &k, nullptr,
                                       nullptr, 0, nullptr, 0, condition, /*isDelete=*/true,
                                       /*isMutationRecord=*/false),
              EINVAL);
    // The error is both returned and stored in the sink, so a caller that looks at only one of
    // them still learns of it.
    EXPECT_EQ(sink.getResponseStatus(), EINVAL);
  }
  EXPECT_EQ(cluster_.Count(kJsonUpdate), 0U);

  // Given a record, a delete of the empty key goes out, though without a byte to send.
  VeskCUpdateAndGet sink(1);
  StringRef empty;
  StringRef record = "rec";
  StringRef condition;
  (void)apiCommonUpdateAndGetRPC(&sink, table_.get(), client_.get(), false, &empty, &record,
                                 &family_, 1, nullptr, 0, condition, /*isDelete=*/true,
                                 /*isMutationRecord=*/false);
  ASSERT_EQ(cluster_.Count(kJsonUpdate), 1U);
  const auto sent = cluster_.Last<UpdateAndGetRequest>(kJsonUpdate);
  ASSERT_EQ(sent.rows_size(), 1);
  ASSERT_EQ(sent.rows(0).mutations_size(), 1);
  // The key is empty and the record adds nothing to the payload length, so the total is 0 and the
  // request must still be sent.
  EXPECT_EQ(sent.rows(0).mutations(0).payloadlength(), 0U);
}

TEST_F(JsonUpdateTest, AConditionThatFailsChangesNothingAndIsNoError) {
  struct Case {
    const char* filter;
    int conditionStatus;
  };
  // The key is "doc": prefix "do" matches, "zz" does not. The mismatch shows up only as EINVAL in
  // the condition status, while the return value and the response status stay 0.
  const Case cases[] = {{"PrefixFilter('do')", 0}, {"PrefixFilter('zz')", EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    cluster_.ForgetRequests();
    VeskCUpdateAndGet sink(1);
    EXPECT_EQ(Update(sink, "doc", c.filter), 0);
    EXPECT_EQ(sink.getConditionStatus(), c.conditionStatus);
    EXPECT_EQ(sink.getResponseStatus(), 0);
    // A condition that fails is a final answer and is not sent again.
    EXPECT_EQ(cluster_.Count(kJsonUpdate), 1U);
  }
}

TEST_F(JsonUpdateTest, SurvivesBusyRowsMovedKeysAndStaleTablets) {
  struct Case {
    const char* name;
    const char* rowStatus;  // Scripted for the first send, or null.
    int callResult;         // For the first send, or 0.
    bool moveTablet;
    size_t sends;
  };
  // The first two cases fail inside the reply to a call that itself succeeded, the third fails the
  // call. On Linux 11 is EAGAIN and 34 is ERANGE. All four end in success on the second send.
  const Case cases[] = {
      {"busy row", "11", 0, false, 2},
      {"moved row", "34", 0, false, 2},
      {"key outside the tablet", nullptr, ERANGE, false, 2},
      {"stale tablet, new fid", nullptr, 0, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)TabletOf(*table_, "doc");
    if (c.rowStatus != nullptr) cluster_.ScriptRowStatuses("json-update", {std::stoi(c.rowStatus)});
    if (c.callResult != 0) cluster_.FailNext(kJsonUpdate, c.callResult);
    if (c.moveTablet) cluster_.MoveTablet("/j", "doc", cluster_.TabletsOf("/j")[0].fid.cid);
    cluster_.ForgetRequests();
    VeskCUpdateAndGet sink(1);
    EXPECT_EQ(Update(sink), 0);
    EXPECT_EQ(sink.getResponseStatus(), 0);
    EXPECT_EQ(cluster_.Count(kJsonUpdate), c.sends);
  }
}

TEST_F(JsonUpdateTest, CallResultsEndTheUpdateWithTheirOwnError) {
  // For these results the caller gets the same code in the return value and in the sink, after one
  // send.
  for (const int result : {ESTALE, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(result);
    cluster_.ForgetRequests();
    cluster_.FailNext(kJsonUpdate, result);
    VeskCUpdateAndGet sink(1);
    EXPECT_EQ(Update(sink), result);
    EXPECT_EQ(sink.getResponseStatus(), result);
    // A stale tablet whose lookup gives the same fid is not sent again.
    EXPECT_EQ(cluster_.Count(kJsonUpdate), 1U);
  }
}

TEST_F(JsonUpdateTest, ScriptedRowFailuresAndTooManyBusySends) {
  struct Case {
    int status;
    int calls;
    int result;
    size_t sends;
  };
  // EACCES and EINVAL come back unchanged, while the unknown status 77 is turned into EINVAL. A
  // row that stays busy also ends as EINVAL, not EAGAIN, after 16 sends.
  const Case cases[] = {
      {EACCES, 1, EACCES, 1},
      {EINVAL, 1, EINVAL, 1},
      {77, 1, EINVAL, 1},
      {EAGAIN, 16, EINVAL, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    cluster_.ForgetRequests();
    // Exactly 16 busy replies are scripted. A 17th send would no longer meet one, so the count of
    // 16 and the EINVAL show that the client itself gave up.
    cluster_.ScriptRowStatuses("json-update", {c.status}, c.calls);
    VeskCUpdateAndGet sink(1);
    EXPECT_EQ(Update(sink), c.result);
    EXPECT_EQ(cluster_.Count(kJsonUpdate), c.sends);
  }
  // Busy sends back off by 100 ms more each time, up to a second.
  const std::vector<Duration> sleeps = clock_.TakeBackoffs();
  // One wait for each of the 16 busy sends, the last included. Wait n, counted from 0, is (n + 1)
  // * 100 ms: n = 2 gives 300 ms, n = 9 reaches one second, and n = 15 is held there instead of
  // 1600 ms.
  ASSERT_EQ(sleeps.size(), 16U);
  EXPECT_EQ(sleeps[0], std::chrono::milliseconds(100));
  EXPECT_EQ(sleeps[2], std::chrono::milliseconds(300));
  EXPECT_EQ(sleeps[9], std::chrono::seconds(1));
  EXPECT_EQ(sleeps[15], std::chrono::seconds(1));
}

}  // namespace
}  // namespace vesk::fs

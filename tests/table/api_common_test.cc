// The row API's common layer driven with the C row objects against the stand-in: puts and deletes
// read back by scans, batched gets over moving tablets, increments and appends that follow their
// rows, and the table administration that the bindings share.
#include "table/api_common.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/settings.h"
#include "client/write_queue.h"
#include "support/result_cells.h"
#include "support/test_put_row.h"
#include "table/api_tables.h"
#include "table/c_row_mutations.h"
#include "table/c_row_reads.h"
#include "table/c_row_result.h"
#include "table/scanner.h"
#include "table_fixture.h"

namespace vesk::fs {
namespace {

using test::CellsOf;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// The tests count, hold and fail calls on the server by these procedures.
constexpr test::Procedure kPut = TableCall(PutProc);
constexpr test::Procedure kGet = TableCall(GetProc);
constexpr test::Procedure kIncrement = TableCall(IncrementProc);
constexpr test::Procedure kAppend = TableCall(AppendProc);

// The pointer is borrowed: the string must stay alive and in place for as long as the row object
// uses it.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The ids of the fixture's families, as the C API resolves them before it sends.
void Resolve(VeskCRowConstraint* rc) {
  for (VeskCColumnFamily* f : rc->columnFamilies) {
    const std::string name(f->getFamily(), f->getFamilyLen());
    // Every name but "cf" becomes 2, which fits "cg" as MakeVersionedTable lays it out; a third
    // family would go out under the id of "cg".
    f->setFamilyId(name == "cf" ? 1 : 2);
    f->preparePutRequest();
  }
  // Stable, so families that compare equal keep the order in which their cells were added.
  std::stable_sort(rc->columnFamilies.begin(), rc->columnFamilies.end(), sortColumnFamilyFunc);
}

struct CellIn {
  std::string family;
  std::string qualifier;  // None when empty, as a delete of the whole family is given.
  std::string value;
  int64_t ts;
  bool exact = false;  // Of a type 28 delete: only this version.
};

// A row and the bytes its cells point at, which must outlive it.
struct CRow {
  // The key and the cells move into the members first, and the put is then built from the members,
  // because it keeps pointers into them. Tests that hold several rows use a deque, whose
  // emplace_back leaves the earlier rows where they are.
  CRow(char type, std::string rowKey, std::vector<CellIn> rowCells)
      : key(std::move(rowKey)), cells(std::move(rowCells)) {
    put = std::make_unique<VeskCPut>(type, U(key), key.size(), false);
    for (const CellIn& c : cells) {
      // An empty qualifier or value goes in as a null pointer with length 0. The cell {"cg", "",
      // "", 50} therefore names the whole family rather than a column with an empty name.
      put->addCell(c.family.data(), c.family.size(), c.qualifier.empty() ? nullptr : U(c.qualifier),
                   c.qualifier.size(), c.value.empty() ? nullptr : U(c.value), c.value.size(), c.ts,
                   c.exact);
    }
    // Runs after the last addCell, since it walks and sorts the families that the cells brought
    // in.
    Resolve(put->getRowConstraint());
  }
  std::string key;
  std::vector<CellIn> cells;
  // Declared last and so destroyed first, before the key and the cells it points at.
  std::unique_ptr<VeskCPut> put;
};

// PutAll and ScanAll both go through the layer under test, so a test compares what it wrote with
// what the same client reads back.
class ApiCommonTest : public TableTest {
 protected:
  // Families "cf" (1) and "cg" (2), each keeping up to 10 versions.
  InodeRef MakeVersionedTable(const std::string& path, std::vector<std::string> splitKeys = {}) {
    cluster_.MakeTable(
        path, {.splitKeys = std::move(splitKeys),
               .families = {{.name = "cf", .maxVersions = 10}, {.name = "cg", .maxVersions = 10}}});
    return OpenInode(path);
  }

  // Flushes and blocks, so that a scan made after it returns sees what the rows left. The layer
  // gets plain pointers; the rows stay with the deque.
  int PutAll(Inode& table, std::deque<CRow>& rows, bool isRowMut = false) {
    std::vector<ApiCommonPut*> puts;
    for (CRow& row : rows) puts.push_back(row.put.get());
    return apiCommonPutOrDelete(puts, &table, client_.get(), /*shouldFlush=*/true,
                                /*shouldBlock=*/true, isRowMut);
  }

  // Every row of the table through the common scan, `batch` results at a time.
  std::vector<std::string> ScanAll(Inode& table, size_t batch, int versions = 10) {
    VeskCScan scan;
    scan.setNumVersions(versions);
    Scanner* scanner = apiCommonGetScanner(&scan, &table, client_.get());
    std::vector<std::unique_ptr<VeskCResult>> kept;
    // Starting at 1 only gets the loop going. A call that fills no result ends it, so a 0 before
    // the end of the table would cut the scan short.
    for (int got = 1; got > 0;) {
      std::vector<std::unique_ptr<VeskCResult>> results;
      std::vector<ApiCommonResult*> sinks;
      for (size_t i = 0; i < batch; ++i) {
        // New objects for each call, because the filled ones of the last call were moved into
        // kept.
        results.push_back(
            std::make_unique<VeskCResult>(nullptr, 0, "/t", 2, nullptr, 0, true, false));
        sinks.push_back(results.back().get());
      }
      EXPECT_EQ(apiCommonScanNext(sinks, &table, scanner, &got), 0);
      // The first `got` sinks were filled, in order; the others are dropped with the vector.
      for (int i = 0; i < got; ++i) kept.push_back(std::move(results[i]));
    }
    EXPECT_EQ(scanner->Close(), 0);
    // The scanner is the caller's: it is closed first and then deleted.
    delete scanner;
    // The results hold their own copies of the rows.
    std::vector<std::string> cells;
    for (auto& result : kept) {
      // A cell reads as key/family id/qualifier@time=value, for example a1/1/q@10=a10.
      for (std::string& cell : CellsOf(*result)) cells.push_back(std::move(cell));
    }
    return cells;
  }
};

// ---- Puts and deletes ----

TEST_F(ApiCommonTest, PutsAndDeletesOverFourTabletsLeaveWhatAScanReads) {
  // Three split keys make four tablets: a1 lies before d, e1 between d and h, i1 between h and p,
  // and q1 from p on, so one call has to spread its rows over all four.
  InodeRef table = MakeVersionedTable("/t", {"d", "h", "p"});
  std::deque<CRow> puts;
  puts.emplace_back(
      kPutAsync, "a1",
      std::vector<CellIn>{{"cf", "q", "a10", 10}, {"cf", "q", "a20", 20}, {"cg", "r", "x", 5}});
  puts.emplace_back(kPutAsync, "e1", std::vector<CellIn>{{"cf", "q", "e", 10}});
  puts.emplace_back(
      kPutAsync, "i1",
      std::vector<CellIn>{{"cf", "q", "i10", 10}, {"cf", "q", "i30", 30}, {"cf", "p", "p", 10}});
  puts.emplace_back(
      kPutAsync, "q1",
      std::vector<CellIn>{{"cf", "q", "q", 10}, {"cg", "r", "r", 10}, {"cg", "s", "s", 10}});
  puts.emplace_back(kPutAsync, "z1", std::vector<CellIn>{});  // Nothing to write: skipped.
  ASSERT_EQ(PutAll(*table, puts), 0);

  std::deque<CRow> deletes;
  // Takes away the version at 20 alone, so q@10 stays. A delete of type kDeleteColumnsAsync at 20
  // would have hidden both.
  deletes.emplace_back(kDeleteExactAsync, "a1", std::vector<CellIn>{{"cf", "q", "", 20, true}});
  deletes.emplace_back(kDeleteRowAsync, "e1", std::vector<CellIn>{});  // At the server's time.
  // Covers the versions up to 20: q@10 goes, q@30 stays, and column p is not touched.
  deletes.emplace_back(kDeleteColumnsAsync, "i1", std::vector<CellIn>{{"cf", "q", "", 20}});
  // Without a qualifier the delete covers all of family 2, so both r and s at 10 go while q in
  // family 1 stays.
  deletes.emplace_back(kDeleteColumnsAsync, "q1", std::vector<CellIn>{{"cg", "", "", 50}});
  ASSERT_EQ(PutAll(*table, deletes), 0);

  EXPECT_THAT(ScanAll(*table, 16), ElementsAre("a1/1/q@10=a10", "a1/2/r@5=x", "i1/1/p@10=p",
                                               "i1/1/q@30=i30", "q1/1/q@10=q"));
  // A put after the row delete is not hidden by it.
  std::deque<CRow> again;
  // An explicit small time such as 10 would fall under the row delete, which was made at the
  // server's time; kLatest leaves the choice of a later time to the put.
  again.emplace_back(kPutAsync, "e1", std::vector<CellIn>{{"cf", "q", "new", VeskCPut::kLatest}});
  ASSERT_EQ(PutAll(*table, again), 0);
  const std::vector<std::string> cells = ScanAll(*table, 16);
  // The stored time is not known beforehand, so the cell is matched up to its @.
  EXPECT_EQ(std::count_if(cells.begin(), cells.end(),
                          [](const std::string& c) { return c.starts_with("e1/1/q@"); }),
            1);
}

TEST_F(ApiCommonTest, ARowMutationReachesTheServerInOneRequestInOrder) {
  InodeRef table = MakeTable("/t");
  std::deque<CRow> rows;
  // All three rows name the same column at the same time, 10, so their order alone decides the
  // outcome: "last" survives only when the delete is applied between the two puts.
  rows.emplace_back(kPutAsync, "k", std::vector<CellIn>{{"cf", "a", "first", 10}});
  rows.emplace_back(kDeleteColumnsAsync, "k", std::vector<CellIn>{{"cf", "a", "", 10}});
  rows.emplace_back(kPutAsync, "k", std::vector<CellIn>{{"cf", "a", "last", 10}});
  // Drops what was recorded so far, so that the messages below are those of this one call.
  cluster_.ForgetRequests();
  ASSERT_EQ(PutAll(*table, rows, /*isRowMut=*/true), 0);
  const std::vector<PutRequest> sent = cluster_.Messages<PutRequest>(kPut);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].compressedrows_size(), 3);
  EXPECT_THAT(ScanAll(*table, 4), ElementsAre("k/1/a@10=last"));
}

// A row that the binding hands over whole: the layer gives back its reference and deletes it when
// it reaches no buffer. It claims `size` bytes without holding them.
class HandedRow final : public test::QuietRow {
 public:
  // Kept outside the row, because the row is already deleted when the test reads the counts.
  struct Log {
    int released = 0;
    int deleted = 0;
  };
  HandedRow(Log* log, int cells, int size = 16) : log_(log), cells_(cells), size_(size) {}
  ~HandedRow() override { ++log_->deleted; }

  char getType() override { return kPutAsync; }
  int getNumCells() override { return cells_; }
  int getNumFamilies() override { return 1; }
  int getRowSize() override { return size_; }
  // Allocates a new one-byte array on each call, while the other getKey lends the member key_.
  void getKey(StringRef* key) override { *key = StringRef(new char[1]{'k'}, 1); }
  const StringRef* getKey() override { return &key_; }
  void releaseInternalReference() override { ++log_->released; }
  // Tells the layer that the row is its own to delete, where QuietRow answers false. After the
  // call a test may look at the logs but no longer at the rows.
  bool shouldBeFreedDuringFlush() override { return true; }

 private:
  Log* log_;
  int cells_;
  int size_;
  StringRef key_ = "k";
};

TEST_F(ApiCommonTest, RowsThatReachNoBufferAreGivenBackOnce) {
  InodeRef table = MakeTable("/t");
  const struct {
    const char* name;
    bool isRowMut;
    // For the oversized mutation each row claims 1073741816 bytes. With 7 bytes for its cell and 1
    // for its family, as TestRow::Size counts, that is 1073741824, and two rows make 2147483648,
    // one more than 2147483647. One such row alone would stay below the limit.
    int size;
    bool failedFlush;
    bool failedLookup;
    int result;
  } cases[] = {
      {"refused after a failed background flush, and the rows after it", false, 16, true, false,
       EIO},
      {"a mutation of 2147483647 bytes or more", true, (1 << 30) - 8, false, false, E2BIG},
      {"a row whose tablet is not found", false, 16, false, true, EACCES},
      {"a mutation that gets no buffer", true, 16, false, true, ENOMEM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandedRow::Log empty, first, second;
    // The first row has no cells and so nothing to write, yet it has to be given back and deleted
    // once like the two that carry a cell.
    std::vector<ApiCommonPut*> rows = {new HandedRow(&empty, 0), new HandedRow(&first, 1, c.size),
                                       new HandedRow(&second, 1, c.size)};
    if (c.failedFlush) table->set_periodic_flush_failed(EIO);
    // The same failed lookup ends in EACCES for plain rows and in ENOMEM for a row mutation. The
    // cases share one table, so a fault that its own case did not use up would decide the next
    // one.
    if (c.failedLookup) cluster_.FailNext(kTabletLookup, EACCES);
    cluster_.ForgetRequests();
    EXPECT_EQ(apiCommonPutOrDelete(rows, table.get(), client_.get(), true, true, c.isRowMut),
              c.result);
    for (const HandedRow::Log* log : {&empty, &first, &second}) {
      // Exactly 1 catches both mistakes: 0 would be a leaked reference, 2 a row given back by two
      // error paths.
      EXPECT_EQ(log->released, 1);
      EXPECT_EQ(log->deleted, 1);
    }
    // Whatever the cause, no part of the list may have gone out.
    EXPECT_EQ(cluster_.Count(kPut), 0u);
  }
}

// ---- Batched gets ----

class ApiCommonGetTest : public ApiCommonTest {
 protected:
  // Rows "r000" on, each with one cell "v" + key.
  void PutRows(Inode& table, int count, int skip = -1) {
    std::deque<CRow> rows;
    for (int i = 0; i < count; ++i) {
      // The skipped key is never stored, which gives a test a get that finds nothing.
      if (i == skip) continue;
      char key[16];
      // The fixed width makes the byte order of the keys the same as their number order, so a
      // split key such as r080 parts them at 80.
      std::snprintf(key, sizeof key, "r%03d", i);
      rows.emplace_back(kPutAsync, key,
                        std::vector<CellIn>{{"cf", "q", std::string("v") + key, 7}});
    }
    ASSERT_EQ(PutAll(table, rows), 0);
  }

  struct Gets {
    std::vector<std::string> keys;
    std::vector<std::unique_ptr<VeskCGet>> gets;
    std::vector<ApiCommonGet*> list;
    ~Gets() {
      // Results belong to the caller. A get that failed has a null one, which delete accepts.
      for (auto& get : gets) delete get->getResult();
      // The allocator is read from the first get and stands for the whole list, so the gets of one
      // Gets should go through a read together.
      if (!gets.empty()) apiCommonFreeArenas(gets.front()->getAllocator());
    }
  };

  static void MakeGets(int count, Gets* out) {
    // The gets are built on pointers into these strings. Without the reserve a growing vector
    // would move the strings, and short ones carry their bytes inside themselves, so the earlier
    // pointers would dangle.
    out->keys.reserve(count);
    for (int i = 0; i < count; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "r%03d", i);
      out->keys.emplace_back(key);
      // Length 4 is the letter and three digits, so count must not go above 1000.
      out->gets.push_back(std::make_unique<VeskCGet>(U(out->keys.back()), 4));
      out->gets.back()->setTable("/t", 2);
      out->list.push_back(out->gets.back().get());
    }
  }
};

TEST_F(ApiCommonGetTest, EachKeyGetsItsCellsOverMovedAndOverfullBatches) {
  // The split keys share the 250 keys out as 80, 80 and 90, each share below the limit of 100 keys
  // a request.
  InodeRef table = MakeTable("/t", {"r080", "r160"});
  // Key 123 lies in the part that moves away when the middle tablet is split at r120, so a missing
  // row is also followed to the new tablet.
  PutRows(*table, 250, /*skip=*/123);
  Gets gets;
  MakeGets(250, &gets);
  // The client knows the tablets; then the middle one splits, so that its upper keys answer 34,
  // and no reply holds more than about 40 rows, so that the others answer 27.
  (void)TabletOf(*table, "r100");
  // The split has to come after the client has cached the tablets; otherwise it would look up the
  // new ones at once and nothing would be asked again.
  cluster_.SplitTablet("/t", "r120");
  cluster_.LimitGetReplies(40 * 32);
  cluster_.ForgetRequests();

  ASSERT_EQ(apiCommonGet(gets.list, false, table.get(), client_.get(), nullptr), 0);
  cluster_.LimitGetReplies(0);
  for (int i = 0; i < 250; ++i) {
    SCOPED_TRACE(gets.keys[i]);
    VeskCResult* result = gets.gets[i]->getResult();
    ASSERT_NE(result, nullptr);
    // A key without a row still gets a result object, one without cells, and the call as a whole
    // succeeds.
    if (i == 123) {
      EXPECT_THAT(CellsOf(*result), IsEmpty());
    } else {
      // Both the key and the value are checked, for example r005/1/q@7=vr005, so that an answer
      // handed to the wrong get shows up.
      EXPECT_THAT(CellsOf(*result), ElementsAre(gets.keys[i] + "/1/q@7=v" + gets.keys[i]));
    }
  }
  bool sawRetry = false;
  std::vector<std::string> asked;
  for (const GetRequest& request : cluster_.Messages<GetRequest>(kGet)) {
    EXPECT_LE(request.keys_size(), 100);
    // The first batches hold 80, 80 and 90 keys, so a request of fewer than 40 can only be a
    // repeat for keys left over from an earlier reply.
    sawRetry |= request.keys_size() < 40;
    for (const auto& row : request.keys()) asked.push_back(row.key());
  }
  EXPECT_TRUE(sawRetry);
  EXPECT_GT(asked.size(), 250u) << "rows that moved or did not fit were asked again";
}

TEST_F(ApiCommonGetTest, BatchesOfOneTabletAreInFlightTogetherAsTheCaller) {
  // Open to all users, since the gets below are made as another user than the one who wrote the
  // rows.
  InodeRef table = MakeTable("/t", {}, {.mode = 0777});
  PutRows(*table, 250);
  Gets gets;
  MakeGets(250, &gets);
  cluster_.ForgetRequests();
  // Holding three replies proves that the batches overlap: if the layer waited for one reply
  // before it sent the next batch, the third call would never arrive.
  test::Fault held = cluster_.HoldNextReply(kGet, 3);
  constexpr uint32_t kOtherUser = 5000;
  int err = -1;
  // The read needs a thread of its own, because it cannot return while this thread holds its
  // replies back. The identity is set inside that thread and ends with it.
  std::thread caller([&] {
    const ScopedIdentity other(kOtherUser, std::vector<gid_t>{kOtherUser});
    err = apiCommonGet(gets.list, false, table.get(), client_.get(), nullptr);
  });
  held.AwaitHits(3);  // Three calls reached the server before any reply went back.
  held.Release();
  caller.join();
  // Written by the other thread and read after the join, so a plain int is enough.
  ASSERT_EQ(err, 0);
  std::vector<int> sizes;
  for (const GetRequest& request : cluster_.Messages<GetRequest>(kGet)) {
    sizes.push_back(request.keys_size());
  }
  // Batches in flight together may arrive in any order. Sorted, 250 keys at 100 a request are 50,
  // 100 and 100.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_THAT(sizes, ElementsAre(50, 100, 100));
  // The batches sent from write-queue threads too.
  for (const test::Request& get : cluster_.Requests(kGet)) EXPECT_EQ(get.claimedUid, kOtherUser);
  EXPECT_THAT(CellsOf(*gets.gets[249]->getResult()), ElementsAre("r249/1/q@7=vr249"));
}

TEST_F(ApiCommonGetTest, AStaleTabletIsLookedUpAgainAndItsBatchResentToTheNewFid) {
  InodeRef table = MakeTable("/t");
  PutRows(*table, 3);
  (void)TabletOf(*table, "r000");
  // The tablet moves under its present cid, so the client's cached fid is out of date although the
  // cid has not changed.
  cluster_.MoveTablet("/t", "r000", cluster_.TabletsOf("/t").front().fid.cid);
  cluster_.ForgetRequests();
  {
    Gets gets;
    MakeGets(3, &gets);
    ASSERT_EQ(apiCommonGet(gets.list, false, table.get(), client_.get(), nullptr), 0);
    EXPECT_THAT(CellsOf(*gets.gets[2]->getResult()), ElementsAre("r002/1/q@7=vr002"));
    // The first call goes to the old fid and is refused, the second goes to the new one.
    EXPECT_EQ(cluster_.Count(kGet), 2u);
  }
  Gets gets;
  MakeGets(3, &gets);
  cluster_.FailNext(kGet, ESTALE);  // The lookup then finds the same fid.
  // With no new fid to send to, the layer passes the error on instead of trying for ever.
  EXPECT_EQ(apiCommonGet(gets.list, false, table.get(), client_.get(), nullptr), ESTALE);
}

// Counts what the layer takes of a get and gives back.
class CountingGet final : public ApiCommonGet {
 public:
  // key_ is made from the member keyBytes_, not from the parameter, which has been moved from by
  // then. The members must stay declared in this order.
  explicit CountingGet(std::string key) : keyBytes_(std::move(key)), key_(keyBytes_) {}

  void setAllocator(uint64_t) override {}
  ApiCommonRowConstraint* getRowConstraint() override {
    ++taken;
    // Lends the constraint of a plain get, so the layer can build a real request from it.
    return &model_.rowConstraint();
  }
  void releaseRowConstraint(ApiCommonRowConstraint*) override { ++given; }
  FilterMsg* getFilterMsg() override {
    ++taken;
    // A null filter counts as taken too: the test below expects as many releases as takes, so the
    // layer has to give back even this one.
    return nullptr;
  }
  void releaseFilterMsg(FilterMsg*) override { ++given; }
  StringRef* getKey() override {
    ++taken;
    return &key_;
  }
  void releaseKey(StringRef*) override { ++given; }
  int setResult(const BatchedGetOp*, const GetResponse_Row&, bool, Arena*) override {
    // Answers success and only counts, so that a test can tell whether the layer delivered
    // anything.
    ++results;
    return 0;
  }
  void setEnv(void*) override {}
  void* getEnv() override { return nullptr; }

  int taken = 0;
  int given = 0;
  int results = 0;

 private:
  std::string keyBytes_;
  StringRef key_;
  VeskCGet model_{nullptr, 0};
};

TEST_F(ApiCommonGetTest, AFailedTabletLookupGivesBackWhatItsGetLent) {
  // With a split at m, a and b belong to the first tablet and n and o to the second.
  InodeRef table = MakeTable("/t", {"m"});
  const std::string keys[] = {"a", "b", "n", "o"};
  std::vector<std::unique_ptr<CountingGet>> gets;
  std::vector<ApiCommonGet*> list;
  for (const std::string& key : keys) {
    gets.push_back(std::make_unique<CountingGet>(key));
    list.push_back(gets.back().get());
  }
  cluster_.FailNext(kTabletLookup, EACCES);
  EXPECT_EQ(apiCommonGet(list, false, table.get(), client_.get(), nullptr), EACCES);
  std::vector<int> taken, given, results;
  for (const auto& get : gets) {
    taken.push_back(get->taken);
    given.push_back(get->given);
    results.push_back(get->results);
  }
  // The lookup fails while the first get is being built, after three takes, which fits its
  // constraint, its filter and its key. The other gets have lent nothing yet.
  EXPECT_THAT(taken, ElementsAre(3, 0, 0, 0)) << "building stops at the failed lookup";
  // Compares get by get, so a release made on the wrong object is not hidden by an equal total.
  EXPECT_EQ(given, taken);
  EXPECT_THAT(results, ElementsAre(0, 0, 0, 0));
}

TEST_F(ApiCommonGetTest, AFailedRowFailsTheWholeGetWithItsStatusNegated) {
  InodeRef table = MakeTable("/t");
  PutRows(*table, 3);
  const struct {
    int status;
    int result;
  } cases[] = {{ENOENT, -ENOENT}, {EINVAL, -EINVAL}, {EACCES, -EACCES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Gets gets;
    MakeGets(3, &gets);
    // The middle row of three fails between two good ones, so the test sees whether the good rows
    // are delivered all the same; they are not.
    cluster_.ScriptRowStatuses("get", {0, c.status, 0});
    // A row's status comes back negated, while the failed calls in the two tests above, ESTALE and
    // EACCES, come back positive.
    EXPECT_EQ(apiCommonGet(gets.list, false, table.get(), client_.get(), nullptr), c.result);
    for (auto& get : gets.gets) EXPECT_EQ(get->getResult(), nullptr) << "no setResult";
  }
  Gets gets;
  MakeGets(2, &gets);
  // A limit of one byte holds no row at all, not even one asked for alone. Asking again cannot
  // help, so the get ends with -EFBIG instead of going round.
  cluster_.LimitGetReplies(1);
  EXPECT_EQ(apiCommonGet(gets.list, false, table.get(), client_.get(), nullptr), -EFBIG);
  cluster_.LimitGetReplies(0);
}

// On a document table a 22 for a row or a scan tells the caller to try again; elsewhere it fails.
TEST_F(ApiCommonGetTest, AnInvalidRowOrScanOfADocumentTableAsksToTryAgain) {
  const struct {
    const char* name;
    bool json;
    int get;
    int scan;
  } cases[] = {{"a document table", true, EAGAIN, EAGAIN},
               {"a plain table", false, -EINVAL, -EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.json ? "/j" : "/p";
    cluster_.MakeTable(path, {.json = c.json});
    InodeRef table = OpenInode(path);
    CountingGet get("k");
    std::vector<ApiCommonGet*> list = {&get};
    // The get meets the error as the status of a row inside a good reply, whereas the scan below
    // meets it as the failure of the call.
    cluster_.ScriptRowStatuses("get", {EINVAL});
    EXPECT_EQ(apiCommonGet(list, false, table.get(), client_.get(), nullptr), c.get);
    EXPECT_EQ(get.results, 0);

    VeskCScan scan;
    Scanner* scanner = apiCommonGetScanner(&scan, table.get(), client_.get());
    VeskCResult result(nullptr, 0, path.c_str(), 2, nullptr, 0, true, false);
    std::vector<ApiCommonResult*> results = {&result};
    cluster_.FailNext(TableCall(ScanProc), EINVAL);
    // Starts at -1 so that the check below shows the layer itself writing 0 on failure.
    int got = -1;
    EXPECT_EQ(apiCommonScanNext(results, table.get(), scanner, &got), c.scan);
    EXPECT_EQ(got, 0);
    (void)scanner->Close();
    delete scanner;
  }
}

TEST_F(ApiCommonGetTest, AGetTakesTheVersionsTimesAndColumnsItAsksFor) {
  InodeRef table = MakeVersionedTable("/t");
  std::deque<CRow> rows;
  rows.emplace_back(kPutAsync, "v",
                    std::vector<CellIn>{{"cf", "q", "10", 10},
                                        {"cf", "q", "20", 20},
                                        {"cf", "q", "30", 30},
                                        {"cf", "p", "p", 5},
                                        {"cg", "r", "r", 5}});
  ASSERT_EQ(PutAll(*table, rows), 0);
  const std::string key = "v";
  const struct {
    const char* name;
    int versions;
    // The range takes min in and leaves max out: from 10 to 30 the versions at 10 and 20 are read
    // and the one at 30 is not.
    int64_t min, max;                                          // 0 and 0: no range.
    std::vector<std::pair<const char*, const char*>> columns;  // Family and qualifier or null.
    std::vector<std::string> cells;
  } cases[] = {
      {"every version",
       10,
       0,
       0,
       {},
       {"v/1/p@5=p", "v/1/q@30=30", "v/1/q@20=20", "v/1/q@10=10", "v/2/r@5=r"}},
      {"the newest", 1, 0, 0, {}, {"v/1/p@5=p", "v/1/q@30=30", "v/2/r@5=r"}},
      {"a half-open range", 10, 10, 30, {{"cf", "q"}}, {"v/1/q@20=20", "v/1/q@10=10"}},
      {"a whole family", 10, 0, 0, {{"cg", nullptr}}, {"v/2/r@5=r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VeskCGet get(U(key), 1);
    get.setTable("/t", 2);
    get.setNumVersions(c.versions);
    // Without this call the get has no time limits, which is why 0 and 0 can stand for "no range"
    // in the table of cases.
    if (c.max != 0) get.setTimeRange(c.min, c.max);
    for (const auto& [family, qualifier] : c.columns) {
      const int id = std::string_view(family) == "cf" ? 1 : 2;
      // A null qualifier with length 0 asks for the whole family; the length 2 is that of "cf" and
      // "cg".
      get.addColumn(family, 2, reinterpret_cast<const uint8_t*>(qualifier),
                    qualifier != nullptr ? std::strlen(qualifier) : 0, true, id);
    }
    std::vector<ApiCommonGet*> list = {&get};
    ASSERT_EQ(apiCommonGet(list, false, table.get(), client_.get(), nullptr), 0);
    // Takes the result over, so it is deleted at the end of each round.
    std::unique_ptr<VeskCResult> result(get.getResult());
    EXPECT_THAT(CellsOf(*result), ElementsAreArray(c.cells));
    // Called after the last look at the result; the arenas of a read are the caller's to free.
    apiCommonFreeArenas(get.getAllocator());
  }
}

// ---- Scans ----

// ---- Misuse ----

// What a row's callback does on the write-queue thread that calls it back: one call on the layer,
// whose result it keeps.
struct CallingBackRow {
  // May be left empty, in which case the object only records what it is told.
  std::function<int()> call;
  // These three are atomic because the callback writes them on a write-queue thread while the test
  // reads them on its own. The -1 in the other two means "not told yet".
  std::atomic<int> calls = 0;
  std::atomic<int> status = -1;
  std::atomic<int> result = -1;

  static void Done(int status, void* param) {
    auto* self = static_cast<CallingBackRow*>(param);
    self->status = status;
    // The nested call is made on the first callback alone. A second callback, which would be a
    // mistake, still raises calls, so the tests see it without setting off another call.
    if (self->calls++ == 0 && self->call) self->result = self->call();
  }
};

// The misuses that every front of the layer meets, as the layer refuses them: each row is one
// misuse, its outcome, and what the row or table is left with. A handle of the wrong kind cannot
// be made here (the row objects are typed); a row larger than the layer sizes is refused with 7
// (RowsThatReachNoBufferAreGivenBackOnce).
TEST_F(ApiCommonGetTest, EachMisuseIsRefusedByTheLayerAndLeavesTheRowsWhole) {
  InodeRef table = MakeTable("/t");
  PutRows(*table, 2);
  // One flag serves both as "flush" and as "wait": the call either sends the rows and waits for
  // them or leaves them in the buffer.
  const auto put = [&](std::vector<ApiCommonPut*> rows, bool flush) {
    return apiCommonPutOrDelete(rows, table.get(), client_.get(), flush, flush, false);
  };
  const auto stored = [&](const std::string& key) {
    Gets gets;
    // The key is stored in its final place before U takes its address.
    gets.keys = {key};
    gets.gets.push_back(std::make_unique<VeskCGet>(U(gets.keys[0]), key.size()));
    gets.list = {gets.gets[0].get()};
    // Passing true makes the get flush the table's buffered rows before it reads.
    EXPECT_EQ(apiCommonGet(gets.list, true, table.get(), client_.get(), nullptr), 0);
    return gets.gets[0]->getResult() != nullptr;
  };

  {
    SCOPED_TRACE("a put twice in one call");
    CRow row(kPutAsync, "twice", {{"cf", "q", "v", 5}});
    CallingBackRow told;
    row.put->setCallBackMethod(CallingBackRow::Done);
    row.put->setCallBackParam(&told);
    cluster_.ForgetRequests();
    // The whole call is refused before anything is sent, even the first mention of the row. The
    // refusal must also undo its own marking of the row, or the next put would find it busy.
    EXPECT_EQ(put({row.put.get(), row.put.get()}, true), EBUSY);
    EXPECT_EQ(cluster_.Count(kPut), 0u);
    EXPECT_EQ(put({row.put.get()}, true), 0) << "the refused row may be put again";
    // One callback over both calls: it belongs to the put that went out, and the refused one stays
    // silent.
    EXPECT_EQ(told.calls, 1);
    EXPECT_TRUE(stored("twice"));
  }
  {
    SCOPED_TRACE("a put again while it waits in its buffer");
    CRow row(kPutBuffered, "buffered", {{"cf", "q", "v", 5}});
    CallingBackRow told;
    row.put->setCallBackMethod(CallingBackRow::Done);
    row.put->setCallBackParam(&told);
    // Neither flushes nor waits, so the row is still in its buffer when it is put again.
    ASSERT_EQ(put({row.put.get()}, false), 0);
    EXPECT_EQ(put({row.put.get()}, false), EBUSY);
    EXPECT_EQ(apiCommonFlushPuts(client_.get(), table.get()), 0);
    // The refused second put must not have queued the row twice, and the flush reports to it once,
    // with success.
    EXPECT_EQ(told.calls, 1);
    EXPECT_EQ(told.status, 0);
  }
  {
    SCOPED_TRACE("a get twice in one call");
    Gets gets;
    MakeGets(1, &gets);
    // The same object twice would have two answers written to one result, so the layer refuses the
    // list and sets none.
    std::vector<ApiCommonGet*> twice = {gets.list[0], gets.list[0]};
    EXPECT_EQ(apiCommonGet(twice, false, table.get(), client_.get(), nullptr), EBUSY);
    EXPECT_EQ(gets.gets[0]->getResult(), nullptr);
  }
  {
    SCOPED_TRACE("a get while another read of it is under way");
    Gets gets;
    MakeGets(1, &gets);
    test::Fault held = cluster_.HoldNext(kGet);
    std::thread first(
        [&] { EXPECT_EQ(apiCommonGet(gets.list, false, table.get(), client_.get(), nullptr), 0); });
    // Waits until the first read has reached the server, so the second is sure to come while the
    // get is in use.
    held.AwaitHits();
    EXPECT_EQ(apiCommonGet(gets.list, false, table.get(), client_.get(), nullptr), EBUSY);
    held.Release();
    // The first read may still write its result until its thread is joined, so the result is
    // looked at after this.
    first.join();
    ASSERT_NE(gets.gets[0]->getResult(), nullptr) << "the first read is whole";
    EXPECT_THAT(CellsOf(*gets.gets[0]->getResult()), ElementsAre("r000/1/q@7=vr000"));
  }
  SCOPED_TRACE("calls from a row's callback that would wait for its own buffer");
  // The callback runs on the write-queue thread while its own buffer is not yet finished. A call
  // from there that waited for the table's buffers would wait for itself, so the layer answers
  // EDEADLK instead.
  const struct {
    const char* name;
    std::function<int()> call;
  } fromCallback[] = {
      {"flush", [&] { return apiCommonFlushPuts(client_.get(), table.get()); }},
      {"get that flushes first",
       [&] {
         VeskCGet get(U("r001"), 4);
         std::vector<ApiCommonGet*> list = {&get};
         return apiCommonGet(list, true, table.get(), client_.get(), nullptr);
       }},
      {"put that flushes and waits",
       [&] {
         // This row ends with the callback, so a refused put must leave no pointer to it behind.
         CRow later(kPutSync, "later", {{"cf", "q", "v", 5}});
         std::vector<ApiCommonPut*> list = {later.put.get()};
         return apiCommonPutOrDelete(list, table.get(), client_.get(), true, true, false);
       }},
  };
  for (const auto& c : fromCallback) {
    SCOPED_TRACE(c.name);
    CRow row(kPutAsync, std::string("cb-") + c.name, {{"cf", "q", "v", 5}});
    CallingBackRow calling;
    calling.call = c.call;
    row.put->setCallBackMethod(CallingBackRow::Done);
    row.put->setCallBackParam(&calling);
    // The refusal inside the callback does not touch the outer put, which still succeeds and has
    // its row told once, with status 0.
    EXPECT_EQ(put({row.put.get()}, true), 0);
    EXPECT_EQ(calling.calls, 1);
    EXPECT_EQ(calling.status, 0);
    EXPECT_EQ(calling.result, EDEADLK);
    EXPECT_EQ(apiCommonFlushPuts(client_.get(), table.get()), 0) << "the table goes on";
  }
}

TEST_F(ApiCommonTest, ScanNextReturnsEveryRowOnceOverEmptyTablets) {
  // The five keys make six tablets. Rows r0000 to r1999 fall between b and r2, r2000 to r3999
  // between r2 and r4, and the last 1000 between r4 and s. The tablets before a, from a to b and
  // from s on hold nothing.
  InodeRef table = MakeTable("/t", {"a", "b", "r2", "r4", "s"});  // Three of them stay empty.
  std::deque<CRow> rows;
  for (int i = 0; i < 5000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "r%04d", i);
    rows.emplace_back(kPutAsync, key, std::vector<CellIn>{{"cf", "q", "v", 1}});
  }
  ASSERT_EQ(PutAll(*table, rows), 0);
  const std::vector<std::string> cells = ScanAll(*table, 5000);
  // ScanAll stops at the first call that returns no rows, so an empty tablet reported as 0 rows
  // would show here as a short count.
  ASSERT_EQ(cells.size(), 5000u);
  // Comparing by position checks the order as well, and that no row comes twice where one tablet
  // ends and the next begins.
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(cells[i], rows[i].key + "/1/q@1=v");
}

// A scan on a write-queue thread, every other queue thread busy, reads every page itself: a fetch
// queued ahead would wait behind the busy ones while the scan waited for it.
TEST_F(ApiCommonTest, AScanOnAWriteQueueThreadNeedsNoOtherQueueThread) {
  InodeRef table = MakeTable("/t");
  std::deque<CRow> rows;
  const std::string value(200, 'v');  // Far more than the pages read before any is read ahead.
  for (int i = 0; i < 8000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "r%05d", i);
    rows.emplace_back(kPutAsync, key, std::vector<CellIn>{{"cf", "q", value, 1}});
  }
  ASSERT_EQ(PutAll(*table, rows), 0);
  std::atomic<bool> go{false}, release{false}, scanned{false};
  std::atomic<int> started{0};
  std::atomic<size_t> cells{0};
  std::vector<AsyncReqBuffer::Handle> jobs;
  // The scan takes its thread first and then spins until go, so that the other threads can be
  // filled while it already has its own.
  jobs.push_back(g_WriteQueue().ScheduleAsyncRequest([&](JNIEnv*) {
    ++started;
    while (!go) std::this_thread::yield();
    // Stored before scanned is set, so whoever sees scanned also sees the count.
    cells = ScanAll(*table, 100).size();
    scanned = true;
  }));
  // Jobs that hold the other threads, until one more finds none free: it waits in the queue.
  for (int k = 2;; ++k) {
    // k counts the scan's job too and so starts at 2. With four threads, say, the jobs for k = 2,
    // 3 and 4 start, the one for k = 5 does not, and the loop ends knowing that all are taken.
    jobs.push_back(g_WriteQueue().ScheduleAsyncRequest([&](JNIEnv*) {
      ++started;
      while (!release) std::this_thread::yield();
    }));
    // Two seconds without a start are taken to mean that no thread is free.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (started < k && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (started < k) break;
  }
  go = true;
  // The limit turns a scan that is stuck into a failed check instead of a test that never ends.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!scanned && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Read before the other threads are let go, since a scan that finishes after that proves
  // nothing.
  const bool alone = scanned;
  // Done in the failed case as well, so that a scan that did wait for a thread gets one and can
  // end.
  release = true;
  while (!scanned) std::this_thread::yield();
  EXPECT_TRUE(alone) << "the scan waited for a queue thread while the others were held";
  EXPECT_EQ(cells.load(), 8000u);
}

// ---- Increments and appends ----

class ApiCommonUpdateTest : public ApiCommonTest {
 protected:
  // Adds `amount` to cf:n of `key`; its new value, or -1 after an error.
  int64_t Increment(Inode& table, const std::string& key, int64_t amount) {
    VeskCIncrement inc(kPutSync, U(key), key.size());
    // Serves twice: it describes the column to add to, and later receives the new value.
    VeskCCell cell;
    cell.setFamily("cf", 2);
    cell.setQualifier(reinterpret_cast<const uint8_t*>("n"), 1);
    inc.addCell(&cell, amount);
    Resolve(inc.getRowConstraint());
    const int err = apiCommonIncrement(&inc, &table, client_.get(), false);
    std::unique_ptr<VeskCResult> result(inc.getResult());
    // The unique_ptr above owns the result now, so the increment must let go of its pointer.
    inc.resetResult();
    // Since -1 stands for failure, callers keep their sums at 0 or above.
    if (err != 0 || result == nullptr || result->getCellAt(0, &cell) != 0) return -1;
    int64_t value = 0;
    // The value is copied out as eight bytes, because a pointer into a result need not be aligned
    // for an int64_t.
    std::memcpy(&value, cell.getValue(), sizeof value);
    return value;
  }
};

TEST_F(ApiCommonUpdateTest, IncrementsFromEightThreadsDuringASplitSumExactly) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Increment(*table, "k5", 0), 0);  // Caches the tablet.
  // Holds one increment at the server, so that at least one is sure to be under way when the
  // tablet splits.
  test::Fault held = cluster_.HoldNext(kIncrement);
  std::vector<std::thread> threads;
  std::atomic<int> failed = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) failed += Increment(*table, "k5", 1) < 0;
    });
  }
  held.AwaitHits();
  cluster_.SplitTablet("/t", "k");  // The row moves away from the held call's tablet.
  held.Release();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  // Adding 0 reads the sum. Eight threads with 100 increments each make 800; a lost retry would
  // leave less, and one applied twice would leave more.
  EXPECT_EQ(Increment(*table, "k5", 0), 800);
}

TEST_F(ApiCommonUpdateTest, IncrementsAndAppendsFollowAStaleTabletToItsNewFid) {
  InodeRef table = MakeTable("/t");
  // Makes the cell and also leaves the tablet's present fid with the client, which the move below
  // makes stale.
  ASSERT_EQ(Increment(*table, "k", 5), 5);
  const uint32_t cid = cluster_.TabletsOf("/t").front().fid.cid;
  cluster_.MoveTablet("/t", "k", cid);
  cluster_.ForgetRequests();
  EXPECT_EQ(Increment(*table, "k", 2), 7);
  EXPECT_EQ(cluster_.Count(kIncrement), 2u) << "one refused with 116, one to the new fid";

  // Moved a second time, because the increment above has taught the client the new fid and the
  // append needs a stale one of its own.
  cluster_.MoveTablet("/t", "k", cid);
  CRow append(kPutSync, "k", {{"cf", "s", "ab", 1}, {"cg", "t", "cd", 1}});
  ASSERT_EQ(apiCommonAppend(append.put.get(), table.get(), client_.get(), false, true), 0);
  CRow again(kPutSync, "k", {{"cf", "s", "-x", 1}, {"cg", "t", "-y", 1}});
  again.put->setNeedResult(true);  // As the C API asks for the new values.
  // ERANGE is the answer for a key that is not in the tablet. The append is sent again, and the
  // values checked below show its text added once: "ab-x", not "ab-x-x".
  cluster_.FailNext(kAppend, ERANGE);
  ASSERT_EQ(apiCommonAppend(again.put.get(), table.get(), client_.get(), false, true), 0);
  std::unique_ptr<VeskCResult> result(again.put->getResult());
  again.put->resetResult();
  ASSERT_NE(result, nullptr);
  std::vector<std::string> values;
  VeskCCell cell;
  // A result does not give its number of cells here; the first index that getCellAt refuses marks
  // the end.
  for (uint32_t i = 0; result->getCellAt(i, &cell) == 0; ++i) {
    values.emplace_back(reinterpret_cast<const char*>(cell.getValue()), cell.getValLen());
  }
  EXPECT_THAT(values, ElementsAre("ab-x", "cd-y"));
  delete append.put->getResult();
  append.put->resetResult();
}

TEST_F(ApiCommonUpdateTest, CallAndCellFailuresEndTheUpdate) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Increment(*table, "k", 1), 1);
  const struct {
    const char* name;
    bool increment;
    int status;
  } calls[] = {{"bulk load", true, EOPNOTSUPP},
               {"busy", true, EBUSY},
               {"stale, and the tablet's fid is the same", true, ESTALE},
               {"bulk load", false, EOPNOTSUPP},
               {"stale, and the tablet's fid is the same", false, ESTALE}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    // One fault per case. An ESTALE is followed by a lookup, but since that finds the same fid,
    // the error is returned.
    cluster_.FailNext(c.increment ? kIncrement : kAppend, c.status);
    if (c.increment) {
      const std::string key = "k";  // The increment points at its key.
      // Built by hand, because the helper Increment turns each error into -1 and the exact status
      // matters here.
      VeskCIncrement inc(kPutSync, U(key), key.size());
      VeskCCell cell;
      cell.setFamily("cf", 2);
      cell.setQualifier(reinterpret_cast<const uint8_t*>("n"), 1);
      inc.addCell(&cell, 1);
      Resolve(inc.getRowConstraint());
      EXPECT_EQ(apiCommonIncrement(&inc, table.get(), client_.get(), false), c.status);
      EXPECT_EQ(inc.getResult(), nullptr);
    } else {
      CRow append(kPutSync, "k", {{"cf", "s", "ab", 1}});
      EXPECT_EQ(apiCommonAppend(append.put.get(), table.get(), client_.get(), false, true),
                c.status);
    }
  }
  // This time the call succeeds and the cell inside it is refused, which the helper also reports
  // as -1.
  cluster_.ScriptRowStatuses("increment", {EACCES});
  EXPECT_EQ(Increment(*table, "k", 1), -1);
  // The value was 1 before the failures, so 2 shows that none of the failed calls and not the
  // refused cell added anything.
  EXPECT_EQ(Increment(*table, "k", 1), 2) << "the refused cell stayed as it was";
}

// ---- Administration ----

TEST_F(ApiCommonTest, TablesAndFamiliesMadeThroughTheLayerAreSeenByIt) {
  Fid fid;
  // Two split keys give three tablets.
  const StringRef splits[] = {"g", "p"};
  ASSERT_EQ(apiCommonCreateTable(client_.get(), "/made", &fid, nullptr, 0644, nullptr, nullptr,
                                 splits, -1),
            0);
  EXPECT_EQ(cluster_.TabletsOf("/made").size(), 3u);
  int err = 0;
  char* trail = nullptr;
  // Opened before any family exists, so the lookups through this inode below must see changes made
  // after it was opened.
  Inode* made = apiCommonOpenTable(client_.get(), "/made", &trail, &err);
  ASSERT_NE(made, nullptr) << err;
  EXPECT_EQ(trail, nullptr);

  ColumnFamilyAttr attr;
  ASSERT_EQ(apiCommonCreateColumnFamily(client_.get(), fid, "fam", attr), 0);
  int id = 0;
  ASSERT_EQ(apiCommonGetFamilyId(client_.get(), made, "fam", &id), 0);
  // The name comes as an array that the caller has to free, hence the array form of unique_ptr.
  std::unique_ptr<char[]> name(apiCommonGetFamilyName(client_.get(), made, id));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name.get(), "fam");
  attr.mutable_schfamily()->set_maxversions(4);
  EXPECT_EQ(apiCommonModifyColumnFamily(client_.get(), fid, "fam", attr), 0);
  EXPECT_EQ(apiCommonGetFamilyId(client_.get(), made, "fam", &id), 0);
  ASSERT_EQ(apiCommonDeleteColumnFamily(client_.get(), fid, "fam"), 0);
  // Must not be answered from what the earlier lookups of the same name found.
  EXPECT_EQ(apiCommonGetFamilyId(client_.get(), made, "fam", &id), ENOENT);
  EXPECT_EQ(apiCommonGetFamilyName(client_.get(), made, id), nullptr);
  // Adopt takes over the reference that apiCommonOpenTable handed out as a plain pointer, and
  // Close ends it.
  EXPECT_EQ(client_->Close(InodeRef::Adopt(made)), 0);

  EXPECT_EQ(apiCommonOpenTable(client_.get(), "/none", &trail, &err), nullptr);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(ApiCommonTest, ATableIsMadeOnlyUnderADirectoryAndWithAName) {
  cluster_.WriteFile("/plain", "x");
  cluster_.MakeDirectory("/dir");
  const struct {
    const char* path;
    // A file as the parent and an empty last name are both EINVAL, while a parent that does not
    // exist is ENOENT.
    int answer;
  } cases[] = {{"/plain/t", EINVAL}, {"/dir/", EINVAL}, {"/none/t", ENOENT}};
  for (const auto& [path, answer] : cases) {
    Fid fid;
    EXPECT_EQ(
        apiCommonCreateTable(client_.get(), path, &fid, nullptr, 0644, nullptr, nullptr, {}, -1),
        answer)
        << path;
  }
  EXPECT_FALSE(cluster_.Exists("/plain/t"));
  // A missing parent is not made on the way.
  EXPECT_FALSE(cluster_.Exists("/none"));
}

TEST_F(ApiCommonTest, AfterAFailedBackgroundFlushFlushPutsAnswersFiveOnceThenFlushes) {
  InodeRef table = MakeTable("/t", {"m"});
  std::deque<CRow> rows;
  // The split at m puts a and n in different tablets, so they wait in separate buffers and one can
  // be sent without the other.
  rows.emplace_back(kPutSync, "a", std::vector<CellIn>{{"cf", "q", "a", 1}});
  rows.emplace_back(kPutAsync, "n", std::vector<CellIn>{{"cf", "q", "n", 1}});
  std::vector<ApiCommonPut*> puts = {rows[0].put.get(), rows[1].put.get()};
  // No flush and no wait, so 0 means just that both rows were buffered.
  ASSERT_EQ(apiCommonPutOrDelete(puts, table.get(), client_.get(), false, false, false), 0);
  cluster_.ScriptPutRowStatuses({EINVAL});
  // As the periodic flusher sends a buffer: nobody waits for it.
  ASSERT_EQ(table->FlushRange(*client_, "a"), 0);
  // Row a has gone out and been refused, though FlushRange itself answered 0; the failure is kept
  // for the next caller. Row n still waits.
  ASSERT_EQ(cluster_.Count(kPut), 1u);

  // Reports the earlier failure, and doing so clears it: the next call flushes n as usual.
  EXPECT_EQ(apiCommonFlushPuts(client_.get(), table.get()), EIO);
  EXPECT_EQ(cluster_.Count(kPut), 1u) << "nothing flushed";
  EXPECT_EQ(apiCommonFlushPuts(client_.get(), table.get()), 0);
  EXPECT_EQ(cluster_.Count(kPut), 2u);
  // Row a was refused by the server and is not sent again.
  EXPECT_THAT(ScanAll(*table, 4), ElementsAre("n/1/q@1=n"));
}

TEST(RowInReply, IsTheRowsBytesOnlyWhenTheyLieInsideTheReply) {
  // Nine bytes: the row AAABB starts at 2. Offset 9 with no lengths is an empty row at the very
  // end, offset 10 is past it, and lengths 3 and 5 from offset 2 reach 10, one byte too far.
  const std::string reply = "xxAAABByy";
  struct Case {
    uint32_t offset;
    std::vector<uint32_t> lengths;
    std::optional<std::string> bytes;
  } cases[] = {
      {2, {3, 2}, "AAABB"},
      {2, {}, ""},
      {9, {}, ""},
      {2, {3, 5}, std::nullopt},
      {10, {}, std::nullopt},
      // Lengths whose 32-bit sum wraps to 2.
      {2, {0xffffffffu, 3}, std::nullopt},
  };
  for (const Case& c : cases) {
    GetResponse_Row row;
    row.set_offset(c.offset);
    // In the last case the lengths add up to 4294967298, which in 32 bits is 2 and would pass for
    // the bytes "AA", so the sum has to be made in a wider type.
    for (uint32_t length : c.lengths) row.add_values()->set_length(length);
    const std::optional<StringRef> bytes = RowInReply(reply, row);
    // Compared as optionals, so an empty row and a refused one stay different.
    EXPECT_EQ(bytes ? std::optional<std::string>(*bytes) : std::nullopt, c.bytes) << c.offset;
  }
}

}  // namespace
}  // namespace vesk::fs

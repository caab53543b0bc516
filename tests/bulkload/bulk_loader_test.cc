// Bulk loads against the stand-in cluster, whose table server reads each spill file with a reader
// of its own, checks it against what the client claims, and adopts its rows.

#include "bulkload/bulk_loader.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "client/settings.h"
#include "dbserver_bulkload.pb.h"
#include "table/table_calls.h"
#include "table/table_fixture.h"

namespace vesk::fs {
namespace {

using test::Import;

constexpr size_t kCellValue = 250;
constexpr uint64_t kFullSpill = 2 << 20;

// Four versions of 250 bytes in family 1 and a small cell in family 2, which stays inline.
std::string Family1(const std::string& key) {
  std::vector<std::pair<int64_t, std::string>> versions;
  for (int c = 3; c >= 0; --c) {
    std::string value(kCellValue, static_cast<char>('a' + c));
    value.replace(0, key.size(), key);
    versions.emplace_back(1000 + c, std::move(value));
  }
  return test::Column("c", versions);
}
std::string Family2(const std::string& key) { return Cell("s", 7, key); }
// What a read of one version finds of family 1: the newest.
std::string Newest1(const std::string& key) {
  std::string value(kCellValue, 'd');
  value.replace(0, key.size(), key);
  return Cell("c", 1003, value);
}

struct Row {
  std::string key;
  std::string f1;
  std::string f2;
};

// `count` rows from each prefix, in key order.
std::vector<Row> MakeRows(const std::vector<std::string>& prefixes, int count) {
  std::vector<Row> rows;
  for (const std::string& prefix : prefixes) {
    for (int i = 0; i < count; ++i) {
      char key[32];
      snprintf(key, sizeof key, "%s%06d", prefix.c_str(), i);
      rows.push_back({key, Family1(key), Family2(key)});
    }
  }
  return rows;
}

class BulkLoaderTest : public TableTest {
 protected:
  BulkLoaderTest() { Settings().BLQueueSize = 128 << 20; }

  InodeRef MakeLoadTable(bool bulkLoad, std::vector<std::string> splitKeys,
                         const std::string& path = "/t") {
    cluster_.MakeTable(
        path, {.bulkLoad = bulkLoad,
               .splitKeys = std::move(splitKeys),
               .families = {{.name = "cf", .maxVersions = 4}, {.name = "cg", .compression = 31}}});
    InodeRef table;
    if (int err = client_->OpenTable(path, &table)) throw std::runtime_error(STRERROR(err));
    EXPECT_EQ(table->UpdateSchema(*client_), 0);
    return table;
  }

  // 0, or the first error that AppendRow or FinishBulkLoad gave.
  int Load(Inode& table, const std::vector<Row>& rows, BulkLoader* loader = nullptr) {
    BulkLoader own;
    if (!loader) loader = &own;
    if (int err = loader->Init(client_.get(), &table, "uuid-1")) return err;
    int first = 0;
    for (const Row& row : rows) {
      BulkLoadRow bl;
      bl.key = row.key;
      bl.nFam = 2;
      bl.famInfos[0] = {1, static_cast<int>(row.f1.size()), row.f1, {1000, 1003}};
      bl.famInfos[1] = {2, static_cast<int>(row.f2.size()), row.f2, {7, 7}};
      const int err = loader->AppendRow(bl);
      if (first == 0) first = err;
    }
    const int finished = loader->FinishBulkLoad();
    loader->ReleaseMem();
    return first != 0 ? first : finished;
  }

  void LeaveBulkLoadMode(Inode& table) {
    TableAttr attr;
    attr.set_bulkload(false);
    uint64_t vn = 0;
    ASSERT_EQ(client_->ModifyTableAttr(table.primaryFid(), &attr, nullptr, false, &vn), 0);
  }

  // Every row of the table through the row Scan call, key and the bytes of its families.
  std::vector<std::pair<std::string, std::string>> ScanAll(Inode& table) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::string start;
    for (bool more = true; more;) {
      ScanRequest request;
      request.set_schemaversion(1);
      request.set_startkey(start);
      request.set_bufsz(4 << 20);
      EXPECT_EQ(client_->AddCredentials(request.mutable_creds()), 0);
      ScanBuffer buffer;
      uint64_t received = 0;
      ScanResponse response;
      const int err = client_->DBScanRPC(table, TabletOf(table, start).fid, &request, &response,
                                         nullptr, &buffer, &received);
      EXPECT_EQ(err, 0);
      if (err != 0) break;
      size_t at = 0;
      const char* data = reinterpret_cast<const char*>(buffer.data.get());
      for (const ScanRow& row : response.rows()) {
        std::string key(data + at, row.keylength());
        at += row.keylength();
        size_t length = 0;
        for (const FamilyValueIndex& value : row.values()) length += value.length();
        rows.emplace_back(std::move(key), std::string(data + at, length));
        at += length;
      }
      more = response.has_nextkey();
      start = response.nextkey();
    }
    return rows;
  }

  // The load landed: every row once, with its bytes, and no spill imported twice.
  void ExpectLoaded(Inode& table, const std::vector<Row>& rows, bool leaveBulkLoad) {
    uint64_t imported = 0;
    for (const Import& import : cluster_.Imports()) {
      if (import.status == 0) imported += import.rows;
    }
    EXPECT_EQ(imported, rows.size());
    if (leaveBulkLoad) {
      // Rows are not served while the table is in bulk-load mode.
      ScanRequest request;
      request.set_schemaversion(1);
      request.set_bufsz(1 << 20);
      EXPECT_EQ(client_->AddCredentials(request.mutable_creds()), 0);
      ScanBuffer buffer;
      uint64_t received = 0;
      ScanResponse response;
      EXPECT_EQ(client_->DBScanRPC(table, TabletOf(table, "").fid, &request, &response, nullptr,
                                   &buffer, &received),
                EOPNOTSUPP);
      LeaveBulkLoadMode(table);
    }
    const auto scanned = ScanAll(table);
    ASSERT_EQ(scanned.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(scanned[i].first, rows[i].key);
      ASSERT_EQ(scanned[i].second, Newest1(rows[i].key) + rows[i].f2) << rows[i].key;
    }
  }

  // The tablet that holds `key` now, as the servers have it.
  Fid TabletHolding(const std::string& key) {
    for (const test::Tablet& tablet : cluster_.TabletsOf("/t")) {
      if (key >= tablet.start && (tablet.end.empty() || key < tablet.end)) return tablet.fid;
    }
    return {};
  }
};

size_t RowBytes(const Row& row) { return row.key.size() + row.f1.size() + row.f2.size(); }

TEST_F(BulkLoaderTest, FullLoadSpillsByTabletAndSizeAndEveryRowReadsBackOnce) {
  InodeRef table = MakeLoadTable(true, {"k1", "k2"});
  const std::vector<Row> rows = MakeRows({"k0", "k1", "k2"}, 13500);  // About 40 MiB.
  ASSERT_EQ(Load(*table, rows), 0);

  std::vector<Import> imports = cluster_.Imports();
  std::ranges::sort(imports, {}, &Import::start);
  std::map<int, int> perRequest;
  int firsts = 0;
  size_t next = 0;  // The first row of the next spill.
  for (const Import& import : imports) {
    ASSERT_FALSE(import.isBucket);
    ASSERT_EQ(import.status, 0) << import.start;
    ++perRequest[import.request];
    if (import.first == 1) ++firsts;
    EXPECT_NE(import.first, 0) << "the mark travels only where it holds";
    // Spills follow each other; one that does not end its tablet's keys passed 2 MiB by one row.
    ASSERT_EQ(import.start, rows[next].key);
    const size_t end = next + import.rows;
    ASSERT_EQ(import.end, rows[end - 1].key);
    const size_t bytes = RowBytes(rows[next]) * import.rows;
    EXPECT_LE(bytes, kFullSpill + RowBytes(rows[next]));
    if (end < rows.size() && rows[end].key.substr(0, 2) == rows[end - 1].key.substr(0, 2)) {
      EXPECT_GT(bytes, kFullSpill) << import.start;
    }
    EXPECT_EQ(import.tablet, TabletHolding(import.start));
    next = end;
  }
  EXPECT_EQ(next, rows.size());
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(imports.front().first, 1) << "on the spill of the load's first row";
  for (const auto& [request, count] : perRequest) EXPECT_LE(count, 16);
  EXPECT_TRUE(cluster_.DanglingFiles().empty());
  ExpectLoaded(*table, rows, /*leaveBulkLoad=*/true);
}

TEST_F(BulkLoaderTest, IncrementalLoadKeepsEachBucketInOnePartition) {
  InodeRef table = MakeLoadTable(false, {"m"});
  cluster_.SetPartitions("/t", "a", {"", "d", "h"});
  cluster_.SetPartitions("/t", "m", {"m", "t"});
  // A get first caches the tablets without their partitions.
  ASSERT_EQ(Put(*table, {{"0", {{1, Family1("0")}}}}), 0);
  const std::vector<Row> rows =
      MakeRows({"a", "b", "c", "d", "e", "h", "i", "n", "s", "t", "x"}, 20);
  ASSERT_EQ(Load(*table, rows), 0);

  std::set<std::string> starts;
  for (const Import& import : cluster_.Imports()) {
    ASSERT_TRUE(import.isBucket);
    ASSERT_EQ(import.status, 0) << import.start;
    starts.insert(import.start);
  }
  EXPECT_EQ(starts, (std::set<std::string>{"a000000", "d000000", "h000000", "n000000", "t000000"}));
  std::vector<Row> all = {{"0", Family1("0"), ""}};
  all.insert(all.end(), rows.begin(), rows.end());
  uint64_t imported = 0;
  for (const Import& import : cluster_.Imports()) imported += import.rows;
  EXPECT_EQ(imported, rows.size());
  const auto scanned = ScanAll(*table);
  ASSERT_EQ(scanned.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(scanned[i].first, all[i].key);
}

TEST_F(BulkLoaderTest, RetriedBucketsLandOnceInTheirPartition) {
  const std::vector<Row> rows = MakeRows({"a", "b", "c", "e"}, 20);
  const std::vector<std::vector<std::string>> scripts = {{"34"}, {"77"}, {"77@b000010"}};
  for (size_t i = 0; i < scripts.size(); ++i) {
    const std::string path = "/i" + std::to_string(i);
    InodeRef table = MakeLoadTable(false, {}, path);
    cluster_.SetPartitions(path, "a", {"", "d"});
    const size_t before = cluster_.Imports().size();
    cluster_.ScriptImports("bucket", 1, 0, scripts[i]);
    ASSERT_EQ(Load(*table, rows), 0) << scripts[i][0];
    const std::vector<Import> imports = cluster_.Imports();
    uint64_t imported = 0;
    std::set<std::string> starts;
    for (size_t j = before; j < imports.size(); ++j) {
      imported += imports[j].rows;
      if (imports[j].status == 0) starts.insert(imports[j].start);
    }
    EXPECT_EQ(imported, rows.size()) << scripts[i][0];
    const std::set<std::string> expected =
        i == 2 ? std::set<std::string>{"a000000", "b000010", "e000000"}
               : std::set<std::string>{"a000000", "e000000"};
    EXPECT_EQ(starts, expected) << scripts[i][0];
    EXPECT_EQ(ScanAll(*table).size(), rows.size());
  }
}

// Partition keys that changed after the loader looked them up cut a bucket that crosses a
// partition start, which the tablet refuses as out of its range: the retry cuts the bucket where
// the partitions now lie, and each part lands once.
TEST_F(BulkLoaderTest, ABucketOfStalePartitionsIsCutWhereThePartitionsNowLie) {
  InodeRef table = MakeLoadTable(false, {});
  // A first load caches the tablet with the one partition that it has then.
  ASSERT_EQ(Load(*table, MakeRows({"0"}, 5)), 0);
  cluster_.SetPartitions("/t", "a", {"", "d"});
  // A bucket offered again and again fails the load rather than hold the test.
  cluster_.FailNext(TableCall(ImportBucketProc), EIO, {1, /*after=*/20});
  const size_t before = cluster_.Imports().size();
  const std::vector<Row> rows = MakeRows({"a", "b", "c", "e"}, 20);
  ASSERT_EQ(Load(*table, rows), 0);

  const std::vector<Import> imports = cluster_.Imports();
  std::vector<int> statuses;
  std::set<std::string> starts;
  uint64_t imported = 0;
  for (size_t i = before; i < imports.size(); ++i) {
    statuses.push_back(imports[i].status);
    imported += imports[i].rows;
    if (imports[i].status == 0) starts.insert(imports[i].start);
  }
  EXPECT_THAT(statuses, testing::ElementsAre(ERANGE, 0, 0));
  EXPECT_EQ(starts, (std::set<std::string>{"a000000", "e000000"}));
  EXPECT_EQ(imported, rows.size());
  EXPECT_EQ(ScanAll(*table).size(), rows.size() + 5);
}

// A tablet that keeps calling a bucket out of its range, while a fresh lookup finds that the
// bucket fits its partition, is offered it a few times more, and then the load fails.
TEST_F(BulkLoaderTest, ABucketRefusedWhileNothingChangesIsNotOfferedWithoutEnd) {
  InodeRef table = MakeLoadTable(false, {});
  cluster_.ScriptImports("bucket", 1000, 0, {"34"});
  cluster_.FailNext(TableCall(ImportBucketProc), EIO, {1, /*after=*/20});
  EXPECT_EQ(Load(*table, MakeRows({"a"}, 20)), ERANGE);
  const size_t offers = cluster_.Imports().size();
  EXPECT_GT(offers, 1U);
  EXPECT_LT(offers, 10U);
}

// Answers that send spills round again: each row still lands exactly once, each part of a split
// spill in the tablet of its first key.
struct RetryCase {
  const char* name;
  std::vector<std::string> script;  // Of the first segment import.
  std::set<int> answered;           // Statuses that some import must have answered.
  bool moveTablet = false;          // Behind the client's back, before the load.
  std::vector<std::string> prefixes = {"k0", "k1"};
  int rowsEach = 3000;  // Two spills for each prefix.
};

class BulkLoadRetryTest : public BulkLoaderTest, public testing::WithParamInterface<RetryCase> {};

TEST_P(BulkLoadRetryTest, EachRowIsImportedExactlyOnce) {
  Settings().BLQueueSize = 64 << 20;  // One worker: the first request is the first tablet's.
  InodeRef table = MakeLoadTable(true, {"k1"});
  const std::vector<Row> rows = MakeRows(GetParam().prefixes, GetParam().rowsEach);
  if (GetParam().moveTablet) {
    (void)TabletOf(*table, "k1");
    const test::Tablet second = cluster_.TabletsOf("/t")[1];
    cluster_.MoveTablet("/t", "k1", cluster_.TabletsOf("/t")[0].fid.cid);
    EXPECT_NE(cluster_.TabletsOf("/t")[1].fid, second.fid);
  }
  cluster_.ScriptImports("segment", 1, 0, GetParam().script);
  ASSERT_EQ(Load(*table, rows), 0);

  std::set<int> answered;
  for (const Import& import : cluster_.Imports()) {
    answered.insert(import.status);
    if (import.status == 0) {
      EXPECT_EQ(import.tablet, TabletHolding(import.start)) << import.start;
    }
  }
  for (const int status : GetParam().answered) EXPECT_TRUE(answered.contains(status)) << status;
  ExpectLoaded(*table, rows, /*leaveBulkLoad=*/true);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BulkLoadRetryTest,
    // The scripts strike the first request, however many spills it holds.
    testing::Values(RetryCase{"OutOfRange", {"34"}, {ERANGE}},
                    // One spill, so that no other request goes to the tablet that has gone.
                    RetryCase{"StaleWithANewTablet", {"116"}, {ESTALE, EBADFD}, true, {"k1"}, 1500},
                    RetryCase{"MovedWithoutSplitKey", {"77"}, {EBADFD}},
                    RetryCase{"MovedWithSplitKey", {"77@k0001500", "0"}, {EBADFD}},
                    RetryCase{"SplitBetweenWriteAndImport", {"split-at=k0001000"}, {EBADFD}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first try of an import adopts the spill and its reply is lost; the copy finds the spill taken
// and is refused, or is told that the tablet changed. Only a 0 would tell what became of the spill
// after that: the load's outcome is not known, and no spill is offered again.
TEST_F(BulkLoaderTest, AnImportWhoseReplyIsLostIsNotToldItsCopysRefusal) {
  const struct {
    const char* kind;
    test::Procedure procedure;
    bool bulkLoad;
    const char* copyAnswer;
  } cases[] = {
      {"segment", TableCall(ImportSegmentProc), true, "22"},
      {"segment", TableCall(ImportSegmentProc), true, "34"},
      {"segment", TableCall(ImportSegmentProc), true, "77"},
      {"bucket", TableCall(ImportBucketProc), false, "22"},
      {"bucket", TableCall(ImportBucketProc), false, "116"},
      {"bucket", TableCall(ImportBucketProc), false, "77"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " copy answered " + c.copyAnswer);
    const std::string path = "/lost" + std::to_string(n++);
    InodeRef table = MakeLoadTable(c.bulkLoad, {}, path);
    const size_t importsBefore = cluster_.Imports().size();
    cluster_.ScriptImports(c.kind, 1, 0, {"0"});
    test::Fault dropped = cluster_.DropNextReply(c.procedure);
    cluster_.ScriptImports(c.kind, 1, 0, {c.copyAnswer});
    EXPECT_EQ(Load(*table, MakeRows({"a"}, 10)), ETIMEDOUT);
    EXPECT_EQ(dropped.hits(), 1);
    EXPECT_EQ(cluster_.Imports().size(), importsBefore + 2);
    cluster_.ClearFaults();
  }
}

TEST_F(BulkLoaderTest, RewrittenSpillsLeaveTheirOldFileDangling) {
  InodeRef table = MakeLoadTable(true, {});
  cluster_.ScriptImports("segment", 1, 0, {"77"});
  ASSERT_EQ(Load(*table, MakeRows({"k"}, 100)), 0);
  const std::vector<Import> imports = cluster_.Imports();
  ASSERT_EQ(imports.size(), 2U);
  const std::vector<Fid> dangling = cluster_.DanglingFiles();
  EXPECT_EQ(dangling, std::vector<Fid>{imports[0].file});
  EXPECT_NE(imports[1].file, imports[0].file);
}

// Loads that fail: the first error comes back and nothing hangs.
struct FailureCase {
  const char* name;
  int expected;
  std::function<void(test::Cluster&)> arrange;
  std::vector<Row> (*rows)();
};

class BulkLoadFailureTest : public BulkLoaderTest,
                            public testing::WithParamInterface<FailureCase> {};

std::vector<Row> ManyRows() { return MakeRows({"k"}, 12000); }
std::vector<Row> OutOfOrder() {
  std::vector<Row> rows = MakeRows({"k"}, 3000);
  std::swap(rows[1000], rows[1001]);
  return rows;
}

TEST_P(BulkLoadFailureTest, ReturnsTheFirstError) {
  Settings().BLQueueSize = 1 << 20;  // One worker, one waiting spill: the appender waits.
  InodeRef table = MakeLoadTable(true, {"k0005"});
  GetParam().arrange(cluster_);
  EXPECT_EQ(Load(*table, GetParam().rows()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BulkLoadFailureTest,
    testing::Values(
        FailureCase{"OutOfOrderKey", EINVAL, [](test::Cluster&) {}, OutOfOrder},
        FailureCase{"WriteError", EIO,
                    [](test::Cluster& c) { c.FailNext(FileWriteProc, EIO, 1000); }, ManyRows},
        FailureCase{"RefusedImportWithTheQueueFull", EACCES,
                    [](test::Cluster& c) { c.ScriptImports("segment", 1000, 0, {"13"}); },
                    ManyRows},
        FailureCase{"ShortReply", EINVAL,
                    [](test::Cluster& c) { c.ScriptImports("segment", 1, 0, {"0", "results=0"}); },
                    ManyRows},
        FailureCase{"NotInBulkLoadMode", EOPNOTSUPP,
                    [](test::Cluster& c) { c.ScriptImports("segment", 1, EOPNOTSUPP); }, ManyRows}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BulkLoaderTest, RowsWithFamiliesOutsideTheSchemaFailTheLoad) {
  InodeRef table = MakeLoadTable(true, {});
  for (const std::vector<int>& ids : {std::vector<int>{1, 3}, std::vector<int>{2, 2}}) {
    BulkLoader loader;
    ASSERT_EQ(loader.Init(client_.get(), table.get(), {}), 0);
    EXPECT_EQ(loader.Init(client_.get(), table.get(), {}), EINVAL);
    BulkLoadRow row;
    row.key = "a";
    row.nFam = static_cast<int>(ids.size());
    const std::string cell = Family2("a");
    for (int i = 0; i < row.nFam; ++i) row.famInfos[i] = {ids[i], int(cell.size()), cell, {7, 7}};
    EXPECT_EQ(loader.AppendRow(row), EINVAL);
    row.key = "b";
    EXPECT_EQ(loader.AppendRow(row), 0) << "dropped once an error is saved";
    EXPECT_EQ(loader.FinishBulkLoad(), EINVAL);
    loader.ReleaseMem();
  }
  EXPECT_TRUE(cluster_.Imports().empty());
}

TEST_F(BulkLoaderTest, ASpillWithoutValuesIsDroppedAndTheNextHoldsTheFirstRow) {
  InodeRef table = MakeLoadTable(true, {"k1"});
  std::vector<Row> rows = MakeRows({"k0"}, 50);
  for (Row& row : rows) row.f1 = row.f2 = "";  // Rows without cells leave no keys in a spill.
  const std::vector<Row> valued = MakeRows({"k1"}, 50);
  rows.insert(rows.end(), valued.begin(), valued.end());
  ASSERT_EQ(Load(*table, rows), 0);
  const std::vector<Import> imports = cluster_.Imports();
  ASSERT_EQ(imports.size(), 1U);
  EXPECT_EQ(imports[0].start, "k1000000");
  EXPECT_EQ(imports[0].first, 1);
  EXPECT_EQ(imports[0].rows, 50U);
  EXPECT_TRUE(cluster_.DanglingFiles().empty());
}

TEST_F(BulkLoaderTest, QueuesOfOneMiBAndThreeGiBBothLoad) {
  const std::vector<Row> rows = MakeRows({"k0", "k1"}, 2500);
  struct Queue {
    int64_t bytes;
    uint32_t workers;
    uint32_t pending;
  };
  for (const Queue queue :
       {Queue{1 << 20, 1, 1}, Queue{int64_t{3} << 30, 32, 768}, Queue{128 << 20, 2, 32}}) {
    Settings().BLQueueSize = queue.bytes;
    InodeRef fresh = MakeLoadTable(true, {"k1"}, "/t" + std::to_string(queue.bytes));
    BulkLoader loader;
    const size_t before = cluster_.Imports().size();
    ASSERT_EQ(Load(*fresh, rows, &loader), 0) << queue.bytes;
    EXPECT_EQ(loader.numWorkerThreads(), queue.workers);
    EXPECT_EQ(loader.maxFlushPendingListSize(), queue.pending);
    uint64_t imported = 0;
    const std::vector<Import> imports = cluster_.Imports();
    for (size_t i = before; i < imports.size(); ++i) imported += imports[i].rows;
    EXPECT_EQ(imported, rows.size());
  }
}

// The stored entry of such a spill would not fit the head area with every family's range in it,
// and a family whose cells all carry the default version has no range at all.
TEST_F(BulkLoaderTest, SixtyFourFamiliesWithExtremeVersionsLoad) {
  constexpr int kFamilies = 64;
  std::vector<test::FamilyOptions> families;
  for (int f = 1; f <= kFamilies; ++f) families.push_back({.name = "f" + std::to_string(f)});
  cluster_.MakeTable("/t", {.bulkLoad = true, .families = families});
  InodeRef table;
  ASSERT_EQ(client_->OpenTable("/t", &table), 0);
  ASSERT_EQ(table->UpdateSchema(*client_), 0);

  constexpr int64_t kHigh = std::numeric_limits<int64_t>::max() - 1;
  constexpr int64_t kLow = std::numeric_limits<int64_t>::min() + 1;
  const DBTimeRange kDefaultVersion = {std::numeric_limits<int64_t>::max(),
                                       std::numeric_limits<int64_t>::min()};
  std::vector<std::string> keys;
  std::vector<std::vector<std::string>> cells;
  for (int r = 0; r < 300; ++r) {
    char key[16];
    snprintf(key, sizeof key, "r%04d", r);
    keys.emplace_back(key);
    cells.emplace_back();
    for (int f = 1; f <= kFamilies; ++f) {
      cells.back().push_back(Cell("c", f % 2 ? kHigh : kLow, std::string(40, 'a' + f % 26)));
    }
  }
  BulkLoader loader;
  ASSERT_EQ(loader.Init(client_.get(), table.get(), "uuid-64"), 0);
  for (size_t r = 0; r < keys.size(); ++r) {
    BulkLoadRow row;
    row.key = keys[r];
    row.nFam = kFamilies;
    for (int f = 1; f <= kFamilies; ++f) {
      const std::string& cell = cells[r][f - 1];
      const int64_t time = f % 2 ? kHigh : kLow;
      row.famInfos[f - 1] = {f, static_cast<int>(cell.size()), cell,
                             f == kFamilies ? kDefaultVersion : DBTimeRange{time, time}};
    }
    ASSERT_EQ(loader.AppendRow(row), 0);
  }
  ASSERT_EQ(loader.FinishBulkLoad(), 0);
  loader.ReleaseMem();

  uint64_t imported = 0;
  for (const Import& import : cluster_.Imports()) {
    EXPECT_EQ(import.status, 0);
    imported += import.rows;
  }
  EXPECT_EQ(imported, keys.size());
  LeaveBulkLoadMode(*table);
  const auto scanned = ScanAll(*table);
  ASSERT_EQ(scanned.size(), keys.size());
  for (size_t r = 0; r < keys.size(); ++r) EXPECT_EQ(scanned[r].first, keys[r]);
}

TEST_F(BulkLoaderTest, FinishingWithoutRowsImportsNothing) {
  InodeRef table = MakeLoadTable(true, {});
  EXPECT_EQ(Load(*table, {}), 0);
  EXPECT_TRUE(cluster_.Imports().empty());
}

TEST(PartitionBoundTest, BoundsComeFromTheNextStartKeyOrTheTabletsEnd) {
  struct Case {
    std::string start, end;
    std::vector<std::string> starts;
    std::string key, bound;
  };
  const Case cases[] = {
      {"a", "f", {"b", "d"}, "a", "b"},
      {"a", "f", {"b", "d"}, "b", "d"},
      {"a", "f", {"b", "d"}, "e", "f"},
      {"a", "f", {"a", "d"}, "a", "d"},  // A leading start of the tablet bounds nothing.
      {"", "m", {"", "d", "h"}, "a", "d"},
      {"", "m", {""}, "c", "m"},         // The first tablet as one partition.
      {"m", "", {"m", "t"}, "x", ""},    // The last partition of the last tablet.
      {"a", "f", {"b", "z"}, "c", "f"},  // A bound beyond the tablet's end.
  };
  for (const Case& c : cases) {
    TabletEntry te;
    te.startKey = c.start;
    te.endKey = c.end;
    te.partitionStartKeys = c.starts;
    EXPECT_EQ(PartitionBound(te, c.key), c.bound) << c.key;
  }
}

}  // namespace
}  // namespace vesk::fs

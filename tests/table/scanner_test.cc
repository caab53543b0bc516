#include "table/scanner.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "table_fixture.h"

using namespace std::string_literals;

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

inline constexpr test::Procedure kScan = TableCall(ScanProc);

std::string KeyOf(const ScannedRow& row) { return {row.data, row.keyLength}; }

class ScannerTest : public TableTest {
 protected:
  // Rows "r00000"... of about `bytes` each, put in batches that stay within a tablet of
  // `splitEvery` rows; their keys.
  std::vector<std::string> PutRows(Inode& table, int count, size_t bytes, int splitEvery) {
    // One column with one value of a 2-byte length.
    const std::string family = "\x84" + Le(1, 2) + "c" + "\x91" + Le(1, 8) + Le(bytes, 2) +
                               std::string(bytes, 'v');
    std::vector<std::string> keys;
    std::vector<PutRow> rows;
    for (int i = 0; i < count; ++i) {
      char key[16];
      snprintf(key, sizeof key, "r%05d", i);
      keys.push_back(key);
      rows.push_back({key, {{1, family}}});
      if (rows.size() == 40 || (i + 1) % splitEvery == 0 || i + 1 == count) {
        PutResponse response;
        EXPECT_EQ(Put(table, rows, &response), 0) << i;
        EXPECT_THAT(response.row_status(), testing::Each(0)) << i;
        rows.clear();
      }
    }
    return keys;
  }

  // Scans [start, stop) to the end; the keys seen, and the last result.
  std::vector<std::string> ScanKeys(Inode& table, std::string_view start, std::string_view stop,
                                    int* result = nullptr, bool shouldFlush = false,
                                    const FilterMsg& filter = {}) {
    Scanner scanner;
    scanner.set_filter(filter);
    const StringRef startKey = start;
    const StringRef stopKey = stop;
    EXPECT_EQ(scanner.Init(client_.get(), &table, &startKey, &stopKey, RowConstraint(),
                           shouldFlush, /*shouldDecompress=*/false),
              0);
    std::vector<std::string> keys;
    ScannedRow rows[64];
    int err = 0;
    for (int got = 1; got > 0;) {
      err = scanner.Next(64, rows, &got);
      if (err != 0) break;
      for (int i = 0; i < got; ++i) keys.push_back(KeyOf(rows[i]));
    }
    EXPECT_EQ(scanner.Close(), 0);
    if (result != nullptr) *result = err;
    return keys;
  }
};

TEST_F(ScannerTest, RowsComeInKeyOrderAcrossEmptyTabletsWithinOneFetch) {
  InodeRef table = MakeTable("/t", {"b", "d", "f", "h"});
  ASSERT_EQ(Put(*table, {{"a1", {{1, Cell("c", 1, "1")}}}, {"a2", {{2, Cell("c", 1, "2")}}}}), 0);
  ASSERT_EQ(Put(*table, {{"h1", {{1, Cell("c", 1, "3")}}}}), 0);
  cluster_.ForgetRequests();

  int result = -1;
  EXPECT_THAT(ScanKeys(*table, "", "", &result), ElementsAre("a1", "a2", "h1"));
  EXPECT_EQ(result, 0);
  // The first page, then the three empty tablets and the last in the second fetch.
  const auto requests = cluster_.Messages<ScanRequest>(kScan);
  ASSERT_EQ(requests.size(), 5U);
  EXPECT_EQ(requests[1].startkey(), "b");
  EXPECT_EQ(requests[4].startkey(), "h");

  // A range that only empty tablets hold ends quietly.
  EXPECT_THAT(ScanKeys(*table, "b", "h", &result), ElementsAre());
  EXPECT_EQ(result, 0);
}

TEST_F(ScannerTest, EqualStartAndStopKeysReturnThatOneRow) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, {{"a", {{1, Cell("c", 1, "1")}}},
                         {"a\0"s, {{1, Cell("c", 1, "2")}}},
                         {"ab", {{1, Cell("c", 1, "3")}}}}),
            0);
  EXPECT_THAT(ScanKeys(*table, "a", "a"), ElementsAre("a"));
  EXPECT_EQ(cluster_.Last<ScanRequest>(kScan).endkey(), "a\0"s);
  EXPECT_THAT(ScanKeys(*table, "b", "b"), ElementsAre());
}

TEST_F(ScannerTest, PagesGrowFromTheFourthFetchAndLaterOnesComeAhead) {
  InodeRef table = MakeTable("/t", {"r00200", "r00400"});
  const std::vector<std::string> keys = PutRows(*table, 600, 1500, 200);
  cluster_.ForgetRequests();

  EXPECT_THAT(ScanKeys(*table, "", ""), ElementsAreArray(keys));
  std::vector<uint32_t> sizes;
  for (const ScanRequest& request : cluster_.Messages<ScanRequest>(kScan)) {
    sizes.push_back(request.bufsz());
  }
  ASSERT_GT(sizes.size(), 6U);
  EXPECT_THAT(std::vector(sizes.begin(), sizes.begin() + 4),
              ElementsAre(65536, 65536, 65536, 131072));
  EXPECT_TRUE(std::all_of(sizes.begin() + 3, sizes.end(), [](uint32_t s) { return s == 131072; }));
}

TEST_F(ScannerTest, TheFiltersStateGoesWithTheNextRequest) {
  InodeRef table = MakeTable("/t", {"m"});
  ASSERT_EQ(Put(*table, {{"n", {{1, Cell("c", 1, "1")}}}}), 0);
  ScanResponse amended;
  amended.mutable_filter()->set_id("f1");
  amended.mutable_filter()->set_serializedstate("state two");
  cluster_.AmendNextReply(kScan, amended);

  // The empty first tablet's reply carries the state; the stand-in runs no filters, so the request
  // into the next tablet is refused once it carries one.
  int result = 0;
  EXPECT_THAT(ScanKeys(*table, "", "", &result), ElementsAre());
  EXPECT_EQ(result, ENOSYS);
  const auto requests = cluster_.Messages<ScanRequest>(kScan);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_FALSE(requests[0].has_filter() && requests[0].filter().ByteSizeLong() > 0);
  EXPECT_EQ(requests[1].startkey(), "m");
  EXPECT_EQ(requests[1].filter().id(), "f1");
  EXPECT_EQ(requests[1].filter().serializedstate(), "state two");
}

struct ErrorCase {
  int status;
  int result;
};

TEST_F(ScannerTest, ServerErrorsEndTheScanWithTheirOwnSigns) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, {{"a", {{1, Cell("c", 1, "1")}}}}), 0);
  for (const ErrorCase& c : {ErrorCase{EACCES, -EACCES}, {EINVAL, -EINVAL}, {EFBIG, -EFBIG},
                             {EOPNOTSUPP, -EOPNOTSUPP}, {EIO, EIO}, {ESTALE, ESTALE}}) {
    cluster_.FailNext(kScan, c.status);
    int result = 0;
    EXPECT_THAT(ScanKeys(*table, "", "", &result), ElementsAre()) << c.status;
    EXPECT_EQ(result, c.result) << c.status;
  }
  // A key outside the tablet is asked again of a fresh lookup.
  cluster_.FailNext(kScan, ERANGE);
  int result = -1;
  EXPECT_THAT(ScanKeys(*table, "", "", &result), ElementsAre("a"));
  EXPECT_EQ(result, 0);
}

TEST_F(ScannerTest, ATabletThatMovedIsScannedAgainUnderItsNewFid) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, {{"a", {{1, Cell("c", 1, "1")}}}}), 0);
  (void)TabletOf(*table, "a");  // Cached.
  const test::Tablet moved = cluster_.MoveTablet("/t", "a", cluster_.TabletsOf("/t")[0].fid.cid);
  cluster_.ForgetRequests();
  int result = -1;
  EXPECT_THAT(ScanKeys(*table, "", "", &result), ElementsAre("a"));
  EXPECT_EQ(result, 0);
  const auto requests = cluster_.Messages<ScanRequest>(kScan);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(Fid::From(requests[1].tablet()), moved.fid);
}

TEST_F(ScannerTest, MoreFlushingScannersThanQueueThreadsAllFinish) {
  InodeRef table = MakeTable("/t", {"r00100", "r00200", "r00300"});
  // Empty tablets follow the rows, and there are pages enough for background fetches.
  const std::vector<std::string> keys = PutRows(*table, 100, 3000, 100);

  std::vector<std::thread> scanners;
  std::vector<std::vector<std::string>> seen(20);
  for (auto& keysSeen : seen) {
    scanners.emplace_back([&, out = &keysSeen] {
      *out = ScanKeys(*table, "", "", nullptr, /*shouldFlush=*/true);
    });
  }
  for (std::thread& scanner : scanners) scanner.join();
  for (const auto& keysSeen : seen) EXPECT_THAT(keysSeen, ElementsAreArray(keys));
}

}  // namespace
}  // namespace vesk::fs

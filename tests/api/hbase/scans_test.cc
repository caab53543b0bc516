// Scanners of the asynchronous table interface, and filters on scans and gets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/hbase/connection.h"
#include "base/program_id.h"
#include "dbserver.pb.h"
#include "hb_fixture.h"
#include "row_helpers.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAreArray;

// Drives the C scanner calls against a test cluster and checks what comes back through their
// callbacks. Each test stores rows in one table, makes a scanner, asks for batches one at a time
// and reads each from an Inbox that the callback fills. A call's return value tells only whether
// it was accepted; the outcome of the batch or the destroy arrives as the delivery's err. Result
// handles belong to the receiver, which destroys each one once, and scanners are destroyed apart
// from them. Some tests also inject server errors, count requests or read the table's reference
// count to see what the client did behind the interface.
constexpr Procedure kGet{ProgramId::DBServer, GetProc};
constexpr Procedure kScan{ProgramId::DBServer, ScanProc};
constexpr char kTable[] = "/t";

class HbScanTest : public HbTest {
 protected:
  void SetUp() override {
    // The split at "m" gives the table two key ranges. The tests' keys begin with r or s and so
    // all sort into the second one: a scan from the start must pass the empty first range without
    // reporting an empty batch, which would read as the end.
    cluster_.MakeTable(kTable, {.splitKeys = {"m"}, .families = {{.name = "f1"}}});
    HbTest::SetUp();
  }

  hb_scanner_t NewScanner() {
    hb_scanner_t scanner = nullptr;
    EXPECT_EQ(hb_scanner_create(client_, &scanner), 0);
    EXPECT_EQ(hb_scanner_set_table(scanner, kTable, 2), 0);
    return scanner;
  }

  // Every batch until the empty one, at most `most`; the sizes, and the keys of all rows.
  static std::vector<size_t> ScanAll(hb_scanner_t scanner, std::vector<std::string>* keys,
                                     size_t most = 1000) {
    // The closing empty batch is counted too: 250 rows in batches of 100 give the sizes 100, 100,
    // 50, 0. `most` also ends the loop if a scanner never reports its end.
    std::vector<size_t> sizes;
    for (size_t i = 0; i < most; ++i) {
      // A new inbox for each call, so that at(0) is this call's batch and not an earlier one.
      Inbox inbox;
      EXPECT_EQ(hb_scanner_next(scanner, Inbox::Batch, &inbox), 0);
      EXPECT_TRUE(inbox.WaitFor(1));
      const Delivery got = inbox.at(0);
      EXPECT_EQ(got.err, 0);
      sizes.push_back(got.batch.size());
      for (hb_result_t result : got.batch) {
        keys->push_back(KeyOf(result));
        EXPECT_EQ(hb_result_destroy(result), 0);
      }
      if (got.batch.empty()) break;
    }
    return sizes;
  }

  // Waits for the callback before returning, since it writes to `gone` on this stack frame. No
  // next may be outstanding, or the destroy can be refused with EINVAL.
  static void Destroy(hb_scanner_t scanner) {
    Inbox gone;
    ASSERT_EQ(hb_scanner_destroy(scanner, Inbox::ScannerGone, &gone), 0);
    ASSERT_TRUE(gone.WaitFor(1));
    EXPECT_EQ(gone.at(0).err, 0);
  }

  // A new scanner's first batch comes back with `err` and no results.
  void ExpectAFirstBatchWithNoResults(int err) {
    hb_scanner_t scanner = NewScanner();
    Inbox inbox;
    ASSERT_EQ(hb_scanner_next(scanner, Inbox::Batch, &inbox), 0);
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.at(0).err, err);
    EXPECT_THAT(inbox.at(0).batch, testing::IsEmpty());
    Destroy(scanner);
  }
};

// Padding to three digits makes the order of the strings the numeric one (r002 before r010), so up
// to 1000 keys come out in the order in which a scan returns them.
std::vector<std::string> Keys(const char* prefix, int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%s%03d", prefix, i);
    keys.emplace_back(key);
  }
  return keys;
}

TEST_F(HbScanTest, BatchesHoldAtMostAHundredRowsOrTheMaximumAndZeroEndsAtOnce) {
  const std::vector<std::string> keys = Keys("r", 250);
  PutRows(kTable, keys);
  // The number of batches includes the empty one at the end. For 250 rows: by default 100 + 100 +
  // 50 and the empty one make 4; at most 5 rows each make 50 and the empty one, 51; a maximum of 0
  // makes the first batch the empty one.
  const struct {
    int64_t maxRows;  // -1: not set.
    size_t most;
    size_t batches;
  } cases[] = {{-1, 100, 4}, {5, 5, 51}, {0, 0, 1}};
  for (const auto& c : cases) {
    hb_scanner_t scanner = NewScanner();
    if (c.maxRows >= 0) {
      ASSERT_EQ(hb_scanner_set_num_max_rows(scanner, c.maxRows), 0);
    }
    std::vector<std::string> scanned;
    const std::vector<size_t> sizes = ScanAll(scanner, &scanned);
    EXPECT_EQ(sizes.size(), c.batches) << c.maxRows;
    // An upper bound only, because the last batches are shorter: 50 rows and then none in the
    // default case.
    for (size_t size : sizes) EXPECT_LE(size, c.most) << c.maxRows;
    // With a maximum of 0 nothing is scanned, so there are no keys to compare.
    if (c.most > 0) {
      EXPECT_THAT(scanned, ElementsAreArray(keys)) << c.maxRows;
    }
    Destroy(scanner);
  }
}

TEST_F(HbScanTest, ResultsOfABatchOutliveTheScanner) {
  PutRows(kTable, Keys("r", 3));
  hb_scanner_t scanner = NewScanner();
  // The start row itself is included: of r000 to r002, the batch holds r001 and r002.
  ASSERT_EQ(hb_scanner_set_start_row(scanner, B("r001"), 4), 0);
  Inbox inbox;
  ASSERT_EQ(hb_scanner_next(scanner, Inbox::Batch, &inbox), 0);
  ASSERT_TRUE(inbox.WaitFor(1));
  // Without a callback the scanner goes silently.
  ASSERT_EQ(hb_scanner_destroy(scanner, nullptr, nullptr), 0);
  const std::vector<hb_result_t> batch = inbox.at(0).batch;
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(KeyOf(batch[0]), "r001");
  EXPECT_THAT(CellsOf(batch[1]), testing::ElementsAre(testing::StartsWith("f1:q@")));
  const char* table = nullptr;
  size_t len = 0;
  ASSERT_EQ(hb_result_get_table(batch[1], &table, &len), 0);
  EXPECT_EQ(std::string(table, len), kTable);
  for (hb_result_t result : batch) EXPECT_EQ(hb_result_destroy(result), 0);
}

// The results of one batch hold their table once between them: destroyed on threads of their own,
// before or after their scanner, the last of them lets it go, and only the last.
TEST_F(HbScanTest, TheLastResultOfABatchLetsItsTableGo) {
  PutRows(kTable, Keys("r", 3));
  auto& connection = *db::HandleObject<db::VeskDBConnectionHandle>(connection_);
  const struct {
    uint32_t rows;
    bool scannerFirst;
  } cases[] = {{1, false}, {3, true}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    db::VeskDBTableInode* table = nullptr;
    ASSERT_EQ(connection.getVeskTableInode(kTable, &table), 0);
    // The baseline includes the reference that the lookup above took for this test, which is given
    // back at the end of the round.
    const uint64_t unheld = table->getRef();
    hb_scanner_t scanner = NewScanner();
    ASSERT_EQ(hb_scanner_set_num_max_rows(scanner, c.rows), 0);
    Inbox inbox;
    ASSERT_EQ(hb_scanner_next(scanner, Inbox::Batch, &inbox), 0);
    ASSERT_TRUE(inbox.WaitFor(1));
    const std::vector<hb_result_t> batch = inbox.at(0).batch;
    ASSERT_EQ(batch.size(), c.rows);
    EXPECT_EQ(table->getRef(), unheld + 2);  // The scanner's and the batch's.
    if (c.scannerFirst) Destroy(scanner);
    // Either 1 or 2 above the baseline. In the case of 3 rows the scanner has gone and only the
    // batch's reference is left, so the last result brings the count to `unheld`; in the others
    // the scanner's remains until its own destroy below.
    const uint64_t held = table->getRef();

    std::vector<std::thread> destroyers;
    // Leaves the last result to this thread. With one row no thread is started.
    for (size_t i = 0; i + 1 < batch.size(); ++i) {
      destroyers.emplace_back([result = batch[i]] { EXPECT_EQ(hb_result_destroy(result), 0); });
    }
    // All but one result must be gone before the count is read: it has to be unchanged until the
    // last one goes.
    for (std::thread& destroyer : destroyers) destroyer.join();
    EXPECT_EQ(table->getRef(), held);
    EXPECT_EQ(hb_result_destroy(batch.back()), 0);
    EXPECT_EQ(table->getRef(), held - 1);
    if (!c.scannerFirst) Destroy(scanner);
    EXPECT_EQ(table->getRef(), unheld);
    connection.releaseVeskTableInode(table);
  }
}

TEST_F(HbScanTest, AFetchErrorReachesTheBatchCallbackWithNoResults) {
  PutRows(kTable, Keys("r", 3));
  // One failure is enough for EIO to reach the callback, whereas a single ESTALE is absorbed by
  // opening the table again.
  cluster_.FailNext(kScan, EIO);
  ExpectAFirstBatchWithNoResults(EIO);
}

// Nexts from several threads, the first ones among them: each is refused while another is
// outstanding, or takes the batch after the one before.
TEST_F(HbScanTest, ThreadsOnOneScannerTakeTurnsAndGetEachRowOnce) {
  const std::vector<std::string> keys = Keys("r", 500);
  PutRows(kTable, keys);
  hb_scanner_t scanner = NewScanner();
  // At most 7 rows a batch means at least 72 batches with rows for 500 keys, enough for the four
  // threads to meet often.
  ASSERT_EQ(hb_scanner_set_num_max_rows(scanner, 7), 0);
  std::mutex mutex;
  std::vector<std::vector<std::string>> batches;
  {
    // The threads are joined at the end of this block, so that no next is outstanding when the
    // scanner is destroyed, and `batches` can then be read without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (;;) {
          Inbox inbox;
          ASSERT_EQ(hb_scanner_next(scanner, Inbox::Batch, &inbox), 0);
          ASSERT_TRUE(inbox.WaitFor(1));
          const Delivery got = inbox.at(0);
          // Refused because another thread's next is outstanding. The refusal comes through the
          // callback, not the return value, and the thread tries again.
          if (got.err == EINVAL) continue;
          ASSERT_EQ(got.err, 0);
          std::vector<std::string> batch;
          for (hb_result_t result : got.batch) {
            batch.push_back(KeyOf(result));
            EXPECT_EQ(hb_result_destroy(result), 0);
          }
          // Every thread leaves on an empty batch of its own, so a scanner at its end must go on
          // answering with empty batches.
          if (batch.empty()) return;
          const std::lock_guard lock(mutex);
          batches.push_back(std::move(batch));
        }
      });
    }
  }
  Destroy(scanner);

  std::vector<std::string> all;
  for (const std::vector<std::string>& batch : batches) {
    // Batches are stored in the order in which threads took the lock, not in scan order, so each
    // is located by its first key and must be an unbroken run from there. An unknown key gives 500
    // as its position, which the next check rejects.
    const auto first = std::ranges::find(keys, batch.front()) - keys.begin();
    ASSERT_LE(first + batch.size(), keys.size());
    EXPECT_THAT(batch, ElementsAreArray(keys.begin() + first, keys.begin() + first + batch.size()));
    all.insert(all.end(), batch.begin(), batch.end());
  }
  // Comparing the whole sorted list finds lost rows as well as rows delivered twice.
  std::ranges::sort(all);
  EXPECT_THAT(all, ElementsAreArray(keys));
}

// A destroy sent while a batch may still be on its way is either refused, the scanner staying,
// or runs once the batch has called back.
TEST_F(HbScanTest, ADestroyRacingABatchIsRefusedOrFollowsIt) {
  PutRows(kTable, Keys("r", 3));
  // Which of the two outcomes occurs depends on timing, hence many rounds.
  for (int i = 0; i < 50; ++i) {
    hb_scanner_t scanner = NewScanner();
    Inbox batches;
    Inbox gone;
    ASSERT_EQ(hb_scanner_next(scanner, Inbox::Batch, &batches), 0);
    ASSERT_EQ(hb_scanner_destroy(scanner, Inbox::ScannerGone, &gone), 0);
    ASSERT_TRUE(batches.WaitFor(1));
    EXPECT_EQ(batches.at(0).err, 0);
    for (hb_result_t result : batches.at(0).batch) EXPECT_EQ(hb_result_destroy(result), 0);
    ASSERT_TRUE(gone.WaitFor(1));
    // A refused destroy leaves the scanner to the caller. Its batch has called back by now, so a
    // second destroy must succeed; after an accepted one the handle must not be used again.
    if (gone.at(0).err == EINVAL) {
      Destroy(scanner);
    } else {
      EXPECT_EQ(gone.at(0).err, 0);
    }
  }
}

TEST_F(HbScanTest, SettersWorkUntilTheFirstQueuedNextAndRefuseAfterIt) {
  PutRows(kTable, Keys("r", 2));
  hb_scanner_t scanner = nullptr;
  ASSERT_EQ(hb_scanner_create(client_, &scanner), 0);
  // The calls below go on using `scanner`, so this refused create must leave the handle as it was.
  EXPECT_EQ(hb_scanner_create(nullptr, &scanner), EINVAL);
  EXPECT_EQ(hb_scanner_set_timerange(scanner, 5, 5), EINVAL);
  EXPECT_EQ(hb_scanner_set_timerange(scanner, -1, 5), EINVAL);
  EXPECT_EQ(hb_scanner_set_timestamp(scanner, -1), EINVAL);
  EXPECT_EQ(hb_scanner_set_filter(scanner, B("PageFilter(1)"), -1), EINVAL);
  EXPECT_EQ(hb_scanner_add_column(scanner, B(""), 0, nullptr, 0), EINVAL)
      << "a family has a name, as for gets and puts";
  EXPECT_EQ(hb_scanner_next(scanner, nullptr, nullptr), EINVAL);

  // Not yet started: the table name cannot be mapped, and the callback says so at once.
  ASSERT_EQ(hb_scanner_set_table(scanner, "plain", 5), 0);
  Inbox inbox;
  ASSERT_EQ(hb_scanner_next(scanner, Inbox::Batch, &inbox), 0);
  // Checked without waiting: the callback has run on this thread before hb_scanner_next returned,
  // and that call still returned 0.
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox.at(0).err, EINVAL);
  EXPECT_EQ(inbox.at(0).thread, std::this_thread::get_id());

  // The failed next did not start the scanner, so its setters still work.
  ASSERT_EQ(hb_scanner_set_table(scanner, kTable, 2), 0);
  ASSERT_EQ(hb_scanner_set_num_versions(scanner, -1), 0);
  hb_scanner_t fresh = NewScanner();
  std::vector<std::string> scanned;
  // One batch is enough to start the scanner, after which its setters refuse even valid arguments.
  ScanAll(fresh, &scanned, 1);
  EXPECT_EQ(hb_scanner_set_num_max_rows(fresh, 3), EINVAL);
  EXPECT_EQ(hb_scanner_set_table(fresh, kTable, 2), EINVAL);
  EXPECT_EQ(hb_scanner_set_filter(fresh, B("PageFilter(1)"), 13), EINVAL);
  Destroy(fresh);
  Destroy(scanner);
}

TEST_F(HbScanTest, AFilterLimitsAScanAndReachesTheServerWithAGet) {
  std::vector<std::string> keys = Keys("r", 30);
  for (const std::string& key : Keys("s", 5)) keys.push_back(key);
  PutRows(kTable, keys);
  const std::string filter = "PrefixFilter('r') AND PageFilter(10)";
  hb_scanner_t scanner = NewScanner();
  ASSERT_EQ(hb_scanner_set_filter(scanner, B(filter), static_cast<int32_t>(filter.size())), 0);
  std::vector<std::string> scanned;
  ScanAll(scanner, &scanned);
  // The prefix leaves 30 of the 35 rows and the page the first 10 of those, r000 to r009.
  EXPECT_THAT(scanned, ElementsAreArray(Keys("r", 10)));
  Destroy(scanner);

  hb_get_t get = nullptr;
  ASSERT_EQ(hb_get_create(B("s001"), 4, &get), 0);
  ASSERT_EQ(hb_get_set_table(get, kTable, 2), 0);
  ASSERT_EQ(hb_get_set_filter(get, B("KeyOnlyFilter()"), 15), 0);
  Inbox inbox;
  ASSERT_EQ(hb_get_send(client_, get, Inbox::GetDestroying, &inbox), 0);
  ASSERT_TRUE(inbox.WaitFor(1));
  // The stand-in evaluates filters in scans only, and refuses a get that carries one.
  EXPECT_EQ(inbox.at(0).err, ENOSYS);
  EXPECT_EQ(inbox.at(0).result, nullptr);
  // The get fails, so the request as the server received it is what shows that the filter was
  // sent.
  const GetRequest sent = cluster_.Last<GetRequest>(kGet);
  ASSERT_EQ(sent.keys_size(), 1);
  EXPECT_TRUE(sent.keys(0).has_filter());
}

// A scanner meets the table that replaced the cached one, as a get does: its first batch opens the
// table again once. Two answers of 116 in a row reach the callback.
TEST_F(HbScanTest, AScannerMeetsARecreatedTableAsAGetDoes) {
  PutRows(kTable, Keys("r", 3));  // The table is cached.
  cluster_.RecreateTable(kTable);
  std::vector<std::string> scanned;
  hb_scanner_t scanner = NewScanner();
  // One element, a batch of size 0: the new table is empty, and ScanAll also checks that the stale
  // answer did not surface as an error.
  EXPECT_EQ(ScanAll(scanner, &scanned), std::vector<size_t>{0});
  Destroy(scanner);

  PutRows(kTable, Keys("s", 2));
  scanner = NewScanner();
  ScanAll(scanner, &scanned);
  EXPECT_THAT(scanned, ElementsAreArray(Keys("s", 2)));
  Destroy(scanner);

  // Starts the count of scan calls below from zero.
  cluster_.ForgetRequests();
  cluster_.FailNext(kScan, ESTALE, 2);
  ExpectAFirstBatchWithNoResults(ESTALE);
  // The first try and the one after opening the table again. A third would have met no fault and
  // succeeded, so the count shows that the client stops at two.
  EXPECT_EQ(cluster_.Count(kScan), 2u);
}

}  // namespace
}  // namespace vesk::fs::test

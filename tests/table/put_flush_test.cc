// Put buffers on their way to the tablets: what the servers see, and what the rows and the
// flushing callers are told.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/identity.h"
#include "client/settings.h"
#include "support/test_put_row.h"
#include "support/wait_for.h"
#include "table/api_common.h"
#include "table/c_row_reads.h"
#include "table/c_row_result.h"
#include "table/put_buffer.h"
#include "table/row_interfaces.h"
#include "table/scanner.h"
#include "table_fixture.h"

namespace vesk::fs {
namespace {

constexpr test::Procedure kPut = TableCall(PutProc);
using test::TestRow;

class PutFlushTest : public TableTest {
 protected:
  explicit PutFlushTest(bool hardMount = false) : TableTest({.secure = false}, hardMount) {
    Settings().PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = 3600;
  }
  ~PutFlushTest() override {
    // Its periodic flusher reads the settings.
    client_.reset();
    Settings().PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = 3;
    Settings().TARGET_PUTBUFFER_SIZE = 128 << 10;
    Settings().PUT_BUFFER_MEMORY_THRESHOLD = 32 << 20;
  }

  TestRow& Row(std::string key, char type = kPutAsync, size_t valueSize = 0) {
    const std::lock_guard lock(rowsMutex_);
    rows_.push_back(std::make_unique<TestRow>(
        key, valueSize == 0 ? "v-" + key : std::string(valueSize, 'v'), type));
    return *rows_.back();
  }

  int Put(Inode& table, TestRow& row) {
    return table.PutRow(*client_, &row, row.Size(),
                        /*flushLocked=*/false, nullptr, nullptr);
  }

  std::mutex rowsMutex_;
  std::vector<std::unique_ptr<TestRow>> rows_;
};

TEST_F(PutFlushTest, EveryRowIsWrittenOnceInKeyOrderAcrossTablets) {
  InodeRef table = MakeTable("/t", {"k2", "k4", "k6"}, {.mode = 0777});
  constexpr int kThreads = 8;
  constexpr int kRowsEach = 12500;
  constexpr uint32_t kOtherUser = 5000;
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Half the writers act as another user, whose rows go into buffers of their own.
      std::optional<ScopedIdentity> other;
      if (t % 2 == 1) other.emplace(kOtherUser, std::vector<gid_t>{kOtherUser});
      for (int i = 0; i < kRowsEach; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "k%07d", i * kThreads + t);
        if (Put(*table, Row(key)) != 0) ++failures;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(failures, 0);
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);

  for (const auto& row : rows_) {
    ASSERT_EQ(row->completions(), 1);
    ASSERT_EQ(row->status(), 0);
  }
  Scanner scanner;
  const StringRef all = "";
  ASSERT_EQ(scanner.Init(client_.get(), table.get(), &all, &all, RowConstraint(),
                         /*shouldFlush=*/true, /*shouldDecompress=*/false),
            0);
  std::vector<std::string> keys;
  ScannedRow page[256];
  for (int got = 1; got > 0;) {
    ASSERT_EQ(scanner.Next(256, page, &got), 0);
    for (int i = 0; i < got; ++i) keys.emplace_back(page[i].data, page[i].keyLength);
  }
  EXPECT_EQ(scanner.Close(), 0);
  ASSERT_EQ(keys.size(), static_cast<size_t>(kThreads * kRowsEach));
  EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end())
      << "not each once in key order";
  std::set<int64_t> users;
  // Full buffers go out near their 128 KiB target; only the last of each tablet and user is less.
  size_t partial = 0;
  for (const test::Request& put : cluster_.Requests(kPut)) {
    EXPECT_LE(put.data.size(), 128u << 10);
    if (put.data.size() < (96u << 10)) ++partial;
    EXPECT_EQ(put.status, 0);
    users.insert(put.claimedUid);
    // Each buffer holds the rows of one user: its keys all come from that user's writers.
    const PutRequest request = put.As<PutRequest>();
    size_t offset = 0;
    for (const CompressedRow& row : request.compressedrows()) {
      const int writer =
          std::stoi(put.data.substr(offset + 1, row.compressedkeylength() - 1)) % kThreads;
      EXPECT_EQ(writer % 2 == 1, put.claimedUid == kOtherUser);
      offset += row.payloadlength();
    }
  }
  EXPECT_THAT(users, testing::ElementsAre(static_cast<int64_t>(getuid()), kOtherUser));
  EXPECT_LE(partial, 4u * 2u);
}

TEST_F(PutFlushTest, OnlyRowsToRetryAndRowsThatMovedAreSentAgain) {
  InodeRef table = MakeTable("/t");
  const Fid first = TabletOf(*table, "a").fid;
  for (const char* key : {"a", "b", "c", "d", "e"}) ASSERT_EQ(Put(*table, Row(key)), 0);
  // The tablet splits behind the client's back: "e" now answers that it lives elsewhere.
  const Fid second = cluster_.SplitTablet("/t", "e").fid;
  cluster_.ScriptPutRowStatuses({0, EAGAIN, EAGAIN, 0});
  cluster_.ForgetRequests();
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);

  const std::vector<PutRequest> puts = cluster_.Messages<PutRequest>(kPut);
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].compressedrows_size(), 5);
  EXPECT_EQ(Fid::From(puts[1].tablet()), first);
  EXPECT_EQ(puts[1].compressedrows_size(), 2);
  EXPECT_EQ(Fid::From(puts[2].tablet()), second);
  EXPECT_EQ(puts[2].compressedrows_size(), 1);
  EXPECT_THAT(StoredKeys("/t"), testing::ElementsAre("a", "b", "c", "d", "e"));
  for (const auto& row : rows_) {
    EXPECT_EQ(row->completions(), 1);
    EXPECT_EQ(row->status(), 0);
  }
}

TEST_F(PutFlushTest, ASliceThatIsRefusedWholeBacksOffLongerEachTime) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, Row("a")), 0);
  (void)clock_.TakeBackoffs();
  cluster_.ScriptPutRowStatuses({EAGAIN}, 2);
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  EXPECT_EQ(cluster_.Count(kPut), 3u);
  EXPECT_THAT(clock_.TakeBackoffs(),
              testing::ElementsAre(std::chrono::milliseconds(100), std::chrono::milliseconds(200)));
  EXPECT_EQ(rows_[0]->status(), 0);
}

// A tablet that answers stale while its lookup still names it gets the slice again at once, then
// after a growing back-off, and the flush fails once the back-off has reached its longest.
TEST_F(PutFlushTest, ASliceAnsweredStaleByTheSameTabletIsSentAgainForALimitedTime) {
  InodeRef table = MakeTable("/t");
  TestRow& a = Row("a");
  ASSERT_EQ(Put(*table, a), 0);
  (void)clock_.TakeBackoffs();
  cluster_.FailNext(kPut, ESTALE, test::kAlways);
  EXPECT_EQ(table->FlushPutBuffers(*client_), 0);
  EXPECT_EQ(cluster_.Count(kPut), 12u);
  std::vector<std::chrono::microseconds> backoffs;
  for (int step = 1; step <= 10; ++step) backoffs.push_back(std::chrono::milliseconds(100 * step));
  EXPECT_THAT(clock_.TakeBackoffs(), testing::ElementsAreArray(backoffs));
  EXPECT_EQ(a.status(), ESTALE);
  EXPECT_EQ(a.completions(), 1);
}

// The server stores a synchronous row and its reply is lost; the copies are answered stale until
// the flush gives up. The row may be stored, so the flush is told ETIMEDOUT, not the copies'
// failure, as an asynchronous row is in its callback.
TEST_F(PutFlushTest, AFlushThatFailsAfterATryWithoutAReplyEndsWithItsOutcomeNotKnown) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, Row("a", kPutSync)), 0);
  test::Fault dropped = cluster_.DropNextReply(kPut);
  cluster_.FailNext(kPut, ESTALE, test::kAlways);
  EXPECT_EQ(table->FlushPutBuffers(*client_), ETIMEDOUT);
  EXPECT_EQ(dropped.hits(), 1);
  cluster_.ClearFaults();
  EXPECT_EQ(cluster_.RowsOf("/t").size(), 1u);
}

// A row that a reply stored is told 0, and one that a try may have stored without a reply settling
// it is told ETIMEDOUT, whatever a copy of it was answered for what the first stored; the others
// are told the flush's failure.
TEST_F(PutFlushTest, ARowOfAFailedFlushIsToldWhatAReplySettledOrElseTheFlushsFailure) {
  const auto lostThenCopyAnswered = [](int status) {
    return [status](test::Cluster& c) {
      c.ScriptPutRowStatuses({0});
      c.DropNextReply(kPut);
      c.ScriptPutRowStatuses({status});
    };
  };
  const struct {
    const char* name;
    std::function<void(test::Cluster&)> fault;
    int a;
    int b;
    size_t stored;
  } cases[] = {
      {"refused row", [](auto& c) { c.ScriptPutRowStatuses({0, EACCES}); }, 0, EACCES, 1},
      {"bad row", [](auto& c) { c.ScriptPutRowStatuses({EINVAL, 11}); }, EINVAL, EINVAL, 0},
      {"unknown status", [](auto& c) { c.ScriptPutRowStatuses({0, 99}); }, 0, EINVAL, 1},
      {"bulk load", [](auto& c) { c.FailNext(kPut, EOPNOTSUPP); }, EOPNOTSUPP, EOPNOTSUPP, 0},
      {"stored, its reply lost, the copy refused", lostThenCopyAnswered(EACCES), ETIMEDOUT,
       ETIMEDOUT, 2},
      {"stored, its reply lost, the copy called invalid", lostThenCopyAnswered(EINVAL), ETIMEDOUT,
       ETIMEDOUT, 2},
      {"a reply with a status for the first row alone",
       [](auto& c) { c.ScriptPutRowStatuses({0, test::Servers::kUnansweredRow}); }, 0, ETIMEDOUT,
       2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/t" + std::to_string(n++);
    InodeRef table = MakeTable(path);
    TestRow& a = Row("a");
    TestRow& b = Row("b");
    ASSERT_EQ(Put(*table, a), 0);
    ASSERT_EQ(Put(*table, b), 0);
    c.fault(cluster_);
    // Asynchronous rows are told through their callbacks, not by the flush.
    EXPECT_EQ(table->FlushPutBuffers(*client_), 0);
    EXPECT_EQ(a.status(), c.a);
    EXPECT_EQ(b.status(), c.b);
    EXPECT_EQ(a.completions(), 1);
    EXPECT_EQ(cluster_.RowsOf(path).size(), c.stored);
    cluster_.ClearFaults();
  }
}

class HardMountPutFlushTest : public PutFlushTest {
 protected:
  HardMountPutFlushTest() : PutFlushTest(/*hardMount=*/true) {}
};

// The same for a synchronous row: its flush is told that its outcome is not known, on a soft mount
// as on a hard one.
void ExpectAFlushWhoseRowACopyRefusedIsNotKnown(test::Cluster& cluster, Inode& table,
                                                TulmClient& client) {
  cluster.ScriptPutRowStatuses({0});
  test::Fault dropped = cluster.DropNextReply(kPut);
  cluster.ScriptPutRowStatuses({EACCES});
  EXPECT_EQ(table.FlushPutBuffers(client), ETIMEDOUT);
  EXPECT_EQ(dropped.hits(), 1);
  EXPECT_EQ(cluster.RowsOf("/t").size(), 1u);
}

TEST_F(PutFlushTest, AFlushWhoseRowACopyRefusedAfterALostReplyIsNotKnown) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, Row("a", kPutSync)), 0);
  ExpectAFlushWhoseRowACopyRefusedIsNotKnown(cluster_, *table, *client_);
}

TEST_F(HardMountPutFlushTest, AFlushWhoseRowACopyRefusedAfterALostReplyIsNotKnown) {
  InodeRef table = MakeTable("/t");
  ASSERT_EQ(Put(*table, Row("a", kPutSync)), 0);
  ExpectAFlushWhoseRowACopyRefusedIsNotKnown(cluster_, *table, *client_);
}

TEST_F(PutFlushTest, AFailedBackgroundFlushOfSynchronousRowsIsToldOnceLater) {
  InodeRef table = MakeTable("/t", {"m"});
  ASSERT_EQ(Put(*table, Row("a", kPutSync)), 0);
  TestRow& later = Row("n");
  ASSERT_EQ(Put(*table, later), 0);
  cluster_.ScriptPutRowStatuses({EINVAL});
  // The synchronous row has no waiter here, as when the periodic flusher sends it.
  ASSERT_EQ(table->FlushRange(*client_, "a"), 0);
  ASSERT_EQ(cluster_.Count(kPut), 1u);

  // A buffer flushed in between fails unsent, and leaves the error to be told.
  EXPECT_EQ(table->FlushPutBuffersKeepingError(*client_), 0);
  EXPECT_EQ(later.status(), EINVAL);
  EXPECT_EQ(cluster_.Count(kPut), 1u);

  EXPECT_EQ(client_->Close(std::move(table), /*flush=*/true), EINVAL);
  InodeRef again = OpenInode("/t");
  EXPECT_EQ(again->FlushPutBuffers(*client_), 0);
}

TEST_F(PutFlushTest, AnIdleBufferIsSentByAgeAlone) {
  Settings().PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = 1;
  cluster_.MakeTable("/t", {.families = {{.name = "cf"}}});
  InodeRef table;
  ASSERT_EQ(client_->OpenTable("/t", &table), 0);
  TestRow& row = Row("a");
  ASSERT_EQ(Put(*table, row), 0);
  ASSERT_TRUE(test::WaitFor([&] { return row.completions() == 1; }));
  EXPECT_EQ(row.status(), 0);
  EXPECT_THAT(StoredKeys("/t"), testing::ElementsAre("a"));
}

TEST_F(PutFlushTest, PeriodicFlushesRaceWithPutsFlushesAndCloses) {
  Settings().PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = 1;
  constexpr int kTables = 6;
  for (int t = 0; t < kTables; ++t) {
    cluster_.MakeTable("/r" + std::to_string(t), {.families = {{.name = "cf"}}});
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kTables; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        InodeRef table;
        if (client_->OpenTable("/r" + std::to_string(t), &table) != 0) {
          ++failures;
          return;
        }
        for (int i = 0; i < 50; ++i) {
          if (Put(*table, Row(std::to_string(round * 100 + i))) != 0) ++failures;
          if (i % 17 == 0 && table->FlushPutBuffers(*client_) != 0) ++failures;
        }
        if (client_->Close(std::move(table), /*flush=*/round % 2 == 0) != 0) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Rows of tables closed without a flush still go out by age.
  ASSERT_TRUE(test::WaitFor([&] {
    const std::lock_guard lock(rowsMutex_);
    return std::all_of(rows_.begin(), rows_.end(),
                       [](auto& row) { return row->completions() == 1; });
  }));
}

// While three threads keep writing, the table is never without a buffer in flight. A flush, and a
// scan that flushes before its fetches, still end: each waits for the rows put before it and for
// nothing later. Should either wait for later work, a watchdog stops the writers so that the test
// ends, and fails.
TEST_F(PutFlushTest, AFlushAndAScanEndWhileWritersGoOnAndFindEveryEarlierRowWritten) {
  Settings().TARGET_PUTBUFFER_SIZE = 4 << 10;
  // Writers wait near the limit, which keeps the line of buffers in flight short.
  Settings().PUT_BUFFER_MEMORY_THRESHOLD = 256 << 10;
  InodeRef table = MakeTable("/t", {"k1", "k2"});
  // Replies that take a while keep buffers in flight while the writers fill the next ones.
  cluster_.DelayNextReply(kPut, std::chrono::milliseconds(20), test::kAlways);
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  std::vector<TestRow*> put;  // Under `rowsMutex_`, once Put has returned.
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        TestRow& row = Row("k" + std::to_string(t) + "-" + std::to_string(i));
        if (Put(*table, row) != 0) ++failures;
        const std::lock_guard lock(rowsMutex_);
        put.push_back(&row);
      }
    });
  }
  std::atomic<bool> waited = false;
  std::thread watchdog([&] {
    if (!test::WaitFor([&] { return waited.load(); }, std::chrono::seconds(30))) stop = true;
  });
  const auto earlier = [&] {
    const std::lock_guard lock(rowsMutex_);
    return put;
  };
  const auto allWritten = [](const std::vector<TestRow*>& rows) {
    return std::all_of(rows.begin(), rows.end(),
                       [](TestRow* row) { return row->completions() == 1; });
  };

  ASSERT_TRUE(test::WaitFor([&] { return earlier().size() > 3000; }));
  std::vector<TestRow*> before = earlier();
  EXPECT_EQ(table->FlushPutBuffers(*client_), 0);
  EXPECT_FALSE(stop) << "the flush ended only once the writers stopped";
  EXPECT_TRUE(allWritten(before)) << "the flush ended before the rows put before it were written";

  before = earlier();
  VeskCScan scan;
  Scanner* scanner = apiCommonGetScanner(&scan, table.get(), client_.get());
  VeskCResult result(nullptr, 0, "/t", 2, nullptr, 0, true, false);
  std::vector<ApiCommonResult*> sinks = {&result};
  int got = 0;
  EXPECT_EQ(apiCommonScanNext(sinks, table.get(), scanner, &got), 0);
  EXPECT_EQ(got, 1);
  EXPECT_FALSE(stop) << "the scan ended only once the writers stopped";
  EXPECT_TRUE(allWritten(before)) << "the scan fetched before the rows put before it were written";
  EXPECT_EQ(scanner->Close(), 0);
  delete scanner;

  // A get that flushes its key's range first, that range being written all the while.
  before = earlier();
  const StringRef* middle = before[before.size() / 2]->getKey();
  const std::string key(middle->data(), middle->size());
  VeskCGet get(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  std::vector<ApiCommonGet*> gets = {&get};
  EXPECT_EQ(apiCommonGet(gets, /*shouldFlush=*/true, table.get(), client_.get(), nullptr), 0);
  EXPECT_FALSE(stop) << "the get ended only once the writers stopped";
  EXPECT_NE(get.getResult(), nullptr) << key;
  delete get.getResult();
  apiCommonFreeArenas(get.getAllocator());

  waited = true;
  stop = true;
  watchdog.join();
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(table->FlushPutBuffers(*client_), 0);
  EXPECT_TRUE(allWritten(earlier()));
}

TEST_F(PutFlushTest, AfterAMergeARangeFlushFindsTheRowUnderTheMergedRange) {
  InodeRef table = MakeTable("/t", {"m"});
  TestRow& before = Row("a");
  ASSERT_EQ(Put(*table, before), 0);
  cluster_.MergeTablets("/t", "a");
  table->ClearTabletCache();
  // This buffer covers the merged tablet, and so the range of the older one.
  TestRow& after = Row("n");
  ASSERT_EQ(Put(*table, after), 0);
  EXPECT_EQ(after.completions(), 0);
  ASSERT_EQ(table->FlushRange(*client_, "n"), 0);
  EXPECT_EQ(after.status(), 0);
  ASSERT_TRUE(test::WaitFor([&] { return before.completions() == 1; }));
  EXPECT_EQ(before.status(), 0);
  EXPECT_THAT(StoredKeys("/t"), testing::ElementsAre("a", "n"));
}

TEST_F(PutFlushTest, TheBuffersOfEachStreamFeedArriveOneAtATimeInOrder) {
  Settings().TARGET_PUTBUFFER_SIZE = 2 << 10;
  cluster_.MakeTable("/s", {.stream = true, .families = {{.name = "cf"}}});
  InodeRef table = OpenInode("/s");
  cluster_.DelayNextReply(kPut, std::chrono::milliseconds(5), test::kAlways);
  constexpr int kRows = 300;
  std::vector<std::thread> writers;
  for (const char* feed : {"F1", "F2"}) {
    writers.emplace_back([&, feed] {
      for (int i = 0; i < kRows; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "%s:%05d", feed, i);
        EXPECT_EQ(Put(*table, Row(key)), 0);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  cluster_.ClearFaults();

  std::map<std::string, std::string> lastOfFeed;
  size_t puts = 0;
  for (const test::Request& request : cluster_.Requests(kPut)) {
    const PutRequest put = request.As<PutRequest>();
    if (put.compressedrows_size() == 0) continue;
    ++puts;
    // The first row's key is the first of the put's data.
    const std::string first = request.data.substr(0, put.compressedrows(0).compressedkeylength());
    const std::string feed = first.substr(0, 2);
    EXPECT_LT(lastOfFeed[feed], first) << "a buffer of " << feed << " overtook an older one";
    lastOfFeed[feed] = first;
  }
  EXPECT_GT(puts, 4u);
  EXPECT_EQ(StoredKeys("/s").size(), 2u * kRows);
}

// After a split inside a feed, a writer's new buffer meets the feed's old, wider range, which a
// flusher waiting for a buffer of it has yet to leave. Writers, range flushes and table flushes
// all go on, round after round.
TEST_F(PutFlushTest, AWriterWhoseNewRangeMeetsOneAFlusherStillWaitsInGoesOn) {
  Settings().TARGET_PUTBUFFER_SIZE = 1 << 10;
  cluster_.MakeTable("/s", {.stream = true, .families = {{.name = "cf"}}});
  InodeRef table = OpenInode("/s");
  constexpr int kRounds = 6;
  constexpr int kRows = 300;  // Of each writer, each round.
  constexpr int kWriters = 2;
  const auto key = [](int round, int row, int writer) {
    char text[24];
    std::snprintf(text, sizeof text, "F1:%02d%04d%d", round, row, writer);
    return std::string(text);
  };
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> written = 0;
    std::atomic<bool> writing = true;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kRows; ++i) {
          EXPECT_EQ(Put(*table, Row(key(round, i, w))), 0);
          ++written;
        }
      });
    }
    std::thread ranges([&] {
      while (writing) EXPECT_EQ(table->FlushRange(*client_, key(round, kRows / 2, 0)), 0);
    });
    std::thread flushes([&] {
      while (writing) EXPECT_EQ(table->FlushPutBuffers(*client_), 0);
    });
    while (written < kWriters * kRows / 3) std::this_thread::yield();
    cluster_.SplitTablet("/s", key(round, kRows * 2 / 3, 0));
    for (std::thread& writer : threads) writer.join();
    writing = false;
    ranges.join();
    flushes.join();
  }
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  for (const auto& row : rows_) ASSERT_EQ(row->status(), 0);
  EXPECT_EQ(StoredKeys("/s").size(), static_cast<size_t>(kRounds * kRows * kWriters));
}

// A buffer in flight holds back the younger ones of its user that hold one of its keys, and no
// other buffer of its tablet.
TEST_F(PutFlushTest, ABufferWithItsReplyHeldHoldsBackOnlyTheBuffersOfItsKeys) {
  Settings().TARGET_PUTBUFFER_SIZE = 1 << 10;
  InodeRef table = MakeTable("/t");
  test::Fault held = cluster_.HoldNextReply(kPut, 1);
  // Each of the first three rows fills a buffer, which the next row sends. The last is small, so
  // that its own buffer waits for the flush.
  ASSERT_EQ(Put(*table, Row("a", kPutAsync, 2000)), 0);
  ASSERT_EQ(Put(*table, Row("b", kPutAsync, 2000)), 0);
  held.AwaitHits();  // The first "a", whose reply is held.
  ASSERT_EQ(Put(*table, Row("a", kPutAsync, 2000)), 0);
  ASSERT_EQ(Put(*table, Row("c", kPutAsync, 10)), 0);
  // "b" goes past the first "a"; the second "a" waits for it.
  EXPECT_TRUE(test::WaitFor([&] { return cluster_.Count(kPut) >= 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(cluster_.Count(kPut), 2u);
  held.Release();
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  for (const auto& row : rows_) EXPECT_EQ(row->status(), 0);
  EXPECT_EQ(StoredKeys("/t"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(PutFlushTest, WritersWaitNearTheMemoryLimitUntilRepliesCome) {
  Settings().TARGET_PUTBUFFER_SIZE = 16 << 10;
  Settings().PUT_BUFFER_MEMORY_THRESHOLD = 64 << 10;
  InodeRef table = MakeTable("/t");
  test::Fault held = cluster_.HoldNextReply(kPut, test::kAlways);
  constexpr int kRows = 2000;  // About 2 MiB, far above the limit.
  std::atomic<int> written = 0;
  std::thread writer([&] {
    for (int i = 0; i < kRows; ++i) {
      EXPECT_EQ(Put(*table, Row(std::to_string(100000 + i), kPutAsync, 1000)), 0);
      ++written;
    }
  });
  // Every buffer in flight has its reply held, and counts as in flight, so that the writer soon
  // waits for memory.
  ASSERT_TRUE(test::WaitFor([&] { return cluster_.Count(kPut) >= 1; }));
  EXPECT_LT(written, kRows);
  held.Release();
  writer.join();
  ASSERT_EQ(table->FlushPutBuffers(*client_), 0);
  for (const auto& row : rows_) ASSERT_EQ(row->status(), 0);
  EXPECT_EQ(StoredKeys("/t").size(), static_cast<size_t>(kRows));
}

}  // namespace
}  // namespace vesk::fs

// What a caller of the asynchronous table interface can pile up while the table server holds every
// put, or answers faster than callbacks are made: each kind of work that fills a bound fastest is
// pushed back at that bound, with 105 once the pool's queue is full, and the library's memory stays
// within what the bounds allow.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/write_queue.h"
#include "dbserver.pb.h"
#include "hb_fixture.h"
#include "row_helpers.h"
#include "support/resident_memory.h"
#include "support/wait_for.h"
#include "table/put_buffer.h"

namespace vesk::fs::test {
namespace {

struct Counts {
  std::atomic<uint64_t> accepted = 0;
  std::atomic<uint64_t> refused = 0;  // 105, on the sender's thread.
  std::atomic<uint64_t> stored = 0;
  std::atomic<uint64_t> failed = 0;
};

// One send's bytes, which the put refers to until its callback.
struct Sent {
  Counts* counts;
  std::string key;
  std::string value;
};

// A refusal calls back on the sender's thread, within the send.
thread_local bool tRefused = false;

void Done(int32_t err, hb_client_t, hb_mutation_t mutation, hb_result_t, void* extra) {
  auto* sent = static_cast<Sent*>(extra);
  EXPECT_EQ(hb_mutation_destroy(mutation), 0);
  if (err == ENOBUFS) {
    tRefused = true;
    ++sent->counts->refused;
  } else if (err == 0) {
    ++sent->counts->stored;
  } else {
    ++sent->counts->failed;
  }
  delete sent;
}

struct Case {
  const char* name;
  bool bufferable;
  bool oneKey;  // One writer of one key; else writers of keys of their own.
  int tables;
  int writers;
  bool held = true;  // Else the server answers at once, faster than callbacks are made.
  // The pool's workers and queue, the table's limit in MiB, and the tries, each writer sending
  // again at once after a 105 as a caller that means to write them all would; far past every
  // bound.
  uint32_t poolThreads = 2;
  uint32_t poolQueue = 500;
  uint64_t tableLimitMb = 1;
  uint64_t tries = 60'000;
};

class HbHeldServerBoundsTest : public HbTest, public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    cluster_.home().Write(
        "conf/dbclient.conf",
        "fs.vesk.pool.threads=" + std::to_string(GetParam().poolThreads) +
            "\nfs.vesk.pool.queue.max_size=" + std::to_string(GetParam().poolQueue) + "\n");
    // Buffered rows leave only when a bound pushes them out.
    cluster_.WriteCoreSite(
        {{"db.vesk.putbuffer.threshold.mb", std::to_string(GetParam().tableLimitMb)},
         {"db.vesk.putbuffer.threshold.sec", "600"}});
    HbTest::SetUp();
  }

  // Sends 10-byte values, the case's tries in all; a put refused is sent again.
  void Write(Counts& counts) {
    const Case& c = GetParam();
    std::vector<std::thread> writers;
    std::atomic<uint64_t> tries = 0;
    for (int w = 0; w < c.writers; ++w) {
      writers.emplace_back([&, w] {
        for (uint64_t i = 0; tries++ < c.tries;) {
          const int table = static_cast<int>(i % c.tables);
          auto* sent =
              new Sent{&counts, c.oneKey ? "k" : "w" + std::to_string(w) + "-" + std::to_string(i),
                       std::string(10, '0')};
          std::snprintf(sent->value.data(), 11, "%010" PRIu64, i);
          const std::string path = "/t" + std::to_string(table);
          hb_put_t put = nullptr;
          ASSERT_EQ(hb_put_create(B(sent->key), sent->key.size(), &put), 0);
          ASSERT_EQ(hb_mutation_set_table(put, Kept(path).c_str(), path.size()), 0);
          ASSERT_EQ(hb_put_add_column(put, "f1", 2, B("q"), 1, B(sent->value), 10), 0);
          ASSERT_EQ(hb_mutation_set_bufferable(put, c.bufferable ? 1 : 0), 0);
          tRefused = false;
          ASSERT_EQ(hb_mutation_send(client_, put, Done, sent), 0);
          if (!tRefused) {
            ++counts.accepted;
            ++i;
          }
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
};

// The pool's queue and its workers, the write queue's jobs and its threads, and each table's
// limits on bytes buffered and bytes being written, at the least that a row is charged.
uint64_t MostOutstanding(const Case& c) {
  constexpr uint64_t kThreads = 256;  // Every thread that may hold a send or a buffer.
  return c.poolQueue + c.poolThreads + WriteQueue::kFullAbove + kThreads +
         static_cast<uint64_t>(c.tables) * 2 * (c.tableLimitMb << 20) / kPutRowCost;
}

TEST_P(HbHeldServerBoundsTest, SendsArePushedBackAtTheBoundsAndAllAreStoredAfterwards) {
  const Case& c = GetParam();
  for (int t = 0; t < c.tables; ++t) {
    const std::string& path = Kept("/t" + std::to_string(t));
    ASSERT_EQ(CreateTable(path.c_str(), {"f1"}), 0);
    // Open, its tablets known, so that the writers meet the held server and nothing else.
    PutRows(path.c_str(), {"warm"});
  }
  const uint64_t residentBefore = ResidentBytes();
  std::optional<Fault> held;
  if (c.held) held.emplace(cluster_.HoldNext({ProgramId::DBServer, PutProc}, kAlways));
  Counts counts;
  Write(counts);
  const uint64_t outstanding = counts.accepted - counts.stored - counts.failed;
  const uint64_t residentAfter = ResidentBytes();
  const uint64_t grown = residentAfter - std::min(residentAfter, residentBefore);
  std::printf("%s: %" PRIu64 " sends outstanding, %" PRIu64 " KiB more resident\n", c.name,
              outstanding, grown >> 10);
  if (c.held) {
    EXPECT_GT(counts.refused, 0U) << "never pushed back";
  }
  EXPECT_LE(outstanding, MostOutstanding(c));
  // What the library holds for each send outstanding, and the caller's handle, with room for the
  // allocator's own.
  EXPECT_LE(grown, ResidentBound(MostOutstanding(c) * 8192 + (64 << 20)));

  if (held) held->Release();
  Flush();
  ASSERT_TRUE(WaitFor([&] { return counts.stored + counts.failed == counts.accepted; }));
  EXPECT_EQ(counts.failed, 0U);
  if (c.oneKey) {
    // The last value accepted is the row's, so no earlier put of the key overtook it.
    char last[11];
    std::snprintf(last, sizeof last, "%010" PRIu64, counts.accepted.load() - 1);
    std::vector<std::string> cells = RowCells("/t0", "k");
    ASSERT_FALSE(cells.empty());
    EXPECT_THAT(cells.front(), testing::EndsWith(std::string("=") + last));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HbHeldServerBoundsTest,
                         testing::Values(Case{"unbuffered small rows", false, false, 1, 4},
                                         Case{"buffered small rows", true, false, 1, 4},
                                         Case{"one key unbuffered", false, true, 1, 1},
                                         Case{"many tables", true, false, 3, 4},
                                         Case{"buffered small rows answered at once", true, false,
                                              1, 4, /*held=*/false, /*poolThreads=*/10,
                                              /*poolQueue=*/10'000, /*tableLimitMb=*/32,
                                              /*tries=*/300'000}),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace vesk::fs::test

// The asynchronous table interface when its pool is full, and a client flush after many puts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/program_id.h"
#include "client/settings.h"
#include "dbserver.pb.h"
#include "hb_fixture.h"
#include "row_helpers.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

constexpr char kTable[] = "/t";
constexpr Procedure kPut{ProgramId::DBServer, PutProc};

// Keeps the callback that enters it until opened.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void AwaitEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  static void HoldingGet(int32_t, hb_client_t, hb_get_t get, hb_result_t result, void* gate) {
    static_cast<Gate*>(gate)->Enter();
    hb_result_destroy(result);
    hb_get_destroy(get);
  }
  // Holds only a get that was queued; a refused one is counted.
  static void HoldingQueuedGet(int32_t err, hb_client_t client, hb_get_t get, hb_result_t result,
                               void* gate) {
    if (err == ENOBUFS) {
      static_cast<Gate*>(gate)->refused_ = true;
      hb_get_destroy(get);
      return;
    }
    HoldingGet(err, client, get, result, gate);
  }
  void ClearRefused() { refused_ = false; }
  bool refused() const { return refused_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
  std::atomic<bool> refused_ = false;
};

hb_put_t NewPut(const std::string& key, bool bufferable) {
  hb_put_t put = nullptr;
  EXPECT_EQ(hb_put_create(B(key), key.size(), &put), 0);
  EXPECT_EQ(hb_mutation_set_table(put, kTable, 2), 0);
  EXPECT_EQ(hb_put_add_column(put, "f1", 2, B("q"), 1, B(key), key.size()), 0);
  EXPECT_EQ(hb_mutation_set_bufferable(put, bufferable ? 1 : 0), 0);
  return put;
}

class HbFullPoolTest : public HbTest {
 protected:
  void SetUp() override {
    // One worker and room for one item in the queue.
    cluster_.home().Write("conf/dbclient.conf",
                          "fs.vesk.pool.threads=1\nfs.vesk.pool.queue.max_size=1\n");
    // Buffered puts are written by the tests' flushes alone.
    cluster_.WriteCoreSite({{"db.vesk.putbuffer.threshold.sec", "600"}});
    cluster_.MakeTable(kTable, {.families = {{.name = "f1"}}});
    HbTest::SetUp();
  }
};

TEST_F(HbFullPoolTest, SendsBeyondTheQueueAreRefusedOnTheCallersThreadAndNothingWaitsForThem) {
  // Puts refer to their keys until they complete.
  const std::string k0 = "k0";
  const std::string k1 = "k1";
  Inbox warm;
  ASSERT_EQ(hb_mutation_send(client_, NewPut(k0, false), Inbox::MutationDestroying, &warm), 0);
  ASSERT_TRUE(warm.WaitFor(1));
  ASSERT_EQ(warm.at(0).err, 0);
  // The put counts as outstanding until just after its callback has returned: a flush waits it out.
  Latch warmFlushed;
  ASSERT_EQ(hb_client_flush(client_, Latch::ClientDone, &warmFlushed), 0);
  ASSERT_TRUE(warmFlushed.WaitFor(1));

  // The only worker stays in a get's callback.
  Gate gate;
  hb_get_t held = nullptr;
  ASSERT_EQ(hb_get_create(B("k0"), 2, &held), 0);
  ASSERT_EQ(hb_get_set_table(held, kTable, 2), 0);
  ASSERT_EQ(hb_get_send(client_, held, Gate::HoldingGet, &gate), 0);
  gate.AwaitEntered();

  // A scanner's first batch takes the one place in the queue.
  hb_scanner_t scanner = nullptr;
  ASSERT_EQ(hb_scanner_create(client_, &scanner), 0);
  ASSERT_EQ(hb_scanner_set_table(scanner, kTable, 2), 0);
  Inbox batches;
  ASSERT_EQ(hb_scanner_next(scanner, Inbox::Batch, &batches), 0);
  EXPECT_EQ(batches.size(), 0u);
  // While it is outstanding, a second next and a destroy are refused; the scanner stays.
  Inbox refused;
  ASSERT_EQ(hb_scanner_next(scanner, Inbox::Batch, &refused), 0);
  ASSERT_EQ(hb_scanner_destroy(scanner, Inbox::ScannerGone, &refused), 0);

  // The queue is full.
  hb_put_t put = NewPut(k1, true);
  ASSERT_EQ(hb_mutation_send(client_, put, Inbox::Mutation, &refused), 0);
  hb_get_t get = nullptr;
  ASSERT_EQ(hb_get_create(B("k0"), 2, &get), 0);
  ASSERT_EQ(hb_get_set_table(get, kTable, 2), 0);
  ASSERT_EQ(hb_get_send(client_, get, Inbox::Get, &refused), 0);
  hb_scanner_t other = nullptr;
  ASSERT_EQ(hb_scanner_create(client_, &other), 0);
  ASSERT_EQ(hb_scanner_set_table(other, kTable, 2), 0);
  ASSERT_EQ(hb_scanner_next(other, Inbox::Batch, &refused), 0);
  // Its destroy cannot be queued either, and happens at once.
  ASSERT_EQ(hb_scanner_destroy(other, Inbox::ScannerGone, &refused), 0);
  Latch flushed;
  ASSERT_EQ(hb_client_flush(client_, Latch::ClientDone, &flushed), 0);
  EXPECT_EQ(flushed.calls(), 1u) << "the refused put is not waited for";

  std::vector<int32_t> errors;
  for (const Delivery& d : refused.deliveries()) {
    errors.push_back(d.err);
    EXPECT_EQ(d.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(errors, (std::vector<int32_t>{EINVAL, EINVAL, ENOBUFS, ENOBUFS, ENOBUFS, 0}));

  gate.Open();
  ASSERT_TRUE(batches.WaitFor(1));
  EXPECT_EQ(batches.at(0).err, 0);
  const Delivery first = batches.at(0);
  std::vector<std::string> keys;
  for (hb_result_t result : first.batch) {
    keys.push_back(KeyOf(result));
    EXPECT_EQ(hb_result_destroy(result), 0);
  }
  EXPECT_EQ(keys, std::vector<std::string>{"k0"});
  Inbox gone;
  ASSERT_EQ(hb_scanner_destroy(scanner, Inbox::ScannerGone, &gone), 0);
  ASSERT_TRUE(gone.WaitFor(1));
  EXPECT_EQ(hb_mutation_destroy(put), 0);
  EXPECT_EQ(hb_get_destroy(get), 0);
}

// A buffered put's write answers 116 while the only worker is held and the queue is full: its
// one retry is not queued by waiting on the writing thread, and the put completes with 105.
TEST_F(HbFullPoolTest, AStaleRetryThatFindsTheQueueFullCompletesWith105) {
  const std::string key = "k1";
  // The write itself keeps sending to the same tablet for a while.
  const FakeClock clock;
  cluster_.FailNext(kPut, ESTALE, 12);
  Inbox put;
  ASSERT_EQ(hb_mutation_send(client_, NewPut(key, true), Inbox::MutationDestroying, &put), 0);
  // The one worker has handed the put to its buffer once a get sent after it comes back; the get
  // reads another table, whose reads flush nothing of this one.
  cluster_.MakeTable("/u", {.families = {{.name = "f1"}}});
  for (bool queued = false; !queued;) {
    hb_get_t probe = nullptr;
    ASSERT_EQ(hb_get_create(B("k0"), 2, &probe), 0);
    ASSERT_EQ(hb_get_set_table(probe, "/u", 2), 0);
    Inbox probed;
    ASSERT_EQ(hb_get_send(client_, probe, Inbox::GetDestroying, &probed), 0);
    ASSERT_TRUE(probed.WaitFor(1));
    queued = probed.at(0).err != ENOBUFS;
    if (probed.at(0).result != nullptr) {
      EXPECT_EQ(hb_result_destroy(probed.at(0).result), 0);
    }
  }

  // The library's own work may take the queue's place for a moment: each send is made again
  // until it is queued.
  Gate gate;
  for (bool held = false; !held;) {
    hb_get_t get = nullptr;
    ASSERT_EQ(hb_get_create(B("k0"), 2, &get), 0);
    ASSERT_EQ(hb_get_set_table(get, "/u", 2), 0);
    gate.ClearRefused();
    ASSERT_EQ(hb_get_send(client_, get, Gate::HoldingQueuedGet, &gate), 0);
    held = !gate.refused();
  }
  gate.AwaitEntered();
  hb_scanner_t scanner = nullptr;
  ASSERT_EQ(hb_scanner_create(client_, &scanner), 0);
  ASSERT_EQ(hb_scanner_set_table(scanner, "/u", 2), 0);
  Inbox batches;
  size_t refusals = 0;
  for (;;) {
    ASSERT_EQ(hb_scanner_next(scanner, Inbox::Batch, &batches), 0);
    if (batches.size() == refusals) break;  // Queued: no callback yet.
    ++refusals;
  }

  Latch flushed;
  ASSERT_EQ(hb_client_flush(client_, Latch::ClientDone, &flushed), 0);
  ASSERT_TRUE(put.WaitFor(1));
  EXPECT_EQ(put.at(0).err, ENOBUFS);
  ASSERT_TRUE(flushed.WaitFor(1));
  EXPECT_EQ(cluster_.Count(kPut), 12u) << "one write, not retried by the row layer";

  gate.Open();
  ASSERT_TRUE(batches.WaitFor(refusals + 1));
  EXPECT_EQ(batches.at(refusals).err, 0);
  Inbox gone;
  ASSERT_EQ(hb_scanner_destroy(scanner, Inbox::ScannerGone, &gone), 0);
  ASSERT_TRUE(gone.WaitFor(1));
}

// The only worker is held and the queue is full: a put of a row whose earlier put is queued would
// wait behind it among the row's mutations, outside the queue; it holds a place of the queue as
// much as one of another row does, and is refused as that one is. The flush made meanwhile waits
// for the queued put alone, which is the one kept.
TEST_F(HbFullPoolTest, APutOfARowAlreadyQueuedIsRefusedWhenTheQueueIsFull) {
  const std::string k0 = "k0";
  Inbox warm;
  ASSERT_EQ(hb_mutation_send(client_, NewPut(k0, false), Inbox::MutationDestroying, &warm), 0);
  ASSERT_TRUE(warm.WaitFor(1));
  Gate gate;
  hb_get_t held = nullptr;
  ASSERT_EQ(hb_get_create(B(k0), k0.size(), &held), 0);
  ASSERT_EQ(hb_get_set_table(held, kTable, 2), 0);
  ASSERT_EQ(hb_get_send(client_, held, Gate::HoldingGet, &gate), 0);
  gate.AwaitEntered();

  const auto putOf = [](const std::string& key, const std::string& value) {
    hb_put_t put = nullptr;
    EXPECT_EQ(hb_put_create(B(Kept(key)), key.size(), &put), 0);
    EXPECT_EQ(hb_mutation_set_table(put, kTable, 2), 0);
    EXPECT_EQ(hb_put_add_column(put, "f1", 2, B("q"), 1, B(Kept(value)), value.size()), 0);
    return put;
  };
  // The library's own work may take the queue's place for a moment.
  Inbox first;
  for (size_t refused = 0;; ++refused) {
    ASSERT_EQ(hb_mutation_send(client_, putOf("k1", "v1"), Inbox::MutationDestroying, &first), 0);
    if (first.size() == refused) break;
    ASSERT_EQ(first.at(refused).err, ENOBUFS);
  }
  const size_t refusals = first.size();
  Inbox refused;
  ASSERT_EQ(hb_mutation_send(client_, putOf("k1", "v2"), Inbox::MutationDestroying, &refused), 0);
  ASSERT_EQ(hb_mutation_send(client_, putOf("k2", "w"), Inbox::MutationDestroying, &refused), 0);
  // Not an assertion: the held worker is let go below whatever these say.
  EXPECT_EQ(refused.size(), 2u);
  for (const Delivery& d : refused.deliveries()) {
    EXPECT_EQ(d.err, ENOBUFS);
    EXPECT_EQ(d.thread, std::this_thread::get_id());
  }
  Latch flushed;
  ASSERT_EQ(hb_client_flush(client_, Latch::ClientDone, &flushed), 0);
  EXPECT_EQ(flushed.calls(), 0u);

  gate.Open();
  ASSERT_TRUE(flushed.WaitFor(1));
  ASSERT_TRUE(first.WaitFor(refusals + 1));
  EXPECT_EQ(first.at(refusals).err, 0);
  const std::vector<std::string> cells = RowCells(kTable, "k1");
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_THAT(cells[0], testing::EndsWith("=v1"));
  EXPECT_THAT(RowCells(kTable, "k2"), testing::IsEmpty());
}

// Writers of a few rows, each put parked behind an earlier one of its row, against a small queue.
class HbRepeatedRowsTest : public HbTest {
 protected:
  static constexpr int kQueueBound = 300;
  static constexpr int kWriters = 6;
  static constexpr int kKeys = 5;

  HbRepeatedRowsTest() { Settings().TARGET_PUTBUFFER_SIZE = 1 << 10; }
  ~HbRepeatedRowsTest() override { Settings().TARGET_PUTBUFFER_SIZE = 128 << 10; }

  void SetUp() override {
    cluster_.home().Write("conf/dbclient.conf",
                          "fs.vesk.pool.threads=4\nfs.vesk.pool.queue.max_size=" +
                              std::to_string(kQueueBound) + "\n");
    // Buffers go when they hold a kilobyte or are flushed: many are in flight at once.
    cluster_.WriteCoreSite({{"db.vesk.putbuffer.threshold.sec", "600"}});
    cluster_.MakeTable(kTable, {.families = {{.name = "f1"}}});
    HbTest::SetUp();
  }
};

// One put of a writer: its number among the writer's puts is the value of the writer's column.
struct RowPut {
  std::string key;
  std::string column;
  std::string value;
  std::thread::id writer;
  std::atomic<int> calls = 0;
  std::atomic<int32_t> err = -1;
  std::atomic<bool> onWritersThread = false;  // Refused by the send itself.

  static void Done(int32_t err, hb_client_t, hb_mutation_t mutation, hb_result_t, void* self) {
    auto* put = static_cast<RowPut*>(self);
    put->err = err;
    put->onWritersThread = std::this_thread::get_id() == put->writer;
    ++put->calls;
    hb_mutation_destroy(mutation);
  }
};

TEST_F(HbRepeatedRowsTest, PutsPastTheBoundAreRefusedAndEveryPutTakenIsWrittenOnceInItsOrder) {
  // Enough for every writer to meet the bound many times over, were nothing refused.
  constexpr int kPutsPerWriter = 10 * kQueueBound;
  std::vector<std::vector<std::unique_ptr<RowPut>>> sent(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPutsPerWriter; ++i) {
        auto put = std::make_unique<RowPut>();
        put->key = "row" + std::to_string(i % kKeys);
        put->column = "w" + std::to_string(w);
        put->value = std::to_string(i);
        put->writer = std::this_thread::get_id();
        hb_put_t mutation = nullptr;
        ASSERT_EQ(hb_put_create(B(put->key), put->key.size(), &mutation), 0);
        ASSERT_EQ(hb_mutation_set_table(mutation, kTable, 2), 0);
        ASSERT_EQ(hb_put_add_column(mutation, "f1", 2, B(put->column), put->column.size(),
                                    B(put->value), put->value.size()),
                  0);
        ASSERT_EQ(hb_mutation_send(client_, mutation, RowPut::Done, put.get()), 0);
        sent[w].push_back(std::move(put));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  // What was refused was told so at once, on its writer's thread; the rest was taken.
  std::vector<const RowPut*> taken;
  size_t refused = 0;
  for (const auto& puts : sent) {
    for (const auto& put : puts) {
      if (put->onWritersThread) {
        EXPECT_EQ(put->err, ENOBUFS);
        ++refused;
      } else {
        taken.push_back(put.get());
      }
    }
  }
  EXPECT_GT(refused, 0u) << "no put was pushed back";

  // The drain ends, in a time that grows with what was taken alone; the bound only catches a
  // drain that crawls, whether the flush blocks its caller or calls back later.
  const auto drainBound = std::chrono::seconds(10) + std::chrono::milliseconds(taken.size());
  const auto deadline = std::chrono::steady_clock::now() + drainBound;
  Latch flushed;
  ASSERT_EQ(hb_client_flush(client_, Latch::ClientDone, &flushed), 0);
  while (flushed.calls() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(flushed.calls(), 1u);
  EXPECT_LE(std::chrono::steady_clock::now(), deadline)
      << taken.size() << " puts taken, not drained in "
      << std::chrono::duration_cast<std::chrono::seconds>(drainBound).count() << " s";

  // Each taken put called back once, with success; the server took each of them once.
  size_t failed = 0;
  for (const RowPut* put : taken) {
    EXPECT_EQ(put->calls, 1);
    if (put->err != 0) ++failed;
  }
  EXPECT_EQ(failed, 0u);
  size_t rowsWritten = 0;
  for (const PutRequest& request : cluster_.Messages<PutRequest>(kPut)) {
    rowsWritten += request.compressedrows_size();
  }
  EXPECT_EQ(rowsWritten, taken.size());

  // Every writer's last taken put of a key is what its column holds.
  std::map<std::string, std::string> last;
  for (const RowPut* put : taken) last[put->key + " f1:" + put->column] = put->value;
  std::map<std::string, std::string> stored;
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = "row" + std::to_string(k);
    for (const std::string& cell : RowCells(kTable, key)) {
      const size_t at = cell.find('@');
      const size_t equals = cell.find('=');
      ASSERT_NE(equals, std::string::npos) << cell;
      stored[key + " " + cell.substr(0, at)] = cell.substr(equals + 1);
    }
  }
  EXPECT_EQ(stored, last);
}

class HbFlushTest : public HbTest {
 protected:
  void SetUp() override {
    // An unbounded queue, and no periodic flush within the test.
    cluster_.home().Write("conf/dbclient.conf", "fs.vesk.pool.queue.max_size=0\n");
    cluster_.WriteCoreSite({{"db.vesk.putbuffer.threshold.sec", "600"}});
    cluster_.MakeTable(kTable, {.families = {{.name = "f1"}}});
    HbTest::SetUp();
  }
};

// Counts the puts' callbacks, and what the flush's callback saw of them.
struct FlushCount {
  std::atomic<int> puts = 0;
  std::atomic<int> failed = 0;
  std::atomic<int> putsAtFlush = -1;
  std::atomic<int> putsAtDestroy = -1;
  std::atomic<int> destroys = 0;
  Latch done;

  static void Put(int32_t err, hb_client_t, hb_mutation_t mutation, hb_result_t, void* count) {
    auto* self = static_cast<FlushCount*>(count);
    if (err != 0) ++self->failed;
    hb_mutation_destroy(mutation);
    ++self->puts;
  }
  static void Flushed(int32_t err, hb_client_t, void* count) {
    auto* self = static_cast<FlushCount*>(count);
    self->putsAtFlush = self->puts.load();
    self->done.Done(err);
  }
  static void Destroyed(int32_t err, hb_client_t, void* count) {
    auto* self = static_cast<FlushCount*>(count);
    self->putsAtDestroy = self->puts.load();
    ++self->destroys;
    self->done.Done(err);
  }
};

TEST_F(HbFlushTest, AFlushFollowsTenThousandBufferedPutsAndTheDestroyComesLastOnce) {
  constexpr int kPuts = 10'000;
  std::vector<std::string> keys;
  for (int i = 0; i < kPuts; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "row%05d", i);
    keys.emplace_back(key);
  }
  FlushCount count;
  for (const std::string& key : keys) {
    ASSERT_EQ(hb_mutation_send(client_, NewPut(key, true), FlushCount::Put, &count), 0);
  }
  hb_put_t empty = nullptr;
  ASSERT_EQ(hb_put_create(B("empty"), 5, &empty), 0);
  ASSERT_EQ(hb_mutation_set_table(empty, kTable, 2), 0);
  ASSERT_EQ(hb_mutation_send(client_, empty, FlushCount::Put, &count), 0);

  ASSERT_EQ(hb_client_flush(client_, FlushCount::Flushed, &count), 0);
  ASSERT_TRUE(count.done.WaitFor(1));
  EXPECT_EQ(count.putsAtFlush, kPuts + 1);
  EXPECT_EQ(count.failed, 0);
  ASSERT_EQ(hb_client_destroy(client_, FlushCount::Destroyed, &count), 0);
  client_ = nullptr;
  ASSERT_TRUE(count.done.WaitFor(2));
  EXPECT_EQ(count.putsAtDestroy, kPuts + 1);
  EXPECT_EQ(count.destroys, 1);
  EXPECT_EQ(count.done.errors(), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(cluster_.RowsOf(kTable).size(), static_cast<size_t>(kPuts));
}

}  // namespace
}  // namespace vesk::fs::test

// Closing under load: while 64 threads use tables and streams, a table client, a producer and three
// consumers are destroyed with work of theirs still queued, one with a poll still inside it, round
// after round. Nothing hangs, and every callback of every handle comes once. And a program leaves
// cleanly with its work queued.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vesk_hb.h>
#include <vesk_streams.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/posix/options.h"
#include "cluster_fixture/cluster.h"
#include "stream/tovrin_admin.h"
#include "support/child_process.h"
#include "support/thread_names.h"
#include "support/wait_for.h"

namespace vesk::fs {
namespace {

using test::WaitFor;

constexpr char kTable[] = "/t";
constexpr char kTopic[] = "/s:t";
constexpr char kQuietTopic[] = "/s:quiet";  // Nobody writes to it.
constexpr char kFamily[] = "f";

const byte_t* B(const std::string& s) { return reinterpret_cast<const byte_t*>(s.data()); }

// One asynchronous call and what its callbacks said.
struct Call {
  std::atomic<int> calls = 0;
  std::atomic<int> err = 0;

  void Done(int32_t status) {
    if (status != 0) err.store(status);
    calls.fetch_add(1, std::memory_order_release);
  }
};

// The calls of one thread, which keep their addresses as more are made.
class Calls {
 public:
  Call* New() { return &calls_.emplace_back(); }
  // Whether every call has called back at least once.
  bool AllBack() const {
    for (const Call& call : calls_) {
      if (call.calls.load(std::memory_order_acquire) == 0) return false;
    }
    return true;
  }
  void ExpectEachOnceWith(int32_t err, const char* what) const {
    for (const Call& call : calls_) {
      EXPECT_EQ(call.calls.load(), 1) << what;
      EXPECT_EQ(call.err.load(), err) << what;
    }
  }
  size_t size() const { return calls_.size(); }

 private:
  std::deque<Call> calls_;
};

// ---- Tables ----

void OnMutation(int32_t err, hb_client_t, hb_mutation_t mutation, hb_result_t result, void* call) {
  if (result != nullptr) hb_result_destroy(result);
  hb_mutation_destroy(mutation);
  static_cast<Call*>(call)->Done(err);
}

void OnGet(int32_t err, hb_client_t, hb_get_t get, hb_result_t result, void* call) {
  if (result != nullptr) hb_result_destroy(result);
  hb_get_destroy(get);
  static_cast<Call*>(call)->Done(err);
}

void OnScan(int32_t err, hb_scanner_t, hb_result_t* results, size_t count, void* call) {
  for (size_t i = 0; i < count; ++i) hb_result_destroy(results[i]);
  static_cast<Call*>(call)->Done(err);
}

void OnScannerGone(int32_t err, hb_scanner_t, void* call) { static_cast<Call*>(call)->Done(err); }

void OnClientGone(int32_t err, hb_client_t, void* call) { static_cast<Call*>(call)->Done(err); }
void OnFlush(int32_t err, hb_client_t, void* call) { static_cast<Call*>(call)->Done(err); }

// The values stay with the thread's strings until their callbacks: the library refers to them.
struct TableOps {
  std::deque<std::string> bytes;
  Calls calls;

  const std::string& Keep(std::string s) { return bytes.emplace_back(std::move(s)); }

  // Op `i` of a cycle of buffered and unbuffered puts, increments, appends, gets and deletes.
  void Send(hb_client_t client, int thread, int i) {
    const std::string& key = Keep("r" + std::to_string(thread) + "-" + std::to_string(i % 50));
    const std::string& qualifier = Keep("q");
    Call* call = calls.New();
    hb_mutation_t mutation = nullptr;
    hb_cell_t cell{};
    cell.row = const_cast<byte_t*>(B(key));
    cell.row_len = key.size();
    cell.family = const_cast<byte_t*>(B(Keep(kFamily)));
    cell.family_len = 1;
    cell.qualifier = const_cast<byte_t*>(B(Keep("n")));
    cell.qualifier_len = 1;
    switch (i % 6) {
      case 0:
      case 1: {
        const std::string& value = Keep(std::string(100, static_cast<char>('a' + i % 26)));
        ASSERT_EQ(hb_put_create(B(key), key.size(), &mutation), 0);
        ASSERT_EQ(hb_put_add_column(mutation, kFamily, 1, B(qualifier), qualifier.size(), B(value),
                                    value.size()),
                  0);
        ASSERT_EQ(hb_mutation_set_bufferable(mutation, i % 6 == 0), 0);
        break;
      }
      case 2:
        ASSERT_EQ(hb_increment_create(B(key), key.size(), &mutation), 0);
        ASSERT_EQ(hb_increment_add_column(mutation, &cell, 1), 0);
        break;
      case 3:
        cell.qualifier = const_cast<byte_t*>(B(Keep("a")));
        cell.value = const_cast<byte_t*>(B(Keep("x")));
        cell.value_len = 1;
        ASSERT_EQ(hb_append_create(B(key), key.size(), &mutation), 0);
        ASSERT_EQ(hb_append_add_column(mutation, &cell), 0);
        break;
      case 4: {
        hb_get_t get = nullptr;
        ASSERT_EQ(hb_get_create(B(key), key.size(), &get), 0);
        ASSERT_EQ(hb_get_set_table(get, kTable, sizeof kTable - 1), 0);
        ASSERT_EQ(hb_get_send(client, get, OnGet, call), 0);
        return;
      }
      default:
        ASSERT_EQ(hb_delete_create(B(key), key.size(), &mutation), 0);
        break;
    }
    ASSERT_EQ(hb_mutation_set_table(mutation, kTable, sizeof kTable - 1), 0);
    ASSERT_EQ(hb_mutation_send(client, mutation, OnMutation, call), 0);
  }

  // One batch of a scan from the thread's first row, and the scanner's destruction.
  void Scan(hb_client_t client, int thread) {
    hb_scanner_t scanner = nullptr;
    ASSERT_EQ(hb_scanner_create(client, &scanner), 0);
    ASSERT_EQ(hb_scanner_set_table(scanner, kTable, sizeof kTable - 1), 0);
    const std::string& start = Keep("r" + std::to_string(thread) + "-");
    ASSERT_EQ(hb_scanner_set_start_row(scanner, B(start), start.size()), 0);
    ASSERT_EQ(hb_scanner_set_num_max_rows(scanner, 20), 0);
    Call* next = calls.New();
    ASSERT_EQ(hb_scanner_next(scanner, OnScan, next), 0);
    ASSERT_TRUE(WaitFor([&] { return next->calls.load() > 0; }));
    ASSERT_EQ(hb_scanner_destroy(scanner, OnScannerGone, calls.New()), 0);
  }
};

// ---- Streams ----

// A record that its callback sends again a few times; a send that its destroying producer refuses
// has no callback.
struct Record {
  std::string value;
  streams_producer_record_t record = nullptr;
  streams_producer_t producer = nullptr;
  int resends = 0;
  std::atomic<int> sends = 0;
  std::atomic<int> callbacks = 0;
  std::atomic<int> quietRefusals = 0;
  std::atomic<int> failures = 0;

  static void Callback(int32_t err, streams_producer_record_t, int, int64_t, void* ctx) {
    auto* self = static_cast<Record*>(ctx);
    if (err != 0) self->failures.fetch_add(1);
    const bool again = err == 0 && self->resends > 0;
    if (again) --self->resends;
    self->callbacks.fetch_add(1, std::memory_order_release);
    if (again) self->Send(self->producer);
  }

  int Send(streams_producer_t to) {
    producer = to;
    sends.fetch_add(1);
    const int before = callbacks.load();
    const int err = streams_producer_send(to, record, Callback, this);
    if (err != 0 && callbacks.load() == before) quietRefusals.fetch_add(1);
    return err;
  }
};

// Records of one thread on one partition handle; they live until the test ends.
class Records {
 public:
  explicit Records(streams_topic_partition_t tp) : tp_(tp) {}
  ~Records() {
    for (Record& r : records_) streams_producer_record_destroy(r.record);
  }
  Record* New(int resends) {
    Record& r = records_.emplace_back();
    r.value = "value " + std::to_string(records_.size()) + std::string(80, '.');
    r.resends = resends;
    EXPECT_EQ(
        streams_producer_record_create(tp_, nullptr, 0, r.value.data(), r.value.size(), &r.record),
        0);
    return &r;
  }
  bool AllBack() const {
    for (const Record& r : records_) {
      if (r.callbacks.load(std::memory_order_acquire) != r.sends.load() - r.quietRefusals.load()) {
        return false;
      }
    }
    return true;
  }
  // Every accepted send called back once, and none failed.
  void ExpectEachSendOnce() const {
    for (const Record& r : records_) {
      EXPECT_EQ(r.callbacks.load(), r.sends.load() - r.quietRefusals.load());
      EXPECT_GE(r.callbacks.load(), 1);
      EXPECT_EQ(r.failures.load(), 0);
    }
  }

 private:
  streams_topic_partition_t tp_;
  std::deque<Record> records_;
};

// The commits that threads queue, each with a call of its own.
class Commits {
 public:
  static void Callback(int32_t err, streams_topic_partition_t*, int64_t*, uint32_t, void* call) {
    static_cast<Call*>(call)->Done(err);
  }

  Call* New() {
    std::lock_guard lock(mutex_);
    return &calls_.emplace_back();
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  bool AllBack() const {
    std::lock_guard lock(mutex_);
    for (const Call& call : calls_) {
      if (call.calls.load(std::memory_order_acquire) == 0) return false;
    }
    return true;
  }
  // A closed consumer refuses what it has not yet committed.
  void ExpectEachOnceCommittedOrRefused() const {
    std::lock_guard lock(mutex_);
    for (const Call& call : calls_) {
      EXPECT_EQ(call.calls.load(), 1);
      EXPECT_THAT(call.err.load(), testing::AnyOf(0, EINVAL));
    }
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Call> calls_;
};

using Settings = std::vector<std::pair<const char*, const char*>>;

streams_consumer_t ConsumerWith(const Settings& settings) {
  streams_config_t config = nullptr;
  EXPECT_EQ(streams_config_create(&config), 0);
  for (const auto& [name, value] : settings) {
    EXPECT_EQ(streams_config_set(config, name, value), 0) << name;
  }
  streams_consumer_t consumer = nullptr;
  EXPECT_EQ(streams_consumer_create(config, &consumer), 0);
  EXPECT_EQ(streams_config_destroy(config), 0);
  return consumer;
}

streams_consumer_t NewConsumer(const char* group) {
  Settings settings = {{"auto.offset.reset", "earliest"}, {"enable.auto.commit", "false"}};
  if (group != nullptr) settings.emplace_back("group.id", group);
  streams_consumer_t consumer = ConsumerWith(settings);
  const char* topics[] = {kTopic};
  EXPECT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
  return consumer;
}

// A consumer of the quiet topic's partition, whose polls wait until they are ended: no record
// tells of the partition's end.
streams_consumer_t QuietConsumer() {
  streams_consumer_t consumer = ConsumerWith({{"streams.zerooffset.record.on.eof", "false"}});
  streams_topic_partition_t tp = nullptr;
  EXPECT_EQ(streams_topic_partition_create(kQuietTopic, 0, &tp), 0);
  EXPECT_EQ(streams_consumer_assign_partitions(consumer, &tp, 1), 0);
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
  // A consumer's first poll without a limit returns at once; the next one waits.
  streams_consumer_record_t* records = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(streams_consumer_poll(consumer, 0, &records, &count), 0);
  EXPECT_EQ(count, 0u);
  return consumer;
}

// Polls `rounds` times, destroying what it gets, and queues a commit of every position after each
// poll that got something.
void PollAndCommit(streams_consumer_t consumer, int rounds, Commits* commits) {
  for (int i = 0; i < rounds; ++i) {
    streams_consumer_record_t* records = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(streams_consumer_poll(consumer, 20, &records, &count), 0);
    for (uint32_t r = 0; r < count; ++r) streams_consumer_record_destroy(records[r]);
    if (count == 0) continue;
    ASSERT_EQ(streams_consumer_commit_all_async(consumer, Commits::Callback, commits->New()), 0);
  }
}

class CloseUnderLoadTest : public testing::Test {
 protected:
  void SetUp() override {
    cluster_.MakeTable(kTable, {.families = {{.name = kFamily}}});
    cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/4);
    TovrinAdmin admin(nullptr, nullptr);
    ASSERT_EQ(admin.CreateTopic(kTopic, 4), 0);
    ASSERT_EQ(admin.CreateTopic(kQuietTopic, 1), 0);
    ASSERT_EQ(hb_connection_create(nullptr, nullptr, &connection_), 0);
    ASSERT_EQ(streams_topic_partition_create(kTopic, -1, &anyPartition_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(hb_connection_destroy(connection_), 0);
    EXPECT_EQ(streams_topic_partition_destroy(anyPartition_), 0);
  }

  // Rounds of handles that go with their work queued, while 64 threads work beside them.
  void DestroyHandlesUnderLoad();

  test::Cluster cluster_;
  hb_connection_t connection_ = nullptr;
  streams_topic_partition_t anyPartition_ = nullptr;
};

// The same on a write queue of one thread, which then runs every flush job, row callback, scan
// read-ahead and consumer helper of the process.
class CloseOnOneQueueThreadTest : public CloseUnderLoadTest {
 protected:
  void SetUp() override {
    // The queue starts with the process's first client and keeps its size.
    posix::setWriterThreads(1);
    fs_ = hdfsConnect("default", 0);
    ASSERT_NE(fs_, nullptr);
    CloseUnderLoadTest::SetUp();
  }
  void TearDown() override {
    CloseUnderLoadTest::TearDown();
    EXPECT_EQ(hdfsDisconnect(fs_), 0);
  }

  hdfsFS fs_ = nullptr;
};

void CloseUnderLoadTest::DestroyHandlesUnderLoad() {
  // 42 threads work on handles that stay; 22 more on the handles of each round, which go. One of
  // those waits inside a poll of its consumer as that consumer is destroyed.
  constexpr int kSteadyTables = 24, kSteadySenders = 16, kSteadyConsumers = 2;
  constexpr int kRoundTables = 13, kRoundSenders = 6, kRoundConsumers = 2, kRoundBlocked = 1;
  static_assert(kSteadyTables + kSteadySenders + kSteadyConsumers + kRoundTables + kRoundSenders +
                    kRoundConsumers + kRoundBlocked ==
                64);
  constexpr int kRounds = 3, kOpsPerRound = 60, kRecordsPerRound = 200, kPollsPerRound = 20;

  hb_client_t steadyClient = nullptr;
  ASSERT_EQ(hb_client_create(connection_, &steadyClient), 0);
  streams_producer_t steadyProducer = nullptr;
  ASSERT_EQ(streams_producer_create(nullptr, &steadyProducer), 0);
  const streams_consumer_t steadyConsumers[kSteadyConsumers] = {NewConsumer(nullptr),
                                                                NewConsumer("steady")};

  std::atomic<bool> stop = false;
  std::vector<std::thread> steady;
  std::deque<TableOps> steadyTables(kSteadyTables);
  for (int t = 0; t < kSteadyTables; ++t) {
    steady.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        for (int j = 0; j < 24; ++j) steadyTables[t].Send(steadyClient, t, i * 24 + j);
        steadyTables[t].Scan(steadyClient, t);
        ASSERT_EQ(hb_client_flush(steadyClient, OnFlush, steadyTables[t].calls.New()), 0);
        ASSERT_TRUE(WaitFor([&] { return steadyTables[t].calls.AllBack(); }));
      }
    });
  }
  std::deque<Records> steadyRecords;
  for (int t = 0; t < kSteadySenders; ++t) steadyRecords.emplace_back(anyPartition_);
  for (int t = 0; t < kSteadySenders; ++t) {
    steady.emplace_back([&, t] {
      while (!stop.load()) {
        for (int i = 0; i < 64; ++i) ASSERT_EQ(steadyRecords[t].New(1)->Send(steadyProducer), 0);
        ASSERT_EQ(streams_producer_flush(steadyProducer), 0);
        ASSERT_TRUE(WaitFor([&] { return steadyRecords[t].AllBack(); }));
      }
    });
  }
  Commits steadyCommits;
  for (streams_consumer_t consumer : steadyConsumers) {
    steady.emplace_back([&, consumer] {
      while (!stop.load()) PollAndCommit(consumer, 1, &steadyCommits);
    });
  }

  std::deque<TableOps> roundTables;
  std::deque<Records> roundRecords;
  std::vector<Call> clientsGone(kRounds);
  Commits roundCommits;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    hb_client_t client = nullptr;
    ASSERT_EQ(hb_client_create(connection_, &client), 0);
    streams_config_t config = nullptr;
    ASSERT_EQ(streams_config_create(&config), 0);
    // Records stay buffered until the producer goes, unless a batch or the pool fills.
    ASSERT_EQ(streams_config_set(config, "streams.buffer.max.time.ms", "3600000"), 0);
    streams_producer_t producer = nullptr;
    ASSERT_EQ(streams_producer_create(config, &producer), 0);
    ASSERT_EQ(streams_config_destroy(config), 0);
    const streams_consumer_t consumers[kRoundConsumers] = {
        NewConsumer(nullptr), NewConsumer(("round" + std::to_string(round)).c_str())};
    const streams_consumer_t blocked = QuietConsumer();
    std::atomic<pid_t> blockedTid = 0;
    std::atomic<int> blockedResult = -1;
    std::thread blockedPoller([&, blocked] {
      blockedTid = static_cast<pid_t>(syscall(SYS_gettid));
      streams_consumer_record_t* records = nullptr;
      uint32_t count = 0;
      blockedResult = streams_consumer_poll(blocked, 0, &records, &count);  // No limit.
      EXPECT_EQ(count, 0u);
    });

    std::vector<std::thread> workers;
    for (int t = 0; t < kRoundTables; ++t) {
      TableOps& ops = roundTables.emplace_back();
      const int id = 100 + round * kRoundTables + t;
      workers.emplace_back([&, client, id] {
        for (int i = 0; i < kOpsPerRound; ++i) ops.Send(client, id, i);
      });
    }
    for (int t = 0; t < kRoundSenders; ++t) {
      Records& records = roundRecords.emplace_back(anyPartition_);
      workers.emplace_back([&, producer] {
        for (int i = 0; i < kRecordsPerRound; ++i) {
          ASSERT_EQ(records.New(/*resends=*/3)->Send(producer), 0);
        }
      });
    }
    for (streams_consumer_t consumer : consumers) {
      workers.emplace_back(
          [&, consumer] { PollAndCommit(consumer, kPollsPerRound, &roundCommits); });
    }
    for (std::thread& worker : workers) worker.join();

    // Buffered puts, records and commits are still on their way as their handles go.
    ASSERT_EQ(hb_client_destroy(client, OnClientGone, &clientsGone[round]), 0);
    std::thread producerGone([producer] { EXPECT_EQ(streams_producer_destroy(producer), 0); });
    for (streams_consumer_t consumer : consumers) {
      EXPECT_EQ(streams_consumer_destroy(consumer), 0);
    }
    // This one with its poll still inside: the poll ends with EINVAL.
    ASSERT_TRUE(WaitFor([&] { return blockedTid != 0 && test::SleepsOnFutex(blockedTid); }));
    EXPECT_EQ(streams_consumer_destroy(blocked), 0);
    blockedPoller.join();
    EXPECT_EQ(blockedResult.load(), EINVAL);
    producerGone.join();
    ASSERT_TRUE(WaitFor([&] { return clientsGone[round].calls.load() > 0; }));
    // A client calls back its destruction once its calls have called back.
    for (size_t t = roundTables.size() - kRoundTables; t < roundTables.size(); ++t) {
      EXPECT_TRUE(roundTables[t].calls.AllBack());
    }
  }

  stop.store(true);
  for (std::thread& thread : steady) thread.join();
  Call steadyGone;
  ASSERT_EQ(hb_client_destroy(steadyClient, OnClientGone, &steadyGone), 0);
  ASSERT_TRUE(WaitFor([&] { return steadyGone.calls.load() > 0; }));
  EXPECT_EQ(streams_producer_destroy(steadyProducer), 0);
  for (streams_consumer_t consumer : steadyConsumers) {
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  }

  // A producer's destruction returns once its records have called back.
  for (const Call& gone : clientsGone) {
    EXPECT_EQ(gone.calls.load(), 1);
    EXPECT_EQ(gone.err.load(), 0);
  }
  EXPECT_EQ(steadyGone.calls.load(), 1);
  for (const TableOps& ops : roundTables) ops.calls.ExpectEachOnceWith(0, "a round's table call");
  for (const TableOps& ops : steadyTables) ops.calls.ExpectEachOnceWith(0, "a steady table call");
  for (const Records& records : roundRecords) records.ExpectEachSendOnce();
  for (const Records& records : steadyRecords) records.ExpectEachSendOnce();
  // Commits queued on a destroyed consumer call back too.
  ASSERT_TRUE(WaitFor([&] { return roundCommits.AllBack() && steadyCommits.AllBack(); }));
  EXPECT_GT(roundCommits.size(), 0u);
  roundCommits.ExpectEachOnceCommittedOrRefused();
  steadyCommits.ExpectEachOnceCommittedOrRefused();
}

TEST_F(CloseUnderLoadTest, HandlesDestroyedWithWorkQueuedCallEverythingBackOnce) {
  DestroyHandlesUnderLoad();
}

TEST_F(CloseOnOneQueueThreadTest, HandlesDestroyedWithWorkQueuedCallEverythingBackOnce) {
  DestroyHandlesUnderLoad();
}

TEST_F(CloseUnderLoadTest, AProgramLeavesCleanlyWithPutsRecordsAndCommitsStillQueued) {
  for (const char* how : {"exit", "destroy"}) {
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(how);
      test::ChildProcess program({test::BuildPath("tests/queued-exit"), how},
                                 cluster_.environment());
      EXPECT_EQ(program.ReadAll(), "queued\n");
      EXPECT_EQ(program.Wait(), 0);
    }
  }
}

}  // namespace
}  // namespace vesk::fs

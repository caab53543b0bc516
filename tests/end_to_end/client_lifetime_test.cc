// Clients that the C file interface lets go: each is freed once its last handle and its work are
// gone, never while a file still needs it.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "api/posix/client_list.h"
#include "end_to_end/hdfs_fixture.h"
#include "support/bytes.h"
#include "support/wait_for.h"
#include "vesk_hb.h"
#include "vesk_streams.h"

namespace vesk::fs::test {
namespace {

using ClientLifetimeTest = HdfsTest;

// A field of /proc/self/status, such as "Threads:" or "VmRSS:" (in KiB).
long Status(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string name; status >> name;) {
    long value = 0;
    if (name == field && status >> value) return value;
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

// Waits at most a minute for the process to be back to `threads`: freeing a client that wrote may
// wait for its last modification time to be sent.
bool ThreadsBackTo(long threads) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (Status("Threads:") > threads) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Cycles {
 public:
  explicit Cycles(bool newInstance) : newInstance_(newInstance) {}

  // Connects, writes a file and disconnects.
  void Run(int count) {
    for (int i = 0; i < count; ++i) {
      hdfsFS fs = newInstance_ ? hdfsConnectNewInstance("default", 0) : hdfsConnect("default", 0);
      ASSERT_NE(fs, nullptr);
      hdfsFile file = hdfsOpenFile(fs, "/cycle", O_WRONLY, 0, 0, 0);
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(hdfsWrite(fs, file, "x", 1), 1);
      ASSERT_EQ(hdfsCloseFile(fs, file), 0);
      ASSERT_EQ(hdfsDisconnect(fs), 0);
    }
  }

 private:
  const bool newInstance_;
};

// How much a process may grow over the cycles, in KiB. Under AddressSanitizer freed memory waits
// in quarantine, up to 256 MiB, before it is used again.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMostGrowth = 300 * 1024;
#else
constexpr long kMostGrowth = 30 * 1024;
#endif

TEST_F(ClientLifetimeTest, ClientsLetGoLeaveThreadsAndMemoryAsTheyWere) {
  struct Case {
    const char* what;
    bool newInstance;
    const char* cleanupInterval;  // Null for none.
  };
  for (const Case& c : {Case{"private clients", true, nullptr},
                        Case{"shared clients, once the cleaner runs", false, "3600"}}) {
    SCOPED_TRACE(c.what);
    if (c.cleanupInterval != nullptr) {
      cluster_.WriteCoreSite({{"fs.vesk.stale.client.cleanup.interval", c.cleanupInterval}});
    }
    // Run in a child, since the options are read once in a process.
    const pid_t child = fork();
    if (child == 0) {
      Cycles cycles(c.newInstance);
      // What the process makes once, it makes in the first round.
      cycles.Run(20);
      const long threads = Status("Threads:");
      const long rss = Status("VmRSS:");
      cycles.Run(300);
      const bool threadsBack = ThreadsBackTo(threads);
      const long grown = Status("VmRSS:") - rss;
      if (!threadsBack) fprintf(stderr, "threads: %ld, not %ld\n", Status("Threads:"), threads);
      if (grown > kMostGrowth) fprintf(stderr, "grew by %ld KiB\n", grown);
      // The library buffers standard error, and _exit writes out nothing.
      fflush(stdout);
      fflush(stderr);
      _exit(!testing::Test::HasFailure() && threadsBack && grown <= kMostGrowth ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// One cycle of a table connection: a put written and flushed.
void TableConnectionCycle() {
  hb_connection_t connection = nullptr;
  ASSERT_EQ(hb_connection_create(nullptr, nullptr, &connection), 0);
  hb_client_t client = nullptr;
  ASSERT_EQ(hb_client_create(connection, &client), 0);
  hb_put_t put = nullptr;
  ASSERT_EQ(hb_put_create(reinterpret_cast<const byte_t*>("row"), 3, &put), 0);
  ASSERT_EQ(hb_mutation_set_table(put, "/t", 2), 0);
  ASSERT_EQ(hb_put_add_column(put, "f", 1, reinterpret_cast<const byte_t*>("q"), 1,
                              reinterpret_cast<const byte_t*>("v"), 1),
            0);
  std::atomic<int> done = 0;
  ASSERT_EQ(hb_mutation_send(
                client, put,
                [](int32_t err, hb_client_t, hb_mutation_t mutation, hb_result_t, void* done) {
                  EXPECT_EQ(err, 0);
                  hb_mutation_destroy(mutation);
                  ++*static_cast<std::atomic<int>*>(done);
                },
                &done),
            0);
  ASSERT_EQ(
      hb_client_destroy(
          client, [](int32_t, hb_client_t, void* done) { ++*static_cast<std::atomic<int>*>(done); },
          &done),
      0);
  ASSERT_TRUE(WaitFor([&] { return done == 2; }));
  ASSERT_EQ(hb_connection_destroy(connection), 0);
}

// One cycle of a producer: a record sent and flushed.
void ProducerCycle() {
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(nullptr, &producer), 0);
  streams_topic_partition_t partition = nullptr;
  ASSERT_EQ(streams_topic_partition_create("/s:t", 0, &partition), 0);
  streams_producer_record_t record = nullptr;
  ASSERT_EQ(streams_producer_record_create(partition, nullptr, 0, "v", 1, &record), 0);
  std::atomic<int> sent = -1;
  ASSERT_EQ(streams_producer_send(
                producer, record,
                [](int32_t err, streams_producer_record_t, int, int64_t, void* sent) {
                  *static_cast<std::atomic<int>*>(sent) = err;
                },
                &sent),
            0);
  ASSERT_EQ(streams_producer_flush(producer), 0);
  EXPECT_EQ(sent, 0);
  ASSERT_EQ(streams_producer_destroy(producer), 0);
  EXPECT_EQ(streams_producer_record_destroy(record), 0);
  EXPECT_EQ(streams_topic_partition_destroy(partition), 0);
}

// One cycle of a consumer: the partition assigned and polled once.
void ConsumerCycle() {
  streams_consumer_t consumer = nullptr;
  ASSERT_EQ(streams_consumer_create(nullptr, &consumer), 0);
  streams_topic_partition_t partition = nullptr;
  ASSERT_EQ(streams_topic_partition_create("/s:t", 0, &partition), 0);
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, &partition, 1), 0);
  streams_consumer_record_t* records = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(streams_consumer_poll(consumer, 1, &records, &count), 0);
  for (uint32_t i = 0; i < count; ++i) streams_consumer_record_destroy(records[i]);
  ASSERT_EQ(streams_consumer_destroy(consumer), 0);
  EXPECT_EQ(streams_topic_partition_destroy(partition), 0);
}

// A cluster used by file handles and by table connections or streams clients at once, under the
// cleaner: each handle that leaves marks the shared client, so that the next connect is given a new
// one; the client that the other kind has left is freed all the same.
TEST_F(ClientLifetimeTest, ClientsOfTablesAndStreamsAreFreedBesideThoseOfFileHandles) {
  cluster_.MakeTable("/t", {.families = {{.name = "f"}}});
  cluster_.MakeStream("/s", /*autoCreate=*/true);
  cluster_.WriteCoreSite({{"fs.vesk.stale.client.cleanup.interval", "3600"}});
  struct Case {
    const char* what;
    void (*cycle)();
  };
  for (const Case& c : {Case{"table connections", TableConnectionCycle},
                        Case{"producers", ProducerCycle}, Case{"consumers", ConsumerCycle}}) {
    SCOPED_TRACE(c.what);
    // Run in a child, since the options are read once in a process.
    const pid_t child = fork();
    if (child == 0) {
      constexpr int kCycles = 20;
      for (int i = 0; i < kCycles && !testing::Test::HasFatalFailure(); ++i) {
        hdfsFS fs = hdfsConnect("default", 0);
        ASSERT_NE(fs, nullptr);
        c.cycle();
        ASSERT_EQ(hdfsDisconnect(fs), 0);
      }
      // Freed once their work has ended: a handle's last writes may still be on their way.
      const bool freed =
          WaitFor([] { return posix::ListedClients() == 0; }, std::chrono::seconds(20));
      if (!freed) fprintf(stderr, "%zu clients are left\n", posix::ListedClients());
      fflush(stdout);
      fflush(stderr);
      _exit(!testing::Test::HasFailure() && freed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(ClientLifetimeTest, AFileOutlivesTheHandleItWasOpenedWith) {
  hdfsFS opener = hdfsConnectNewInstance("default", 0);
  ASSERT_NE(opener, nullptr);
  hdfsFile file = hdfsOpenFile(opener, "/kept", O_WRONLY, 0, 0, 0);
  ASSERT_NE(file, nullptr);
  const std::string first = RandomBytes(300'000);
  const std::string second = RandomBytes(300'000);
  ASSERT_EQ(hdfsWrite(opener, file, first.data(), first.size()), first.size());
  ASSERT_EQ(hdfsDisconnect(opener), 0);

  ASSERT_EQ(hdfsWrite(fs(), file, second.data(), second.size()), second.size());
  ASSERT_EQ(hdfsCloseFile(fs(), file), 0);
  EXPECT_TRUE(Get("/kept") == first + second);
}

}  // namespace
}  // namespace vesk::fs::test

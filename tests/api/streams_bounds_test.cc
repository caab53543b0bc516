// What a producer can pile up while the server holds every put: the records that fill a bound
// fastest wait in the sender at that bound, and the library's memory stays within it.

#include <gtest/gtest.h>
#include <unistd.h>
#include <vesk_streams.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/program_id.h"
#include "dbserver.pb.h"
#include "stream/send_buffer.h"
#include "streams_cluster.h"
#include "streams_reading.h"
#include "support/resident_memory.h"
#include "support/thread_names.h"
#include "support/wait_for.h"

namespace vesk::fs {
namespace {

using test::NewConfig;
using test::ResidentBytes;
using test::WaitFor;

constexpr test::Procedure kPut = {ProgramId::DBServer, PutProc};
constexpr uint64_t kPool = 4 << 20;
constexpr char kPoolSetting[] = "4194304";
constexpr size_t kValueBytes = 1024;

struct Case {
  const char* name;
  int partitions;  // Sent to in turn.
  // The records the bound holds: the pool's, or the partition's when that is smaller.
  uint64_t boundBytes;
};

class StreamsHeldServerBoundsTest : public testing::TestWithParam<Case> {
 protected:
  const test::Cluster& cluster_ = test::StreamsCluster();
};

void Count(int32_t err, streams_producer_record_t, int, int64_t, void* ctx) {
  static_cast<std::atomic<int>*>(ctx)->fetch_add(err == 0 ? 1 : 1 << 20);
}

TEST_P(StreamsHeldServerBoundsTest, ASenderWaitsAtTheBoundAndEveryRecordIsWrittenAfterwards) {
  const Case& c = GetParam();
  cluster_.MakeStream("/b", /*autoCreate=*/true, c.partitions);
  streams_config_t config =
      NewConfig({{"buffer.memory", kPoolSetting}, {"streams.buffer.max.time.ms", "3600000"}});
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(config, &producer), 0);
  ASSERT_EQ(streams_config_destroy(config), 0);

  // Four times what the bound holds, made before anything is measured.
  const size_t total = 4 * c.boundBytes / kValueBytes;
  const std::string value(kValueBytes, 'v');
  std::vector<streams_topic_partition_t> partitions;
  for (int p = 0; p < c.partitions; ++p) {
    partitions.emplace_back();
    ASSERT_EQ(streams_topic_partition_create("/b:t", p, &partitions.back()), 0);
  }
  std::vector<streams_producer_record_t> records(total);
  for (size_t i = 0; i < total; ++i) {
    ASSERT_EQ(streams_producer_record_create(partitions[i % partitions.size()], nullptr, 0,
                                             value.data(), value.size(), &records[i]),
              0);
  }
  std::atomic<int> done = 0;
  // The topic and its partitions known before the server is held.
  streams_producer_record_t warm = nullptr;
  ASSERT_EQ(streams_producer_record_create(partitions[0], nullptr, 0, "w", 1, &warm), 0);
  ASSERT_EQ(streams_producer_send(producer, warm, Count, &done), 0);
  ASSERT_EQ(streams_producer_flush(producer), 0);
  ASSERT_EQ(done, 1);

  const uint64_t residentBefore = ResidentBytes();
  test::Fault held = cluster_.HoldNext(kPut, test::kAlways);
  std::atomic<size_t> accepted = 0;
  std::atomic<pid_t> senderId = 0;
  std::thread sender([&] {
    senderId = gettid();
    for (streams_producer_record_t record : records) {
      EXPECT_EQ(streams_producer_send(producer, record, Count, &done), 0);
      ++accepted;
    }
  });
  // Until the sender waits, near the bound.
  const size_t atBound = c.boundBytes / kValueBytes;
  ASSERT_TRUE(
      WaitFor([&] { return accepted >= atBound - atBound / 8 && test::SleepsOnFutex(senderId); }));
  held.AwaitHits();
  const size_t seen = accepted;
  const uint64_t residentAfter = ResidentBytes();
  const uint64_t grown = residentAfter - std::min(residentAfter, residentBefore);
  std::printf("%s: %zu records accepted of %zu, %" PRIu64 " KiB more resident\n", c.name, seen,
              total, grown >> 10);
  // The record that waits is counted once it returns; each partition's last claim may round up.
  const size_t most = atBound + 1 + static_cast<size_t>(c.partitions);
  EXPECT_LE(seen, most);
  // The records' bytes, their handles, and the allocator's own.
  EXPECT_LE(grown, test::ResidentBound(3 * c.boundBytes + (16 << 20)));

  // A sender that was not held back would be far past it by now.
  EXPECT_LE(accepted.load(), most);
  held.Release();
  sender.join();
  ASSERT_EQ(streams_producer_flush(producer), 0);
  EXPECT_EQ(done, static_cast<int>(total) + 1);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
  for (streams_producer_record_t record : records) streams_producer_record_destroy(record);
  streams_producer_record_destroy(warm);
  for (streams_topic_partition_t tp : partitions) streams_topic_partition_destroy(tp);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StreamsHeldServerBoundsTest,
    // A partition at its limit takes records until the batch being filled is full.
    testing::Values(Case{"one_partition", 1,
                         TovrinSendBuffer::kMaxPartitionBytes +
                             ProducerRecordBatch::kMaxBatchBytes + kValueBytes},
                    Case{"many_partitions", 16, kPool}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::fs

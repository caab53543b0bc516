// Closing a consumer whose fetchers are busy: a budget full of rows with the main fetch waiting for
// room or filled and not yet sent, fetches held or failing at the server, and another thread
// polling, pausing, seeking, committing or changing the subscription as the close comes; alone, in
// a group or on assigned partitions. Every close ends, and a consumer that comes after reads every
// message once, in order. Under AddressSanitizer a partition or a page left held shows as a leak.
#include <gtest/gtest.h>
#include <vesk_streams.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/program_id.h"
#include "cluster_fixture/cluster.h"
#include "stream/tovrin_admin.h"
#include "support/thread_names.h"
#include "support/wait_for.h"
#include "tovrinserver.pb.h"

namespace vesk::fs {
namespace {

using test::ThreadsNamed;
using test::WaitFor;

constexpr test::Procedure kFetch{ProgramId::TovrinServer, MessageFetchProc};
constexpr int kPartitions = 8;
constexpr int kEach = 40;
constexpr size_t kSize = 3000;
// Smaller than a partition's first page, a few pages, and more than every partition's rows.
constexpr const char* kBudgets[] = {"16384", "262144", "2097152"};

// Offsets each partition handed out, in the order they came.
using Offsets = std::map<int, std::vector<int64_t>>;

streams_consumer_t NewConsumer(const char* budget, const std::string& group = "") {
  streams_config_t config = nullptr;
  EXPECT_EQ(streams_config_create(&config), 0);
  for (const auto& [name, value] : {std::pair{"auto.offset.reset", "earliest"},
                                    {"streams.zerooffset.record.on.eof", "false"},
                                    {"enable.auto.commit", "false"},
                                    {"buffer.memory", budget}}) {
    EXPECT_EQ(streams_config_set(config, name, value), 0) << name;
  }
  if (!group.empty()) {
    EXPECT_EQ(streams_config_set(config, "group.id", group.c_str()), 0);
  }
  streams_consumer_t consumer = nullptr;
  EXPECT_EQ(streams_consumer_create(config, &consumer), 0);
  streams_config_destroy(config);
  return consumer;
}

void Produce(const std::string& topic) {
  streams_config_t config = nullptr;
  EXPECT_EQ(streams_config_create(&config), 0);
  streams_producer_t producer = nullptr;
  EXPECT_EQ(streams_producer_create(config, &producer), 0);
  streams_config_destroy(config);
  std::vector<streams_topic_partition_t> handles;
  std::vector<streams_producer_record_t> records;
  const std::string value(kSize, '.');
  for (int partition = 0; partition < kPartitions; ++partition) {
    streams_topic_partition_t tp = nullptr;
    EXPECT_EQ(streams_topic_partition_create(topic.c_str(), partition, &tp), 0);
    handles.push_back(tp);
    for (int i = 0; i < kEach; ++i) {
      streams_producer_record_t record = nullptr;
      EXPECT_EQ(streams_producer_record_create(tp, nullptr, 0, value.data(), value.size(), &record),
                0);
      EXPECT_EQ(streams_producer_send(
                    producer, record,
                    [](int32_t err, streams_producer_record_t, int, int64_t, void*) {
                      EXPECT_EQ(err, 0);
                    },
                    nullptr),
                0);
      records.push_back(record);
    }
  }
  EXPECT_EQ(streams_producer_flush(producer), 0);
  for (streams_producer_record_t record : records) streams_producer_record_destroy(record);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
  for (streams_topic_partition_t tp : handles) streams_topic_partition_destroy(tp);
}

// One poll's offsets added to `got`; the poll's result.
int PollOnce(streams_consumer_t consumer, Offsets* got, uint64_t timeoutMs = 20) {
  streams_consumer_record_t* records = nullptr;
  uint32_t count = 0;
  const int err = streams_consumer_poll(consumer, timeoutMs, &records, &count);
  if (err != 0) return err;
  for (uint32_t r = 0; r < count; ++r) {
    streams_topic_partition_t tp = nullptr;
    int partition = -1;
    EXPECT_EQ(streams_consumer_record_get_topic_partition(records[r], &tp), 0);
    EXPECT_EQ(streams_topic_partition_get_partition_id(tp, &partition), 0);
    uint32_t n = 0;
    EXPECT_EQ(streams_consumer_record_get_message_count(records[r], &n), 0);
    for (uint32_t i = 0; i < n; ++i) {
      int64_t offset = -1;
      EXPECT_EQ(streams_msg_get_offset(records[r], i, &offset), 0);
      if (got != nullptr) (*got)[partition].push_back(offset);
    }
    EXPECT_EQ(streams_consumer_record_destroy(records[r]), 0);
  }
  return 0;
}

size_t CountOf(const Offsets& got) {
  size_t n = 0;
  for (const auto& [partition, offsets] : got) n += offsets.size();
  return n;
}

// Each partition's offsets from 1, once each, in order, as far as they came.
void ExpectInOrder(const Offsets& got) {
  for (const auto& [partition, offsets] : got) {
    for (size_t i = 0; i < offsets.size(); ++i) {
      ASSERT_EQ(offsets[i], static_cast<int64_t>(i + 1)) << "partition " << partition;
    }
  }
}

// What goes on at the servers or on another thread of the program as the close comes.
enum class Meanwhile {
  kNothing,
  kFetchesHeld,
  kFetchesFail,
  kPolls,
  kPausesAndResumes,
  kResubscribes,
  kCommits,
  kSeeks
};
constexpr int kMeanwhiles = 8;
// How the consumer comes by its partitions.
enum class Kind { kTopic, kGroup, kAssigned };

class ConsumerCloseTest : public testing::Test {
 protected:
  ConsumerCloseTest() : cluster_({.secure = false}) {
    cluster_.MakeStream("/s", /*autoCreate=*/false, kPartitions);
    TovrinAdmin admin(nullptr, nullptr);
    EXPECT_EQ(admin.CreateTopic("/s:t", kPartitions), 0);
    Produce("/s:t");
  }
  void TearDown() override {
    EXPECT_TRUE(WaitFor([] { return ThreadsNamed("vesk-consclose") == 0; }));
  }

  test::Cluster cluster_;
};

TEST_F(ConsumerCloseTest, AConsumerClosedWhileItsFetchersAreBusyEndsAndLosesNothing) {
  const char* topics[] = {"/s:t"};
  streams_topic_partition_t partitions[kPartitions] = {};
  for (int p = 0; p < kPartitions; ++p) {
    ASSERT_EQ(streams_topic_partition_create("/s:t", p, &partitions[p]), 0);
  }
  for (int round = 0; round < 3 * kMeanwhiles * 2; ++round) {
    const auto meanwhile = static_cast<Meanwhile>(round % kMeanwhiles);
    const auto kind = static_cast<Kind>(round / kMeanwhiles % 3);
    SCOPED_TRACE(testing::Message() << "round " << round << " meanwhile " << round % kMeanwhiles
                                    << " kind " << static_cast<int>(kind));
    streams_consumer_t consumer =
        NewConsumer(kBudgets[round % 3], kind == Kind::kGroup ? "g" + std::to_string(round) : "");
    if (kind == Kind::kAssigned) {
      ASSERT_EQ(streams_consumer_assign_partitions(consumer, partitions, kPartitions), 0);
    } else {
      ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr),
                0);
    }
    Offsets got;
    for (int i = 0; i < 400 && CountOf(got) < static_cast<size_t>(1 + round % 5); ++i) {
      (void)PollOnce(consumer, &got);
    }
    ASSERT_GE(CountOf(got), 1U);
    ExpectInOrder(got);
    std::optional<test::Fault> fault;
    if (meanwhile == Meanwhile::kFetchesHeld) fault.emplace(cluster_.HoldNext(kFetch, 3));
    if (meanwhile == Meanwhile::kFetchesFail) fault.emplace(cluster_.FailNext(kFetch, EIO, 5));
    std::atomic<bool> stop = false;
    std::thread other([&] {
      streams_topic_partition_t tp[2] = {};
      EXPECT_EQ(streams_topic_partition_create("/s:t", 0, &tp[0]), 0);
      EXPECT_EQ(streams_topic_partition_create("/s:t", 1, &tp[1]), 0);
      while (!stop) {
        switch (meanwhile) {
          case Meanwhile::kPolls:
            (void)PollOnce(consumer, nullptr, 1);
            break;
          case Meanwhile::kPausesAndResumes:
            (void)streams_consumer_pause(consumer, tp, 2);
            (void)PollOnce(consumer, nullptr, 1);
            (void)streams_consumer_resume(consumer, tp, 2);
            break;
          case Meanwhile::kResubscribes:
            (void)streams_consumer_unsubscribe(consumer);
            if (kind == Kind::kAssigned) {
              (void)streams_consumer_assign_partitions(consumer, partitions, kPartitions);
            } else {
              (void)streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr,
                                                      nullptr);
            }
            (void)PollOnce(consumer, nullptr, 1);
            break;
          case Meanwhile::kSeeks:
            (void)streams_consumer_seek_to_beginning(consumer, tp, 2);
            (void)PollOnce(consumer, nullptr, 1);
            (void)streams_consumer_seek_to_end(consumer, tp, 2);
            break;
          case Meanwhile::kCommits:
            (void)PollOnce(consumer, nullptr, 1);
            (void)streams_consumer_commit_all_async(consumer, nullptr, nullptr);
            break;
          default:
            stop = true;
            break;
        }
      }
      streams_topic_partition_destroy(tp[0]);
      streams_topic_partition_destroy(tp[1]);
    });
    // Room comes back as it polls once more, and the close follows at once, while the other
    // thread's calls go on: those that meet the closed consumer are refused.
    (void)PollOnce(consumer, nullptr, 1);
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
    stop = true;
    other.join();
    if (fault) fault->Release();
    ASSERT_TRUE(WaitFor([] { return ThreadsNamed("vesk-consclose") == 0; }));
  }

  for (streams_topic_partition_t tp : partitions) streams_topic_partition_destroy(tp);

  streams_consumer_t reader = NewConsumer("65536");
  ASSERT_EQ(streams_consumer_subscribe_topics(reader, topics, 1, nullptr, nullptr, nullptr), 0);
  Offsets all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (CountOf(all) < static_cast<size_t>(kPartitions * kEach) &&
         std::chrono::steady_clock::now() < deadline) {
    (void)PollOnce(reader, &all, 50);
  }
  EXPECT_EQ(CountOf(all), static_cast<size_t>(kPartitions * kEach));
  ExpectInOrder(all);
  EXPECT_EQ(streams_consumer_destroy(reader), 0);
}

}  // namespace
}  // namespace vesk::fs

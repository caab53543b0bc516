// The consumer as a C program sees it: handles checked before use, the messages a producer wrote
// polled once each and in order, positions moved by seeks and kept across pauses, commits and
// their callbacks, wakeups, topic lists that the program frees, groups that share partitions, and
// a destroy that ends a blocked poll.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vesk_streams.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/posix/options.h"
#include "base/program_id.h"
#include "dbserver.pb.h"
#include "fileserver.pb.h"
#include "rpc/rpc_binding.h"
#include "stream/tovrin_admin.h"
#include "streams_cluster.h"
#include "streams_reading.h"
#include "support/thread_names.h"
#include "support/traced_text.h"
#include "support/wait_for.h"
#include "tovrinserver.pb.h"

namespace vesk::fs {
namespace {

using test::AssignedIdsOf;
using test::AtLeast;
using test::Drain;
using test::Message;
using test::NewConfig;
using test::NewConsumer;
using test::Partitions;
using test::PollUntil;
using test::Setting;
using test::SleepsOnFutex;
using test::TopicOf;
using test::WaitFor;
using testing::ElementsAre;
using testing::Pair;

// Writes values to one partition, as one row when they are sent before the flush; returns the
// offset each got.
std::vector<int64_t> Produce(
    const char* topic, int partition,
    const std::vector<std::pair<std::optional<std::string>, std::string>>& records,
    const char* clientId = "writer7") {
  streams_config_t config = NewConfig({{"client.id", clientId}});
  streams_producer_t producer = nullptr;
  EXPECT_EQ(streams_producer_create(config, &producer), 0);
  streams_config_destroy(config);
  Partitions tp(topic, {partition});
  std::vector<int64_t> offsets(records.size(), -1);
  std::vector<streams_producer_record_t> sent(records.size());
  struct Ctx {
    std::vector<int64_t>* offsets;
    size_t index;
  };
  std::vector<Ctx> contexts(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& [key, value] = records[i];
    EXPECT_EQ(
        streams_producer_record_create(tp[0], key ? key->data() : nullptr, key ? key->size() : 0,
                                       value.data(), value.size(), &sent[i]),
        0);
    contexts[i] = {&offsets, i};
    EXPECT_EQ(streams_producer_send(
                  producer, sent[i],
                  [](int32_t err, streams_producer_record_t, int, int64_t offset, void* ctx) {
                    EXPECT_EQ(err, 0);
                    auto* c = static_cast<Ctx*>(ctx);
                    (*c->offsets)[c->index] = offset;
                  },
                  &contexts[i]),
              0);
  }
  EXPECT_EQ(streams_producer_flush(producer), 0);
  for (streams_producer_record_t record : sent) streams_producer_record_destroy(record);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
  return offsets;
}

std::vector<int64_t> ProduceValues(const char* topic, int partition,
                                   const std::vector<std::string>& values) {
  std::vector<std::pair<std::optional<std::string>, std::string>> records;
  for (const std::string& value : values) records.emplace_back(std::nullopt, value);
  return Produce(topic, partition, records);
}

std::vector<std::string> ValuesOf(const std::vector<Message>& messages) {
  std::vector<std::string> values;
  for (const Message& m : messages) values.push_back(m.value);
  return values;
}

// What a commit callback was told.
struct CommitReport {
  int err = -1;
  std::vector<std::pair<std::string, int>> partitions;
  std::vector<int64_t> offsets;
  std::thread::id thread;
};

struct CommitReports {
  std::mutex mutex;
  std::vector<CommitReport> reports;

  static void Callback(int32_t err, streams_topic_partition_t* partitions, int64_t* offsets,
                       uint32_t count, void* ctx) {
    CommitReport report{.err = err, .thread = std::this_thread::get_id()};
    for (uint32_t i = 0; i < count; ++i) {
      const char* name = nullptr;
      int id = -1;
      EXPECT_EQ(streams_topic_partition_get_topic_name(partitions[i], &name), 0);
      EXPECT_EQ(streams_topic_partition_get_partition_id(partitions[i], &id), 0);
      report.partitions.emplace_back(name != nullptr ? name : "", id);
      report.offsets.push_back(offsets[i]);
    }
    auto* self = static_cast<CommitReports*>(ctx);
    const std::lock_guard lock(self->mutex);
    self->reports.push_back(std::move(report));
  }

  size_t size() {
    const std::lock_guard lock(mutex);
    return reports.size();
  }
};

// Commit reports whose first waits until the gate opens, and with it the commits queued behind it.
struct GatedReports {
  CommitReports reports;
  std::atomic<bool> open{false};

  static void Callback(int32_t err, streams_topic_partition_t* partitions, int64_t* offsets,
                       uint32_t count, void* ctx) {
    auto* self = static_cast<GatedReports*>(ctx);
    if (self->reports.size() == 0) self->open.wait(false);
    CommitReports::Callback(err, partitions, offsets, count, &self->reports);
  }
  void Open() {
    open = true;
    open.notify_all();
  }
};

// What rebalance callbacks were told, in order.
struct Rebalances {
  std::mutex mutex;
  std::vector<std::pair<char, std::set<int>>> events;  // 'a' assigned, 'r' revoked.

  static void Record(char kind, streams_topic_partition_t* partitions, uint32_t count, void* ctx) {
    std::set<int> ids;
    for (uint32_t i = 0; i < count; ++i) {
      int id = -1;
      EXPECT_EQ(streams_topic_partition_get_partition_id(partitions[i], &id), 0);
      ids.insert(id);
    }
    auto* self = static_cast<Rebalances*>(ctx);
    const std::lock_guard lock(self->mutex);
    self->events.emplace_back(kind, std::move(ids));
  }
  static void Assigned(streams_topic_partition_t* p, uint32_t n, void* ctx) {
    Record('a', p, n, ctx);
  }
  static void Revoked(streams_topic_partition_t* p, uint32_t n, void* ctx) {
    Record('r', p, n, ctx);
  }

  // The partitions held after the events so far.
  std::set<int> held() {
    const std::lock_guard lock(mutex);
    std::set<int> now;
    for (const auto& [kind, ids] : events) {
      for (int id : ids) kind == 'a' ? (void)now.insert(id) : (void)now.erase(id);
    }
    return now;
  }
  size_t count(char kind) {
    const std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& event : events) n += event.first == kind;
    return n;
  }
};

class StreamsConsumerTest : public testing::Test {
 protected:
  // Topics exist before consumers start: one that does not waits for the rescan of unknown topics.
  void SetUp() override {
    cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/2);
    CreateTopic("/s:t", 2);
  }

  // A destroy returns before the consumer is gone: every thread of it must end by itself, and the
  // process may not leave while the deletion still joins them. A test that failed may have left a
  // consumer open.
  void TearDown() override {
    if (!HasFailure()) {
      EXPECT_TRUE(WaitFor(test::NoConsumerThreads));
    }
  }

  void CreateTopic(const char* name, int partitions) {
    TovrinAdmin admin(nullptr, nullptr);
    ASSERT_EQ(admin.CreateTopic(name, partitions), 0) << name;
  }

  // A member that has read 7 messages commits 4, then 6, asynchronously, the first held on its way
  // to the server and the second waiting behind it, and leaves: the commit it makes before it
  // leaves chose its positions after theirs, so the group's cursor ends there (8), not where the
  // asynchronous commit that waited wrote later. The commit of 6 comes to write only once the
  // member has let the partition go: on one queue thread it waits behind the leave, and elsewhere
  // the report of 4, which it waits behind, waits for the leave. With `seekBack`, the member goes
  // back to offset 3 and reads on to the end again before it leaves, in a partition record of its
  // own.
  void LeaveBehindAsynchronousCommits(const char* topic, const char* group, bool seekBack,
                                      bool oneQueueThread = false) {
    CreateTopic(topic, 1);
    const test::Procedure cursorWrite{ProgramId::DBServer, JsonUpdateAndGetProc};
    streams_consumer_t consumer = NewConsumer({{"group.id", group}});
    const char* topics[] = {topic};
    ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
    Partitions tps(topic, {0});
    ProduceValues(topic, 0, {"a", "b", "c", "d", "e", "f", "g"});
    ASSERT_EQ(PollUntil(consumer, AtLeast(7)).size(), 7u);
    GatedReports reports;
    // The one thread would wait for itself.
    if (oneQueueThread) reports.Open();
    test::Fault held = cluster_.HoldNext(cursorWrite);
    int64_t offsets[] = {4, 6};
    for (int64_t& offset : offsets) {
      ASSERT_EQ(streams_consumer_commit_async(consumer, tps.data(), &offset, 1,
                                              GatedReports::Callback, &reports),
                0);
      if (&offset == &offsets[0]) held.AwaitHits();
    }
    if (seekBack) {
      ASSERT_EQ(streams_consumer_seek(consumer, tps[0], 3), 0);
      ASSERT_EQ(PollUntil(consumer, AtLeast(5)).size(), 5u);
    }
    const test::Procedure subscriptions{ProgramId::TovrinServer, ListenerSubscriptionProc};
    const size_t subscribed = cluster_.Count(subscriptions);
    ASSERT_EQ(streams_consumer_unsubscribe(consumer), 0);
    held.Release();
    // The unsubscription goes out once the commit before it is written; a consumer destroyed
    // before would leave without it.
    const bool left = WaitFor([&] {
      return AssignedIdsOf(consumer).empty() && cluster_.Count(subscriptions) > subscribed;
    });
    reports.Open();
    ASSERT_TRUE(left);
    ASSERT_TRUE(WaitFor([&] { return reports.reports.size() == 2; }));
    for (const CommitReport& report : reports.reports.reports) EXPECT_EQ(report.err, 0);
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
    streams_consumer_t reader = NewConsumer({{"group.id", group}});
    int64_t committed = -1;
    EXPECT_EQ(streams_consumer_committed(reader, tps[0], &committed), 0);
    EXPECT_EQ(committed, 8);
    EXPECT_EQ(streams_consumer_destroy(reader), 0);
  }

  const test::Cluster& cluster_ = test::StreamsCluster();
};

// What a call wrote to standard error.
std::string Complaint(const std::function<int()>& call, int* result) {
  testing::internal::CaptureStderr();
  *result = call();
  return test::MessagesOf(testing::internal::GetCapturedStderr());
}

TEST_F(StreamsConsumerTest, HandlesAndPointersAreCheckedInTurn) {
  streams_consumer_t consumer = NewConsumer();
  Partitions good("/s:t", {0});
  Partitions negative("/s:t", {-1});
  streams_config_t config = NewConfig({});
  streams_topic_partition_t* none = nullptr;
  streams_topic_partition_t foreign[] = {config};
  streams_topic_partition_t tp = good[0];
  streams_topic_partition_t neg = negative[0];
  int64_t offset = 0;
  int64_t badOffset[] = {-1};
  uint32_t count = 0;
  char** names = nullptr;
  int32_t* partitions = nullptr;
  streams_consumer_record_t* records = nullptr;
  const char* topics[] = {"/s:t"};

  struct Case {
    const char* complaint;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"consumer is NULL\n", [&] { return streams_consumer_create(config, nullptr); }},
      {"Invalid streams_config_t ("
       "streams_consumer_create: the config handle is a topic partition, not a config)\n",
       [&] {
         streams_consumer_t out = nullptr;
         return streams_consumer_create(tp, &out);
       }},
      {"consumer is NULL\n", [&] { return streams_consumer_destroy(nullptr); }},
      {"Invalid streams_consumer_t ("
       "streams_consumer_destroy: the consumer handle is a config, not a consumer)\n",
       [&] { return streams_consumer_destroy(config); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_assign_partitions(nullptr, none, 1); }},
      {"topic partition array is NULL\n",
       [&] { return streams_consumer_assign_partitions(consumer, none, 1); }},
      {"Invalid streams_consumer_t ("
       "streams_consumer_assign_partitions: the consumer handle is a topic partition, not a "
       "consumer)\n",
       [&] { return streams_consumer_assign_partitions(tp, good.data(), 1); }},
      {"Invalid streams_topic_partition_t ("
       "streams_consumer_assign_partitions: the topic partition handle is a config, not a topic "
       "partition)\n",
       [&] { return streams_consumer_assign_partitions(consumer, foreign, 1); }},
      {"Invalid topic partition id\n",
       [&] { return streams_consumer_assign_partitions(consumer, &neg, 1); }},
      {"topic array is NULL\n",
       [&] {
         return streams_consumer_subscribe_topics(consumer, nullptr, 1, nullptr, nullptr, nullptr);
       }},
      {"Invalid streams_consumer_t ("
       "streams_consumer_subscribe_topics: the consumer handle is a topic partition, not a "
       "consumer)\n",
       [&] { return streams_consumer_subscribe_topics(tp, topics, 1, nullptr, nullptr, nullptr); }},
      {"topic regex is NULL\n",
       [&] {
         return streams_consumer_subscribe_regex(consumer, nullptr, nullptr, nullptr, nullptr);
       }},
      {"consumer handle is NULL\n", [&] { return streams_consumer_unsubscribe(nullptr); }},
      {"Invalid streams_consumer_t ("
       "streams_consumer_unsubscribe: the consumer handle is a topic partition, not a consumer)\n",
       [&] { return streams_consumer_unsubscribe(tp); }},
      {"NULL input variable\n",
       [&] { return streams_consumer_get_assignment(consumer, nullptr, &count); }},
      {"NULL input variable\n",
       [&] { return streams_consumer_get_subscription(consumer, &names, nullptr); }},
      {"Invalid streams_consumer_t ("
       "streams_consumer_get_subscription: the consumer handle is a topic partition, not a "
       "consumer)\n",
       [&] { return streams_consumer_get_subscription(tp, &names, &count); }},
      {"cursor array is NULL\n",
       [&] { return streams_consumer_commit_sync(consumer, good.data(), nullptr, 1); }},
      {"cursor value is negative\n",
       [&] { return streams_consumer_commit_sync(consumer, good.data(), badOffset, 1); }},
      {"Partition id is negative\n",
       [&] { return streams_consumer_commit_sync(consumer, &neg, &offset, 1); }},
      // A bad partition and a missing callback are both told.
      {"Invalid streams_topic_partition_t ("
       "streams_consumer_commit_async: the topic partition handle is a config, not a topic "
       "partition)\nconsumer commit callback is NULL\n",
       [&] {
         return streams_consumer_commit_async(consumer, foreign, &offset, 1, nullptr, nullptr);
       }},
      {"consumer commit callback is NULL\n",
       [&] {
         return streams_consumer_commit_async(consumer, good.data(), &offset, 1, nullptr, nullptr);
       }},
      {"Invalid streams_consumer_t ("
       "streams_consumer_commit_all_sync: the consumer handle is a config, not a consumer)\n",
       [&] { return streams_consumer_commit_all_sync(config); }},
      {"Invalid streams_consumer_t ("
       "streams_consumer_commit_all_async: the consumer handle is a topic partition, not a "
       "consumer)\n",
       [&] { return streams_consumer_commit_all_async(tp, nullptr, nullptr); }},
      // The offset is looked at before the consumer's magic.
      {"offset is negative\n", [&] { return streams_consumer_seek(config, tp, -1); }},
      {"topic partition is NULL\n", [&] { return streams_consumer_seek(consumer, nullptr, 0); }},
      {"Partition id is negative\n", [&] { return streams_consumer_seek(consumer, neg, 0); }},
      {"Invalid topic partition Id\n",
       [&] { return streams_consumer_seek_to_end(consumer, &neg, 1); }},
      {"topic partition array is NULL\n",
       [&] { return streams_consumer_seek_to_beginning(consumer, nullptr, 1); }},
      {"Invalid topic partition Id\n",
       [&] { return streams_consumer_seek_to_beginning(consumer, &neg, 1); }},
      {"offset is NULL\n", [&] { return streams_consumer_committed(consumer, tp, nullptr); }},
      {"Invalid topic partition Id\n",
       [&] { return streams_consumer_position(consumer, neg, &offset); }},
      {"Record array is NULL\n",
       [&] { return streams_consumer_poll(consumer, 0, nullptr, &count); }},
      {"records_size is NULL\n",
       [&] { return streams_consumer_poll(consumer, 0, &records, nullptr); }},
      {"Invalid streams_consumer_t ("
       "streams_consumer_poll: the consumer handle is a config, not a consumer)\n",
       [&] { return streams_consumer_poll(config, 0, &records, &count); }},
      // The name goes first, even before a consumer that is missing too.
      {"topic name is NULL\n",
       [&] { return streams_consumer_get_num_partitions(nullptr, nullptr, nullptr); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_get_num_partitions(nullptr, "/s:t", &count); }},
      {"num_topics is NULL\n",
       [&] { return streams_consumer_list_topics(consumer, "/s", &names, &partitions, nullptr); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_list_topics(nullptr, "/s", &names, &partitions, &count); }},
      {"Partition id is negative\n", [&] { return streams_consumer_pause(consumer, &neg, 1); }},
      {"Invalid streams_consumer_t ("
       "streams_consumer_resume: the consumer handle is a config, not a consumer)\n",
       [&] { return streams_consumer_resume(config, good.data(), 1); }},
      {"Invalid streams_consumer_t ("
       "streams_consumer_wakeup: the consumer handle is a topic partition, not a consumer)\n",
       [&] { return streams_consumer_wakeup(tp); }},
      {"consumer record is NULL\n",
       [&] { return streams_consumer_record_get_message_count(nullptr, &count); }},
      {"Invalid streams_consumer_record_t ("
       "streams_consumer_record_get_message_count: the consumer record handle is a consumer, not a "
       "consumer record)\n",
       [&] { return streams_consumer_record_get_message_count(consumer, &count); }},
      {"Invalid streams_consumer_record_t ("
       "streams_consumer_record_destroy: the consumer record handle is a topic partition, not a "
       "consumer record)\n",
       [&] { return streams_consumer_record_destroy(tp); }},
      {"consumer record is NULL\n",
       [&] { return streams_consumer_record_get_topic_partition(nullptr, &tp); }},
      {"topic partition is NULL\n",
       [&] { return streams_consumer_record_get_topic_partition(tp, nullptr); }},
      {"Invalid streams_consumer_record_t ("
       "streams_consumer_record_get_topic_partition: the consumer record handle is a consumer, not "
       "a consumer record)\n",
       [&] {
         streams_topic_partition_t out = nullptr;
         return streams_consumer_record_get_topic_partition(consumer, &out);
       }},
      {"key is NULL\n", [&] { return streams_msg_get_key(tp, 0, nullptr, &count); }},
      {"consumer record is NULL\n",
       [&] {
         void* value = nullptr;
         return streams_msg_get_value(nullptr, 0, &value, &count);
       }},
      {"value is NULL\n", [&] { return streams_msg_get_value(tp, 0, nullptr, &count); }},
      {"value size is NULL\n",
       [&] {
         void* value = nullptr;
         return streams_msg_get_value(tp, 0, &value, nullptr);
       }},
      {"offset is NULL\n", [&] { return streams_msg_get_offset(tp, 0, nullptr); }},
      {"Invalid streams_consumer_record_t ("
       "streams_msg_get_offset: the consumer record handle is a consumer, not a consumer record)\n",
       [&] { return streams_msg_get_offset(consumer, 0, &offset); }},
      {"producer is NULL\n", [&] { return streams_msg_get_producer(tp, 0, nullptr); }},
      {"Invalid streams_consumer_record_t ("
       "streams_msg_get_producer: the consumer record handle is a config, not a consumer record)\n",
       [&] {
         char* producer = nullptr;
         return streams_msg_get_producer(config, 0, &producer);
       }},
      {"Invalid streams_consumer_record_t ("
       "streams_msg_get_timestamp: the consumer record handle is a config, not a consumer "
       "record)\n",
       [&] {
         int64_t ts = 0;
         return streams_msg_get_timestamp(config, 0, &ts);
       }},
  };
  for (const Case& c : cases) {
    int result = 0;
    EXPECT_EQ(Complaint(c.call, &result), c.complaint);
    EXPECT_EQ(result, EINVAL) << c.complaint;
  }
  // Normalized before the bad one that follows: the first handle was looked at.
  streams_topic_partition_t mixed[] = {tp, config};
  int result = 0;
  EXPECT_EQ(
      Complaint([&] { return streams_consumer_pause(consumer, mixed, 2); }, &result),
      "Invalid streams_topic_partition_t ("
      "streams_consumer_pause: the topic partition handle is a config, not a topic partition)\n");

  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  streams_config_destroy(config);
}

TEST_F(StreamsConsumerTest, PollHandsOutEachMessageOnceInOrderWithItsKeyAndProducer) {
  const std::vector<int64_t> first =
      Produce("/s:t", 0, {{"k1", "a"}, {std::nullopt, "b"}, {"k3", "c"}});
  const std::vector<int64_t> second = ProduceValues("/s:t", 1, {"x", "y"});
  const std::vector<int64_t> third = ProduceValues("/s:t", 0, {"d"});
  streams_consumer_t consumer = NewConsumer();
  Partitions tps("/s:t", {0, 1});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), tps.size()), 0);

  std::vector<Message> got = PollUntil(consumer, AtLeast(6));
  std::map<int, std::vector<Message>> byPartition;
  for (const Message& m : got) byPartition[m.partition].push_back(m);
  EXPECT_EQ(byPartition[0],
            (std::vector<Message>{{"/s:t", 0, first[0], "k1", "a", "writer7"},
                                  {"/s:t", 0, first[1], std::nullopt, "b", "writer7"},
                                  {"/s:t", 0, first[2], "k3", "c", "writer7"},
                                  {"/s:t", 0, third[0], std::nullopt, "d", "writer7"}}));
  EXPECT_EQ(byPartition[1],
            (std::vector<Message>{{"/s:t", 1, second[0], std::nullopt, "x", "writer7"},
                                  {"/s:t", 1, second[1], std::nullopt, "y", "writer7"}}));
  // Nothing comes twice: the next message is the only one that follows.
  const std::vector<int64_t> fourth = ProduceValues("/s:t", 0, {"e"});
  EXPECT_THAT(ValuesOf(PollUntil(consumer, AtLeast(1))), ElementsAre("e"));
  int64_t position = -1;
  EXPECT_EQ(streams_consumer_position(consumer, tps[0], &position), 0);
  EXPECT_EQ(position, fourth[0] + 1);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// The first poll that hands out records, which the caller reads and destroys.
std::pair<streams_consumer_record_t*, uint32_t> FirstRecords(streams_consumer_t consumer) {
  streams_consumer_record_t* records = nullptr;
  uint32_t count = 0;
  EXPECT_TRUE(WaitFor([&] {
    EXPECT_EQ(streams_consumer_poll(consumer, 50, &records, &count), 0);
    return count > 0;
  }));
  return {records, count};
}

// Sends from several threads on one producer: each record is stored once, and each thread's in the
// order it sent them, at the offset its callback was told.
TEST_F(StreamsConsumerTest, ThreadsOnOneProducerStoreEachRecordOnceInSendOrder) {
  CreateTopic("/s:senders", 1);
  streams_config_t config = NewConfig({{"client.id", "senders"}});
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(config, &producer), 0);
  streams_config_destroy(config);
  Partitions tp("/s:senders", {0});
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  struct Sent {
    std::string value;
    std::atomic<int64_t> offset = -1;
    std::atomic<int> calls = 0;
  };
  std::vector<Sent> sent(kThreads * kEach);
  std::vector<streams_producer_record_t> records(sent.size());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kEach; ++n) {
          const size_t i = t * kEach + n;
          sent[i].value = std::to_string(t) + ":" + std::to_string(n);
          ASSERT_EQ(streams_producer_record_create(tp[0], nullptr, 0, sent[i].value.data(),
                                                   sent[i].value.size(), &records[i]),
                    0);
          ASSERT_EQ(streams_producer_send(
                        producer, records[i],
                        [](int32_t err, streams_producer_record_t, int, int64_t offset, void* ctx) {
                          EXPECT_EQ(err, 0);
                          auto* one = static_cast<Sent*>(ctx);
                          one->offset = offset;
                          ++one->calls;
                        },
                        &sent[i]),
                    0);
        }
      });
    }
  }
  ASSERT_EQ(streams_producer_flush(producer), 0);
  for (streams_producer_record_t record : records) streams_producer_record_destroy(record);
  EXPECT_EQ(streams_producer_destroy(producer), 0);

  streams_consumer_t consumer = NewConsumer();
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tp.data(), 1), 0);
  const std::vector<Message> got = PollUntil(consumer, AtLeast(sent.size()));
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  ASSERT_EQ(got.size(), sent.size());
  std::map<std::string, int64_t> stored;
  for (const Message& m : got) EXPECT_TRUE(stored.emplace(m.value, m.offset).second) << m.value;
  for (int t = 0; t < kThreads; ++t) {
    int64_t before = -1;
    for (int n = 0; n < kEach; ++n) {
      const Sent& one = sent[t * kEach + n];
      ASSERT_EQ(one.calls.load(), 1) << one.value;
      ASSERT_TRUE(stored.contains(one.value)) << one.value;
      EXPECT_EQ(stored[one.value], one.offset.load()) << one.value;
      EXPECT_GT(one.offset.load(), before) << one.value;
      before = one.offset.load();
    }
  }
}

// Polls and commits from several threads on one consumer: each message is handed out once, each
// poll's messages of a partition follow each other, and the commits end at the positions.
TEST_F(StreamsConsumerTest, ThreadsOnOneConsumerGetEachMessageOnceAndCommitWhereItStands) {
  CreateTopic("/s:threads", 2);
  constexpr int kRows = 10;
  constexpr int kPerRow = 30;
  std::map<int, int64_t> ends;  // The next offset of each partition.
  for (int partition = 0; partition < 2; ++partition) {
    for (int row = 0; row < kRows; ++row) {
      std::vector<std::string> values;
      for (int i = 0; i < kPerRow; ++i) values.push_back(std::to_string(row * kPerRow + i));
      ends[partition] = ProduceValues("/s:threads", partition, values).back() + 1;
    }
  }
  streams_consumer_t consumer = NewConsumer({{"group.id", "threads"}});
  Partitions tps("/s:threads", {0, 1});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 2), 0);

  constexpr size_t kTotal = 2 * kRows * kPerRow;
  std::mutex mutex;
  std::vector<std::vector<Message>> polls;
  size_t handedOut = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
          {
            const std::lock_guard lock(mutex);
            if (handedOut >= kTotal || std::chrono::steady_clock::now() > deadline) return;
          }
          streams_consumer_record_t* records = nullptr;
          uint32_t count = 0;
          ASSERT_EQ(streams_consumer_poll(consumer, 20, &records, &count), 0);
          std::vector<Message> got = Drain(records, count);
          EXPECT_EQ(streams_consumer_commit_all_sync(consumer), 0);
          const std::lock_guard lock(mutex);
          handedOut += got.size();
          polls.push_back(std::move(got));
        }
      });
    }
  }

  std::map<int, std::vector<int64_t>> offsets;
  for (const std::vector<Message>& poll : polls) {
    std::map<int, int64_t> last;
    for (const Message& m : poll) {
      if (last.contains(m.partition)) {
        EXPECT_EQ(m.offset, last[m.partition] + 1) << m.partition;
      }
      last[m.partition] = m.offset;
      offsets[m.partition].push_back(m.offset);
    }
  }
  for (auto& [partition, list] : offsets) {
    std::ranges::sort(list);
    ASSERT_EQ(list.size(), size_t{kRows * kPerRow}) << partition;
    EXPECT_EQ(std::ranges::adjacent_find(list), list.end()) << partition;
    EXPECT_EQ(list.back() + 1, ends[partition]) << partition;
  }
  ASSERT_EQ(streams_consumer_commit_all_sync(consumer), 0);
  for (int i = 0; i < 2; ++i) {
    int64_t position = -1;
    int64_t committed = -1;
    EXPECT_EQ(streams_consumer_position(consumer, tps[i], &position), 0);
    EXPECT_EQ(streams_consumer_committed(consumer, tps[i], &committed), 0);
    EXPECT_EQ(position, ends[i]) << i;
    EXPECT_EQ(committed, ends[i]) << i;
  }
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

TEST_F(StreamsConsumerTest, MessagesAreReadByIndexBelowTheirCount) {
  streams_consumer_t consumer = NewConsumer();
  Partitions tps("/s:t", {0});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 1), 0);
  // A poll that finds nothing hands out nothing.
  streams_consumer_record_t placeholder = nullptr;
  streams_consumer_record_t* records = &placeholder;
  uint32_t count = 7;
  EXPECT_EQ(streams_consumer_poll(consumer, 10, &records, &count), 0);
  EXPECT_EQ(records, nullptr);
  EXPECT_EQ(count, 0u);

  ProduceValues("/s:t", 0, {"only"});
  auto [polled, n] = FirstRecords(consumer);
  ASSERT_EQ(n, 1u);
  uint32_t messages = 0;
  ASSERT_EQ(streams_consumer_record_get_message_count(polled[0], &messages), 0);
  ASSERT_EQ(messages, 1u);
  void* bytes = &messages;
  uint32_t size = 9;
  EXPECT_EQ(streams_msg_get_key(polled[0], 0, &bytes, &size), 0);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(size, 0u);
  int result = 0;
  EXPECT_EQ(Complaint([&] { return streams_msg_get_value(polled[0], 1, &bytes, &size); }, &result),
            "Invalid message index\n");
  EXPECT_EQ(result, EINVAL);
  int64_t timestamp = 0;
  EXPECT_EQ(streams_msg_get_timestamp(polled[0], 0, &timestamp), 0);
  EXPECT_GT(timestamp, 0);
  // The partition handle is the consumer's, named in full.
  int partition = -1;
  EXPECT_EQ(TopicOf(polled[0], &partition), "/s:t");
  EXPECT_EQ(partition, 0);
  EXPECT_EQ(streams_consumer_record_destroy(polled[0]), 0);

  // A consumer of chosen partitions refuses topics and patterns; the callbacks' holders go with
  // the refusals, and nothing is called.
  Rebalances events;
  const char* topics[] = {"/s:t"};
  EXPECT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, Rebalances::Assigned,
                                              Rebalances::Revoked, &events),
            EINVAL);
  EXPECT_EQ(streams_consumer_subscribe_regex(consumer, "/s:.*", Rebalances::Assigned,
                                             Rebalances::Revoked, &events),
            EINVAL);
  EXPECT_EQ(AssignedIdsOf(consumer), std::set<int>{0});
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  EXPECT_EQ(events.count('a') + events.count('r'), 0u);
}

// An assign callback that makes one call on its consumer, the first time it runs.
struct CallingFromAssign {
  streams_consumer_t consumer = nullptr;
  std::function<int32_t(streams_consumer_t)> call;
  std::atomic<int> calls = 0;
  std::atomic<int32_t> result = -1;
  // Set once the call has returned, which in a group may be on a thread of the consumer.
  std::atomic<bool> answered = false;

  static void Assigned(streams_topic_partition_t*, uint32_t, void* ctx) {
    auto* self = static_cast<CallingFromAssign*>(ctx);
    if (self->calls++ == 0) {
      self->result = self->call(self->consumer);
      self->answered = true;
    }
  }
};

// A call that ends the program, failing, when it hangs: the threads it waits for can be neither
// joined nor torn down.
int32_t ReturnsOrEnd(const std::function<int32_t()>& call) {
  std::atomic<bool> returned = false;
  int32_t result = -1;
  std::thread caller([&] {
    result = call();
    returned.store(true);
  });
  if (!WaitFor([&] { return returned.load(); }, std::chrono::seconds(30))) {
    ADD_FAILURE() << "the call hangs";
    std::fflush(stdout);
    std::_Exit(EXIT_FAILURE);
  }
  caller.join();
  return result;
}

// A rebalance callback runs holding the subscription: a call from it that changes the subscription
// or destroys the consumer would wait for itself (and in a group stop the heartbeats). Each is
// refused with one error line, and the consumer goes on reading, with a group and without.
TEST_F(StreamsConsumerTest, ACallFromAnAssignCallbackThatWouldWaitForItIsRefusedAndReadingGoesOn) {
  const char* topics[] = {"/s:t"};
  const struct {
    const char* name;
    std::function<int32_t(streams_consumer_t)> call;
    const char* traced;
  } calls[] = {
      {"destroy", streams_consumer_destroy, "Close"},
      {"unsubscribe", streams_consumer_unsubscribe, "Unsubscribe"},
      {"subscribe",
       [&](streams_consumer_t c) {
         return streams_consumer_subscribe_topics(c, topics, 1, nullptr, nullptr, nullptr);
       },
       "SubscribeTopics"},
      {"subscribe to a pattern",
       [](streams_consumer_t c) {
         return streams_consumer_subscribe_regex(c, "/s:.*", nullptr, nullptr, nullptr);
       },
       "SubscribeRegex"},
  };
  int round = 0;
  for (const bool group : {false, true}) {
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(c.name) + (group ? " in a group" : " without a group"));
      const std::string value = "v" + std::to_string(round++);
      ProduceValues("/s:t", 0, {value});
      CallingFromAssign calling;
      calling.call = c.call;
      const std::string groupId = "g" + std::to_string(round);
      calling.consumer = group ? NewConsumer({{"group.id", groupId.c_str()}}) : NewConsumer();
      int32_t subscribed = -1;
      int polled = 0;
      const std::string complaint = Complaint(
          [&] {
            return ReturnsOrEnd([&] {
              subscribed = streams_consumer_subscribe_topics(
                  calling.consumer, topics, 1, CallingFromAssign::Assigned, nullptr, &calling);
              // In a group the partitions come with a poll.
              std::vector<Message> got =
                  PollUntil(calling.consumer, [&](const std::vector<Message>& m) {
                    return calling.answered &&
                           std::any_of(m.begin(), m.end(),
                                       [&](const Message& one) { return one.value == value; });
                  });
              return static_cast<int32_t>(got.size());
            });
          },
          &polled);
      EXPECT_EQ(subscribed, 0);
      EXPECT_GE(polled, 1);
      EXPECT_EQ(calling.calls, 1);
      EXPECT_EQ(calling.result, EDEADLK);
      const std::string traced =
          std::string(c.traced) + ": called from a rebalance callback of consumer";
      EXPECT_THAT(complaint, testing::HasSubstr(traced));
      EXPECT_EQ(complaint.find(traced), complaint.rfind(traced)) << complaint;
      EXPECT_EQ(AssignedIdsOf(calling.consumer), (std::set<int>{0, 1}));
      EXPECT_EQ(streams_consumer_destroy(calling.consumer), 0);
    }
  }
}

TEST_F(StreamsConsumerTest, WakeupEndsAPollUnderWayAndIsForgottenBefore) {
  streams_consumer_t consumer = NewConsumer();
  Partitions tps("/s:t", {0});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 1), 0);
  streams_consumer_record_t* records = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(streams_consumer_wakeup(consumer), 0);
  EXPECT_EQ(streams_consumer_poll(consumer, 20, &records, &count), 0);

  std::atomic<int> result = -1;
  std::thread poller([&] {
    streams_consumer_record_t* r = nullptr;
    uint32_t n = 0;
    result = streams_consumer_poll(consumer, 0, &r, &n);  // No limit.
    for (uint32_t i = 0; i < n; ++i) streams_consumer_record_destroy(r[i]);
  });
  // A wakeup that comes before the poll begins is forgotten, so it is repeated until one lands.
  EXPECT_TRUE(WaitFor([&] {
    streams_consumer_wakeup(consumer);
    return result != -1;
  }));
  poller.join();
  EXPECT_EQ(result, EINTR);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

TEST_F(StreamsConsumerTest, CommitsWithoutAGroupStayInMemoryAndCallBack) {
  const std::vector<int64_t> offsets = ProduceValues("/s:t", 0, {"a", "b", "c"});
  streams_consumer_t consumer = NewConsumer();
  Partitions tps("/s:t", {0});
  Partitions other("/s:t", {1});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 1), 0);
  int64_t committed = -1;
  EXPECT_EQ(streams_consumer_committed(consumer, tps[0], &committed), ENOMSG);
  EXPECT_EQ(streams_consumer_committed(consumer, other[0], &committed), ENOENT);

  ASSERT_EQ(PollUntil(consumer, AtLeast(3)).size(), 3u);
  CommitReports reports;
  int64_t chosen[] = {offsets[1]};
  ASSERT_EQ(streams_consumer_commit_async(consumer, tps.data(), chosen, 1, CommitReports::Callback,
                                          &reports),
            0);
  ASSERT_TRUE(WaitFor([&] { return reports.size() == 1; }));
  EXPECT_EQ(reports.reports[0].err, 0);
  EXPECT_THAT(reports.reports[0].partitions, ElementsAre(Pair("/s:t", 0)));
  EXPECT_THAT(reports.reports[0].offsets, ElementsAre(offsets[1]));
  EXPECT_EQ(streams_consumer_committed(consumer, tps[0], &committed), 0);
  EXPECT_EQ(committed, offsets[1]);

  // Committing every position tells what the consumer committed: its position.
  ASSERT_EQ(streams_consumer_commit_all_async(consumer, CommitReports::Callback, &reports), 0);
  ASSERT_TRUE(WaitFor([&] { return reports.size() == 2; }));
  EXPECT_EQ(reports.reports[1].err, 0);
  EXPECT_THAT(reports.reports[1].partitions, ElementsAre(Pair("/s:t", 0)));
  EXPECT_THAT(reports.reports[1].offsets, ElementsAre(offsets[2] + 1));
  EXPECT_EQ(streams_consumer_committed(consumer, tps[0], &committed), 0);
  EXPECT_EQ(committed, offsets[2] + 1);
  EXPECT_EQ(streams_consumer_commit_all_sync(consumer), 0);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

TEST_F(StreamsConsumerTest, SeeksMoveThePositionInsideARowToItsStartAndEnd) {
  const std::vector<int64_t> offsets = ProduceValues("/s:t", 0, {"a", "b", "c", "d"});
  streams_consumer_t consumer = NewConsumer();
  Partitions tps("/s:t", {0});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 1), 0);
  ASSERT_EQ(PollUntil(consumer, AtLeast(4)).size(), 4u);

  ASSERT_EQ(streams_consumer_seek(consumer, tps[0], offsets[2]), 0);
  EXPECT_THAT(ValuesOf(PollUntil(consumer, AtLeast(2))), ElementsAre("c", "d"));
  ASSERT_EQ(streams_consumer_seek_to_beginning(consumer, tps.data(), 1), 0);
  EXPECT_THAT(ValuesOf(PollUntil(consumer, AtLeast(4))), ElementsAre("a", "b", "c", "d"));
  ASSERT_EQ(streams_consumer_seek_to_end(consumer, tps.data(), 1), 0);
  ProduceValues("/s:t", 0, {"new"});
  EXPECT_THAT(ValuesOf(PollUntil(consumer, AtLeast(1))), ElementsAre("new"));
  // A partition the consumer does not read cannot be moved.
  Partitions other("/s:t", {1});
  EXPECT_EQ(streams_consumer_seek(consumer, other[0], 0), ENOENT);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

TEST_F(StreamsConsumerTest, PauseAndResumeLoseAndRepeatNothing) {
  ProduceValues("/s:t", 0, {"a"});
  ProduceValues("/s:t", 1, {"x"});
  streams_consumer_t consumer = NewConsumer();
  Partitions tps("/s:t", {0, 1});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 2), 0);
  ASSERT_EQ(PollUntil(consumer, AtLeast(2)).size(), 2u);

  ASSERT_EQ(streams_consumer_pause(consumer, tps.data(), 1), 0);
  ProduceValues("/s:t", 0, {"b", "c"});
  ProduceValues("/s:t", 1, {"y"});
  // Only the running partition hands out its message.
  std::vector<Message> running = PollUntil(consumer, AtLeast(1));
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].value, "y");
  ASSERT_EQ(streams_consumer_resume(consumer, tps.data(), 1), 0);
  EXPECT_THAT(ValuesOf(PollUntil(consumer, AtLeast(2))), ElementsAre("b", "c"));
  ProduceValues("/s:t", 1, {"z"});
  EXPECT_THAT(ValuesOf(PollUntil(consumer, AtLeast(1))), ElementsAre("z"));
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

TEST_F(StreamsConsumerTest, ASeekKeepsAPausedPartitionPaused) {
  ProduceValues("/s:t", 0, {"a", "b"});
  streams_consumer_t consumer = NewConsumer();
  Partitions tps("/s:t", {0, 1});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 2), 0);
  ASSERT_EQ(PollUntil(consumer, AtLeast(2)).size(), 2u);

  ASSERT_EQ(streams_consumer_pause(consumer, tps.data(), 1), 0);
  ASSERT_EQ(streams_consumer_seek_to_beginning(consumer, tps.data(), 1), 0);
  ProduceValues("/s:t", 1, {"x"});
  ProduceValues("/s:t", 1, {"y"});
  // The running partition's messages come one poll after another; the sought one stays silent.
  EXPECT_THAT(ValuesOf(PollUntil(consumer, AtLeast(2))), ElementsAre("x", "y"));
  ASSERT_EQ(streams_consumer_resume(consumer, tps.data(), 1), 0);
  EXPECT_THAT(ValuesOf(PollUntil(consumer, AtLeast(2))), ElementsAre("a", "b"));
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// In a topic grown from no partitions the ids start at 1: a producer's partition 0 is the one
// with id 1. A consumer names partitions by id, and reads, commits and finds their cursors under
// those ids, however it came to hold them.
TEST_F(StreamsConsumerTest, PartitionsWhoseIdsDifferFromTheirIndexesAreReadUnderTheirIds) {
  cluster_.MakeStream("/g", /*autoCreate=*/true, /*partitions=*/0);
  {
    streams_producer_t maker = nullptr;
    streams_config_t config = NewConfig({});
    ASSERT_EQ(streams_producer_create(config, &maker), 0);
    streams_config_destroy(config);
    int partitions = -1;
    ASSERT_EQ(streams_producer_get_num_partitions(maker, "/g:t", &partitions), 0);
    ASSERT_EQ(partitions, 0);
    EXPECT_EQ(streams_producer_destroy(maker), 0);
    TovrinAdmin admin(nullptr, nullptr);
    ASSERT_EQ(admin.EditTopic("/g:t", 2), 0);
  }
  ProduceValues("/g:t", 0, {"a", "b"});
  ProduceValues("/g:t", 1, {"c"});
  const std::vector<Message> expected = {{"/g:t", 1, 1, std::nullopt, "a"},
                                         {"/g:t", 1, 2, std::nullopt, "b"},
                                         {"/g:t", 2, 1, std::nullopt, "c"}};
  const auto sorted = [](std::vector<Message> got) {
    for (Message& m : got) m.producer.clear();
    std::ranges::sort(got, {}, [](const Message& m) { return std::pair(m.partition, m.offset); });
    return got;
  };
  const char* topics[] = {"/g:t"};
  const struct {
    const char* name;
    std::vector<Setting> settings;
    bool assign;
  } ways[] = {{"subscribed alone", {}, false},
              {"subscribed in a group", {{"group.id", "grown"}}, false},
              {"assigned", {{"group.id", "grownassigned"}}, true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    streams_consumer_t consumer = NewConsumer(way.settings);
    Partitions tps("/g:t", {1, 2});
    if (way.assign) {
      ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 2), 0);
    } else {
      ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr),
                0);
    }
    EXPECT_EQ(sorted(PollUntil(consumer, AtLeast(3))), expected);
    if (!way.settings.empty()) {
      ASSERT_EQ(streams_consumer_commit_all_sync(consumer), 0);
      int64_t committed = -1;
      EXPECT_EQ(streams_consumer_committed(consumer, tps[0], &committed), 0);
      EXPECT_EQ(committed, 3);
      EXPECT_EQ(streams_consumer_committed(consumer, tps[1], &committed), 0);
      EXPECT_EQ(committed, 2);
    }
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  }
}

TEST_F(StreamsConsumerTest, WhereAPartitionWithoutACommitStarts) {
  int64_t last = ProduceValues("/s:t", 0, {"old"}).front();
  Partitions tps("/s:t", {0});
  struct Row {
    std::vector<Setting> settings;
    bool subscribe;
  };
  // "latest" with and without a group: only what comes after the start.
  const Row latest[] = {{{{"auto.offset.reset", "latest"}}, false},
                        {{{"auto.offset.reset", "latest"}, {"group.id", "g1"}}, true}};
  for (const Row& row : latest) {
    streams_consumer_t consumer = NewConsumer(row.settings);
    const char* topics[] = {"/s:t"};
    if (row.subscribe) {
      ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr),
                0);
    } else {
      ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 1), 0);
    }
    // The partition has started once its position is known.
    ASSERT_TRUE(WaitFor([&] {
      int64_t position = -1;
      streams_consumer_record_t* records = nullptr;
      uint32_t count = 0;
      EXPECT_EQ(streams_consumer_poll(consumer, 10, &records, &count), 0);
      EXPECT_EQ(Drain(records, count).size(), 0u);
      return streams_consumer_position(consumer, tps[0], &position) == 0 && position == last + 1;
    }));
    last = ProduceValues("/s:t", 0, {"fresh"}).front();
    std::vector<Message> got = PollUntil(consumer, [](const std::vector<Message>& m) {
      return !m.empty() && m.back().value == "fresh";
    });
    EXPECT_THAT(ValuesOf(got), ElementsAre("fresh")) << row.subscribe;
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  }

  // "none" without a commit: every poll reports the partition, with no message, until a seek.
  streams_consumer_t consumer = NewConsumer({{"auto.offset.reset", "none"}});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 1), 0);
  int reports = 0;
  ASSERT_TRUE(WaitFor([&] {
    streams_consumer_record_t* records = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(streams_consumer_poll(consumer, 10, &records, &count), 0);
    for (uint32_t r = 0; r < count; ++r) {
      int partition = -1;
      uint32_t messages = 0;
      EXPECT_EQ(TopicOf(records[r], &partition), "/s:t");
      EXPECT_EQ(streams_consumer_record_get_message_count(records[r], &messages), 0);
      EXPECT_EQ(messages, 0u);
      ++reports;
      streams_consumer_record_destroy(records[r]);
    }
    return reports >= 2;
  }));
  ASSERT_EQ(streams_consumer_seek_to_beginning(consumer, tps.data(), 1), 0);
  EXPECT_EQ(ValuesOf(PollUntil(consumer, AtLeast(1))).front(), "old");
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

TEST_F(StreamsConsumerTest, AnEndOfPartitionMessageMarksEachEnd) {
  ProduceValues("/s:t", 0, {"a"});
  streams_consumer_t consumer = NewConsumer({{"streams.zerooffset.record.on.eof", "true"}});
  Partitions tps("/s:t", {0});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 1), 0);
  auto marker = [](const Message& m) { return m.offset == 0 && m.value.empty(); };
  std::vector<Message> got = PollUntil(
      consumer, [&](const std::vector<Message>& m) { return !m.empty() && marker(m.back()); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, "a");
  ProduceValues("/s:t", 0, {"b"});
  got = PollUntil(consumer,
                  [&](const std::vector<Message>& m) { return !m.empty() && marker(m.back()); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, "b");
  EXPECT_EQ(got[1].key, std::nullopt);
  EXPECT_EQ(got[1].producer, "");
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

TEST_F(StreamsConsumerTest, TopicListsComeInNameOrderAndAreFreedWithFree) {
  cluster_.MakeStream("/l");
  CreateTopic("/l:t2", 5);
  CreateTopic("/l:t1", 2);
  CreateTopic("/l:u", 1);
  streams_consumer_t consumer = NewConsumer({{"streams.consumer.default.stream", "/l"}});
  auto list = [&](const char* name) {
    char** names = nullptr;
    int32_t* partitions = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(streams_consumer_list_topics(consumer, name, &names, &partitions, &count), 0);
    std::vector<std::pair<std::string, int>> topics;
    for (uint32_t i = 0; i < count; ++i) {
      topics.emplace_back(names[i], partitions[i]);
      std::free(names[i]);
    }
    std::free(names);
    std::free(partitions);
    return topics;
  };
  EXPECT_THAT(list("/l"), ElementsAre(Pair("/l:t1", 2), Pair("/l:t2", 5), Pair("/l:u", 1)));
  EXPECT_THAT(list("/l:t.*"), ElementsAre(Pair("/l:t1", 2), Pair("/l:t2", 5)));
  EXPECT_THAT(list("/l:t1"), ElementsAre(Pair("/l:t1", 2)));
  EXPECT_THAT(list("t1"), ElementsAre(Pair("/l:t1", 2)));
  EXPECT_THAT(list(nullptr), testing::SizeIs(3));

  uint32_t partitions = 0;
  EXPECT_EQ(streams_consumer_get_num_partitions(consumer, "/l:t2", &partitions), 0);
  EXPECT_EQ(partitions, 5u);
  EXPECT_EQ(streams_consumer_get_num_partitions(consumer, "/l:gone", &partitions), ENOENT);
  EXPECT_EQ(partitions, 0u);
  EXPECT_EQ(streams_consumer_get_num_partitions(consumer, "/l:bad/name", &partitions), EINVAL);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

TEST_F(StreamsConsumerTest, SubscriptionAndAssignmentAreTheCallersToFree) {
  CreateTopic("/s:two", 2);
  streams_consumer_t consumer = NewConsumer();
  streams_topic_partition_t* assigned = nullptr;
  uint32_t count = 9;
  EXPECT_EQ(streams_consumer_get_assignment(consumer, &assigned, &count), 0);
  EXPECT_EQ(count, 0u);
  std::free(assigned);
  char** topics = nullptr;
  EXPECT_EQ(streams_consumer_get_subscription(consumer, &topics, &count), 0);
  EXPECT_EQ(topics, nullptr);

  const char* names[] = {"/s:two"};
  ASSERT_EQ(streams_consumer_subscribe_topics(consumer, names, 1, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(streams_consumer_get_subscription(consumer, &topics, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(topics[0], "/s:two");
  std::free(topics[0]);
  std::free(topics);
  std::set<int> ids;
  ASSERT_TRUE(WaitFor([&] {
    ids.clear();
    EXPECT_EQ(streams_consumer_get_assignment(consumer, &assigned, &count), 0);
    for (uint32_t i = 0; i < count; ++i) {
      int id = -1;
      const char* name = nullptr;
      EXPECT_EQ(streams_topic_partition_get_partition_id(assigned[i], &id), 0);
      EXPECT_EQ(streams_topic_partition_get_topic_name(assigned[i], &name), 0);
      EXPECT_STREQ(name, "/s:two");
      ids.insert(id);
      EXPECT_EQ(streams_topic_partition_destroy(assigned[i]), 0);
    }
    std::free(assigned);
    return ids.size() == 2;
  }));
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

TEST_F(StreamsConsumerTest, AGroupSharesPartitionsAndMovesThemWithCallbacks) {
  CreateTopic("/s:g", 4);
  for (int p = 0; p < 4; ++p) ProduceValues("/s:g", p, {"m" + std::to_string(p)});
  const char* topics[] = {"/s:g"};
  Rebalances firstEvents;
  Rebalances secondEvents;
  streams_consumer_t first = NewConsumer({{"group.id", "readers"}});
  ASSERT_EQ(streams_consumer_subscribe_topics(first, topics, 1, Rebalances::Assigned,
                                              Rebalances::Revoked, &firstEvents),
            0);
  // Polls let the consumer take its partitions and read them.
  std::vector<Message> firstGot = PollUntil(first, AtLeast(4));
  EXPECT_EQ(firstEvents.held(), (std::set<int>{0, 1, 2, 3}));
  ASSERT_EQ(streams_consumer_commit_all_sync(first), 0);

  streams_consumer_t second = NewConsumer({{"group.id", "readers"}});
  ASSERT_EQ(streams_consumer_subscribe_topics(second, topics, 1, Rebalances::Assigned,
                                              Rebalances::Revoked, &secondEvents),
            0);
  ASSERT_TRUE(WaitFor([&] {
    streams_consumer_record_t* records = nullptr;
    uint32_t count = 0;
    for (streams_consumer_t c : {first, second}) {
      streams_consumer_poll(c, 10, &records, &count);
      Drain(records, count);
    }
    std::set<int> a = firstEvents.held();
    std::set<int> b = secondEvents.held();
    if (a.size() != 2 || b.size() != 2) return false;
    a.merge(b);
    return a.size() == 4;
  }));
  EXPECT_GE(firstEvents.count('r'), 1u);
  // The second starts at the cursors the first committed: nothing is read twice.
  ProduceValues("/s:g", 0, {"n0"});
  ProduceValues("/s:g", 3, {"n3"});
  std::vector<Message> after;
  ASSERT_TRUE(WaitFor([&] {
    for (streams_consumer_t c : {first, second}) {
      streams_consumer_record_t* records = nullptr;
      uint32_t count = 0;
      streams_consumer_poll(c, 10, &records, &count);
      for (Message& m : Drain(records, count)) after.push_back(std::move(m));
    }
    return after.size() >= 2;
  }));
  std::set<std::string> values;
  for (const Message& m : after) values.insert(m.value);
  EXPECT_EQ(values, (std::set<std::string>{"n0", "n3"}));
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(streams_consumer_destroy(second), 0);
  EXPECT_EQ(streams_consumer_destroy(first), 0);
}

TEST_F(StreamsConsumerTest, AnUnsubscriptionThatFailsIsSentAgain) {
  CreateTopic("/s:u1", 2);
  CreateTopic("/s:u2", 1);
  const char* both[] = {"/s:u1", "/s:u2"};
  const char* second[] = {"/s:u2"};
  const char* first[] = {"/s:u1"};
  auto heldCount = [](streams_consumer_t consumer) {
    streams_topic_partition_t* assigned = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(streams_consumer_get_assignment(consumer, &assigned, &count), 0);
    for (uint32_t i = 0; i < count; ++i) streams_topic_partition_destroy(assigned[i]);
    std::free(assigned);
    return count;
  };
  streams_consumer_t leaver = NewConsumer({{"group.id", "unsubscribers"}});
  // The consumer's first pass over its subscriptions, which finds none, is over: the next comes
  // only after minutes. A pass that ran after the subscription would send a call of its own, which
  // the fault below could meet in place of the unsubscription.
  ASSERT_TRUE(WaitFor([] { return test::AllSleepInTimedWaits("vesk-subrefresh"); }));
  ASSERT_EQ(streams_consumer_subscribe_topics(leaver, both, 2, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(WaitFor([&] { return heldCount(leaver) == 3; }));

  // The next subscription call is the one that drops the first topic.
  const test::Procedure subscriptions(ProgramId::TovrinServer, ListenerSubscriptionProc);
  const size_t before = cluster_.Count(subscriptions);
  test::Fault refused = cluster_.FailNext(subscriptions, EIO);
  ASSERT_EQ(streams_consumer_subscribe_topics(leaver, second, 1, nullptr, nullptr, nullptr), 0);
  refused.AwaitHits();
  const SubscriptionRequest failed =
      cluster_.Messages<SubscriptionRequest>(subscriptions).at(before);
  ASSERT_THAT(failed.unsubscriptiontopics(), ElementsAre("u1"));
  ASSERT_EQ(failed.subscriptiontopics_size(), 0);
  // Another member gets both partitions of the topic once the group has let the first member go.
  streams_consumer_t taker = NewConsumer({{"group.id", "unsubscribers"}});
  ASSERT_EQ(streams_consumer_subscribe_topics(taker, first, 1, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(WaitFor([&] {
    PollUntil(taker, [](const std::vector<Message>&) { return true; });
    return heldCount(taker) == 2;
  }));
  EXPECT_EQ(heldCount(leaver), 1u);
  ProduceValues("/s:u1", 0, {"a"});
  ProduceValues("/s:u1", 1, {"b"});
  std::multiset<std::string> values;
  for (const Message& m : PollUntil(taker, AtLeast(2))) values.insert(m.value);
  EXPECT_EQ(values, (std::multiset<std::string>{"a", "b"}));
  EXPECT_EQ(streams_consumer_destroy(taker), 0);
  EXPECT_EQ(streams_consumer_destroy(leaver), 0);
}

TEST_F(StreamsConsumerTest, DestroyEndsABlockedPollAndWaitsForQueuedCommits) {
  ProduceValues("/s:t", 0, {"a"});
  streams_consumer_t consumer = NewConsumer();
  Partitions tps("/s:t", {0});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 1), 0);
  ASSERT_EQ(PollUntil(consumer, AtLeast(1)).size(), 1u);

  std::atomic<int> result = -1;
  std::atomic<pid_t> pollerTid = 0;
  std::thread poller([&] {
    streams_consumer_record_t* records = nullptr;
    uint32_t count = 0;
    pollerTid = static_cast<pid_t>(syscall(SYS_gettid));
    result = streams_consumer_poll(consumer, 0, &records, &count);  // No limit.
    EXPECT_EQ(count, 0u);
  });
  // The poll is inside the consumer once its thread sleeps on a futex.
  ASSERT_TRUE(WaitFor([&] { return pollerTid != 0 && SleepsOnFutex(pollerTid); }));
  CommitReports reports;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(streams_consumer_commit_all_async(consumer, CommitReports::Callback, &reports), 0);
  }
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  poller.join();
  EXPECT_EQ(result, EINVAL);
  // Every queued commit calls back: done, or refused by the closed consumer.
  ASSERT_TRUE(WaitFor([&] { return reports.size() == 8; }));
  for (const CommitReport& report : reports.reports) {
    EXPECT_THAT(report.err, testing::AnyOf(0, EINVAL));
  }
}

// The first of two commits of a partition, an asynchronous one, is held on its way to the server:
// the second, made after it, is written after it, so the cursor ends where the later commit put it.
TEST_F(StreamsConsumerTest, CommitsAfterAnAsynchronousOneAreWrittenAfterIt) {
  ProduceValues("/s:t", 0, {"a", "b"});
  const test::Procedure cursorWrite{ProgramId::DBServer, JsonUpdateAndGetProc};
  for (const bool secondSync : {false, true}) {
    SCOPED_TRACE(secondSync ? "then a synchronous one" : "then another asynchronous one");
    const std::string group = secondSync ? "orderlysync" : "orderly";
    streams_consumer_t consumer = NewConsumer({{"group.id", group.c_str()}});
    Partitions tps("/s:t", {0});
    ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 1), 0);
    ASSERT_EQ(PollUntil(consumer, AtLeast(2)).size(), 2u);
    CommitReports reports;
    test::Fault held = cluster_.HoldNext(cursorWrite);
    int64_t first = 2;
    ASSERT_EQ(streams_consumer_commit_async(consumer, tps.data(), &first, 1,
                                            CommitReports::Callback, &reports),
              0);
    held.AwaitHits();
    int64_t second = 3;
    std::thread committer([&] {
      if (secondSync) {
        EXPECT_EQ(streams_consumer_commit_sync(consumer, tps.data(), &second, 1), 0);
      } else {
        EXPECT_EQ(streams_consumer_commit_async(consumer, tps.data(), &second, 1,
                                                CommitReports::Callback, &reports),
                  0);
      }
    });
    // Time for the second to overtake the first, were it let.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.Release();
    committer.join();
    const size_t asynchronous = secondSync ? 1 : 2;
    ASSERT_TRUE(WaitFor([&] { return reports.size() == asynchronous; }));
    for (const CommitReport& report : reports.reports) EXPECT_EQ(report.err, 0);
    int64_t committed = -1;
    EXPECT_EQ(streams_consumer_committed(consumer, tps[0], &committed), 0);
    EXPECT_EQ(committed, 3);
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
    // And so does the group's cursor row.
    streams_consumer_t reader = NewConsumer({{"group.id", group.c_str()}});
    ASSERT_EQ(streams_consumer_assign_partitions(reader, tps.data(), 1), 0);
    EXPECT_EQ(streams_consumer_committed(reader, tps[0], &committed), 0);
    EXPECT_EQ(committed, 3);
    EXPECT_EQ(streams_consumer_destroy(reader), 0);
  }
}

// A cursor write given up after its time-out is read back, and written again only where it never
// landed: not over a later commit of the same member, which would take the cursor back.
TEST_F(StreamsConsumerTest, ACursorWriteGivenUpDoesNotLandOverALaterCommit) {
  ProduceValues("/s:t", 0, {"a", "b", "c"});
  const test::Procedure cursorWrite{ProgramId::DBServer, JsonUpdateAndGetProc};
  streams_consumer_t consumer = NewConsumer({{"group.id", "rewind"}});
  Partitions tps("/s:t", {0});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 1), 0);
  ASSERT_EQ(PollUntil(consumer, AtLeast(3)).size(), 3u);
  const int timeout = RpcBinding::timeoutSeconds_.exchange(1);
  test::Fault held = cluster_.HoldNext(cursorWrite);
  int earlierResult = -1;
  std::thread earlier([&] {
    int64_t offset = 2;
    earlierResult = streams_consumer_commit_sync(consumer, tps.data(), &offset, 1);
  });
  held.AwaitHits();
  int64_t later = 3;
  EXPECT_EQ(streams_consumer_commit_sync(consumer, tps.data(), &later, 1), 0);
  earlier.join();
  RpcBinding::timeoutSeconds_ = timeout;
  held.Release();
  EXPECT_EQ(earlierResult, 0);
  int64_t committed = -1;
  EXPECT_EQ(streams_consumer_committed(consumer, tps[0], &committed), 0);
  EXPECT_EQ(committed, 3);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  streams_consumer_t reader = NewConsumer({{"group.id", "rewind"}});
  ASSERT_EQ(streams_consumer_assign_partitions(reader, tps.data(), 1), 0);
  EXPECT_EQ(streams_consumer_committed(reader, tps[0], &committed), 0);
  EXPECT_EQ(committed, 3);
  EXPECT_EQ(streams_consumer_destroy(reader), 0);
}

// The callback may destroy the consumer, also while another commit waits behind its own: that one
// writes nothing and is told so.
TEST_F(StreamsConsumerTest, AnAsynchronousCommitsCallbackCanDestroyItsConsumer) {
  ProduceValues("/s:t", 0, {"a"});
  const test::Procedure cursorWrite{ProgramId::DBServer, JsonUpdateAndGetProc};
  for (const bool another : {false, true}) {
    SCOPED_TRACE(another ? "another commit behind" : "alone");
    // With a group the commit writes a cursor row on a thread of the library.
    streams_consumer_t consumer = NewConsumer({{"group.id", another ? "closers" : "lonecloser"}});
    Partitions tps("/s:t", {0});
    ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 1), 0);
    ASSERT_EQ(PollUntil(consumer, AtLeast(1)).size(), 1u);
    struct Ctx {
      streams_consumer_t consumer;
      std::atomic<int> committed = -1;
      std::atomic<int> destroyed = -1;
    } ctx{consumer};
    std::optional<test::Fault> held;
    if (another) held.emplace(cluster_.HoldNext(cursorWrite));
    ASSERT_EQ(streams_consumer_commit_all_async(
                  consumer,
                  [](int32_t err, streams_topic_partition_t*, int64_t*, uint32_t, void* arg) {
                    auto* c = static_cast<Ctx*>(arg);
                    c->committed = err;
                    c->destroyed = streams_consumer_destroy(c->consumer);
                  },
                  &ctx),
              0);
    CommitReports behind;
    // The callback is handed the program's own offsets: they stay until it has come.
    int64_t offset = 5;
    if (another) {
      held->AwaitHits();
      ASSERT_EQ(streams_consumer_commit_async(consumer, tps.data(), &offset, 1,
                                              CommitReports::Callback, &behind),
                0);
      held->Release();
    }
    ASSERT_TRUE(WaitFor([&] { return ctx.destroyed != -1; }));
    EXPECT_EQ(ctx.committed, 0);
    EXPECT_EQ(ctx.destroyed, 0);
    if (another) {
      ASSERT_TRUE(WaitFor([&] { return behind.size() == 1; }));
      EXPECT_EQ(behind.reports[0].err, EINVAL);
    }
  }
}

// The consumer on a write queue of one thread, which then runs every commit, helper fetch and
// producer job of the process.
class StreamsConsumerOnOneQueueThreadTest : public StreamsConsumerTest {
 protected:
  void SetUp() override {
    // The queue starts with the process's first client and keeps its size, so only in a process
    // of its own, as CTest gives it, does the fixture get a queue of one thread.
    posix::setWriterThreads(1);
    fs_ = hdfsConnect("default", 0);
    ASSERT_NE(fs_, nullptr);
    StreamsConsumerTest::SetUp();
  }
  void TearDown() override {
    StreamsConsumerTest::TearDown();
    EXPECT_EQ(hdfsDisconnect(fs_), 0);
  }

  hdfsFS fs_ = nullptr;
};

// A commit callback that commits again keeps its consumer committing for as long as it likes: the
// queue's other work, here a producer's put, still has its turns in between.
TEST_F(StreamsConsumerOnOneQueueThreadTest, CommitsWithoutEndLeaveTheQueueToOtherWork) {
  ProduceValues("/s:t", 0, {"a"});
  streams_consumer_t consumer = NewConsumer({{"group.id", "tireless"}});
  Partitions tps("/s:t", {0});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 1), 0);
  ASSERT_EQ(PollUntil(consumer, AtLeast(1)).size(), 1u);
  struct Chain {
    streams_consumer_t consumer;
    std::atomic<bool> stop = false;
    std::atomic<int> commits = 0;
    std::atomic<int> failures = 0;
    std::atomic<bool> ended = false;

    static void Callback(int32_t err, streams_topic_partition_t*, int64_t*, uint32_t, void* arg) {
      auto* self = static_cast<Chain*>(arg);
      if (err != 0) self->failures.fetch_add(1);
      self->commits.fetch_add(1);
      if (self->stop.load() ||
          streams_consumer_commit_all_async(self->consumer, Callback, self) != 0) {
        self->ended = true;
      }
    }
  } chain{consumer};
  ASSERT_EQ(streams_consumer_commit_all_async(consumer, Chain::Callback, &chain), 0);
  ASSERT_TRUE(WaitFor([&] { return chain.commits.load() >= 3; }));

  std::atomic<bool> produced = false;
  std::thread producer([&] {
    ProduceValues("/s:t", 1, {"b"});
    produced = true;
  });
  const bool putWentThrough = WaitFor([&] { return produced.load(); }, std::chrono::seconds(20));
  const bool stillCommitting = !chain.ended.load();
  chain.stop = true;
  producer.join();
  ASSERT_TRUE(WaitFor([&] { return chain.ended.load(); }));
  EXPECT_TRUE(putWentThrough);
  EXPECT_TRUE(stillCommitting);
  EXPECT_EQ(chain.failures.load(), 0);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

TEST_F(StreamsConsumerTest, AnAsynchronousCommitMadeBeforeALeaveDoesNotTakeTheCursorBack) {
  LeaveBehindAsynchronousCommits("/s:leave", "leavers", /*seekBack=*/false);
  LeaveBehindAsynchronousCommits("/s:leaveseek", "seekers", /*seekBack=*/true);
}

// The same where the leave, the commits and their callbacks share one queue thread.
TEST_F(StreamsConsumerOnOneQueueThreadTest, AnAsynchronousCommitMadeBeforeALeaveWaitsItsTurn) {
  LeaveBehindAsynchronousCommits("/s:leave1", "leavers1", /*seekBack=*/false,
                                 /*oneQueueThread=*/true);
}

TEST_F(StreamsConsumerTest, DestroyEndsFetchersThatWaitForBufferMemory) {
  std::vector<std::string> values(2000, std::string(300, 'm'));
  ProduceValues("/s:t", 0, values);
  ProduceValues("/s:t", 1, values);
  // Far less memory than the rows: once a poll has taken some, the fetchers wait for more.
  streams_consumer_t consumer = NewConsumer({{"buffer.memory", "65536"}});
  Partitions tps("/s:t", {0, 1});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 2), 0);
  EXPECT_FALSE(PollUntil(consumer, AtLeast(1)).empty());
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  EXPECT_TRUE(WaitFor(test::NoConsumerThreads));
}

// A program makes consumers one after another and side by side, lone and in a group: each reads
// every message, and one that is destroyed leaves none of its threads behind for the next.
TEST_F(StreamsConsumerTest, ConsumersOneAfterAnotherAndSideBySideEachReadEverything) {
  ProduceValues("/s:t", 0, {"a", "b"});
  ProduceValues("/s:t", 1, {"c"});
  const char* topics[] = {"/s:t"};
  Partitions tps("/s:t", {0, 1});
  // Without a commit a new member of the group starts at the beginning too.
  auto start = [&](bool inGroup) {
    streams_consumer_t consumer =
        NewConsumer(inGroup ? std::vector<Setting>{{"group.id", "turns"}} : std::vector<Setting>{});
    EXPECT_EQ(
        inGroup ? streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr)
                : streams_consumer_assign_partitions(consumer, tps.data(), tps.size()),
        0);
    return consumer;
  };
  auto sorted = [](std::vector<Message> got) {
    std::multiset<std::string> values;
    for (const Message& m : got) values.insert(m.value);
    return values;
  };
  const std::multiset<std::string> all = {"a", "b", "c"};

  for (const bool inGroup : {false, true, false, true}) {
    streams_consumer_t consumer = start(inGroup);
    EXPECT_EQ(sorted(PollUntil(consumer, AtLeast(3))), all) << inGroup;
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
    ASSERT_TRUE(WaitFor(test::NoConsumerThreads)) << inGroup;
  }

  streams_consumer_t both[] = {start(false), start(false)};
  std::vector<Message> got[2];
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < 2; ++i) {
      streams_consumer_record_t* records = nullptr;
      uint32_t count = 0;
      EXPECT_EQ(streams_consumer_poll(both[i], 10, &records, &count), 0);
      for (Message& m : Drain(records, count)) got[i].push_back(std::move(m));
    }
    return got[0].size() >= 3 && got[1].size() >= 3;
  }));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sorted(got[i]), all) << i;
    EXPECT_EQ(streams_consumer_destroy(both[i]), 0);
  }
  EXPECT_TRUE(WaitFor(test::NoConsumerThreads));
}

// Records that a producer thread keeps sending, round the partitions of a topic, until it is told
// to stop; each value is "r" and a number. Those the producer acknowledged are kept.
class SteadyProducer {
 public:
  SteadyProducer(const char* topic, int partitions) {
    streams_config_t config = NewConfig({{"streams.buffer.max.time.ms", "10"}});
    EXPECT_EQ(streams_producer_create(config, &producer_), 0);
    streams_config_destroy(config);
    for (int p = 0; p < partitions; ++p) {
      streams_topic_partition_t tp = nullptr;
      EXPECT_EQ(streams_topic_partition_create(topic, p, &tp), 0);
      partitions_.push_back(tp);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~SteadyProducer() {
    Stop();
    EXPECT_EQ(streams_producer_destroy(producer_), 0);
    for (streams_topic_partition_t tp : partitions_) streams_topic_partition_destroy(tp);
  }

  // Sends no more records and waits until each one sent has been called back.
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    EXPECT_EQ(streams_producer_flush(producer_), 0);
  }
  size_t sent() const { return next_.load(); }
  std::set<std::string> acknowledged() {
    const std::lock_guard lock(mutex_);
    return acknowledged_;
  }

 private:
  struct Sent {
    SteadyProducer* self;
    std::string value;
    streams_producer_record_t record = nullptr;
  };

  void Run() {
    while (!stop_) {
      const size_t n = next_++;
      auto* sent = new Sent{this, "r" + std::to_string(n)};
      EXPECT_EQ(
          streams_producer_record_create(partitions_[n % partitions_.size()], nullptr, 0,
                                         sent->value.data(), sent->value.size(), &sent->record),
          0);
      EXPECT_EQ(streams_producer_send(producer_, sent->record, &SteadyProducer::Done, sent), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  static void Done(int32_t err, streams_producer_record_t record, int, int64_t, void* ctx) {
    auto* sent = static_cast<Sent*>(ctx);
    if (err == 0) {
      const std::lock_guard lock(sent->self->mutex_);
      sent->self->acknowledged_.insert(sent->value);
    }
    streams_producer_record_destroy(record);
    delete sent;
  }

  streams_producer_t producer_ = nullptr;
  std::vector<streams_topic_partition_t> partitions_;
  std::atomic<bool> stop_ = false;
  std::atomic<size_t> next_ = 0;
  std::mutex mutex_;
  std::set<std::string> acknowledged_;
  std::thread thread_;
};

// Members join and leave a group while records keep coming. Each member starts a partition that
// the group has no cursor of at its end, and commits only when told to or, in the second row,
// automatically: whichever member holds a partition, every acknowledged record reaches one.
TEST_F(StreamsConsumerTest, RecordsComingWhileMembersJoinAndLeaveEachReachAMember) {
  constexpr int kPartitions = 4;
  struct Row {
    const char* name;
    std::vector<Setting> settings;
  };
  const Row rows[] = {
      {"commits on revoke only", {{"enable.auto.commit", "false"}}},
      {"automatic commits", {{"enable.auto.commit", "true"}, {"auto.commit.interval.ms", "100"}}},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string topic = "/s:churn" + std::to_string(round);
    const std::string group = "churners" + std::to_string(round++);
    CreateTopic(topic.c_str(), kPartitions);
    const char* topics[] = {topic.c_str()};
    std::vector<Setting> settings = row.settings;
    settings.insert(settings.end(), {{"group.id", group.c_str()}, {"auto.offset.reset", "latest"}});
    auto join = [&] {
      streams_consumer_t member = NewConsumer(settings);
      EXPECT_EQ(streams_consumer_subscribe_topics(member, topics, 1, nullptr, nullptr, nullptr), 0);
      return member;
    };
    std::vector<streams_consumer_t> members;
    std::set<std::string> got;
    auto pollAll = [&] {
      for (streams_consumer_t member : members) {
        streams_consumer_record_t* records = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(streams_consumer_poll(member, 5, &records, &count), 0);
        for (Message& m : Drain(records, count)) got.insert(m.value);
      }
    };
    // Every partition held once over the members. Nobody reads meanwhile, so that a partition
    // changes hands while its owner lags behind its records.
    auto settled = [&](size_t expectMembers) {
      return WaitFor([&] {
        if (members.size() != expectMembers) return false;
        size_t held = 0;
        std::set<int> all;
        for (streams_consumer_t member : members) {
          const std::set<int> ids = AssignedIdsOf(member);
          if (ids.empty()) return false;
          held += ids.size();
          all.insert(ids.begin(), ids.end());
        }
        return held == kPartitions && all.size() == kPartitions;
      });
    };

    members.push_back(join());
    ASSERT_TRUE(settled(1));
    // The first member has found where each partition ends before the records begin.
    for (int p = 0; p < kPartitions; ++p) {
      Partitions tp(topic.c_str(), {p});
      int64_t position = -1;
      ASSERT_TRUE(WaitFor([&] {
        pollAll();
        return streams_consumer_position(members[0], tp[0], &position) == 0;
      }));
    }
    auto producer = std::make_unique<SteadyProducer>(topic.c_str(), kPartitions);
    ASSERT_TRUE(WaitFor([&] {
      pollAll();
      return got.size() >= 20;
    }));
    // Records pile up unread before each change of members.
    auto lagBehind = [&] {
      const size_t mark = producer->sent();
      EXPECT_TRUE(WaitFor([&] { return producer->sent() >= mark + 100; }));
    };
    // Once the partitions have settled, the members read every record acknowledged by then.
    auto readsAllAcknowledged = [&](const char* step) {
      const std::set<std::string> acknowledged = producer->acknowledged();
      std::vector<std::string> missing;
      (void)WaitFor(
          [&] {
            pollAll();
            missing.clear();
            std::ranges::set_difference(acknowledged, got, std::back_inserter(missing));
            return missing.empty();
          },
          std::chrono::seconds(20));
      EXPECT_THAT(missing, testing::IsEmpty())
          << step << ": " << missing.size() << " of " << acknowledged.size() << " missing";
    };
    const struct {
      const char* name;
      bool joins;
    } steps[] = {{"a second joins", true},
                 {"a third joins", true},
                 {"the first leaves", false},
                 {"the second leaves", false}};
    for (const auto& step : steps) {
      lagBehind();
      if (step.joins) {
        members.push_back(join());
      } else {
        EXPECT_EQ(streams_consumer_destroy(members[0]), 0);
        members.erase(members.begin());
      }
      ASSERT_TRUE(settled(members.size())) << step.name;
      readsAllAcknowledged(step.name);
    }
    producer->Stop();
    EXPECT_GT(producer->acknowledged().size(), 400u);
    readsAllAcknowledged("the records stop");
    producer.reset();
    for (streams_consumer_t member : members) EXPECT_EQ(streams_consumer_destroy(member), 0);
  }
}

// The key where partition `id` of the first incarnation of topic `topic` begins.
std::string PartitionStart(int id, const std::string& topic) {
  char prefix[16];
  std::snprintf(prefix, sizeof(prefix), "%03x", id);
  return std::string("\x03p") + prefix + "t" + topic + ":00000001";
}

TEST_F(StreamsConsumerTest, EveryMessageComesOnceInOrderAcrossASplitAndAMovedTablet) {
  constexpr int kPartitions = 8;
  constexpr int kPerRound = 100;
  // Its writers compress the message rows.
  cluster_.MakeStream("/c", /*autoCreate=*/false, /*partitions=*/1, /*clientCompression=*/true);
  CreateTopic("/c:m", kPartitions);
  streams_consumer_t consumer = NewConsumer({{"buffer.memory", "262144"}});
  const char* topics[] = {"/c:m"};
  ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);

  std::atomic<int> total = 0;
  std::atomic<bool> stop = false;
  std::vector<Message> got;
  std::thread reader([&] {
    got = PollUntil(consumer, [&](const std::vector<Message>& m) {
      total = static_cast<int>(m.size());
      return stop.load();
    });
  });
  auto produceRound = [&](int round) {
    for (int p = 0; p < kPartitions; ++p) {
      std::vector<std::string> values;
      for (int i = 0; i < kPerRound; ++i) {
        values.push_back(std::to_string(round * kPerRound + i) + std::string(200, 'x'));
      }
      ProduceValues("/c:m", p, values);
    }
  };
  // Each stage waits for the reading to get past the one before; a stall ends them all.
  bool reading = true;
  auto readUpTo = [&](int count) {
    reading = reading && WaitFor([&] { return total >= count; });
    EXPECT_TRUE(reading) << total << " read of " << count;
  };
  produceRound(0);
  readUpTo(kPartitions * kPerRound / 2);
  cluster_.SplitTablet("/c", PartitionStart(4, "m"));
  produceRound(1);
  readUpTo(kPartitions * kPerRound * 3 / 2);
  const uint32_t cid = cluster_.TabletsOf("/c").back().fid.cid;
  cluster_.MoveTablet("/c", PartitionStart(1, "m"), cid);
  produceRound(2);
  readUpTo(kPartitions * kPerRound * 3);
  stop = true;
  reader.join();

  std::map<int, std::vector<int>> byPartition;
  for (const Message& m : got) byPartition[m.partition].push_back(std::stoi(m.value));
  std::vector<int> expected(3 * kPerRound);
  std::iota(expected.begin(), expected.end(), 0);
  for (int p = 0; p < kPartitions; ++p) EXPECT_EQ(byPartition[p], expected) << "partition " << p;
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// Fetch replies are lost, after the fetches were carried out, while the partitions' tablets split,
// move and merge. After each step every partition is read on to its end, each message once and in
// order: a partition whose fetch outcome was not known is scanned again, wherever its tablet went.
// A stall is rare for any one step, so the steps are many.
TEST_F(StreamsConsumerTest, APartitionWhoseFetchReplyWasLostWhileItsTabletsChangedIsReadOn) {
  constexpr int kPartitions = 4;
  constexpr int kSteps = 24;
  constexpr int kPerStep = 20;
  constexpr test::Procedure kFetch{ProgramId::TovrinServer, MessageFetchProc};
  cluster_.MakeStream("/lost", /*autoCreate=*/false, /*partitions=*/1);
  CreateTopic("/lost:m", kPartitions);
  streams_consumer_t consumer = NewConsumer();
  const char* topics[] = {"/lost:m"};
  ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);

  // Each partition's messages as read: offset and value; and how many values of each have come,
  // which copies of a value do not raise.
  std::map<int, std::vector<std::pair<int64_t, int>>> byPartition;
  std::array<std::atomic<int>, kPartitions> distinct{};
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    size_t seen = 0;
    std::array<std::set<int>, kPartitions> values;
    (void)PollUntil(consumer, [&](const std::vector<Message>& m) {
      for (; seen < m.size(); ++seen) {
        const Message& message = m[seen];
        byPartition[message.partition].emplace_back(message.offset, std::stoi(message.value));
        values.at(message.partition).insert(std::stoi(message.value));
        distinct.at(message.partition) = static_cast<int>(values.at(message.partition).size());
      }
      return stop.load();
    });
  });
  bool reading = true;
  for (int step = 0; step < kSteps && reading; ++step) {
    // Replies of the next fetches, long polls and helpers alike, are lost as the tablets change.
    test::Fault lost = cluster_.DropNextReply(kFetch, 2);
    for (int p = 0; p < kPartitions; ++p) {
      std::vector<std::string> values;
      for (int i = 0; i < kPerStep; ++i) values.push_back(std::to_string(step * kPerStep + i));
      ProduceValues("/lost:m", p, values);
    }
    const int p = 1 + step % (kPartitions - 1);
    switch (step % 3) {
      case 0:
        cluster_.SplitTablet("/lost", PartitionStart(p, "m"));
        break;
      case 1: {
        const std::vector<test::Tablet> tablets = cluster_.TabletsOf("/lost");
        cluster_.MoveTablet("/lost", tablets.back().start, tablets.front().fid.cid);
        break;
      }
      case 2: {
        const std::vector<test::Tablet> tablets = cluster_.TabletsOf("/lost");
        if (tablets.size() > 2) cluster_.MergeTablets("/lost", tablets[1].start);
        break;
      }
    }
    // A put whose connection the lost reply closed is sent again, and may be stored twice: the
    // copies count for nothing.
    const int expected = (step + 1) * kPerStep;
    reading = WaitFor(
        [&] {
          return std::ranges::all_of(distinct, [&](const auto& n) { return n.load() >= expected; });
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(reading) << "step " << step << ": " << distinct[0] << ", " << distinct[1] << ", "
                         << distinct[2] << " and " << distinct[3] << " values read of " << expected
                         << " each";
    lost.Release();
  }
  stop = true;
  reader.join();
  // Every message comes, each offset once and in order; a value stored twice comes twice.
  for (int p = 0; reading && p < kPartitions; ++p) {
    const auto& read = byPartition[p];
    std::set<int> values;
    for (size_t i = 0; i < read.size(); ++i) {
      values.insert(read[i].second);
      if (i > 0) {
        EXPECT_EQ(read[i].first, read[i - 1].first + 1) << "partition " << p;
      }
    }
    EXPECT_EQ(values.size(), static_cast<size_t>(kSteps) * kPerStep) << "partition " << p;
  }
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

TEST_F(StreamsConsumerTest, AMemberResumesAtItsCursorAndAFormerOwnerCannotMoveItBack) {
  CreateTopic("/s:c", 2);
  ProduceValues("/s:c", 0, {"a", "b"});
  ProduceValues("/s:c", 1, {"x"});
  const char* topics[] = {"/s:c"};
  auto member = [&] {
    streams_consumer_t consumer = NewConsumer({{"group.id", "cursors"}});
    EXPECT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
    return consumer;
  };
  streams_consumer_t first = member();
  EXPECT_EQ(PollUntil(first, AtLeast(3)).size(), 3u);
  ASSERT_EQ(streams_consumer_commit_all_sync(first), 0);
  EXPECT_EQ(streams_consumer_destroy(first), 0);

  // Restarted, the member starts where its group's commits left off.
  ProduceValues("/s:c", 0, {"c"});
  streams_consumer_t again = member();
  EXPECT_THAT(ValuesOf(PollUntil(again, AtLeast(1))), ElementsAre("c"));

  // A second member takes one partition over and commits it; the former owner, which no longer
  // holds it, cannot commit it and so cannot move the group's cursor back.
  streams_consumer_t second = member();
  std::set<int> taken;
  ASSERT_TRUE(WaitFor([&] {
    for (streams_consumer_t c : {again, second}) {
      streams_consumer_record_t* records = nullptr;
      uint32_t count = 0;
      EXPECT_EQ(streams_consumer_poll(c, 10, &records, &count), 0);
      Drain(records, count);
    }
    taken = AssignedIdsOf(second);
    return taken.size() == 1 && AssignedIdsOf(again).size() == 1;
  }));
  const int id = *taken.begin();
  Partitions tp("/s:c", {id});
  int64_t position = -1;
  ASSERT_TRUE(WaitFor([&] { return streams_consumer_position(second, tp[0], &position) == 0; }));
  int64_t offsets[] = {position};
  ASSERT_EQ(streams_consumer_commit_sync(second, tp.data(), offsets, 1), 0);
  int64_t stale[] = {1};
  EXPECT_EQ(streams_consumer_commit_sync(again, tp.data(), stale, 1), ENOENT);
  int64_t committed = -1;
  EXPECT_EQ(streams_consumer_committed(second, tp[0], &committed), 0);
  EXPECT_EQ(committed, position);
  EXPECT_EQ(streams_consumer_destroy(second), 0);
  EXPECT_EQ(streams_consumer_destroy(again), 0);

  // The group's cursor is the new owner's: a restarted member reads on from there.
  ProduceValues("/s:c", id, {"after"});
  streams_consumer_t last = member();
  std::vector<Message> after = PollUntil(
      last, [&](const std::vector<Message>& m) { return !m.empty() && m.back().value == "after"; });
  for (const Message& m : after) {
    if (m.partition == id) {
      EXPECT_GE(m.offset, position) << m.value;
    }
  }
  EXPECT_EQ(streams_consumer_destroy(last), 0);
}

// A member's first try to record where it starts a partition fails. It records the start before
// it reads, so the member that takes the partition over reads what the first had not read yet.
TEST_F(StreamsConsumerTest, AStartThatCouldNotBeRecordedAtOnceIsRecordedBeforeTheMemberReads) {
  CreateTopic("/s:claimed", 2);
  const char* topics[] = {"/s:claimed"};
  const test::Procedure cursorWrite{ProgramId::DBServer, JsonUpdateAndGetProc};
  auto join = [&] {
    streams_consumer_t member =
        NewConsumer({{"group.id", "claimers"}, {"auto.offset.reset", "latest"}});
    EXPECT_EQ(streams_consumer_subscribe_topics(member, topics, 1, nullptr, nullptr, nullptr), 0);
    return member;
  };
  // The start of each partition fails to be written once.
  test::Fault failed = cluster_.FailNext(cursorWrite, EIO, 2);
  streams_consumer_t first = join();
  ASSERT_TRUE(WaitFor([&] { return AssignedIdsOf(first).size() == 2; }));
  ProduceValues("/s:claimed", 0, {"w0"});
  ProduceValues("/s:claimed", 1, {"w1"});
  ASSERT_EQ(PollUntil(first, AtLeast(2)).size(), 2u);
  failed.AwaitHits();

  // Records the first member leaves unread, then a second takes one of its partitions.
  ProduceValues("/s:claimed", 0, {"a0", "b0"});
  ProduceValues("/s:claimed", 1, {"a1", "b1"});
  streams_consumer_t second = join();
  ASSERT_TRUE(WaitFor(
      [&] { return AssignedIdsOf(second).size() == 1 && AssignedIdsOf(first).size() == 1; }));
  std::set<std::string> got;
  const std::set<std::string> sent = {"a0", "b0", "a1", "b1"};
  EXPECT_TRUE(WaitFor([&] {
    for (streams_consumer_t member : {first, second}) {
      streams_consumer_record_t* records = nullptr;
      uint32_t count = 0;
      EXPECT_EQ(streams_consumer_poll(member, 10, &records, &count), 0);
      for (Message& m : Drain(records, count)) got.insert(m.value);
    }
    return std::ranges::includes(got, sent);
  })) << got.size();
  EXPECT_EQ(streams_consumer_destroy(second), 0);
  EXPECT_EQ(streams_consumer_destroy(first), 0);
}

// Polls every consumer once; what they hand out goes into `got`.
void PollEach(const std::vector<streams_consumer_t>& consumers, std::set<std::string>* got) {
  for (streams_consumer_t consumer : consumers) {
    streams_consumer_record_t* records = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(streams_consumer_poll(consumer, 10, &records, &count), 0);
    for (Message& m : Drain(records, count)) got->insert(m.value);
  }
}

// Polls the consumer, what it hands out going into `got`, until its position in `tp` is `position`.
[[nodiscard]] bool ReadsUpTo(streams_consumer_t consumer, streams_topic_partition_t tp,
                             int64_t position, std::set<std::string>* got) {
  return WaitFor([&] {
    PollEach({consumer}, got);
    int64_t at = -1;
    return streams_consumer_position(consumer, tp, &at) == 0 && at == position;
  });
}

// Polls the consumers, what they hand out going into `got`, until it holds every one of `values`.
[[nodiscard]] bool ReadAll(const std::vector<streams_consumer_t>& consumers,
                           const std::vector<std::string>& values, std::chrono::seconds limit,
                           std::set<std::string>* got) {
  const std::set<std::string> wanted(values.begin(), values.end());
  return WaitFor(
      [&] {
        PollEach(consumers, got);
        return std::ranges::includes(*got, wanted);
      },
      limit);
}

// The two ways a "latest" consumer meets what appears while it is subscribed: alone, and as a
// member of `group`.
struct GroupRow {
  const char* name;
  std::vector<Setting> settings;
};
std::vector<GroupRow> AloneAndIn(const char* group) {
  return {{"without a group", {}}, {"in a group", {{"group.id", group}}}};
}

// A "latest" consumer that reads its topics' metadata anew every second.
streams_consumer_t NewLatestConsumer(std::vector<Setting> settings) {
  settings.insert(settings.end(),
                  {{"auto.offset.reset", "latest"}, {"metadata.max.age.ms", "1000"}});
  return NewConsumer(settings);
}

std::vector<std::string> Numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> values;
  for (int i = from; i < to; ++i) values.push_back(prefix + std::to_string(i));
  return values;
}

// Polls the consumer once; the values it hands out are appended to `got`, repeats and all.
void PollInto(streams_consumer_t consumer, std::vector<std::string>* got) {
  streams_consumer_record_t* records = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(streams_consumer_poll(consumer, 10, &records, &count), 0);
  for (Message& m : Drain(records, count)) got->push_back(std::move(m.value));
}

bool HasRepeats(std::vector<std::string> values) {
  std::ranges::sort(values);
  return std::ranges::adjacent_find(values) != values.end();
}

bool InGroup(const test::Cluster& cluster, const char* group, const char* topic,
             const std::string& member) {
  return std::ranges::count(cluster.GroupMembers("/s", group, topic), member) == 1;
}

// Subscribes the consumer to `topics` and returns the listener id that its subscription carries.
std::string SubscribeNamed(const test::Cluster& cluster, streams_consumer_t consumer,
                           const char** topics, streams_rebalance_cb revoked = nullptr,
                           void* ctx = nullptr) {
  const test::Procedure subscriptions{ProgramId::TovrinServer, ListenerSubscriptionProc};
  const size_t before = cluster.Count(subscriptions);
  EXPECT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, revoked, ctx), 0);
  cluster.AwaitCount(subscriptions, before + 1);
  return cluster.Requests(subscriptions).at(before).As<SubscriptionRequest>().listenerid();
}

// A revoke callback that holds on until `open` is set and notified.
struct RevokeGate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  static void Revoked(streams_topic_partition_t*, uint32_t count, void* ctx) {
    auto* gate = static_cast<RevokeGate*>(ctx);
    if (count == 0) return;
    gate->entered = true;
    gate->open.wait(false);
  }
};

// The first member of group NAME, following the new two-partition topic "/s:NAME", has read the
// three records of each partition into `got` and committed them; returns its listener id.
std::string StartFirstOfTwo(const test::Cluster& cluster, const std::string& name,
                            streams_consumer_t* consumer, std::vector<std::string>* got,
                            streams_rebalance_cb revoked = nullptr, void* ctx = nullptr) {
  const std::string topic = "/s:" + name;
  TovrinAdmin admin(nullptr, nullptr);
  EXPECT_EQ(admin.CreateTopic(topic.c_str(), 2), 0) << topic;
  ProduceValues(topic.c_str(), 0, Numbered("a", 0, 3));
  ProduceValues(topic.c_str(), 1, Numbered("b", 0, 3));
  const char* topics[] = {topic.c_str()};
  *consumer = NewConsumer({{"group.id", name.c_str()}});
  std::string id = SubscribeNamed(cluster, *consumer, topics, revoked, ctx);
  EXPECT_TRUE(WaitFor([&] {
    PollInto(*consumer, got);
    return got->size() >= 6;
  }));
  EXPECT_EQ(streams_consumer_commit_all_sync(*consumer), 0);
  return id;
}

// The meta server drops members not heard of for `millis` while this lives, 10 s again after.
struct ListenerSilence {
  ListenerSilence(const test::Cluster& cluster, uint64_t millis) : cluster(cluster) {
    cluster.SetListenerSilence(millis);
  }
  ~ListenerSilence() { cluster.SetListenerSilence(10000); }
  const test::Cluster& cluster;
};

// A member whose acknowledgements fail after the group has moved one of its two partitions away
// keeps the sequence of the share it applied: its commits land, the share that every heartbeat
// then repeats starts nothing again, and it reads nothing twice. The partition it let go waits
// for an acknowledgement to land, and then goes on from the member's cursor.
TEST_F(StreamsConsumerTest, FailedAcknowledgementsLeaveAMembersCommitsAndPositionsAsTheyWere) {
  const char* topics[] = {"/s:acks"};
  streams_consumer_t first = nullptr;
  std::vector<std::string> firstGot;
  const std::string firstId = StartFirstOfTwo(cluster_, "acks", &first, &firstGot);
  ASSERT_FALSE(HasFailure());

  const test::Procedure acks{ProgramId::TovrinServer, ListenerSubscrUpdateAckProc};
  auto acksOfFirst = [&] {
    size_t n = 0;
    for (const auto& ack : cluster_.Messages<SubscriptionUpdateAck>(acks)) {
      n += ack.listenerid() == firstId;
    }
    return n;
  };
  test::Fault failing = cluster_.FailNext(acks, EIO, test::kAlways);
  const size_t acked = acksOfFirst();
  streams_consumer_t second = NewConsumer({{"group.id", "acks"}});
  ASSERT_EQ(streams_consumer_subscribe_topics(second, topics, 1, nullptr, nullptr, nullptr), 0);
  std::vector<std::string> secondGot;
  // The first member applies its smaller share and fails to acknowledge it, then meets it again
  // in a heartbeat's answer, applies it again and fails again.
  ASSERT_TRUE(WaitFor([&] {
    PollInto(first, &firstGot);
    PollInto(second, &secondGot);
    return AssignedIdsOf(first).size() == 1 && acksOfFirst() >= acked + 3;
  }));
  const int kept = *AssignedIdsOf(first).begin();
  const std::string prefix = kept == 0 ? "a" : "b";
  ProduceValues("/s:acks", kept, Numbered(prefix, 3, 6));
  ASSERT_TRUE(WaitFor([&] {
    PollInto(first, &firstGot);
    return firstGot.size() >= 9;
  }));
  EXPECT_EQ(streams_consumer_commit_all_sync(first), 0);
  ProduceValues("/s:acks", kept, {prefix + "6"});
  ASSERT_TRUE(WaitFor([&] {
    PollInto(first, &firstGot);
    PollInto(second, &secondGot);
    return std::ranges::find(firstGot, prefix + "6") != firstGot.end();
  }));
  EXPECT_FALSE(HasRepeats(firstGot)) << testing::PrintToString(firstGot);
  EXPECT_THAT(secondGot, testing::IsEmpty());

  // Once an acknowledgement lands, the other member takes the partition up at the cursor.
  failing.Release();
  const int moved = 1 - kept;
  ASSERT_TRUE(WaitFor([&] {
    PollInto(first, &firstGot);
    PollInto(second, &secondGot);
    return AssignedIdsOf(second) == std::set<int>{moved};
  }));
  ProduceValues("/s:acks", moved, {"moved"});
  ASSERT_TRUE(WaitFor([&] {
    PollInto(first, &firstGot);
    PollInto(second, &secondGot);
    return !secondGot.empty();
  }));
  EXPECT_THAT(secondGot, ElementsAre("moved"));
  EXPECT_FALSE(HasRepeats(firstGot)) << testing::PrintToString(firstGot);
  EXPECT_EQ(streams_consumer_destroy(second), 0);
  EXPECT_EQ(streams_consumer_destroy(first), 0);
}

// A revoke callback that holds on for longer than the meta server waits for a silent member: the
// member's heartbeats go on meanwhile, so the group keeps it, and the partition it revokes waits
// for the callback to end before the other member reads it. No record is read by both.
TEST_F(StreamsConsumerTest, AMemberInALongRevokeCallbackStaysInItsGroupAndShares) {
  constexpr int kSilenceMillis = 3000;
  const ListenerSilence silence(cluster_, kSilenceMillis);
  const char* topics[] = {"/s:slow"};

  // Revokes wait for the gate.
  RevokeGate gate;
  streams_consumer_t first = nullptr;
  std::vector<std::string> firstGot;
  std::vector<std::string> secondGot;
  const std::string firstId =
      StartFirstOfTwo(cluster_, "slow", &first, &firstGot, RevokeGate::Revoked, &gate);
  ASSERT_FALSE(HasFailure());

  const test::Procedure heartbeats{ProgramId::TovrinServer, ListenerHeartbeatProc};
  auto heartbeatsOfFirst = [&] {
    size_t n = 0;
    for (const auto& hb : cluster_.Messages<HeartbeatRequest>(heartbeats)) {
      n += hb.listenerid() == firstId;
    }
    return n;
  };
  streams_consumer_t second = NewConsumer({{"group.id", "slow"}});
  ASSERT_EQ(streams_consumer_subscribe_topics(second, topics, 1, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(WaitFor([&] {
    PollInto(first, &firstGot);
    PollInto(second, &secondGot);
    return gate.entered.load();
  }));
  // More heartbeats than the silence allows go by while the callback holds on, with records
  // coming to both partitions; or the member falls silent and is dropped.
  const size_t before = heartbeatsOfFirst();
  int produced = 0;
  const bool dropped = !WaitFor([&] {
    PollInto(first, &firstGot);
    PollInto(second, &secondGot);
    ProduceValues("/s:slow", produced % 2, {"c" + std::to_string(produced)});
    ++produced;
    if (!InGroup(cluster_, "slow", "slow", firstId)) return true;
    return heartbeatsOfFirst() >= before + kSilenceMillis / 1000 + 3;
  }) || !InGroup(cluster_, "slow", "slow", firstId);
  EXPECT_FALSE(dropped) << "dropped after " << heartbeatsOfFirst() - before << " heartbeats";
  gate.open = true;
  gate.open.notify_all();

  std::vector<std::string> last = {"a-last", "b-last"};
  ASSERT_TRUE(WaitFor([&] {
    PollInto(first, &firstGot);
    PollInto(second, &secondGot);
    return AssignedIdsOf(first).size() == 1 && AssignedIdsOf(second).size() == 1;
  }));
  ProduceValues("/s:slow", 0, {last[0]});
  ProduceValues("/s:slow", 1, {last[1]});
  ASSERT_TRUE(WaitFor([&] {
    PollInto(first, &firstGot);
    PollInto(second, &secondGot);
    std::set<std::string> both(firstGot.begin(), firstGot.end());
    both.insert(secondGot.begin(), secondGot.end());
    return both.contains(last[0]) && both.contains(last[1]);
  }));
  std::vector<std::string> all = firstGot;
  all.insert(all.end(), secondGot.begin(), secondGot.end());
  EXPECT_FALSE(HasRepeats(all)) << testing::PrintToString(all);
  EXPECT_EQ(all.size(), 6u + produced + 2);
  EXPECT_EQ(streams_consumer_destroy(second), 0);
  EXPECT_EQ(streams_consumer_destroy(first), 0);
}

// An "earliest" member reads a partition, records pile up behind it, and a "latest" member takes
// the partition over before the first has committed: the second starts where the first started,
// never past it, with automatic commits off and on (slower than the steps here).
TEST_F(StreamsConsumerTest, AHandOverBetweenMembersOfMixedPoliciesSkipsNothing) {
  const struct {
    const char* name;
    const char* autoCommit;
  } rows[] = {{"no automatic commits", "false"}, {"automatic commits", "true"}};
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string topic = "/s:mixed" + std::to_string(round);
    const std::string group = "mixed" + std::to_string(round++);
    CreateTopic(topic.c_str(), 2);
    const char* topics[] = {topic.c_str()};
    auto join = [&](const char* policy) {
      streams_consumer_t member = NewConsumer({{"group.id", group.c_str()},
                                               {"auto.offset.reset", policy},
                                               {"enable.auto.commit", row.autoCommit},
                                               {"auto.commit.interval.ms", "600000"}});
      EXPECT_EQ(streams_consumer_subscribe_topics(member, topics, 1, nullptr, nullptr, nullptr), 0);
      return member;
    };
    std::set<std::string> sent;
    auto produce = [&](int from, int to) {
      for (int p = 0; p < 2; ++p) {
        const std::vector<std::string> values = Numbered("p" + std::to_string(p) + "-", from, to);
        ProduceValues(topic.c_str(), p, values);
        sent.insert(values.begin(), values.end());
      }
    };
    produce(0, 10);
    std::set<std::string> got;
    streams_consumer_t early = join("earliest");
    ASSERT_TRUE(WaitFor([&] {
      PollEach({early}, &got);
      return got.size() == 20;
    }));
    produce(10, 20);
    streams_consumer_t late = join("latest");
    ASSERT_TRUE(WaitFor(
        [&] { return AssignedIdsOf(late).size() == 1 && AssignedIdsOf(early).size() == 1; }));
    EXPECT_TRUE(WaitFor(
        [&] {
          PollEach({early, late}, &got);
          return std::ranges::includes(got, sent);
        },
        std::chrono::seconds(20)))
        << got.size() << " of " << sent.size();
    EXPECT_EQ(streams_consumer_destroy(late), 0);
    EXPECT_EQ(streams_consumer_destroy(early), 0);
  }
}

// A topic grows while a consumer reads it at "latest", and records go to the new partition before
// the consumer has seen it: they hold nothing older than the subscription, so all are read, with a
// group and without.
TEST_F(StreamsConsumerTest, APartitionAddedWhileSubscribedIsReadFromItsBeginning) {
  int round = 0;
  for (const GroupRow& row : AloneAndIn("growers")) {
    SCOPED_TRACE(row.name);
    const std::string topic = "/s:grown" + std::to_string(round++);
    CreateTopic(topic.c_str(), 2);
    const int64_t before = ProduceValues(topic.c_str(), 0, {"before"}).front();
    streams_consumer_t consumer = NewLatestConsumer(row.settings);
    const char* topics[] = {topic.c_str()};
    ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
    std::set<std::string> got;
    Partitions first(topic.c_str(), {0});
    ASSERT_TRUE(ReadsUpTo(consumer, first[0], before + 1, &got));
    {
      TovrinAdmin admin(nullptr, nullptr);
      ASSERT_EQ(admin.EditTopic(topic, 3), 0);
    }
    const std::vector<std::string> values = Numbered("new", 0, 10);
    ProduceValues(topic.c_str(), 2, values);
    EXPECT_TRUE(ReadAll({consumer}, values, std::chrono::seconds(20), &got)) << got.size();
    EXPECT_FALSE(got.contains("before"));
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  }
}

// A topic made after a pattern subscription began, found by a later scan of the stream's topics,
// holds nothing older than the subscription: a "latest" consumer reads it from its beginning, with
// a group and without, while a topic that was there when it subscribed starts at its end.
TEST_F(StreamsConsumerTest, ATopicMadeAfterAPatternSubscriptionIsReadFromItsBeginning) {
  int round = 0;
  for (const GroupRow& row : AloneAndIn("patterned")) {
    SCOPED_TRACE(row.name);
    const std::string prefix = "/s:made" + std::to_string(round++);
    const std::string old = prefix + "old";
    CreateTopic(old.c_str(), 1);
    const int64_t before = ProduceValues(old.c_str(), 0, {"before"}).front();
    streams_consumer_t consumer = NewLatestConsumer(row.settings);
    const std::string pattern = prefix + ".*";
    ASSERT_EQ(
        streams_consumer_subscribe_regex(consumer, pattern.c_str(), nullptr, nullptr, nullptr), 0);
    std::set<std::string> got;
    Partitions first(old.c_str(), {0});
    ASSERT_TRUE(ReadsUpTo(consumer, first[0], before + 1, &got));
    const std::string made = prefix + "new";
    CreateTopic(made.c_str(), 1);
    const std::vector<std::string> values = Numbered("new", 0, 10);
    ProduceValues(made.c_str(), 0, values);
    EXPECT_TRUE(ReadAll({consumer}, values, std::chrono::seconds(30), &got)) << got.size();
    EXPECT_FALSE(got.contains("before"));
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  }
}

// A pattern over a stream that is not there yet: each topic of the stream is made after the
// subscription, so a "latest" consumer reads all of it, with a group and without. A stream that is
// there but cannot be opened for a while, its lookups failing, tells nothing of that kind: the
// topic that it held before the subscription still starts at its end.
TEST_F(StreamsConsumerTest, APatternOverAStreamMadeLaterReadsItsTopicsFromTheirBeginning) {
  const struct {
    const char* name;
    std::vector<Setting> settings;
    bool openFails;
  } rows[] = {{"without a group", {}, false},
              {"in a group", {{"group.id", "later"}}, false},
              {"the open failing", {}, true}};
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string stream = "/later" + std::to_string(round++);
    const std::string topic = stream + ":made";
    int64_t before = -1;
    std::optional<test::Fault> walks;
    std::optional<test::Fault> schemas;
    std::set<std::string> got;
    if (row.openFails) {
      cluster_.MakeStream(stream);
      CreateTopic(topic.c_str(), 1);
      before = ProduceValues(topic.c_str(), 0, {"before"}).front();
      // Whether the path is still cached or walked again, the open fails.
      walks = cluster_.FailNext(PathWalkPlusProc, EIO, test::kAlways);
      schemas = cluster_.FailNext({ProgramId::DBServer, ColumnFamilyScanProc}, EIO, test::kAlways);
    }
    streams_consumer_t consumer = NewLatestConsumer(row.settings);
    const std::string pattern = stream + ":made.*";
    ASSERT_EQ(
        streams_consumer_subscribe_regex(consumer, pattern.c_str(), nullptr, nullptr, nullptr), 0);
    if (row.openFails) {
      // The subscription's own scan and a refresh after it.
      ASSERT_TRUE(WaitFor([&] { return walks->hits() + schemas->hits() >= 2; }));
      walks->Release();
      schemas->Release();
      Partitions first(topic.c_str(), {0});
      ASSERT_TRUE(ReadsUpTo(consumer, first[0], before + 1, &got));
    } else {
      cluster_.MakeStream(stream);
      CreateTopic(topic.c_str(), 1);
    }
    const std::vector<std::string> values = Numbered("later", 0, 10);
    ProduceValues(topic.c_str(), 0, values);
    EXPECT_TRUE(ReadAll({consumer}, values, std::chrono::seconds(30), &got)) << got.size();
    EXPECT_FALSE(got.contains("before"));
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  }
}

// A consumer that chooses its partitions, with a group and the default "latest", starts at the end
// and commits nothing: the group's members that start at the beginning still do.
TEST_F(StreamsConsumerTest, AConsumerThatChoosesItsPartitionsLeavesTheGroupsCursorsAlone) {
  CreateTopic("/s:chosen", 1);
  ProduceValues("/s:chosen", 0, {"old1", "old2"});
  Partitions tp("/s:chosen", {0});
  streams_config_t config = NewConfig({{"group.id", "choosers"}});
  streams_consumer_t chooser = nullptr;
  ASSERT_EQ(streams_consumer_create(config, &chooser), 0);
  EXPECT_EQ(streams_config_destroy(config), 0);
  ASSERT_EQ(streams_consumer_assign_partitions(chooser, tp.data(), 1), 0);
  ASSERT_TRUE(WaitFor([&] {
    (void)PollUntil(chooser, [](const std::vector<Message>&) { return true; });
    int64_t position = -1;
    return streams_consumer_position(chooser, tp[0], &position) == 0 && position == 3;
  }));
  int64_t committed = -1;
  EXPECT_EQ(streams_consumer_committed(chooser, tp[0], &committed), ENOMSG);
  EXPECT_EQ(streams_consumer_destroy(chooser), 0);

  streams_consumer_t member = NewConsumer({{"group.id", "choosers"}});
  const char* topics[] = {"/s:chosen"};
  ASSERT_EQ(streams_consumer_subscribe_topics(member, topics, 1, nullptr, nullptr, nullptr), 0);
  EXPECT_THAT(ValuesOf(PollUntil(member, AtLeast(2))), ElementsAre("old1", "old2"));
  EXPECT_EQ(streams_consumer_destroy(member), 0);
}

// Two members of a new group start at once, round after round, on a topic whose records are all
// there already. Each partition goes to one member at a time: the first to hold it lets go of it,
// committing where it stopped, before the other is told of it, so no record is read by both. In
// the second row the members' heartbeat answers are lost for a while, which only delays that.
TEST_F(StreamsConsumerTest, MembersStartingTogetherNeverBothReadAPartition) {
  constexpr int kRounds = 6;
  constexpr int kPerPartition = 50;
  const test::Procedure heartbeats{ProgramId::TovrinServer, ListenerHeartbeatProc};
  int round = 0;
  for (const bool lostReplies : {false, true}) {
    SCOPED_TRACE(lostReplies ? "heartbeat answers lost" : "no faults");
    for (int run = 0; run < kRounds; ++run, ++round) {
      const std::string topic = "/s:together" + std::to_string(round);
      const std::string group = "together" + std::to_string(round);
      CreateTopic(topic.c_str(), 2);
      for (int p = 0; p < 2; ++p) {
        ProduceValues(topic.c_str(), p, Numbered("p" + std::to_string(p) + "-", 0, kPerPartition));
      }
      if (lostReplies) cluster_.DropNextReply(heartbeats, test::Times(4));
      const char* topics[] = {topic.c_str()};
      std::array<streams_consumer_t, 2> members{};
      std::atomic<int> ready = 0;
      auto start = [&](int i) {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        members[i] = NewConsumer({{"group.id", group.c_str()}, {"auto.offset.reset", "earliest"}});
        EXPECT_EQ(
            streams_consumer_subscribe_topics(members[i], topics, 1, nullptr, nullptr, nullptr), 0);
      };
      std::thread other(start, 1);
      start(0);
      other.join();

      // By member, the records each handed out.
      std::array<std::set<std::string>, 2> read;
      auto pollBoth = [&] {
        for (int i = 0; i < 2; ++i) PollEach({members[i]}, &read[i]);
      };
      auto settled = [&] {
        return AssignedIdsOf(members[0]).size() == 1 && AssignedIdsOf(members[1]).size() == 1;
      };
      ASSERT_TRUE(WaitFor(
          [&] {
            pollBoth();
            return settled();
          },
          std::chrono::seconds(30)));
      // A last record in each partition, read once its holder has read all before it.
      std::vector<std::string> last;
      for (int p = 0; p < 2; ++p) {
        last.push_back("p" + std::to_string(p) + "-last");
        ProduceValues(topic.c_str(), p, {last.back()});
      }
      std::set<std::string> both;
      ASSERT_TRUE(WaitFor([&] {
        pollBoth();
        both = read[0];
        both.insert(read[1].begin(), read[1].end());
        return std::ranges::includes(both, std::set<std::string>(last.begin(), last.end()));
      }));
      EXPECT_EQ(both.size(), 2u * kPerPartition + 2);
      std::vector<std::string> twice;
      std::ranges::set_intersection(read[0], read[1], std::back_inserter(twice));
      EXPECT_THAT(twice, testing::IsEmpty())
          << "round " << round << ": " << twice.size() << " records read by both";
      for (streams_consumer_t member : members) EXPECT_EQ(streams_consumer_destroy(member), 0);
      cluster_.ClearFaults();
    }
  }
}

// A meta server that stops answering the member's heartbeats drops it from the group once the
// member has been silent for long enough, and hands its partitions on. The member stops handing
// out what it holds of the group well before that, and takes up its share again at the group's
// cursors once the meta server answers: no record is read by two members at once.
TEST_F(StreamsConsumerTest, AMemberWhoseHeartbeatsGoUnansweredStopsReadingBeforeItsGroupDropsIt) {
  constexpr auto kSilence = std::chrono::milliseconds(8000);
  const ListenerSilence silence(cluster_, kSilence.count());
  const char* topics[] = {"/s:unheard"};
  streams_consumer_t first = nullptr;
  std::vector<std::string> firstGot;
  std::vector<std::string> secondGot;
  const std::string firstId = StartFirstOfTwo(cluster_, "unheard", &first, &firstGot);
  ASSERT_FALSE(HasFailure());

  // The meta server drops the member at the first call it gets once the silence has passed: the
  // second member's subscription.
  const test::Procedure heartbeats{ProgramId::TovrinServer, ListenerHeartbeatProc};
  test::Fault held = cluster_.HoldNext(heartbeats, test::kAlways);
  const auto heldAt = std::chrono::steady_clock::now();
  int produced = 0;
  streams_consumer_t second = nullptr;
  auto produceAndPoll = [&] {
    PollInto(first, &firstGot);
    if (second != nullptr) PollInto(second, &secondGot);
    ProduceValues("/s:unheard", produced % 2, {"c" + std::to_string(produced)});
    ++produced;
  };
  ASSERT_TRUE(WaitFor([&] {
    produceAndPoll();
    return std::chrono::steady_clock::now() - heldAt > kSilence + std::chrono::seconds(1);
  }));
  second = NewConsumer({{"group.id", "unheard"}});
  ASSERT_EQ(streams_consumer_subscribe_topics(second, topics, 1, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(WaitFor([&] {
    produceAndPoll();
    return !InGroup(cluster_, "unheard", "unheard", firstId);
  }));
  const size_t firstWhenDropped = firstGot.size();
  const std::string later = "c" + std::to_string(produced + 200);
  ASSERT_TRUE(WaitFor([&] {
    produceAndPoll();
    return std::ranges::find(secondGot, later) != secondGot.end();
  }));
  EXPECT_EQ(firstGot.size(), firstWhenDropped)
      << firstGot.size() - firstWhenDropped << " records read by the dropped member";
  held.Release();

  // Heard again, the first member learns that it was dropped and joins again.
  ASSERT_TRUE(WaitFor([&] {
    produceAndPoll();
    return AssignedIdsOf(first).size() == 1 && AssignedIdsOf(second).size() == 1;
  }));
  const std::vector<std::string> last = {"a-last", "b-last"};
  ProduceValues("/s:unheard", 0, {last[0]});
  ProduceValues("/s:unheard", 1, {last[1]});
  ASSERT_TRUE(WaitFor([&] {
    PollInto(first, &firstGot);
    PollInto(second, &secondGot);
    std::set<std::string> both(firstGot.begin(), firstGot.end());
    both.insert(secondGot.begin(), secondGot.end());
    return both.contains(last[0]) && both.contains(last[1]) && both.size() == 6u + produced + 2;
  }));
  EXPECT_EQ(streams_consumer_destroy(second), 0);
  EXPECT_EQ(streams_consumer_destroy(first), 0);
}

// A member unheard past its bound, and heard again before its group drops it, has stopped handing
// out its partitions without losing them. Answered, it goes on from what it handed out, unless the
// group's spread changed meanwhile (a member joined): then any partition it reads again from the
// group's cursor comes after a revoke and an assign of it, as in any rebalance. In neither case
// does the program see a partition go backwards unannounced.
TEST_F(StreamsConsumerTest, AMemberHeardAgainReadsNoPartitionBackwardsUnannounced) {
  struct Case {
    const char* group;
    bool joinWhileUnheard;
  };
  for (const Case& c : {Case{"heardagain", false}, Case{"joinedmeanwhile", true}}) {
    SCOPED_TRACE(c.group);
    const std::string topic = std::string("/s:") + c.group;
    CreateTopic(topic.c_str(), 2);
    ProduceValues(topic.c_str(), 0, Numbered("a", 0, 3));
    ProduceValues(topic.c_str(), 1, Numbered("b", 0, 3));
    const char* topics[] = {topic.c_str()};
    Rebalances events;
    streams_consumer_t first =
        NewConsumer({{"group.id", c.group}, {"enable.auto.commit", "false"}});
    ASSERT_EQ(streams_consumer_subscribe_topics(first, topics, 1, Rebalances::Assigned,
                                                Rebalances::Revoked, &events),
              0);
    std::vector<std::string> got;
    ASSERT_TRUE(WaitFor([&] {
      PollInto(first, &got);
      return got.size() >= 6;
    }));
    ASSERT_EQ(streams_consumer_commit_all_sync(first), 0);
    // Handed out and not committed: the group's cursors lie before them.
    ProduceValues(topic.c_str(), 0, Numbered("a", 3, 6));
    ProduceValues(topic.c_str(), 1, Numbered("b", 3, 6));
    ASSERT_TRUE(WaitFor([&] {
      PollInto(first, &got);
      return got.size() >= 12;
    }));
    const size_t eventsHeard = events.count('a') + events.count('r');

    const test::Procedure heartbeats{ProgramId::TovrinServer, ListenerHeartbeatProc};
    test::Fault held = cluster_.HoldNext(heartbeats, test::kAlways);
    const auto heldAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] {
      PollInto(first, &got);
      return std::chrono::steady_clock::now() - heldAt > std::chrono::milliseconds(7000);
    }));
    streams_consumer_t second = nullptr;
    if (c.joinWhileUnheard) {
      second = NewConsumer({{"group.id", c.group}});
      (void)SubscribeNamed(cluster_, second, topics);
    }
    held.Release();
    ProduceValues(topic.c_str(), 0, {"a-last"});
    ProduceValues(topic.c_str(), 1, {"b-last"});
    std::vector<std::string> secondGot;
    ASSERT_TRUE(WaitFor([&] {
      PollInto(first, &got);
      if (second != nullptr) PollInto(second, &secondGot);
      std::set<std::string> both(got.begin(), got.end());
      both.insert(secondGot.begin(), secondGot.end());
      return both.contains("a-last") && both.contains("b-last");
    }));

    // Each value read again, after the pause, follows a revoke and then an assign of its partition.
    std::vector<std::pair<char, std::set<int>>> told;
    {
      const std::lock_guard lock(events.mutex);
      told = events.events;
    }
    const auto announced = [&](int partition) {
      bool revoked = false;
      for (size_t i = eventsHeard; i < told.size(); ++i) {
        if (!told[i].second.contains(partition)) continue;
        if (told[i].first == 'r') revoked = true;
        if (told[i].first == 'a' && revoked) return true;
      }
      return false;
    };
    std::set<std::string> seen;
    for (const std::string& value : got) {
      if (seen.insert(value).second) continue;
      EXPECT_TRUE(announced(value[0] == 'a' ? 0 : 1)) << value << " read again unannounced";
    }
    if (!c.joinWhileUnheard) {
      EXPECT_EQ(events.count('a') + events.count('r'), eventsHeard) << "a rebalance nobody made";
    }
    if (second != nullptr) {
      EXPECT_EQ(streams_consumer_destroy(second), 0);
    }
    EXPECT_EQ(streams_consumer_destroy(first), 0);
  }
}

// Heartbeats that a server answers for a stream whose group it does not coordinate (it moves, or
// the member asks a server that no longer does) keep nobody in the group, which drops the member
// once the silence has passed. A member whose rediscoveries wait behind a long revoke callback
// meanwhile stops handing out what it holds of the group well before that, as one whose
// heartbeats go unanswered does.
TEST_F(StreamsConsumerTest, HeartbeatsAnsweredWithoutTheGroupHearingStopAMembersReading) {
  const char* topics[] = {"/s:moving"};
  RevokeGate gate;
  streams_consumer_t first = nullptr;
  std::vector<std::string> firstGot;
  const std::string firstId =
      StartFirstOfTwo(cluster_, "moving", &first, &firstGot, RevokeGate::Revoked, &gate);
  ASSERT_FALSE(HasFailure());
  streams_consumer_t second = NewConsumer({{"group.id", "moving"}});
  ASSERT_EQ(streams_consumer_subscribe_topics(second, topics, 1, nullptr, nullptr, nullptr), 0);
  std::vector<std::string> secondGot;
  int produced = 0;
  auto produceAndPoll = [&] {
    PollInto(first, &firstGot);
    PollInto(second, &secondGot);
    ProduceValues("/s:moving", produced % 2, {"c" + std::to_string(produced)});
    ++produced;
  };
  ASSERT_TRUE(WaitFor([&] {
    produceAndPoll();
    return gate.entered.load();
  }));
  // The revoke holds the member's rediscoveries, and its heartbeats are answered ERANGE. Past the
  // bound on an unheard member, and short of the group's silence, it reads nothing more.
  cluster_.SetCoordinatorMoving("/s", true);
  const auto movingAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] {
    produceAndPoll();
    return std::chrono::steady_clock::now() - movingAt > std::chrono::milliseconds(7000);
  }));
  const size_t firstWhenUnheard = firstGot.size();
  const int until = produced + 40;
  ASSERT_TRUE(WaitFor([&] {
    produceAndPoll();
    return produced >= until;
  }));
  for (int i = 0; i < 10; ++i) PollInto(first, &firstGot);
  EXPECT_EQ(firstGot.size(), firstWhenUnheard)
      << firstGot.size() - firstWhenUnheard << " records read by a member its group has not heard";
  cluster_.SetCoordinatorMoving("/s", false);
  gate.open = true;
  gate.open.notify_all();
  EXPECT_EQ(streams_consumer_destroy(second), 0);
  EXPECT_EQ(streams_consumer_destroy(first), 0);
}

}  // namespace
}  // namespace vesk::fs

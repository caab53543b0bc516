// The producer as a C program sees it: handles checked before use, records that point at the
// caller's bytes and are in use until their callback, refusals told twice, and callbacks that send
// again while the memory that they would need is taken.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdfs.h>
#include <vesk_streams.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/posix/options.h"
#include "base/program_id.h"
#include "dbserver.pb.h"
#include "stream/tovrin_admin.h"
#include "streams_cluster.h"
#include "streams_reading.h"
#include "streams_resend.h"
#include "support/fake_clock.h"
#include "support/thread_names.h"
#include "support/traced_text.h"
#include "support/wait_for.h"

namespace vesk::fs {
namespace {

using test::AtLeast;
using test::Message;
using test::NewConfig;
using test::NewConsumer;
using test::Partitions;
using test::PollUntil;
using test::Setting;
using test::WaitFor;

constexpr test::Procedure kPut = {ProgramId::DBServer, PutProc};
constexpr test::Procedure kGet = {ProgramId::DBServer, GetProc};

// Longer than any test, so that records are written by a flush, a full batch or a full pool.
constexpr char kNever[] = "3600000";

// A C record with what its callbacks were told.
struct Sent {
  Sent(streams_topic_partition_t tp, std::string value, int resends = 0)
      : value(std::move(value)), resends(resends) {
    EXPECT_EQ(streams_producer_record_create(tp, nullptr, 0, this->value.data(), this->value.size(),
                                             &record),
              0);
  }
  ~Sent() { streams_producer_record_destroy(record); }

  // Sends the record again from its callback until it has been sent `resends` more times.
  static void Callback(int32_t err, streams_producer_record_t record, int partition, int64_t offset,
                       void* ctx) {
    auto* sent = static_cast<Sent*>(ctx);
    EXPECT_EQ(record, sent->record);
    sent->err = err;
    sent->partition = partition;
    sent->offset = offset;
    sent->thread = std::this_thread::get_id();
    if (err == 0 && sent->resends > 0) {
      --sent->resends;
      sent->Send(sent->producer);
    }
    sent->callbacks.fetch_add(1);
  }

  // A refusal of the arguments, such as a producer that is being destroyed, has no callback.
  int Send(streams_producer_t to) {
    producer = to;
    sends.fetch_add(1);
    const int before = callbacks;
    const int err = streams_producer_send(to, record, Callback, this);
    if (err != 0 && callbacks == before) quietRefusals.fetch_add(1);
    return err;
  }

  std::string value;
  streams_producer_record_t record = nullptr;
  streams_producer_t producer = nullptr;
  int resends;
  std::atomic<int> sends = 0;
  std::atomic<int> callbacks = 0;
  std::atomic<int> quietRefusals = 0;
  int err = -1;
  int partition = -2;
  int64_t offset = -2;
  std::thread::id thread;
};

streams_producer_t NewProducer(const std::vector<Setting>& settings) {
  streams_config_t config = NewConfig(settings);
  streams_producer_t producer = nullptr;
  EXPECT_EQ(streams_producer_create(config, &producer), 0);
  EXPECT_EQ(streams_config_destroy(config), 0);
  return producer;
}

streams_topic_partition_t NewPartition(const char* topic, int id) {
  streams_topic_partition_t tp = nullptr;
  EXPECT_EQ(streams_topic_partition_create(topic, id, &tp), 0);
  return tp;
}

class StreamsProducerTest : public testing::Test {
 protected:
  void SetUp() override {
    cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/2);
    cluster_.MakeStream("/closed");
  }

  const test::Cluster& cluster_ = test::StreamsCluster();
};

// What a call wrote to standard error.
std::string Complaint(const std::function<int()>& call, int* result) {
  testing::internal::CaptureStderr();
  *result = call();
  return test::MessagesOf(testing::internal::GetCapturedStderr());
}

TEST_F(StreamsProducerTest, HandlesAndPointersAreCheckedInTurn) {
  streams_producer_t producer = NewProducer({});
  streams_topic_partition_t tp = NewPartition("/s:t", 0);
  streams_config_t config = nullptr;
  ASSERT_EQ(streams_config_create(&config), 0);
  const char value[] = "v";
  streams_producer_record_t record = nullptr;
  ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, value, 1, &record), 0);
  const void* bytes = nullptr;
  uint32_t size = 0;
  int count = 0;
  streams_topic_partition_t out = nullptr;

  struct Case {
    const char* complaint;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"Producer is NULL\n", [&] { return streams_producer_create(config, nullptr); }},
      {"Invalid streams_config_t ("
       "streams_producer_create: the config handle is a topic partition, not a config)\n",
       [&] { return streams_producer_create(tp, &out); }},
      {"Producer is NULL\n", [&] { return streams_producer_destroy(nullptr); }},
      {"Invalid streams_producer_t ("
       "streams_producer_destroy: the producer handle is a config, not a producer)\n",
       [&] { return streams_producer_destroy(config); }},
      {"producer handle is NULL\n",
       [&] { return streams_producer_send(nullptr, nullptr, nullptr, nullptr); }},
      {"record handle is NULL\n",
       [&] { return streams_producer_send(producer, nullptr, Sent::Callback, nullptr); }},
      {"callback is NULL\n",
       [&] { return streams_producer_send(producer, record, nullptr, nullptr); }},
      {"Invalid streams_producer_t send ("
       "streams_producer_send: the producer handle is a config, not a producer)\n",
       [&] { return streams_producer_send(config, config, Sent::Callback, nullptr); }},
      {"Invalid streams_producer_record_t ("
       "streams_producer_send: the producer record handle is a topic partition, not a producer "
       "record)\n",
       [&] { return streams_producer_send(producer, tp, Sent::Callback, nullptr); }},
      {"producer handle is NULL\n", [&] { return streams_producer_flush(nullptr); }},
      {"Invalid streams_producer_t ("
       "streams_producer_flush: the producer handle is a producer record, not a producer)\n",
       [&] { return streams_producer_flush(record); }},
      // The producer goes first, even before a name that is missing too.
      {"producer handle is NULL\n",
       [&] { return streams_producer_get_num_partitions(nullptr, nullptr, nullptr); }},
      {"topic name is NULL\n",
       [&] { return streams_producer_get_num_partitions(producer, nullptr, &count); }},
      {"num_partitions is NULL\n",
       [&] { return streams_producer_get_num_partitions(producer, "/s:t", nullptr); }},
      {"Invalid streams_producer_t ("
       "streams_producer_get_num_partitions: the producer handle is a topic partition, not a "
       "producer)\n",
       [&] { return streams_producer_get_num_partitions(tp, "/s:t", &count); }},
      {"topic partition is NULL\n",
       [&] { return streams_producer_record_create(nullptr, nullptr, 0, nullptr, 0, nullptr); }},
      {"value is NULL\n",
       [&] { return streams_producer_record_create(tp, nullptr, 0, nullptr, 1, &record); }},
      {"value size is 0\n",
       [&] { return streams_producer_record_create(tp, nullptr, 0, value, 0, &record); }},
      {"key is NULL\n",
       [&] { return streams_producer_record_create(tp, nullptr, 1, value, 1, &record); }},
      {"key is not NULL, but size is zero\n",
       [&] { return streams_producer_record_create(tp, value, 0, value, 1, &record); }},
      {"producer record is NULL\n",
       [&] { return streams_producer_record_create(tp, value, 1, value, 1, nullptr); }},
      {"Invalid streams_topic_partition_t ("
       "streams_producer_record_create: the topic partition handle is a config, not a topic "
       "partition)\n",
       [&] { return streams_producer_record_create(config, value, 1, value, 1, &record); }},
      {"producer record is NULL\n",
       [&] { return streams_producer_record_get_key(nullptr, &bytes, &size); }},
      {"key is NULL\n", [&] { return streams_producer_record_get_key(record, nullptr, &size); }},
      {"key size is NULL\n",
       [&] { return streams_producer_record_get_key(record, &bytes, nullptr); }},
      {"Invalid streams_producer_record_t ("
       "streams_producer_record_get_key: the producer record handle is a topic partition, not a "
       "producer record)\n",
       [&] { return streams_producer_record_get_key(tp, &bytes, &size); }},
      {"producer record is NULL\n",
       [&] { return streams_producer_record_get_value(nullptr, &bytes, &size); }},
      {"value is NULL\n",
       [&] { return streams_producer_record_get_value(record, nullptr, &size); }},
      {"value size is NULL\n",
       [&] { return streams_producer_record_get_value(record, &bytes, nullptr); }},
      {"Invalid streams_producer_record_t ("
       "streams_producer_record_get_value: the producer record handle is a producer, not a "
       "producer record)\n",
       [&] { return streams_producer_record_get_value(producer, &bytes, &size); }},
      {"producer record is NULL\n",
       [&] { return streams_producer_record_get_topic_partition(nullptr, &out); }},
      {"topic_partition_t is NULL\n",
       [&] { return streams_producer_record_get_topic_partition(record, nullptr); }},
      {"Invalid streams_producer_record_t ("
       "streams_producer_record_get_topic_partition: the producer record handle is a topic "
       "partition, not a producer record)\n",
       [&] { return streams_producer_record_get_topic_partition(tp, &out); }},
      {"producer record is NULL\n", [&] { return streams_producer_record_destroy(nullptr); }},
      {"Invalid streams_producer_record_t ("
       "streams_producer_record_destroy: the producer record handle is a config, not a producer "
       "record)\n",
       [&] { return streams_producer_record_destroy(config); }},
  };
  for (const Case& refusal : cases) {
    int result = 0;
    EXPECT_EQ(Complaint(refusal.call, &result), refusal.complaint);
    EXPECT_EQ(result, EINVAL) << refusal.complaint;
  }
  // Nothing was made or changed by a refusal.
  ASSERT_EQ(streams_producer_record_get_value(record, &bytes, &size), 0);
  EXPECT_EQ(bytes, value);
  EXPECT_EQ(size, 1u);

  EXPECT_EQ(streams_producer_record_destroy(record), 0);
  EXPECT_EQ(streams_config_destroy(config), 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
}

TEST_F(StreamsProducerTest, RecordsHandBackTheCallersOwnBytesAndHandle) {
  streams_topic_partition_t tp = NewPartition("/s:t", -1);
  const std::string key = "key", value = "value";
  streams_producer_record_t keyed = nullptr, keyless = nullptr;
  ASSERT_EQ(streams_producer_record_create(tp, key.data(), 3, value.data(), 5, &keyed), 0);
  ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, value.data(), 5, &keyless), 0);

  const void* bytes = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(streams_producer_record_get_key(keyed, &bytes, &size), 0);
  EXPECT_EQ(bytes, key.data());
  EXPECT_EQ(size, 3u);
  ASSERT_EQ(streams_producer_record_get_key(keyless, &bytes, &size), 0);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(streams_producer_record_get_value(keyless, &bytes, &size), 0);
  EXPECT_EQ(bytes, value.data());
  EXPECT_EQ(size, 5u);
  streams_topic_partition_t out = nullptr;
  ASSERT_EQ(streams_producer_record_get_topic_partition(keyed, &out), 0);
  EXPECT_EQ(out, tp);

  EXPECT_EQ(streams_producer_record_destroy(keyed), 0);
  EXPECT_EQ(streams_producer_record_destroy(keyless), 0);
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
}

TEST_F(StreamsProducerTest, ARecordIsInUseFromItsSendUntilItsCallbackStarts) {
  streams_producer_t producer = NewProducer({{"streams.buffer.max.time.ms", kNever}});
  streams_topic_partition_t tp = NewPartition("/s:t", 1);
  Sent sent(tp, "value");
  ASSERT_EQ(sent.Send(producer), 0);

  int result = 0;
  EXPECT_EQ(Complaint([&] { return sent.Send(producer); }, &result),
            "Cannot send the record again before callback is returned\n");
  EXPECT_EQ(result, EINVAL);
  EXPECT_EQ(Complaint([&] { return streams_producer_record_destroy(sent.record); }, &result),
            "Cannot destroy the record before the callback is returned\n");
  EXPECT_EQ(result, EINVAL);
  EXPECT_EQ(sent.callbacks, 0);

  ASSERT_EQ(streams_producer_flush(producer), 0);
  EXPECT_EQ(sent.callbacks, 1);
  EXPECT_EQ(sent.err, 0);
  EXPECT_EQ(sent.partition, 1);
  EXPECT_EQ(sent.offset, 1);
  EXPECT_NE(sent.thread, std::this_thread::get_id());

  // Free again: it goes out once more, to the partition's next offset.
  ASSERT_EQ(sent.Send(producer), 0);
  ASSERT_EQ(streams_producer_flush(producer), 0);
  EXPECT_EQ(sent.callbacks, 2);
  EXPECT_EQ(sent.offset, 2);

  int partitions = -1;
  EXPECT_EQ(streams_producer_get_num_partitions(producer, "/s:t", &partitions), 0);
  EXPECT_EQ(partitions, 2);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
}

// The callbacks of one batch, each of which frees its own record, as the header's example does: the
// records may have been made with two handles of one partition, and the handles destroyed while
// the records were on their way, which the last record's destroy then deletes.
TEST_F(StreamsProducerTest, ACallbackMayDestroyItsRecord) {
  struct Case {
    int handles;
    bool destroyedFirst;
  };
  for (const Case c : {Case{1, false}, Case{1, true}, Case{2, false}, Case{2, true}}) {
    SCOPED_TRACE(testing::Message()
                 << c.handles << " handles, destroyed first " << c.destroyedFirst);
    streams_producer_t producer = NewProducer({{"streams.buffer.max.time.ms", kNever}});
    std::vector<streams_topic_partition_t> tps;
    for (int h = 0; h < c.handles; ++h) tps.push_back(NewPartition("/s:t", 0));
    struct Told {
      std::vector<int64_t> offsets;
      int failures = 0;
    } told;
    const auto destroy = [](int32_t err, streams_producer_record_t record, int, int64_t offset,
                            void* ctx) {
      auto* told = static_cast<Told*>(ctx);
      told->offsets.push_back(err == 0 ? offset : -1);
      if (streams_producer_record_destroy(record) != 0) ++told->failures;
    };
    const std::string values[] = {"a", "b", "c", "d"};
    for (size_t i = 0; i < std::size(values); ++i) {
      streams_producer_record_t record = nullptr;
      ASSERT_EQ(streams_producer_record_create(tps[i % tps.size()], nullptr, 0, values[i].data(), 1,
                                               &record),
                0);
      ASSERT_EQ(streams_producer_send(producer, record, destroy, &told), 0);
    }
    if (c.destroyedFirst) {
      for (streams_topic_partition_t tp : tps) EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
    }
    ASSERT_EQ(streams_producer_flush(producer), 0);
    const int64_t first = told.offsets.empty() ? 0 : told.offsets[0];
    EXPECT_THAT(told.offsets, testing::ElementsAre(first, first + 1, first + 2, first + 3));
    EXPECT_EQ(told.failures, 0);
    EXPECT_EQ(streams_producer_destroy(producer), 0);
    if (!c.destroyedFirst) {
      for (streams_topic_partition_t tp : tps) EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
    }
  }
}

TEST_F(StreamsProducerTest, ARefusedSendIsToldByResultAndByCallbackAtOnce) {
  streams_producer_t producer = NewProducer({});
  struct Refusal {
    const char* topic;
    int partition;
    int err;
  };
  for (const Refusal refusal : {Refusal{"/closed:t", -1, EPERM}, Refusal{"/s:t", 2, EINVAL}}) {
    streams_topic_partition_t tp = NewPartition(refusal.topic, refusal.partition);
    Sent sent(tp, "value");
    EXPECT_EQ(sent.Send(producer), refusal.err) << refusal.topic;
    EXPECT_EQ(sent.callbacks, 1);
    EXPECT_EQ(sent.err, refusal.err);
    EXPECT_EQ(sent.partition, -1);
    EXPECT_EQ(sent.offset, -1);
    EXPECT_EQ(sent.thread, std::this_thread::get_id());
    // The record is free again.
    EXPECT_EQ(streams_producer_record_destroy(sent.record), 0);
    sent.record = nullptr;
    EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
  }
  int partitions = -1;
  EXPECT_EQ(streams_producer_get_num_partitions(producer, "/closed:t", &partitions), EPERM);
  EXPECT_EQ(partitions, 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
}

// How a producer's memory fills: its pool, by records of a size, while puts are held.
struct Fill {
  const char* poolBytes;
  size_t valueBytes;
  int records;
  int heldPuts;  // That fill the pool or the partition, with the sender waiting.
};

// The records' callbacks send them again while the pool or the partition is full, of their own
// records among others; every record comes back each time.
void SendAgainWhileFull(const test::Cluster& cluster, const Fill& fill) {
  SCOPED_TRACE(fill.poolBytes);
  streams_producer_t producer = NewProducer({{"buffer.memory", fill.poolBytes}});
  streams_topic_partition_t tp = NewPartition("/s:t", 0);
  constexpr int kResends = 3;
  std::vector<std::string> values;
  std::vector<ResentRecord> resent(fill.records);
  for (int i = 0; i < fill.records; ++i) {
    values.emplace_back(fill.valueBytes, 'a' + i % 26);
    ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, values[i].data(), values[i].size(),
                                             &resent[i].record),
              0);
    resent[i].producer = producer;
    resent[i].resends = kResends;
  }
  test::Fault held = cluster.HoldNext(kPut, fill.heldPuts);
  std::thread sender([&] {
    for (ResentRecord& record : resent) EXPECT_EQ(SendResent(&record), 0);
  });
  held.AwaitHits(fill.heldPuts);
  held.Release();
  EXPECT_TRUE(WaitFor([&] {
    // The last records of each round would wait for the idle flush.
    streams_producer_flush(producer);
    return std::all_of(resent.begin(), resent.end(), [](ResentRecord& record) {
      return __atomic_load_n(&record.callbacks, __ATOMIC_ACQUIRE) == kResends + 1;
    });
  }));
  sender.join();
  for (ResentRecord& record : resent) {
    EXPECT_EQ(record.failures, 0);
    EXPECT_EQ(streams_producer_record_destroy(record.record), 0);
  }
  EXPECT_EQ(streams_producer_destroy(producer), 0);
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
}

TEST_F(StreamsProducerTest, CallbacksThatSendAgainWhileMemoryIsFullGoOn) {
  // A partition has one put out at a time: behind a held one, its later jobs fill it.
  for (const Fill& fill : {Fill{"1000", 2000, 40, 1}, Fill{"33554432", 16 << 10, 200, 1}}) {
    SendAgainWhileFull(cluster_, fill);
  }
}

// The same on a write queue of one thread, which runs the jobs that would free the memory as well
// as the callbacks: a callback's send does not wait for it.
TEST_F(StreamsProducerTest, CallbacksThatSendAgainOnTheOnlyQueueThreadGoOn) {
  // The queue starts with the process's first client and keeps its size, so only in a process of
  // its own, as CTest gives it, does this test get a queue of one thread.
  posix::setWriterThreads(1);
  hdfsFS fs = hdfsConnect("default", 0);
  ASSERT_NE(fs, nullptr);
  for (const Fill& fill : {Fill{"1000", 2000, 40, 1}, Fill{"33554432", 16 << 10, 200, 1}}) {
    SendAgainWhileFull(cluster_, fill);
  }
  EXPECT_EQ(hdfsDisconnect(fs), 0);
}

// Records still buffered when the producer goes are written and called back; their callbacks'
// sends are refused then, and none is lost or told twice.
TEST_F(StreamsProducerTest, DestroyCallsBackWhatItWritesWhileCallbacksSendAgain) {
  streams_producer_t producer = NewProducer({{"streams.buffer.max.time.ms", kNever}});
  streams_topic_partition_t anyPartition = NewPartition("/s:t", -1);
  constexpr int kThreads = 4, kRecords = 300;
  std::vector<std::unique_ptr<Sent>> sent;
  for (int i = 0; i < kThreads * kRecords; ++i) {
    sent.push_back(std::make_unique<Sent>(anyPartition, std::to_string(i), /*resends=*/1000000));
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t * kRecords; i < (t + 1) * kRecords; ++i) EXPECT_EQ(sent[i]->Send(producer), 0);
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(streams_producer_destroy(producer), 0);

  int refused = 0;
  for (const auto& record : sent) {
    EXPECT_EQ(record->callbacks, record->sends - record->quietRefusals);
    EXPECT_GE(record->callbacks, 1);
    refused += record->quietRefusals + (record->err != 0);
  }
  EXPECT_GT(refused, 0);
  sent.clear();
  EXPECT_EQ(streams_topic_partition_destroy(anyPartition), 0);
}

// A pause of 0 would have the time-based flusher spin: it sleeps between its passes however short
// the buffering time, and still writes a lone record by itself.
TEST_F(StreamsProducerTest, TheIdleFlusherSleepsBetweenPassesAtTheShortestBufferingTimes) {
  for (const char* millis : {"0", "1"}) {
    SCOPED_TRACE(millis);
    streams_producer_t producer = NewProducer({{"streams.buffer.max.time.ms", millis}});
    streams_topic_partition_t tp = NewPartition("/s:t", 0);
    Sent sent(tp, "value");
    ASSERT_EQ(sent.Send(producer), 0);
    EXPECT_TRUE(WaitFor([&] { return sent.callbacks == 1; }));
    EXPECT_EQ(sent.err, 0);
    EXPECT_TRUE(WaitFor([] { return test::AllSleepInTimedWaits("vesk-prodflush"); },
                        std::chrono::seconds(10)));
    EXPECT_EQ(streams_producer_destroy(producer), 0);
    EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
  }
}

// A buffering time longer than the clock can count, as the largest number a setting takes, keeps
// records back until a flush: a producer with a short one writes its record by itself first.
TEST_F(StreamsProducerTest, ABufferingTimeBeyondTheClockHoldsRecordsUntilAFlush) {
  for (const char* millis : {"9223372036854775807", "20000000000000"}) {
    SCOPED_TRACE(millis);
    streams_producer_t patient = NewProducer({{"streams.buffer.max.time.ms", millis}});
    streams_producer_t eager = NewProducer({{"streams.buffer.max.time.ms", "20"}});
    streams_topic_partition_t tp = NewPartition("/s:t", 0);
    Sent held(tp, "held");
    Sent control(tp, "control");
    ASSERT_EQ(held.Send(patient), 0);
    ASSERT_EQ(control.Send(eager), 0);
    ASSERT_TRUE(WaitFor([&] { return control.callbacks == 1; }));
    EXPECT_EQ(held.callbacks, 0);
    ASSERT_EQ(streams_producer_flush(patient), 0);
    EXPECT_EQ(held.callbacks, 1);
    EXPECT_EQ(held.err, 0);
    EXPECT_EQ(streams_producer_destroy(patient), 0);
    EXPECT_EQ(streams_producer_destroy(eager), 0);
    EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
  }
}

// One failed read of the topic's row, as a time-out, leaves the topic as it was: the records that
// wait in its partitions are written when they are flushed.
TEST_F(StreamsProducerTest, APassingFailureToReadTheTopicKeepsItsRecords) {
  streams_producer_t producer =
      NewProducer({{"streams.buffer.max.time.ms", kNever}, {"metadata.max.age.ms", "1"}});
  streams_topic_partition_t tp = NewPartition("/s:t", 1);
  Sent sent(tp, "value");
  ASSERT_EQ(sent.Send(producer), 0);
  // The refresher reads the topics of each stream about once a second; two more reads after the
  // failed one mean that its pass is over, since one of them belongs to the next.
  cluster_.MakeStream("/b", /*autoCreate=*/true);
  streams_topic_partition_t beside = NewPartition("/b:u", 0);
  Sent besideRecord(beside, "value");
  ASSERT_EQ(besideRecord.Send(producer), 0);
  const size_t before = cluster_.Count(kGet);
  test::Fault timedOut = cluster_.FailNext(kGet, ETIMEDOUT);
  timedOut.AwaitHits();
  ASSERT_TRUE(WaitFor([&] { return cluster_.Count(kGet) >= before + 3; }));
  ASSERT_EQ(streams_producer_flush(producer), 0);
  // Whichever stream's read failed.
  for (const Sent* record : {&sent, &besideRecord}) {
    EXPECT_EQ(record->callbacks, 1);
    EXPECT_EQ(record->err, 0);
    EXPECT_EQ(record->offset, 1);
  }
  EXPECT_EQ(sent.partition, 1);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
  for (streams_topic_partition_t handle : {tp, beside}) {
    EXPECT_EQ(streams_topic_partition_destroy(handle), 0);
  }
}

// A topic deleted while a put of it is held: the producer's refresh lets the partition's buffer
// go, and once the held put is answered, the buffer closes, writing the record it still holds.
// A flush meanwhile returns only once that record has been called back too.
TEST_F(StreamsProducerTest, AFlushWaitsForTheRecordsOfABufferThatIsClosing) {
  TovrinAdmin admin(nullptr, nullptr);
  ASSERT_EQ(admin.CreateTopic("/s:gone", 1), 0);
  // One put at a time, so that the second record waits in the buffer behind the first.
  streams_producer_t producer = NewProducer({{"streams.buffer.max.time.ms", "1"},
                                             {"streams.parallel.flushers.per.partition", "false"},
                                             {"metadata.max.age.ms", "1"}});
  // The producer chooses the partition, so that no handle keeps the buffer.
  streams_topic_partition_t tp = NewPartition("/s:gone", -1);
  Sent first(tp, "first");
  Sent second(tp, "second");
  test::Fault heldFirst = cluster_.HoldNext(kPut, 1);
  ASSERT_EQ(first.Send(producer), 0);
  heldFirst.AwaitHits();
  ASSERT_EQ(second.Send(producer), 0);
  ASSERT_EQ(admin.DeleteTopic("/s:gone"), 0);
  // The refresher reads the stream's topics about once a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  test::Fault heldSecond = cluster_.HoldNext(kPut, 1);
  heldFirst.Release();
  heldSecond.AwaitHits();

  int calledBack = -1;
  std::thread flusher([&] {
    EXPECT_EQ(streams_producer_flush(producer), 0);
    calledBack = first.callbacks + second.callbacks;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  heldSecond.Release();
  flusher.join();
  EXPECT_EQ(calledBack, 2);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
}

// A flush that overlaps the making of a topic's partitions has nothing of them to wait for: a
// buffer that the producer knows before its topic holds it is not one that is closing.
TEST_F(StreamsProducerTest, AFlushWhileATopicsPartitionsAreMadeReturns) {
  constexpr int kRounds = 40;
  constexpr int kPartitions = 400;
  TovrinAdmin admin(nullptr, nullptr);
  for (int round = 0; round < kRounds; ++round) {
    const std::string topic = "/s:many" + std::to_string(round);
    ASSERT_EQ(admin.CreateTopic(topic, kPartitions), 0);
    streams_producer_t producer = NewProducer({{"metadata.max.age.ms", "1"}});
    std::atomic<bool> stop = false;
    std::atomic<bool> returned = false;
    std::thread flusher([&] {
      while (!stop.load()) EXPECT_EQ(streams_producer_flush(producer), 0);
      returned.store(true);
    });
    int partitions = 0;
    EXPECT_EQ(streams_producer_get_num_partitions(producer, topic.c_str(), &partitions), 0);
    EXPECT_EQ(partitions, kPartitions);
    stop.store(true);
    const bool flushesEnded = WaitFor([&] { return returned.load(); });
    EXPECT_TRUE(flushesEnded) << "round " << round;
    // A flush stuck on a buffer of the topic ends once the refresher lets the deleted topic go.
    EXPECT_EQ(admin.DeleteTopic(topic), 0);
    flusher.join();
    EXPECT_EQ(streams_producer_destroy(producer), 0);
    if (!flushesEnded) break;
  }
}

// In a topic grown from no partitions the ids start at 1: partition 0 has id 1. A handle keeps the
// partition it was made for, whichever producer sends through it next.
TEST_F(StreamsProducerTest, AHandleKeepsItsPartitionWhenTheIdsDifferFromTheIndexes) {
  cluster_.MakeStream("/g", /*autoCreate=*/true, /*partitions=*/0);
  {
    streams_producer_t maker = NewProducer({});
    int partitions = -1;
    ASSERT_EQ(streams_producer_get_num_partitions(maker, "/g:t", &partitions), 0);
    EXPECT_EQ(partitions, 0);
    EXPECT_EQ(streams_producer_destroy(maker), 0);
    TovrinAdmin admin(nullptr, nullptr);
    ASSERT_EQ(admin.EditTopic("/g:t", 2), 0);
  }
  streams_topic_partition_t tp = NewPartition("/g:t", 0);
  Sent sent(tp, "value");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A second producer finds the handle caching the first one's buffer and looks again.
    streams_producer_t producer = NewProducer({{"streams.buffer.max.time.ms", kNever}});
    ASSERT_EQ(sent.Send(producer), 0);
    ASSERT_EQ(streams_producer_flush(producer), 0);
    EXPECT_EQ(sent.err, 0);
    EXPECT_EQ(sent.partition, 0);
    EXPECT_EQ(sent.offset, round + 1);
    int id = -1;
    ASSERT_EQ(streams_topic_partition_get_partition_id(tp, &id), 0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(streams_producer_destroy(producer), 0);
  }
  int rows = 0;
  for (const auto& row : cluster_.RowsOf("/g")) {
    if (row.at(0).find("p001tt:") != std::string::npos) ++rows;
    EXPECT_EQ(row.at(0).find("p002tt:"), std::string::npos) << row.at(0);
  }
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
}

// ---- Calls from callbacks ----

// A record whose callback calls `call` on its producer, on the library's thread that runs it.
struct CallingBack {
  CallingBack(streams_topic_partition_t tp, int32_t (*call)(streams_producer_t),
              streams_producer_t producer)
      : call(call), producer(producer) {
    EXPECT_EQ(streams_producer_record_create(tp, nullptr, 0, value.data(), value.size(), &record),
              0);
  }
  ~CallingBack() { streams_producer_record_destroy(record); }

  static void Callback(int32_t err, streams_producer_record_t, int, int64_t offset, void* ctx) {
    auto* calling = static_cast<CallingBack*>(ctx);
    calling->err = err;
    calling->offset = offset;
    calling->result = calling->call(calling->producer);
    calling->callbacks.fetch_add(1);
  }

  int Send() { return streams_producer_send(producer, record, Callback, this); }

  const std::string value = "calling";
  int32_t (*const call)(streams_producer_t);
  const streams_producer_t producer;
  streams_producer_record_t record = nullptr;
  std::atomic<int> callbacks = 0;
  int err = -1;
  int64_t offset = -2;
  int result = -1;
};

// A flush on a thread of its own. One that hangs ends the program, failing: the threads that it
// waits for can be neither joined nor torn down.
int FlushOrEnd(streams_producer_t producer) {
  std::atomic<bool> returned = false;
  int result = -1;
  std::thread flusher([&] {
    result = streams_producer_flush(producer);
    returned.store(true);
  });
  if (!WaitFor([&] { return returned.load(); }, std::chrono::seconds(30))) {
    ADD_FAILURE() << "the flush hangs";
    std::fflush(stdout);
    std::_Exit(EXIT_FAILURE);
  }
  flusher.join();
  return result;
}

// A callback cannot wait for itself: its producer's flush and destroy are refused on its thread,
// and the producer goes on, while a flush elsewhere waits for that callback too.
TEST_F(StreamsProducerTest, AFlushOrDestroyFromARecordCallbackIsRefusedAndTheProducerGoesOn) {
  struct Call {
    const char* name;
    int32_t (*call)(streams_producer_t);
    const char* traced;
  };
  for (const Call& call : {Call{"flush", streams_producer_flush, "Flush"},
                           Call{"destroy", streams_producer_destroy, "Close"}}) {
    SCOPED_TRACE(call.name);
    streams_producer_t producer = NewProducer({{"streams.buffer.max.time.ms", kNever}});
    streams_topic_partition_t tp = NewPartition("/s:t", 0);
    // One batch: a record called back before the calling one, and one after it.
    Sent before(tp, "before");
    CallingBack calling(tp, call.call, producer);
    Sent behind(tp, "behind");
    ASSERT_EQ(before.Send(producer), 0);
    ASSERT_EQ(calling.Send(), 0);
    ASSERT_EQ(behind.Send(producer), 0);

    int flushed = -1;
    const std::string complaint = Complaint([&] { return FlushOrEnd(producer); }, &flushed);
    EXPECT_EQ(flushed, 0);
    EXPECT_EQ(calling.callbacks, 1);
    EXPECT_EQ(calling.result, EDEADLK);
    const std::string traced = std::string(call.traced) + ": called from a record callback";
    EXPECT_THAT(complaint, testing::HasSubstr(traced));
    EXPECT_EQ(complaint.find(traced), complaint.rfind(traced)) << complaint;
    for (const Sent* sent : {&before, &behind}) {
      EXPECT_EQ(sent->callbacks, 1);
      EXPECT_EQ(sent->err, 0);
    }
    EXPECT_EQ(calling.err, 0);
    EXPECT_EQ(calling.offset, before.offset + 1);
    EXPECT_EQ(behind.offset, calling.offset + 1);

    Sent later(tp, "later");
    ASSERT_EQ(later.Send(producer), 0);
    EXPECT_EQ(FlushOrEnd(producer), 0);
    EXPECT_EQ(later.callbacks, 1);
    EXPECT_EQ(later.err, 0);
    EXPECT_EQ(later.offset, behind.offset + 1);
    EXPECT_EQ(streams_producer_destroy(producer), 0);
    EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
  }
}

// ---- Order ----

constexpr int kOrderThreads = 4;
constexpr int kOrderPartitions = 8;

// A record of the ordering test: thread t's record i goes to partition (t + i) % 8, and its value
// names both.
struct Ordered {
  static void Callback(int32_t err, streams_producer_record_t, int partition, int64_t offset,
                       void* ctx) {
    auto* ordered = static_cast<Ordered*>(ctx);
    ordered->err = err;
    ordered->partition = partition;
    ordered->offset = offset;
    ordered->callbacks.fetch_add(1, std::memory_order_release);
  }

  std::string value;
  streams_producer_record_t record = nullptr;
  std::atomic<int> callbacks = 0;
  int err = -1;
  int partition = -1;
  int64_t offset = -1;
};

std::string OrderedValue(int thread, int index) {
  std::string value = std::to_string(thread) + ":" + std::to_string(index) + ":";
  value.resize(600, 'a' + static_cast<char>(index % 26));
  return value;
}

std::pair<int, int> OrderedOrigin(const std::string& value) {
  const size_t colon = value.find(':');
  return {std::stoi(value.substr(0, colon)), std::stoi(value.substr(colon + 1))};
}

constexpr int kStirSteps = 14;  // Each kind of fault twice.

// Faults one after another, each while the senders send a slice of their records: retried rows,
// held puts, and tablets that split and move under the partitions. `begun` counts the steps that
// are in force.
void StirPuts(const test::Cluster& cluster, std::atomic<int>* begun) {
  const auto hold = [&](int puts) {
    test::Fault held = cluster.HoldNext(kPut, puts);
    begun->fetch_add(1);
    held.AwaitHits(puts);
    // Later jobs of the held partitions come meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held.Release();
  };
  for (int step = 0; step < kStirSteps; ++step) {
    switch (step % 7) {
      case 0:
        cluster.ScriptPutRowStatuses({EAGAIN}, /*puts=*/3);
        break;
      case 1:
        hold(2);
        continue;
      case 2:
        cluster.ScriptPutRowStatuses({0, EAGAIN}, /*puts=*/6);
        break;
      case 3:
        cluster.SplitTablet("/o", "\x03p00" + std::to_string(1 + step % 6));
        break;
      case 4:
        cluster.ScriptPutRowStatuses({ERANGE}, /*puts=*/2);
        break;
      case 5: {
        const std::vector<test::Tablet> tablets = cluster.TabletsOf("/o");
        cluster.MoveTablet("/o", tablets.back().start, tablets.front().fid.cid);
        break;
      }
      case 6:
        hold(1);
        continue;
    }
    begun->fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads every partition from its start until `count` messages have come.
std::vector<std::vector<std::pair<int64_t, std::string>>> ReadBack(const char* topic,
                                                                   size_t count) {
  streams_consumer_t consumer = NewConsumer();
  std::vector<int> ids(kOrderPartitions);
  std::iota(ids.begin(), ids.end(), 0);
  Partitions partitions(topic, ids);
  EXPECT_EQ(streams_consumer_assign_partitions(consumer, partitions.data(), partitions.size()), 0);
  const std::vector<Message> got = PollUntil(consumer, AtLeast(count));
  EXPECT_GE(got.size(), count);
  std::vector<std::vector<std::pair<int64_t, std::string>>> read(kOrderPartitions);
  for (const Message& m : got) read.at(m.partition).emplace_back(m.offset, m.value);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  return read;
}

// Four threads send their own records to eight partitions while puts are retried, held and sent
// to tablets that split and move. Every record is stored once, after all earlier records of its
// thread in its partition, and read back once in that order.
TEST_F(StreamsProducerTest, EachThreadsRecordsOfAPartitionAreStoredOnceInTheOrderSent) {
  constexpr int kRecords = 3000;  // A thread's.
  cluster_.MakeStream("/o", /*autoCreate=*/true, kOrderPartitions);
  test::FakeClock clock;  // Retries take no time.
  streams_producer_t producer = NewProducer({{"streams.buffer.max.time.ms", "20"}});
  std::vector<std::unique_ptr<Ordered>> records;
  std::vector<streams_topic_partition_t> partitions;
  for (int p = 0; p < kOrderPartitions; ++p) partitions.push_back(NewPartition("/o:t", p));
  for (int t = 0; t < kOrderThreads; ++t) {
    for (int i = 0; i < kRecords; ++i) {
      auto ordered = std::make_unique<Ordered>();
      ordered->value = OrderedValue(t, i);
      ASSERT_EQ(streams_producer_record_create(partitions[(t + i) % kOrderPartitions], nullptr, 0,
                                               ordered->value.data(), ordered->value.size(),
                                               &ordered->record),
                0);
      records.push_back(std::move(ordered));
    }
  }

  // A consumer reads along while the records come and the tablets split and move.
  {
    TovrinAdmin admin(nullptr, nullptr);
    ASSERT_EQ(admin.CreateTopic("/o:t", kOrderPartitions), 0);
  }
  std::future<std::vector<std::vector<std::pair<int64_t, std::string>>>> reading =
      std::async(std::launch::async, [&] { return ReadBack("/o:t", records.size()); });

  std::atomic<int> begun = 0;
  std::thread stirrer([&] { StirPuts(cluster_, &begun); });
  std::vector<std::thread> senders;
  for (int t = 0; t < kOrderThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // Slice by slice, each once its fault is in force.
        const int slice = i * kStirSteps / kRecords;
        EXPECT_TRUE(WaitFor([&] { return begun.load() > slice; }));
        Ordered& ordered = *records[t * kRecords + i];
        EXPECT_EQ(streams_producer_send(producer, ordered.record, Ordered::Callback, &ordered), 0);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  stirrer.join();
  cluster_.ClearFaults();
  ASSERT_EQ(streams_producer_flush(producer), 0);

  // Acknowledged once each, and above the thread's earlier records of the partition.
  std::map<std::pair<int, int>, int64_t> lastOffset;  // Of thread and partition.
  for (int t = 0; t < kOrderThreads; ++t) {
    for (int i = 0; i < kRecords; ++i) {
      const Ordered& ordered = *records[t * kRecords + i];
      ASSERT_EQ(ordered.callbacks.load(std::memory_order_acquire), 1) << t << ":" << i;
      ASSERT_EQ(ordered.err, 0) << t << ":" << i;
      const int partition = (t + i) % kOrderPartitions;
      EXPECT_EQ(ordered.partition, partition);
      auto [last, first] = lastOffset.try_emplace({t, partition}, -1);
      EXPECT_GT(ordered.offset, last->second) << t << ":" << i;
      last->second = ordered.offset;
    }
  }

  // Read back: each record once, where its callback said, in the order of its thread.
  const auto read = reading.get();
  size_t total = 0;
  for (int p = 0; p < kOrderPartitions; ++p) {
    std::vector<int> next(kOrderThreads, -1);
    for (const auto& [offset, value] : read[p]) {
      ++total;
      const auto [t, i] = OrderedOrigin(value);
      ASSERT_GT(i, next.at(t)) << "partition " << p << " offset " << offset << ": " << t << ":" << i
                               << " after " << t << ":" << next.at(t);
      next[t] = i;
      EXPECT_EQ(records[t * kRecords + i]->offset, offset) << t << ":" << i;
      EXPECT_EQ(records[t * kRecords + i]->value, value);
    }
  }
  EXPECT_EQ(total, records.size());
  for (auto& ordered : records) EXPECT_EQ(streams_producer_record_destroy(ordered->record), 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
  for (streams_topic_partition_t tp : partitions) EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
}

// The values of partition 0 of `topic` as a consumer reads them from the start, until `last` has
// come, with their offsets.
std::vector<Message> ReadPartitionZeroUntil(const char* topic, const std::string& last) {
  streams_consumer_t consumer = NewConsumer();
  Partitions partition(topic, {0});
  EXPECT_EQ(streams_consumer_assign_partitions(consumer, partition.data(), 1), 0);
  std::vector<Message> got = PollUntil(consumer, [&](const std::vector<Message>& m) {
    return std::ranges::any_of(m, [&](const Message& one) { return one.value == last; });
  });
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  return got;
}

// A put of partition 0 is held, on its first try or, after that try's reply was lost, on the try
// sent again. Meanwhile its tablet splits between partitions 0 and 1; another producer's puts
// cache the first half under the same fid with its narrower bounds; and that half moves. The
// held put, told its tablet is stale, finds where the partition is now: its record is stored and
// told so, at an offset that holds it.
TEST_F(StreamsProducerTest, APutWhoseTabletSplitAndMovedWhileItWasHeldFindsItsNewTablet) {
  const struct {
    const char* name;
    bool loseFirstReply;
  } rows[] = {{"held on its first try", false}, {"held after a lost reply", true}};
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string stream = "/moved" + std::to_string(round++);
    const std::string topic = stream + ":t";
    cluster_.MakeStream(stream, /*autoCreate=*/true, /*partitions=*/2);
    streams_producer_t held = NewProducer({{"streams.buffer.max.time.ms", "1"}});
    streams_producer_t other = NewProducer({{"streams.buffer.max.time.ms", "1"}});
    streams_topic_partition_t zero = NewPartition(topic.c_str(), 0);
    streams_topic_partition_t one = NewPartition(topic.c_str(), 1);
    {  // Both partitions exist, on one tablet.
      Sent warm(one, "warm");
      ASSERT_EQ(warm.Send(other), 0);
      ASSERT_EQ(streams_producer_flush(other), 0);
      ASSERT_EQ(warm.err, 0);
    }

    std::optional<test::Fault> lost;
    if (row.loseFirstReply) lost = cluster_.DropNextReply(kPut, 1);
    test::Fault hold = cluster_.HoldNext(kPut, 1);
    Sent first(zero, "first");
    ASSERT_EQ(first.Send(held), 0);
    hold.AwaitHits();
    cluster_.SplitTablet(stream, "\x03p001");
    Sent toOne(one, "to one");
    Sent toZero(zero, "to zero");
    for (Sent* sent : {&toOne, &toZero}) {
      ASSERT_EQ(sent->Send(other), 0);
      ASSERT_EQ(streams_producer_flush(other), 0);
      EXPECT_EQ(sent->err, 0) << sent->value;
    }
    // The half that holds partition 0 moves to the first tablet's container.
    const std::vector<test::Tablet> tablets = cluster_.TabletsOf(stream);
    const auto half = std::ranges::find_if(tablets, [](const test::Tablet& t) {
      return t.start <= "\x03p000" && t.end == "\x03p001";
    });
    ASSERT_NE(half, tablets.end());
    cluster_.MoveTablet(stream, half->start, tablets.front().fid.cid);
    hold.Release();
    ASSERT_EQ(streams_producer_flush(held), 0);

    EXPECT_EQ(first.err, 0);
    const std::vector<Message> got = ReadPartitionZeroUntil(topic.c_str(), "first");
    const auto copies =
        std::ranges::count_if(got, [](const Message& m) { return m.value == "first"; });
    // A lost reply may leave one copy more.
    EXPECT_GE(copies, 1);
    if (!row.loseFirstReply) {
      EXPECT_EQ(copies, 1);
    }
    EXPECT_TRUE(std::ranges::any_of(got, [&](const Message& m) {
      return m.value == "first" && m.offset == first.offset;
    })) << first.offset;
    EXPECT_EQ(streams_producer_destroy(held), 0);
    EXPECT_EQ(streams_producer_destroy(other), 0);
    EXPECT_EQ(streams_topic_partition_destroy(zero), 0);
    EXPECT_EQ(streams_topic_partition_destroy(one), 0);
  }
}

// A put's reply is lost after it was stored, and the try sent again is refused: the record is told
// that its outcome is not known, never that it failed, and it is there.
TEST_F(StreamsProducerTest, ARecordWhoseWriteMayHaveBeenStoredIsNeverToldItFailed) {
  cluster_.MakeStream("/unknown", /*autoCreate=*/true, /*partitions=*/1);
  streams_producer_t producer = NewProducer({{"streams.buffer.max.time.ms", "1"}});
  streams_topic_partition_t tp = NewPartition("/unknown:t", 0);
  {
    Sent warm(tp, "warm");
    ASSERT_EQ(warm.Send(producer), 0);
    ASSERT_EQ(streams_producer_flush(producer), 0);
  }
  test::Fault lost = cluster_.DropNextReply(kPut, 1);
  test::Fault refused = cluster_.FailNext(kPut, EACCES, 1);
  Sent sent(tp, "lost reply");
  ASSERT_EQ(sent.Send(producer), 0);
  ASSERT_EQ(streams_producer_flush(producer), 0);
  EXPECT_EQ(refused.hits(), 1);
  EXPECT_EQ(sent.err, ETIMEDOUT);
  EXPECT_EQ(sent.offset, -1);
  const std::vector<Message> got = ReadPartitionZeroUntil("/unknown:t", "lost reply");
  EXPECT_EQ(std::ranges::count_if(got, [](const Message& m) { return m.value == "lost reply"; }),
            1);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
}

}  // namespace
}  // namespace vesk::fs

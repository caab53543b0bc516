// What a C program may hand the streams functions by mistake: a handle it destroyed, an address it
// made up, a partition handle that the consumer only lent it, or a handle that another thread
// destroys while this one is inside a call on it. Each is answered, and none reaches freed memory.

#include <gtest/gtest.h>
#include <vesk_streams.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "streams_cluster.h"
#include "streams_reading.h"
#include "support/thread_names.h"
#include "support/traced_text.h"
#include "support/wait_for.h"

namespace vesk::fs {
namespace {

using test::NewConfig;
using test::NewConsumer;
using test::Partitions;
using test::PollUntil;
using test::WaitFor;

// Writes `count` values to partition 0 of `topic`, each told once.
void Produce(const char* topic, int count) {
  streams_config_t config = NewConfig({{"client.id", "misuse"}});
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(config, &producer), 0);
  EXPECT_EQ(streams_config_destroy(config), 0);
  Partitions tp(topic, {0});
  std::vector<streams_producer_record_t> records(count);
  std::atomic<int> told{0};
  for (streams_producer_record_t& record : records) {
    ASSERT_EQ(streams_producer_record_create(tp[0], nullptr, 0, "v", 1, &record), 0);
    ASSERT_EQ(streams_producer_send(
                  producer, record,
                  [](int32_t err, streams_producer_record_t, int, int64_t, void* ctx) {
                    EXPECT_EQ(err, 0);
                    ++*static_cast<std::atomic<int>*>(ctx);
                  },
                  &told),
              0);
  }
  EXPECT_EQ(streams_producer_flush(producer), 0);
  EXPECT_EQ(told.load(), count);
  for (streams_producer_record_t record : records) streams_producer_record_destroy(record);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
}

// One poll's records, each of one message at least, that go with the scope.
class Polled {
 public:
  explicit Polled(streams_consumer_t consumer) {
    for (int i = 0; i < 1000 && count_ == 0; ++i) {
      EXPECT_EQ(streams_consumer_poll(consumer, 100, &records_, &count_), 0);
    }
    EXPECT_GT(count_, 0u);
  }
  ~Polled() {
    for (uint32_t i = 0; i < count_; ++i) streams_consumer_record_destroy(records_[i]);
  }
  Polled(const Polled&) = delete;
  Polled& operator=(const Polled&) = delete;

  streams_consumer_record_t operator[](uint32_t i) const { return records_[i]; }

 private:
  streams_consumer_record_t* records_ = nullptr;
  uint32_t count_ = 0;
};

// What the call wrote to standard error, and its answer.
std::string Complaint(const std::function<int()>& call, int* result) {
  testing::internal::CaptureStderr();
  *result = call();
  return test::MessagesOf(testing::internal::GetCapturedStderr());
}

class StreamsMisuseTest : public testing::Test {
 protected:
  void SetUp() override { cluster_.MakeStream("/m", /*autoCreate=*/true, /*partitions=*/2); }

  void TearDown() override {
    if (!HasFailure()) {
      EXPECT_TRUE(WaitFor(test::NoConsumerThreads));
    }
  }

  const test::Cluster& cluster_ = test::StreamsCluster();
};

TEST_F(StreamsMisuseTest, HandlesDestroyedOrMadeUpAreRefusedByEveryFamily) {
  Produce("/m:t", 1);
  streams_consumer_t reader = NewConsumer();
  Partitions tp("/m:t", {0});
  ASSERT_EQ(streams_consumer_assign_partitions(reader, tp.data(), 1), 0);
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(nullptr, &producer), 0);
  streams_producer_record_t record = nullptr;
  ASSERT_EQ(streams_producer_record_create(tp[0], nullptr, 0, "v", 1, &record), 0);
  const streams_producer_cb ignore = [](int32_t, streams_producer_record_t, int, int64_t, void*) {};

  // A handle of each family that was handed out and destroyed.
  streams_config_t config = nullptr;
  ASSERT_EQ(streams_config_create(&config), 0);
  ASSERT_EQ(streams_config_destroy(config), 0);
  streams_topic_partition_t partition = nullptr;
  ASSERT_EQ(streams_topic_partition_create("/m:t", 1, &partition), 0);
  ASSERT_EQ(streams_topic_partition_destroy(partition), 0);
  streams_producer_t gone = nullptr;
  ASSERT_EQ(streams_producer_create(nullptr, &gone), 0);
  ASSERT_EQ(streams_producer_destroy(gone), 0);
  streams_producer_record_t sent = nullptr;
  ASSERT_EQ(streams_producer_record_create(tp[0], nullptr, 0, "v", 1, &sent), 0);
  ASSERT_EQ(streams_producer_record_destroy(sent), 0);
  streams_consumer_t consumer = NewConsumer();
  ASSERT_EQ(streams_consumer_destroy(consumer), 0);
  streams_consumer_record_t polled = nullptr;
  {
    const Polled records(reader);
    polled = records[0];
  }

  struct Case {
    const char* function;
    const char* kind;
    const char* words;  // The interface's own, before the registry's reason.
    void* destroyed;
    // The word that once marked a live object of the kind, at every place where it could be read.
    uint32_t oldMark;
    std::function<int(void*)> call;
  };
  const Case cases[] = {
      {"streams_config_set", "config", "Invalid streams_config_t", config, 0x11111111,
       [](void* h) { return streams_config_set(h, "client.id", "x"); }},
      {"streams_config_print", "config", "Invalid streams_config_t", config, 0x11111111,
       [](void* h) { return streams_config_print(h); }},
      {"streams_config_destroy", "config", "Invalid streams_config_t", config, 0x11111111,
       [](void* h) { return streams_config_destroy(h); }},
      {"streams_producer_create", "config", "Invalid streams_config_t", config, 0x11111111,
       [](void* h) {
         streams_producer_t out = nullptr;
         return streams_producer_create(h, &out);
       }},
      {"streams_topic_partition_get_partition_id", "topic partition",
       "Invalid streams_topic_partition_t", partition, 0x22222222,
       [](void* h) {
         int id = 0;
         return streams_topic_partition_get_partition_id(h, &id);
       }},
      {"streams_topic_partition_destroy", "topic partition", "Invalid streams_topic_partition_t",
       partition, 0x22222222, [](void* h) { return streams_topic_partition_destroy(h); }},
      {"streams_producer_record_create", "topic partition", "Invalid streams_topic_partition_t",
       partition, 0x22222222,
       [](void* h) {
         streams_producer_record_t out = nullptr;
         return streams_producer_record_create(h, nullptr, 0, "v", 1, &out);
       }},
      {"streams_consumer_seek", "topic partition", "Invalid streams_topic_partition_t", partition,
       0x22222222, [&](void* h) { return streams_consumer_seek(reader, h, 0); }},
      {"streams_producer_flush", "producer", "Invalid streams_producer_t", gone, 0x55555555,
       [](void* h) { return streams_producer_flush(h); }},
      {"streams_producer_send", "producer", "Invalid streams_producer_t send", gone, 0x55555555,
       [&](void* h) { return streams_producer_send(h, record, ignore, nullptr); }},
      {"streams_producer_destroy", "producer", "Invalid streams_producer_t", gone, 0x55555555,
       [](void* h) { return streams_producer_destroy(h); }},
      {"streams_producer_record_get_key", "producer record", "Invalid streams_producer_record_t",
       sent, 0x66666666,
       [](void* h) {
         const void* key = nullptr;
         uint32_t size = 0;
         return streams_producer_record_get_key(h, &key, &size);
       }},
      {"streams_producer_send", "producer record", "Invalid streams_producer_record_t", sent,
       0x66666666, [&](void* h) { return streams_producer_send(producer, h, ignore, nullptr); }},
      {"streams_producer_record_destroy", "producer record", "Invalid streams_producer_record_t",
       sent, 0x66666666, [](void* h) { return streams_producer_record_destroy(h); }},
      {"streams_consumer_poll", "consumer", "Invalid streams_consumer_t", consumer, 0x33333333,
       [](void* h) {
         streams_consumer_record_t* records = nullptr;
         uint32_t count = 0;
         return streams_consumer_poll(h, 0, &records, &count);
       }},
      {"streams_consumer_commit_all_sync", "consumer", "Invalid streams_consumer_t", consumer,
       0x33333333, [](void* h) { return streams_consumer_commit_all_sync(h); }},
      {"streams_consumer_wakeup", "consumer", "Invalid streams_consumer_t", consumer, 0x33333333,
       [](void* h) { return streams_consumer_wakeup(h); }},
      {"streams_consumer_destroy", "consumer", "Invalid streams_consumer_t", consumer, 0x33333333,
       [](void* h) { return streams_consumer_destroy(h); }},
      {"streams_consumer_record_get_message_count", "consumer record",
       "Invalid streams_consumer_record_t", polled, 0x44444444,
       [](void* h) {
         uint32_t count = 0;
         return streams_consumer_record_get_message_count(h, &count);
       }},
      {"streams_msg_get_value", "consumer record", "Invalid streams_consumer_record_t", polled,
       0x44444444,
       [](void* h) {
         void* value = nullptr;
         uint32_t size = 0;
         return streams_msg_get_value(h, 0, &value, &size);
       }},
      {"streams_consumer_record_destroy", "consumer record", "Invalid streams_consumer_record_t",
       polled, 0x44444444, [](void* h) { return streams_consumer_record_destroy(h); }},
  };
  for (const Case& c : cases) {
    alignas(64) uint32_t madeUp[64];
    for (uint32_t& word : madeUp) word = c.oldMark;
    const std::string line = std::string(c.words) + " (" + c.function + ": the " + c.kind +
                             " handle is not a live handle: it was never handed out, or it was "
                             "destroyed)\n";
    for (void* handle : {c.destroyed, static_cast<void*>(madeUp)}) {
      int result = 0;
      EXPECT_EQ(Complaint([&] { return c.call(handle); }, &result), line)
          << (handle == c.destroyed ? "destroyed" : "made up");
      EXPECT_EQ(result, EINVAL) << line;
    }
  }

  EXPECT_EQ(streams_producer_record_destroy(record), 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
  EXPECT_EQ(streams_consumer_destroy(reader), 0);
}

// Records polled before their consumer's destroy, handed back after it: read and destroyed
// soundly, whatever order the caller takes.
TEST_F(StreamsMisuseTest, RecordsHandedBackAfterTheirConsumersDestroyAreServedOrRefused) {
  Produce("/m:t", 3);
  streams_consumer_t reader = NewConsumer();
  Partitions tp("/m:t", {0});
  ASSERT_EQ(streams_consumer_assign_partitions(reader, tp.data(), 1), 0);
  streams_consumer_record_t* records = nullptr;
  uint32_t count = 0;
  for (int i = 0; i < 1000 && count == 0; ++i) {
    ASSERT_EQ(streams_consumer_poll(reader, 100, &records, &count), 0);
  }
  ASSERT_GT(count, 0u);
  // The array goes with the last record.
  const std::vector<streams_consumer_record_t> polled(records, records + count);
  records = nullptr;
  EXPECT_EQ(streams_consumer_destroy(reader), 0);
  for (streams_consumer_record_t record : polled) {
    void* value = nullptr;
    uint32_t size = 0;
    const int read = streams_msg_get_value(record, 0, &value, &size);
    EXPECT_TRUE(read == 0 || read == EINVAL) << read;
    streams_topic_partition_t lent = nullptr;
    const int asked = streams_consumer_record_get_topic_partition(record, &lent);
    EXPECT_TRUE(asked == 0 || asked == EINVAL) << asked;
    EXPECT_EQ(streams_consumer_record_destroy(record), 0);
    EXPECT_EQ(streams_consumer_record_destroy(record), EINVAL);
  }
}

// The consumer's own partition handles, lent to a record for its life and to a callback for its
// call, stay the consumer's: the caller may read them, and a destroy is refused.
TEST_F(StreamsMisuseTest, APartitionTheConsumerLentIsNotTheCallersToDestroy) {
  Produce("/m:t", 1);
  streams_consumer_t consumer = NewConsumer({{"group.id", "lenders"}});
  struct Seen {
    int destroyed = -1;
    std::string line;
    std::atomic<bool> called{false};
  } seen;
  const char* topics[] = {"/m:t"};
  ASSERT_EQ(streams_consumer_subscribe_topics(
                consumer, topics, 1,
                [](streams_topic_partition_t* partitions, uint32_t count, void* ctx) {
                  auto* seen = static_cast<Seen*>(ctx);
                  if (count == 0 || seen->called) return;
                  seen->line =
                      Complaint([&] { return streams_topic_partition_destroy(partitions[0]); },
                                &seen->destroyed);
                  seen->called = true;
                },
                nullptr, &seen),
            0);
  {
    const Polled records(consumer);
    // The assign callback runs on a thread of the consumer's, which may still be inside it, and
    // capturing standard error, when the poll hands out the partition's first record.
    ASSERT_TRUE(WaitFor([&] { return seen.called.load(); }));
    EXPECT_EQ(seen.destroyed, EINVAL);
    EXPECT_EQ(seen.line,
              "Invalid streams_topic_partition_t ("
              "streams_topic_partition_destroy: the topic partition handle is a consumer's topic "
              "partition, not a topic partition)\n");

    streams_topic_partition_t lent = nullptr;
    ASSERT_EQ(streams_consumer_record_get_topic_partition(records[0], &lent), 0);
    int result = 0;
    EXPECT_EQ(Complaint([&] { return streams_topic_partition_destroy(lent); }, &result),
              "Invalid streams_topic_partition_t ("
              "streams_topic_partition_destroy: the topic partition handle is a consumer's topic "
              "partition, not a topic partition)\n");
    EXPECT_EQ(result, EINVAL);
    int id = -1;
    EXPECT_EQ(streams_topic_partition_get_partition_id(lent, &id), 0);
    EXPECT_EQ(id, 0);
  }
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// A record made from a partition that the consumer lent names a copy of its own: the consumer
// frees its partitions with itself, and a partition made next at that address would otherwise
// take the record's send to its own topic.
TEST_F(StreamsMisuseTest, ARecordMadeFromALentPartitionGoesToItsTopicAfterTheConsumerIsGone) {
  Produce("/m:lent", 1);
  streams_producer_record_t forwarded = nullptr;
  {
    streams_consumer_t consumer = NewConsumer();
    Partitions read("/m:lent", {0});
    ASSERT_EQ(streams_consumer_assign_partitions(consumer, read.data(), 1), 0);
    {
      const Polled records(consumer);
      streams_topic_partition_t lent = nullptr;
      ASSERT_EQ(streams_consumer_record_get_topic_partition(records[0], &lent), 0);
      ASSERT_EQ(streams_producer_record_create(lent, nullptr, 0, "w", 1, &forwarded), 0);
    }
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  }
  Partitions others("/m:other", std::vector<int>(50, 1));

  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(nullptr, &producer), 0);
  std::atomic<int> err{-1};
  ASSERT_EQ(streams_producer_send(
                producer, forwarded,
                [](int32_t result, streams_producer_record_t, int, int64_t, void* ctx) {
                  *static_cast<std::atomic<int>*>(ctx) = result;
                },
                &err),
            0);
  EXPECT_EQ(streams_producer_flush(producer), 0);
  EXPECT_EQ(err.load(), 0);
  EXPECT_EQ(streams_producer_record_destroy(forwarded), 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);

  streams_consumer_t reader = NewConsumer();
  Partitions both("/m:lent", {0});
  ASSERT_EQ(streams_consumer_assign_partitions(reader, both.data(), 1), 0);
  const std::vector<test::Message> got = PollUntil(reader, test::AtLeast(2));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].value, "w");
  EXPECT_EQ(streams_consumer_destroy(reader), 0);
}

// Without a group the consumer knows only the partitions it reads; a group's cursors are the
// group's, of every partition the topic has, and none of one it lacks.
TEST_F(StreamsMisuseTest, ACommittedCursorOfAPartitionTheConsumerDoesNotReadIsNotFound) {
  Produce("/m:t", 1);
  Partitions read("/m:t", {0});
  Partitions others("/m:t", {1, 7});
  struct Case {
    std::vector<test::Setting> settings;
    int answers[2];
  };
  const Case cases[] = {
      {{}, {ENOENT, ENOENT}},
      {{{"group.id", "cursors"}}, {ENOMSG, ENOENT}},
  };
  for (const Case& c : cases) {
    streams_consumer_t consumer = NewConsumer(c.settings);
    ASSERT_EQ(streams_consumer_assign_partitions(consumer, read.data(), 1), 0);
    for (uint32_t i = 0; i < others.size(); ++i) {
      int64_t committed = -1;
      EXPECT_EQ(streams_consumer_committed(consumer, others[i], &committed), c.answers[i])
          << c.settings.size() << " " << i;
    }
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  }
}

TEST_F(StreamsMisuseTest, ANullTopicInASubscriptionSubscribesToNothing) {
  streams_consumer_t consumer = NewConsumer();
  const char* topics[] = {"/m:t", nullptr};
  int result = 0;
  EXPECT_EQ(Complaint(
                [&] {
                  return streams_consumer_subscribe_topics(consumer, topics, 2, nullptr, nullptr,
                                                           nullptr);
                },
                &result),
            "topic name in the topic array is NULL\n");
  EXPECT_EQ(result, EINVAL);
  char** names = nullptr;
  uint32_t count = 7;
  ASSERT_EQ(streams_consumer_get_subscription(consumer, &names, &count), 0);
  EXPECT_EQ(count, 0u);
  std::free(names);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// Another thread destroys the handle while this one is inside a call on it, again and again so
// that the destroy meets the call at every point: the call ends with an answer, and whatever it
// took in is told once.
TEST_F(StreamsMisuseTest, ADestroyWhileAPollIsUnderWayEndsThePoll) {
  Produce("/m:t", 5);
  for (int round = 0; round < 20; ++round) {
    streams_consumer_t consumer = NewConsumer();
    Partitions tp("/m:t", {0, 1});
    ASSERT_EQ(streams_consumer_assign_partitions(consumer, tp.data(), 2), 0);
    std::atomic<int> polls{0};
    int last = 0;
    testing::internal::CaptureStderr();
    std::thread poller([&] {
      while (last == 0) {
        streams_consumer_record_t* records = nullptr;
        uint32_t count = 0;
        last = streams_consumer_poll(consumer, 10000, &records, &count);
        for (uint32_t i = 0; i < count; ++i) streams_consumer_record_destroy(records[i]);
        ++polls;
      }
    });
    // In the first rounds the destroy meets the poll as it starts, later as it waits.
    if (round >= 10) {
      ASSERT_TRUE(WaitFor([&] { return polls.load() > 0; }));
    }
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
    poller.join();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(last, 0);
  }
}

TEST_F(StreamsMisuseTest, ADestroyWhileSendsAreUnderWayTellsEachRecordTakenOnce) {
  Partitions tp("/m:t", {0, 1});
  const std::string value(300, 'v');
  struct Case {
    std::vector<test::Setting> settings;
    int rounds;
  };
  const Case cases[] = {
      {{}, 20},
      // A pool of three records, held by batches of two partitions that no age writes out: a send
      // waits for memory that only a flush gives back.
      {{{"buffer.memory", "1000"}, {"streams.buffer.max.time.ms", "3600000"}}, 5},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      streams_config_t config = NewConfig(c.settings);
      streams_producer_t producer = nullptr;
      ASSERT_EQ(streams_producer_create(config, &producer), 0);
      EXPECT_EQ(streams_config_destroy(config), 0);
      constexpr int kRecords = 200;
      std::vector<streams_producer_record_t> records(kRecords);
      std::vector<std::atomic<int>> told(kRecords);
      std::vector<int> answers(kRecords, -1);
      for (int i = 0; i < kRecords; ++i) {
        ASSERT_EQ(streams_producer_record_create(tp[i % 2], nullptr, 0, value.data(), value.size(),
                                                 &records[i]),
                  0);
      }
      testing::internal::CaptureStderr();
      std::atomic<int> sends{0};
      std::thread sender([&] {
        for (int i = 0; i < kRecords; ++i) {
          answers[i] = streams_producer_send(
              producer, records[i],
              [](int32_t, streams_producer_record_t, int, int64_t, void* ctx) {
                ++*static_cast<std::atomic<int>*>(ctx);
              },
              &told[i]);
          ++sends;
        }
      });
      ASSERT_TRUE(WaitFor([&] { return sends.load() > round % 4; }));
      EXPECT_EQ(streams_producer_destroy(producer), 0);
      sender.join();
      testing::internal::GetCapturedStderr();
      for (int i = 0; i < kRecords; ++i) {
        // Taken in, it was told once before the destroy returned. Refused at the handle, never;
        // refused by the closing producer, once as well, with the answer.
        EXPECT_TRUE(answers[i] == 0 || answers[i] == EINVAL) << i << ": " << answers[i];
        if (answers[i] == 0) {
          EXPECT_EQ(told[i].load(), 1) << i;
        } else {
          EXPECT_LE(told[i].load(), 1) << i;
        }
      }
      for (streams_producer_record_t record : records) {
        EXPECT_EQ(streams_producer_record_destroy(record), 0);
      }
    }
  }
}

// Sends of one record on two threads while a third destroys it: exactly one of the three takes
// the record, and a record taken by a send is told once and destroyed after.
TEST_F(StreamsMisuseTest, ARecordSentTwiceWhileItIsDestroyedGoesToOneOfThem) {
  Partitions tp("/m:t", {0});
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(nullptr, &producer), 0);
  testing::internal::CaptureStderr();
  for (int round = 0; round < 300 && !HasFailure(); ++round) {
    streams_producer_record_t record = nullptr;
    ASSERT_EQ(streams_producer_record_create(tp[0], nullptr, 0, "v", 1, &record), 0);
    std::atomic<int> ready{0};
    std::atomic<int> told{0};
    int answers[3] = {-1, -1, -1};  // Two sends, then the destroy.
    const auto together = [&] {
      ++ready;
      while (ready.load() < 3) {
      }
    };
    std::vector<std::thread> threads;
    for (int s = 0; s < 2; ++s) {
      threads.emplace_back([&, s] {
        together();
        answers[s] = streams_producer_send(
            producer, record,
            [](int32_t, streams_producer_record_t, int, int64_t, void* ctx) {
              ++*static_cast<std::atomic<int>*>(ctx);
            },
            &told);
      });
    }
    threads.emplace_back([&] {
      together();
      answers[2] = streams_producer_record_destroy(record);
    });
    for (std::thread& thread : threads) thread.join();
    int taken = 0;
    for (const int answer : answers) {
      EXPECT_TRUE(answer == 0 || answer == EINVAL) << answer;
      taken += answer == 0;
    }
    ASSERT_EQ(taken, 1) << "round " << round << ": sends " << answers[0] << ", " << answers[1]
                        << ", destroy " << answers[2];
    if (answers[2] != 0) {
      EXPECT_EQ(streams_producer_flush(producer), 0);
      EXPECT_EQ(told.load(), 1);
      EXPECT_EQ(streams_producer_record_destroy(record), 0);
    } else {
      EXPECT_EQ(told.load(), 0);
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(streams_producer_destroy(producer), 0);
}

TEST_F(StreamsMisuseTest, ADestroyWhileCommitsAreUnderWayEndsThem) {
  Produce("/m:t", 1);
  Partitions tp("/m:t", {0});
  for (int round = 0; round < 20; ++round) {
    streams_consumer_t consumer = NewConsumer({{"group.id", "committers"}});
    ASSERT_EQ(streams_consumer_assign_partitions(consumer, tp.data(), 1), 0);
    std::atomic<int> commits{0};
    int last = 0;
    testing::internal::CaptureStderr();
    std::thread committer([&] {
      for (int64_t offset = 0; last == 0; ++offset) {
        last = streams_consumer_commit_sync(consumer, tp.data(), &offset, 1);
        ++commits;
      }
    });
    if (round >= 10) {
      ASSERT_TRUE(WaitFor([&] { return commits.load() > 0; }));
    }
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
    committer.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(last, EINVAL);
  }
}

}  // namespace
}  // namespace vesk::fs

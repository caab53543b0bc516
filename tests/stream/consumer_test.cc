// The consumer's own life and its poll results: threads by settings, waking and closing a poll,
// and how one poll's messages are laid out and limited.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "client/user_database.h"
#include "cluster_fixture/cluster.h"
#include "stream/listener.h"
#include "stream/result_set.h"
#include "stream/streams_config.h"
#include "stream/topic_feed.h"
#include "support/thread_names.h"
#include "support/wait_for.h"

namespace vesk::fs {
namespace {

using test::NoConsumerThreads;
using test::ThreadsNamed;
using test::WaitFor;

// Tests a stream consumer in two fixtures that share one factory. The first starts consumers with
// different settings, counts their named threads, and wakes or closes them while a poll waits. The
// second never polls: it hands messages straight to result sets and checks the buffer layout, the
// size limits and which partitions are reported. Consumers are raw pointers that the tests end
// with Close and never delete themselves. A result set must be gone before its consumer is closed,
// unless another thread is still polling with it.
ListenerImpl* NewConsumer(std::map<std::string, std::string> settings = {}) {
  TovrinConfig config;
  for (const auto& [name, value] : settings) {
    EXPECT_EQ(config.SetConfigParam(name.c_str(), value.c_str()), 0) << name;
  }
  return new ListenerImpl(&config, nullptr, nullptr);
}

class ConsumerLifeTest : public testing::Test {
 protected:
  // Threads are counted by name, so stragglers of an earlier consumer would spoil the counts. A
  // failed ASSERT here skips the test body.
  void SetUp() override { ASSERT_TRUE(WaitFor(NoConsumerThreads)); }
  // Runs before cluster_ is destroyed, so the threads must end while the cluster is still up.
  void TearDown() override { EXPECT_TRUE(WaitFor(NoConsumerThreads)); }

  test::Cluster cluster_{{.secure = false}};
};

TEST_F(ConsumerLifeTest, ThreadsFollowTheSettingsAndEndAfterClose) {
  struct Case {
    std::map<std::string, std::string> settings;
    int autocommit, heartbeat;
  };
  // Auto-commit is on unless switched off, while a heartbeat thread needs a group.id. The last
  // case, a group without auto-commit, therefore expects 0 commit threads and 1 heartbeat thread.
  const Case cases[] = {
      {{}, 1, 0},
      {{{"enable.auto.commit", "false"}}, 0, 0},
      {{{"group.id", "g"}}, 1, 1},
      {{{"group.id", "g"}, {"enable.auto.commit", "false"}}, 0, 1},
  };
  for (const Case& c : cases) {
    ListenerImpl* consumer = NewConsumer(c.settings);
    // Threads name themselves as they start.
    EXPECT_TRUE(WaitFor([&] {
      // All four counts must match in the same look. On a timeout the two expected numbers are
      // printed together, so "01" points at the last case.
      return ThreadsNamed("vesk-subrefresh") == 1 && ThreadsNamed("vesk-topicscan") == 1 &&
             ThreadsNamed("vesk-commit") == c.autocommit &&
             ThreadsNamed("vesk-heartbeat") == c.heartbeat;
    })) << c.autocommit
        << c.heartbeat;
    // The periods are long: only Close's wake-up ends the threads.
    consumer->Close(nullptr);
    // Waiting inside the loop lets the next case start counting from zero.
    EXPECT_TRUE(WaitFor(NoConsumerThreads));
  }
}

TEST_F(ConsumerLifeTest, ConsumersGetTheirOwnIdsAndTheCallersNameAsClientId) {
  ListenerImpl* first = NewConsumer();
  ListenerImpl* second = NewConsumer({{"client.id", "reader"}});
  EXPECT_EQ(first->listenerId().size(), 36U);
  EXPECT_NE(first->listenerId(), second->listenerId());
  // Without a client.id setting, the name of the user who runs the process is taken.
  EXPECT_EQ(first->clientId(), GetUserName(static_cast<int>(getuid())));
  EXPECT_EQ(second->clientId(), "reader");
  first->Close(nullptr);
  second->Close(nullptr);
}

TEST_F(ConsumerLifeTest, AWakeupEndsTheWaitingPollAndIsForgottenOutsideOne) {
  ListenerImpl* consumer = NewConsumer();
  {
    // The inner block destroys the result set before the consumer is closed, because its
    // destructor still uses the consumer.
    ListenerResultSet first(consumer);
    // The first poll after a new subscription, with no time limit, returns at once.
    EXPECT_EQ(consumer->Poll(&first, 0), 0);
  }
  consumer->Wakeup();
  {
    ListenerResultSet forgotten(consumer);
    // This poll needs a real limit of 50 ms: nothing will wake it, and 0 would wait forever.
    // Returning 0 rather than EINTR shows that the earlier wake-up was dropped.
    EXPECT_EQ(consumer->Poll(&forgotten, 50), 0);
  }
  std::thread waker([consumer] {
    // The wake-up must land while the poll waits; every poll clears the flag as it begins.
    for (int i = 0; i < 200; ++i) {
      // A single call could come before Poll begins and be lost, so it is repeated for at least a
      // second (200 times 5 ms). Calls after the poll has returned have no effect on it.
      consumer->Wakeup();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  {
    ListenerResultSet woken(consumer);
    EXPECT_EQ(consumer->Poll(&woken, 0), EINTR);
  }
  // The thread uses the consumer until its loop ends, so it must be joined before Close.
  waker.join();
  consumer->Close(nullptr);
}

TEST_F(ConsumerLifeTest, CloseEndsABlockedPollAndTheDeletionWaitsForIt) {
  ListenerImpl* consumer = NewConsumer();
  {
    ListenerResultSet first(consumer);
    // Uses up the poll that returns at once after a new subscription; without it the poll in the
    // thread would not block.
    ASSERT_EQ(consumer->Poll(&first, 0), 0);
  }
  // Starts at a value that is neither success nor an expected error. It needs no atomic, since it
  // is read only after the join.
  int pollResult = -1;
  std::atomic<bool> polling = false;
  std::thread poller([&] {
    ListenerResultSet blocked(consumer);
    polling = true;
    pollResult = consumer->Poll(&blocked, 0);
    // Still inside the consumer: the result set takes its lock as it goes.
  });
  ASSERT_TRUE(WaitFor([&] { return polling.load(); }));
  // Called while the other thread still has a result set on this consumer, so the consumer must
  // outlive that set's destructor.
  consumer->Close(nullptr);
  poller.join();
  // A closed consumer gives EINVAL, which a caller can tell from the EINTR of a plain wake-up.
  EXPECT_EQ(pollResult, EINVAL);
}

// ---- Poll results ----

class ResultSetTest : public testing::Test {
 protected:
  // The small fetch size gives each partition a share of 1000 bytes, so the limit can be reached
  // with short values.
  ResultSetTest()
      : consumer_(NewConsumer({{"max.partition.fetch.bytes", "1000"}})),
        feed_("/s:t", 2, 1, 3, /*copyMem=*/true, /*cacheSendBuffer=*/false),
        other_("/s:u", 2, 1, 0, /*copyMem=*/true, /*cacheSendBuffer=*/false) {
    feed_.Normalize();
    other_.Normalize();
  }
  // A destructor's body runs before the members are destroyed, so the feeds and the cluster still
  // exist during Close.
  ~ResultSetTest() override { consumer_->Close(nullptr); }

  // Passes on the address and length of the text. A temporary string dies at the end of the
  // statement, so the result only holds if AddMessage copies the bytes during the call.
  static BinaryValue Bytes(const std::string& text) {
    return BinaryValue{text.data(), static_cast<uint32_t>(text.size())};
  }

  // Declared first so that the cluster is up before consumer_ is created and goes down last.
  test::Cluster cluster_{{.secure = false}};
  ListenerImpl* consumer_;
  TovrinTopicFeed feed_;
  TovrinTopicFeed other_;
};

TEST_F(ResultSetTest, MessagesShareOneBufferAndRepeatedProducersAreStoredOnce) {
  ListenerResultSet results(consumer_);
  ListenerResultSetFeed* rfeed = results.LookupOrCreateFeed(&feed_, nullptr);
  // A second lookup of the same feed must find the existing record, not add another.
  EXPECT_EQ(results.LookupOrCreateFeed(&feed_, nullptr), rfeed);
  bool full = false;
  ASSERT_EQ(results.AddMessage(rfeed, Bytes("k1"), Bytes("v1"), "p", 10, 100, &full), 0);
  ASSERT_EQ(results.AddMessage(rfeed, Bytes(""), Bytes("v2"), "p", 11, 101, &full), 0);
  ASSERT_EQ(results.AddMessage(rfeed, Bytes("k3"), Bytes("v3"), "q", 12, 102, &full), 0);
  ASSERT_EQ(results.AddMessage(rfeed, Bytes(""), Bytes("v4"), "p", 13, 103, &full), 0);
  ASSERT_EQ(results.AddMessage(rfeed, Bytes(""), Bytes("v5"), "", 14, 104, &full), 0);
  EXPECT_FALSE(full);
  // A name is shared only with the message just before: "p" is stored again after "q".
  EXPECT_EQ(std::string(results.buf(), results.curBufOff()),
            std::string("k1v1p\0v2k3v3q\0v4p\0v5", 20));

  struct Expected {
    const char* key;
    const char* value;
    const char* producer;
    int64_t offset;
  };
  const Expected expected[] = {{"k1", "v1", "p", 10},
                               {nullptr, "v2", "p", 11},
                               {"k3", "v3", "q", 12},
                               {nullptr, "v4", "p", 13},
                               {nullptr, "v5", nullptr, 14}};
  ASSERT_EQ(rfeed->numMsgs(), 5U);
  for (uint32_t i = 0; i < 5; ++i) {
    const char* key = nullptr;
    const char* value = nullptr;
    uint32_t keyLen = 0, valueLen = 0;
    StringRef producer;
    int64_t offset = 0, timestamp = 0;
    rfeed->GetMsgKey(i, &key, &keyLen);
    rfeed->GetMsgValue(i, &value, &valueLen);
    rfeed->GetMsgProducer(i, &producer);
    rfeed->GetMsgOffset(i, &offset);
    rfeed->GetMsgTimestamp(i, &timestamp);
    // An empty key or producer is read back as a null pointer, not as an empty string.
    if (expected[i].key == nullptr) {
      EXPECT_EQ(key, nullptr);
    } else {
      EXPECT_EQ(std::string(key, keyLen), expected[i].key);
    }
    EXPECT_EQ(std::string(value, valueLen), expected[i].value);
    if (expected[i].producer == nullptr) {
      EXPECT_EQ(producer.data(), nullptr);
    } else {
      EXPECT_EQ(producer, expected[i].producer);
      // The stored name has a zero byte just past its size, so it can also be used as a C string.
      EXPECT_EQ(producer.data()[producer.size()], '\0');
    }
    EXPECT_EQ(offset, expected[i].offset);
    EXPECT_EQ(timestamp, 100 + expected[i].offset - 10);
  }
  // Valid indexes are 0 to 4, so 5 is the first one out of range; the throw has to come before the
  // null output pointer is used.
  EXPECT_THROW(rfeed->GetMsgOffset(5, nullptr), std::out_of_range);
  uint32_t count = 0;
  // Only keys and values count: two keys and five values of 2 bytes make 14. The other 6 bytes of
  // the buffer are the three stored producer names with their terminators.
  EXPECT_EQ(results.ByteSize(&count), 14);
  EXPECT_EQ(count, 5U);
}

TEST_F(ResultSetTest, APartitionMayFillOnlyItsShareOfAPoll) {
  struct Case {
    const char* what;
    uint32_t first, second;  // Value sizes of two messages of one partition.
    int firstResult, secondResult;
  };
  // The share is 1000 bytes.
  const Case cases[] = {
      {"both fit", 400, 600, 0, 0},
      {"the share is used up: poll again", 600, 500, 0, ENOSPC},
      {"one message beyond the share", 1001, 1, E2BIG, 0},
  };
  for (const Case& c : cases) {
    // A new result set for each case starts with an unused share.
    ListenerResultSet results(consumer_);
    ListenerResultSetFeed* rfeed = results.LookupOrCreateFeed(&feed_, nullptr);
    bool full = false;
    EXPECT_EQ(results.AddMessage(rfeed, {}, Bytes(std::string(c.first, 'a')), "", 1, 0, &full),
              c.firstResult)
        << c.what;
    EXPECT_EQ(results.AddMessage(rfeed, {}, Bytes(std::string(c.second, 'b')), "", 2, 0, &full),
              c.secondResult)
        << c.what;
    // Reaching a partition's share does not mark the whole poll as full, so other partitions could
    // still add messages.
    EXPECT_FALSE(full) << c.what;
  }
}

TEST_F(ResultSetTest, ThePollTakesItsFirstMessageWhateverItsSizeAndThenStops) {
  // With the fixture's 1000-byte share the large values would fail with E2BIG before the limit of
  // the whole poll was reached.
  ListenerImpl* wide = NewConsumer();  // A share of 1 MiB.
  {
    ListenerResultSet results(wide);
    ListenerResultSetFeed* first = results.LookupOrCreateFeed(&feed_, nullptr);
    ListenerResultSetFeed* second = results.LookupOrCreateFeed(&other_, nullptr);
    bool full = false;
    ASSERT_EQ(results.AddMessage(first, {}, Bytes(std::string(140000, 'x')), "", 1, 0, &full), 0);
    // The flag is raised by the first refused message, not by the large one that was accepted.
    EXPECT_FALSE(full);
    // Another partition with an untouched share is refused too, even for one byte, because this
    // limit covers the whole poll.
    EXPECT_EQ(results.AddMessage(second, {}, Bytes("y"), "", 1, 0, &full), ENOSPC);
    EXPECT_TRUE(full);
    EXPECT_EQ(second->numMsgs(), 0U);
  }
  {
    ListenerResultSet results(wide);
    ListenerResultSetFeed* rfeed = results.LookupOrCreateFeed(&feed_, nullptr);
    bool full = false;
    ASSERT_EQ(results.AddMessage(rfeed, {}, Bytes(std::string(131000, 'x')), "", 1, 0, &full), 0);
    // 131000 + 72 is 131072 bytes, which still fits; the single byte that follows is refused.
    EXPECT_EQ(results.AddMessage(rfeed, {}, Bytes(std::string(72, 'y')), "", 2, 0, &full), 0);
    EXPECT_EQ(results.AddMessage(rfeed, {}, Bytes("z"), "", 3, 0, &full), ENOSPC);
    EXPECT_TRUE(full);
  }
  wide->Close(nullptr);
}

TEST_F(ResultSetTest, ReportedPartitionsAreThoseWithMessagesOrAnError) {
  TovrinTopicFeed quiet("/s:q", 2, 1, 0, true, false);
  TovrinTopicFeed failed("/s:f", 2, 1, 0, true, false);
  TovrinTopicFeed moved("/s:m", 2, 1, 0, true, false);
  TovrinTopicFeed movedEmpty("/s:e", 2, 1, 0, true, false);
  for (TovrinTopicFeed* feed : {&quiet, &failed, &moved, &movedEmpty}) feed->Normalize();
  {
    ListenerResultSet results(consumer_);
    ListenerResultSetFeed** records = nullptr;
    // A nonzero start shows that the call writes the count even when there is nothing to report.
    uint32_t count = 7;
    results.EncodeCResultSet(&records, &count);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(count, 0U);
  }
  ListenerResultSet results(consumer_);
  bool full = false;
  // Looked up but given neither a message nor an error, so it must not be reported.
  results.LookupOrCreateFeed(&quiet, nullptr);
  results.LookupOrCreateFeed(&failed, nullptr)->setError(E2BIG);
  // A moved tablet hides its error but not the messages that the read position has passed.
  ListenerResultSetFeed* m = results.LookupOrCreateFeed(&moved, nullptr);
  ASSERT_EQ(results.AddMessage(m, {}, Bytes("kept"), "", 5, 0, &full), 0);
  m->setError(ESTALE);
  results.LookupOrCreateFeed(&movedEmpty, nullptr)->setError(ESTALE);

  ListenerResultSetFeed** records = nullptr;
  uint32_t count = 0;
  results.EncodeCResultSet(&records, &count);
  ASSERT_EQ(count, 2U);
  // Looking records up by topic keeps the checks independent of the order in which they are
  // returned.
  std::map<std::string, ListenerResultSetFeed*> byTopic;
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(records[i]->magic(), ListenerResultSetFeed::kMagic);
    byTopic[std::string(records[i]->topicFeed()->topicName())] = records[i];
  }
  ASSERT_EQ(byTopic.count("f"), 1U);
  ASSERT_EQ(byTopic.count("m"), 1U);
  EXPECT_EQ(byTopic["f"]->numMsgs(), 0U);
  EXPECT_EQ(byTopic["m"]->numMsgs(), 1U);
  // One reference for each reported record. Below, ReleaseRecord returns true only for the last of
  // the two, which tells the caller that no record is in use any more.
  EXPECT_EQ(results.refCount(), 2);
  uint32_t messages = 0;
  // Just the 4 bytes of "kept"; the partition that failed adds nothing.
  EXPECT_EQ(results.ByteSize(&messages), 4);
  EXPECT_EQ(messages, 1U);
  EXPECT_FALSE(results.ReleaseRecord());
  EXPECT_TRUE(results.ReleaseRecord());
}

}  // namespace
}  // namespace vesk::fs

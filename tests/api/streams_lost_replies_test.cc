// What a streams client makes of calls whose replies it never saw: commits, metadata reads and
// subscriptions whose outcome it must learn another way, through the C interface.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vesk_streams.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/program_id.h"
#include "dbserver.pb.h"
#include "stream/tovrin_admin.h"
#include "streams_cluster.h"
#include "streams_reading.h"
#include "support/thread_names.h"
#include "support/wait_for.h"
#include "tovrinserver.pb.h"

namespace vesk::fs {
namespace {

using test::AssignedIdsOf;
using test::AtLeast;
using test::NewConfig;
using test::NewConsumer;
using test::Partitions;
using test::PollUntil;
using test::WaitFor;

constexpr test::Procedure kCursorWrite{ProgramId::DBServer, JsonUpdateAndGetProc};
constexpr test::Procedure kGet{ProgramId::DBServer, GetProc};
constexpr test::Procedure kFeedStat{ProgramId::TovrinServer, TopicFeedStatProc};
constexpr test::Procedure kSubscribe{ProgramId::TovrinServer, ListenerSubscriptionProc};
constexpr test::Procedure kAck{ProgramId::TovrinServer, ListenerSubscrUpdateAckProc};

// Sends `count` values to one partition and waits until each is stored.
void Produce(const char* topic, int partition, int count, const std::string& prefix = "v") {
  streams_config_t config = NewConfig({{"client.id", "lostreplies"}});
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(config, &producer), 0);
  streams_config_destroy(config);
  Partitions tp(topic, {partition});
  std::vector<streams_producer_record_t> sent(count);
  std::vector<std::string> values;
  for (int i = 0; i < count; ++i) values.push_back(prefix + std::to_string(i));
  for (int i = 0; i < count; ++i) {
    streams_producer_record_t& record = sent[i];
    ASSERT_EQ(streams_producer_record_create(tp[0], nullptr, 0, values[i].data(), values[i].size(),
                                             &record),
              0);
    ASSERT_EQ(
        streams_producer_send(
            producer, record,
            [](int32_t err, streams_producer_record_t, int, int64_t, void*) { EXPECT_EQ(err, 0); },
            nullptr),
        0);
  }
  EXPECT_EQ(streams_producer_flush(producer), 0);
  for (streams_producer_record_t record : sent) streams_producer_record_destroy(record);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
}

class StreamsLostReplyTest : public testing::Test {
 protected:
  void SetUp() override {
    cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/2);
    TovrinAdmin admin(nullptr, nullptr);
    ASSERT_EQ(admin.CreateTopic("/s:t", 2), 0);
  }
  void TearDown() override {
    if (!HasFailure()) {
      EXPECT_TRUE(WaitFor(test::NoConsumerThreads));
    }
  }

  // The cursor that a member of `group` that does not read the partition finds for it.
  int64_t StoredCursor(const char* group, streams_topic_partition_t tp) {
    streams_consumer_t reader = NewConsumer({{"group.id", group}});
    int64_t committed = -1;
    EXPECT_EQ(streams_consumer_committed(reader, tp, &committed), 0);
    EXPECT_EQ(streams_consumer_destroy(reader), 0);
    return committed;
  }

  const test::Cluster& cluster_ = test::StreamsCluster();
};

// A commit whose cursor write lost its reply reads the cursor back. A later commit of the same
// member may land meanwhile: the first must not take that for a write of its own that never
// landed and write its older cursor over it.
TEST_F(StreamsLostReplyTest, ACommitWhoseReplyWasLostNeverWritesOverALaterCommit) {
  Produce("/s:t", 0, 4);
  streams_consumer_t consumer = NewConsumer({{"group.id", "overtaken"}});
  Partitions tps("/s:t", {0});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 1), 0);
  ASSERT_EQ(PollUntil(consumer, AtLeast(4)).size(), 4u);

  test::Fault lost = cluster_.DropNextReply(kCursorWrite);
  test::Fault readBack = cluster_.HoldNext(kGet);
  std::thread earlier([&] {
    int64_t offset = 2;
    EXPECT_EQ(streams_consumer_commit_sync(consumer, tps.data(), &offset, 1), 0);
  });
  readBack.AwaitHits();
  std::thread later([&] {
    int64_t offset = 5;
    EXPECT_EQ(streams_consumer_commit_sync(consumer, tps.data(), &offset, 1), 0);
  });
  // Time for the later commit to land, were it let.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  readBack.Release();
  earlier.join();
  later.join();
  EXPECT_EQ(lost.hits(), 1);
  int64_t committed = -1;
  EXPECT_EQ(streams_consumer_committed(consumer, tps[0], &committed), 0);
  EXPECT_EQ(committed, 5);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  EXPECT_EQ(StoredCursor("overtaken", tps[0]), 5);
}

// What one poll of up to `ms` milliseconds hands out.
std::vector<test::Message> PollOnce(streams_consumer_t consumer, int ms) {
  streams_consumer_record_t* records = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(streams_consumer_poll(consumer, ms, &records, &count), 0);
  return test::Drain(records, count);
}

// A "latest" consumer measures where each partition ends before it starts reading it. While that
// question goes unanswered the partition waits: it never starts at its beginning instead, nor
// records that as its group's cursor.
TEST_F(StreamsLostReplyTest, APartitionWhoseEndCouldNotBeLearnedStartsNowhereBeforeIt) {
  for (const bool inGroup : {false, true}) {
    SCOPED_TRACE(inGroup ? "in a group" : "without a group");
    const char* topic = inGroup ? "/s:grouped" : "/s:alone";
    TovrinAdmin admin(nullptr, nullptr);
    ASSERT_EQ(admin.CreateTopic(topic, 2), 0);
    Produce(topic, 0, 3);
    Produce(topic, 1, 2);
    test::Fault unanswered = cluster_.FailNext(kFeedStat, EIO, test::kAlways);
    std::vector<test::Setting> settings = {{"auto.offset.reset", "latest"}};
    if (inGroup) settings.push_back({"group.id", "measured"});
    streams_consumer_t consumer = NewConsumer(settings);
    const char* topics[] = {topic};
    ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
    unanswered.AwaitHits(2);
    std::vector<test::Message> got = PollOnce(consumer, 200);
    unanswered.Release();
    Partitions tps(topic, {0, 1});
    const int64_t ends[] = {4, 3};
    for (int p = 0; p < 2; ++p) {
      int64_t position = -1;
      EXPECT_TRUE(WaitFor([&] {
        for (test::Message& m : PollOnce(consumer, 20)) got.push_back(std::move(m));
        return streams_consumer_position(consumer, tps[p], &position) == 0;
      }));
      EXPECT_EQ(position, ends[p]) << p;
    }
    EXPECT_TRUE(got.empty()) << got.size() << " old messages handed out";
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
    if (inGroup) {
      for (int p = 0; p < 2; ++p) EXPECT_EQ(StoredCursor("measured", tps[p]), ends[p]) << p;
    }
  }
}

// A member's first look at its topic tells which partitions were there when it subscribed; those
// that appear later are read from their beginning. A first look that goes unanswered is taken
// before the member starts a partition, not at some later assignment, when it would count a
// partition made meanwhile as one that was always there.
TEST_F(StreamsLostReplyTest, AFirstLookThatWentUnansweredStillTellsWhichPartitionsCameLater) {
  TovrinAdmin admin(nullptr, nullptr);
  ASSERT_EQ(admin.CreateTopic("/s:growing", 2), 0);
  Produce("/s:growing", 0, 1);
  test::Fault unanswered = cluster_.FailNext(kGet, EIO, test::kAlways);
  streams_consumer_t consumer = NewConsumer(
      {{"group.id", "lookers"}, {"auto.offset.reset", "latest"}, {"metadata.max.age.ms", "1000"}});
  const char* topics[] = {"/s:growing"};
  ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
  unanswered.AwaitHits();
  unanswered.Release();
  Partitions first("/s:growing", {0, 1});
  // Each partition has started once its start is recorded as the group's cursor.
  for (int p = 0; p < 2; ++p) {
    int64_t start = -1;
    ASSERT_TRUE(WaitFor([&] {
      EXPECT_TRUE(PollOnce(consumer, 20).empty());
      return streams_consumer_committed(consumer, first[p], &start) == 0;
    }));
    EXPECT_EQ(start, p == 0 ? 2 : 0);
  }
  ASSERT_EQ(admin.EditTopic("/s:growing", 3), 0);
  Produce("/s:growing", 2, 5);
  std::vector<test::Message> got;
  EXPECT_TRUE(WaitFor(
      [&] {
        for (test::Message& m : PollOnce(consumer, 20)) got.push_back(std::move(m));
        return got.size() >= 5;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(got.size(), 5u);
  for (const test::Message& m : got) EXPECT_EQ(m.partition, 2);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// A topic dropped and made again while a "latest" consumer follows it: the new topic holds only
// what was sent after the subscription began, and is read from its beginning; nothing of the old
// one comes again.
TEST_F(StreamsLostReplyTest, ATopicMadeAgainWhileSubscribedIsReadFromItsBeginning) {
  for (const bool inGroup : {false, true}) {
    SCOPED_TRACE(inGroup ? "in a group" : "without a group");
    const char* topic = inGroup ? "/s:again1" : "/s:again0";
    TovrinAdmin admin(nullptr, nullptr);
    ASSERT_EQ(admin.CreateTopic(topic, 1), 0);
    Produce(topic, 0, 3);
    std::vector<test::Setting> settings = {{"auto.offset.reset", "latest"},
                                           {"metadata.max.age.ms", "1000"}};
    if (inGroup) settings.push_back({"group.id", "again"});
    streams_consumer_t consumer = NewConsumer(settings);
    const char* topics[] = {topic};
    ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
    Partitions tp(topic, {0});
    std::vector<test::Message> got;
    int64_t position = -1;
    ASSERT_TRUE(WaitFor([&] {
      for (test::Message& m : PollOnce(consumer, 20)) got.push_back(std::move(m));
      return streams_consumer_position(consumer, tp[0], &position) == 0 && position == 4;
    }));
    ASSERT_EQ(admin.DeleteTopic(topic), 0);
    ASSERT_EQ(admin.CreateTopic(topic, 1), 0);
    Produce(topic, 0, 2);
    EXPECT_TRUE(WaitFor(
        [&] {
          for (test::Message& m : PollOnce(consumer, 20)) got.push_back(std::move(m));
          return got.size() >= 2;
        },
        std::chrono::seconds(20)));
    for (test::Message& m : PollOnce(consumer, 200)) got.push_back(std::move(m));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].offset, 1);
    EXPECT_EQ(got[1].offset, 2);
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  }
}

// Members join and leave with the replies of their subscriptions, acknowledgements and
// unsubscriptions lost or held: every partition keeps one owner, and every message reaches a
// member once. The meta server hands a leaving member's partitions on once it has carried the
// unsubscription out, before its answer.
TEST_F(StreamsLostReplyTest, MembersWhoseSubscriptionRepliesWereLostReadEachMessageOnce) {
  const char* topics[] = {"/s:t"};
  auto join = [&] {
    streams_consumer_t member = NewConsumer({{"group.id", "lossy"}});
    EXPECT_EQ(streams_consumer_subscribe_topics(member, topics, 1, nullptr, nullptr, nullptr), 0);
    return member;
  };
  std::multiset<std::string> got;
  auto pollAll = [&](const std::vector<streams_consumer_t>& members) {
    for (streams_consumer_t member : members) {
      for (test::Message& m : PollOnce(member, 10)) got.insert(m.value);
    }
  };
  std::set<std::string> sent;
  auto produce = [&](const std::string& round) {
    for (int p = 0; p < 2; ++p) {
      const std::string prefix = round + "-" + std::to_string(p) + "-";
      Produce("/s:t", p, 3, prefix);
      for (int i = 0; i < 3; ++i) sent.insert(prefix + std::to_string(i));
    }
  };
  auto allCame = [&] {
    return std::ranges::all_of(sent, [&](auto& v) { return got.contains(v); });
  };

  test::Fault lostJoin = cluster_.DropNextReply(kSubscribe);
  streams_consumer_t first = join();
  produce("alone");
  EXPECT_TRUE(WaitFor([&] {
    pollAll({first});
    return allCame();
  })) << got.size();
  EXPECT_EQ(lostJoin.hits(), 1);

  const struct {
    const char* name;
    std::function<test::Fault()> leaveFault;
  } rows[] = {
      {"leave reply lost", [&] { return cluster_.DropNextReply(kSubscribe); }},
      {"leave reply held",
       [&] { return cluster_.DelayNextReply(kSubscribe, std::chrono::milliseconds(2500)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::Fault lostSecondJoin = cluster_.DropNextReply(kSubscribe);
    test::Fault lostAck = cluster_.DropNextReply(kAck);
    streams_consumer_t second = join();
    ASSERT_TRUE(WaitFor([&] {
      pollAll({first, second});
      return AssignedIdsOf(first).size() == 1 && AssignedIdsOf(second).size() == 1;
    }));
    produce(std::string("shared ") + row.name);
    EXPECT_TRUE(WaitFor([&] {
      pollAll({first, second});
      return allCame();
    })) << got.size();

    test::Fault leave = row.leaveFault();
    ASSERT_EQ(streams_consumer_unsubscribe(second), 0);
    ASSERT_TRUE(WaitFor([&] {
      pollAll({first, second});
      return AssignedIdsOf(first).size() == 2 && AssignedIdsOf(second).empty();
    }));
    EXPECT_EQ(leave.hits(), 1);
    produce(std::string("after ") + row.name);
    EXPECT_TRUE(WaitFor([&] {
      pollAll({first, second});
      return allCame();
    })) << got.size();
    EXPECT_EQ(streams_consumer_destroy(second), 0);
  }
  for (const std::string& v : sent) EXPECT_EQ(got.count(v), 1u) << v;
  EXPECT_EQ(streams_consumer_destroy(first), 0);
}

// A commit whose write lost its reply, and whose cursor could not be read back either, cannot say
// whether it landed: it ends ETIMEDOUT, and the committed offset asked for afterwards is the one
// the group's cursor holds, whichever that is, not the one from before the commit.
TEST_F(StreamsLostReplyTest, AfterACommitOfUnknownOutcomeTheCommittedOffsetIsTheStoredOne) {
  Produce("/s:t", 0, 6);
  streams_consumer_t consumer = NewConsumer({{"group.id", "unknowing"}});
  Partitions tps("/s:t", {0});
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps.data(), 1), 0);
  ASSERT_EQ(PollUntil(consumer, AtLeast(6)).size(), 6u);
  int64_t offset = 2;
  ASSERT_EQ(streams_consumer_commit_sync(consumer, tps.data(), &offset, 1), 0);
  const struct {
    const char* name;
    std::function<test::Fault()> fault;
    int64_t commit;
  } rows[] = {
      {"written, reply lost", [&] { return cluster_.DropNextReply(kCursorWrite); }, 4},
      {"never written", [&] { return cluster_.DisconnectNext(kCursorWrite); }, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::Fault lost = row.fault();
    test::Fault unread = cluster_.FailNext(kGet, EIO, test::kAlways);
    offset = row.commit;
    EXPECT_EQ(streams_consumer_commit_sync(consumer, tps.data(), &offset, 1), ETIMEDOUT);
    unread.Release();
    EXPECT_EQ(lost.hits(), 1);
    int64_t committed = -1;
    EXPECT_EQ(streams_consumer_committed(consumer, tps[0], &committed), 0);
    EXPECT_EQ(committed, 4);
    EXPECT_EQ(StoredCursor("unknowing", tps[0]), 4);
  }
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

}  // namespace
}  // namespace vesk::fs

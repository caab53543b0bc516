// Subscriptions of consumers against the stand-in's streams: topic lists, patterns and explicit
// partitions without a group, the partitions a group's meta server hands out, and what a consumer
// answers about its subscription and a stream's topics.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/program_id.h"
#include "client/fid.h"
#include "cluster_fixture/cluster.h"
#include "dbserver.pb.h"
#include "stream/listener.h"
#include "stream/listener_callbacks.h"
#include "stream/streams_config.h"
#include "stream/topic_feed.h"
#include "stream/tovrin_admin.h"
#include "support/bytes.h"
#include "support/fake_clock.h"
#include "support/thread_names.h"
#include "support/wait_for.h"
#include "tovrinserver.pb.h"

namespace vesk::fs {
namespace {

using test::AllSleepInTimedWaits;
using test::NoConsumerThreads;
using test::WaitFor;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

constexpr test::Procedure kSubscribe{ProgramId::TovrinServer, ListenerSubscriptionProc};
constexpr test::Procedure kHeartbeat{ProgramId::TovrinServer, ListenerHeartbeatProc};
constexpr test::Procedure kGet{ProgramId::DBServer, GetProc};
constexpr test::Procedure kFeedStat{ProgramId::TovrinServer, TopicFeedStatProc};
constexpr test::Procedure kScan{ProgramId::DBServer, ScanProc};
constexpr test::Procedure kFetch{ProgramId::TovrinServer, MessageFetchProc};
constexpr test::Procedure kAck{ProgramId::TovrinServer, ListenerSubscrUpdateAckProc};
constexpr test::Procedure kTabletLookup{ProgramId::DBServer, TabletLookupProc};

// "topic:id" of each handle, sorted.
std::vector<std::string> Names(TovrinTopicFeed* const* feeds, uint32_t count) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    names.push_back(std::string(feeds[i]->topicName()) + ":" +
                    std::to_string(feeds[i]->topicFeedID()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a rebalance holder was told, one line per call: "assign" or "revoke" and the partitions.
class Recorder final : public ListenerRebalanceCallback {
 public:
  explicit Recorder(std::vector<std::string>* log, std::mutex* mutex) : log_(log), mutex_(mutex) {}
  void DoPartitionAssignCallback(JNIEnv*, TovrinTopicFeed** feeds, uint32_t count) override {
    Note("assign", feeds, count);
  }
  void DoPartitionRevokeCallback(JNIEnv*, TovrinTopicFeed** feeds, uint32_t count) override {
    Note("revoke", feeds, count);
  }
  void CleanUp(JNIEnv*) override {}

 private:
  void Note(const std::string& what, TovrinTopicFeed** feeds, uint32_t count) {
    std::string line = what;
    for (const std::string& name : Names(feeds, count)) line += " " + name;
    std::lock_guard lock(*mutex_);
    log_->push_back(line);
  }
  std::vector<std::string>* log_;
  std::mutex* mutex_;
};

class SubscriptionTest : public testing::Test {
 protected:
  SubscriptionTest() { cluster_.MakeStream("/s"); }
  ~SubscriptionTest() override {
    for (ListenerImpl* consumer : consumers_) consumer->Close(nullptr);
    EXPECT_TRUE(WaitFor(NoConsumerThreads));
  }

  ListenerImpl* NewConsumer(std::map<std::string, std::string> settings = {}) {
    TovrinConfig config;
    for (const auto& [name, value] : settings) {
      EXPECT_EQ(config.SetConfigParam(name.c_str(), value.c_str()), 0) << name;
    }
    consumers_.push_back(new ListenerImpl(&config, nullptr, nullptr));
    // The refresh thread makes its first pass over the subscription as it starts, and the next
    // only a period later. A test subscribes once that pass has gone by: on a busy machine it
    // could otherwise come after the subscription, as a discovery or metadata read of its own.
    EXPECT_TRUE(WaitFor([] { return AllSleepInTimedWaits("vesk-subrefresh"); }));
    return consumers_.back();
  }

  Recorder* NewRecorder() { return new Recorder(&log_, &logMutex_); }
  // Partitions are consumed before the assign callback runs: waits for `count` calls too.
  bool Logged(size_t count) {
    return WaitFor([&] {
      std::lock_guard lock(logMutex_);
      return log_.size() >= count;
    });
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(logMutex_);
    return std::exchange(log_, {});
  }

  static std::vector<std::string> Assignment(ListenerImpl* consumer) {
    TovrinTopicFeed** feeds = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(consumer->GetAssignmentList(nullptr, &feeds, &count), 0);
    std::vector<std::string> names = Names(feeds, count);
    for (uint32_t i = 0; i < count; ++i) delete feeds[i];
    delete[] feeds;
    return names;
  }

  static std::vector<std::string> Subscription(ListenerImpl* consumer, int* result = nullptr) {
    char** names = nullptr;
    int32_t* sizes = nullptr;
    uint32_t count = 0;
    const int err = consumer->GetSubscriptionList(nullptr, &names, &sizes, &count);
    if (result != nullptr) *result = err;
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(sizes[i], static_cast<int32_t>(strlen(names[i])));
      out.emplace_back(names[i]);
      delete[] names[i];
    }
    delete[] names;
    delete[] sizes;
    std::sort(out.begin(), out.end());
    return out;
  }

  // Full rediscoveries the meta servers were asked for.
  int Discoveries() const {
    int count = 0;
    for (const SubscriptionRequest& request : cluster_.Messages<SubscriptionRequest>(kSubscribe)) {
      if (request.fulldiscovery()) ++count;
    }
    return count;
  }

  static int Subscribe(ListenerImpl* consumer, std::vector<const char*> names,
                       ListenerRebalanceCallback* callback = nullptr) {
    return consumer->SubscribeTopics(nullptr, names.data(), static_cast<uint32_t>(names.size()),
                                     callback);
  }

  test::Cluster cluster_{{.secure = false}};
  TovrinAdmin admin_{nullptr, nullptr};
  std::vector<ListenerImpl*> consumers_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(SubscriptionTest, EachTopicListReplacesTheLastAndKeepsTheTopicsNamedAgain) {
  ASSERT_EQ(admin_.CreateTopic("/s:t1", 2), 0);
  ASSERT_EQ(admin_.CreateTopic("/s:t2", 3), 0);
  ListenerImpl* consumer = NewConsumer();
  EXPECT_THAT(Assignment(consumer), IsEmpty());
  int result = 0;
  EXPECT_THAT(Subscription(consumer, &result), IsEmpty());
  EXPECT_EQ(result, EINVAL);

  Recorder* recorder = NewRecorder();
  ASSERT_EQ(Subscribe(consumer, {"/s:t1"}, recorder), 0);
  EXPECT_THAT(Assignment(consumer), ElementsAre("t1:0", "t1:1"));
  EXPECT_THAT(Log(), ElementsAre("assign t1:0 t1:1"));

  // An invalid name is skipped; t1 keeps its partitions.
  ASSERT_EQ(Subscribe(consumer, {"/s:t1", "/s:bad:name", "/s:t2"}, recorder), 0);
  EXPECT_THAT(Assignment(consumer), ElementsAre("t1:0", "t1:1", "t2:0", "t2:1", "t2:2"));
  EXPECT_THAT(Log(), ElementsAre("assign t2:0 t2:1 t2:2"));
  EXPECT_THAT(Subscription(consumer), ElementsAre("/s:t1", "/s:t2"));

  ASSERT_EQ(Subscribe(consumer, {"/s:t2"}, recorder), 0);
  EXPECT_THAT(Assignment(consumer), ElementsAre("t2:0", "t2:1", "t2:2"));
  EXPECT_THAT(Log(), ElementsAre("revoke t1:0 t1:1"));

  ASSERT_EQ(consumer->Unsubscribe(nullptr), 0);
  EXPECT_THAT(Assignment(consumer), IsEmpty());
  EXPECT_THAT(Log(), ElementsAre("revoke t2:0 t2:1 t2:2"));
  EXPECT_THAT(Subscription(consumer, &result), IsEmpty());
  EXPECT_EQ(result, EINVAL);
}

TEST_F(SubscriptionTest, ExplicitPartitionsStartWhenTheTopicHasThemAndExcludeTopics) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 3), 0);
  ListenerImpl* consumer = NewConsumer({{"metadata.max.age.ms", "100"}});
  TovrinTopicFeed zero("/s", "t", 0, true, false);
  TovrinTopicFeed five("/s", "t", 5, true, false);
  TovrinTopicFeed* feeds[] = {&zero, &five};
  ASSERT_EQ(consumer->SubscribeFeeds(nullptr, feeds, 2), 0);
  EXPECT_THAT(Assignment(consumer), ElementsAre("t:0"));
  int result = 0;
  EXPECT_THAT(Subscription(consumer, &result), IsEmpty());
  EXPECT_EQ(result, EINVAL);

  ASSERT_EQ(admin_.EditTopic("/s:t", 6), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 2; }));
  EXPECT_THAT(Assignment(consumer), ElementsAre("t:0", "t:5"));

  // Refused, but the partitions are still consumed until the next change.
  EXPECT_EQ(Subscribe(consumer, {"/s:t"}), EINVAL);
  EXPECT_EQ(consumer->SubscribeRegex(nullptr, "/s:.*", nullptr), EINVAL);
  EXPECT_THAT(Assignment(consumer), ElementsAre("t:0", "t:5"));

  // Partitions after topics are refused and change nothing.
  ListenerImpl* other = NewConsumer();
  ASSERT_EQ(Subscribe(other, {"/s:t"}), 0);
  EXPECT_EQ(other->SubscribeFeeds(nullptr, feeds, 2), EINVAL);
  EXPECT_EQ(Assignment(other).size(), 6U);
}

TEST_F(SubscriptionTest, APatternSubscribesTheMatchingTopicsAndPicksUpNewOnes) {
  ASSERT_EQ(admin_.CreateTopic("/s:t1", 2), 0);
  ASSERT_EQ(admin_.CreateTopic("/s:t2", 1), 0);
  ASSERT_EQ(admin_.CreateTopic("/s:u", 1), 0);
  ListenerImpl* consumer = NewConsumer({{"metadata.max.age.ms", "100"}});
  EXPECT_EQ(consumer->SubscribeRegex(nullptr, "s:t.*", nullptr), EINVAL);
  ASSERT_EQ(consumer->SubscribeRegex(nullptr, "/s:t.*", nullptr), 0);
  EXPECT_THAT(Assignment(consumer), ElementsAre("t1:0", "t1:1", "t2:0"));
  EXPECT_THAT(Subscription(consumer), ElementsAre("/s:t1", "/s:t2"));
  // The server matches row keys: the row filter (469dbd04) EQUAL (2) to the regular expression
  // comparator (e2d7ba40) over "^" 0x03 "T" "(t.*)" "$", as UTF-8 (field 3 true).
  const std::string regex = test::FromHex("0a 09  5e 03 54 28 74 2e 2a 29 24  18 01");
  const std::string comparator =
      test::FromHex("0a 08") + "e2d7ba40" + test::FromHex("12 0d") + regex;
  const std::string rowFilter = test::FromHex("0a 1d  08 02  12 19") + comparator;
  const std::string filter =
      test::FromHex("0a 08") + "469dbd04" + test::FromHex("12 1f") + rowFilter;
  bool seen = false;
  for (const ScanRequest& scan : cluster_.Messages<ScanRequest>(kScan)) {
    if (scan.filter().id().empty()) continue;  // Message scans have none.
    EXPECT_EQ(test::ToHex(scan.filter().SerializeAsString()), test::ToHex(filter));
    seen = true;
  }
  EXPECT_TRUE(seen);

  ASSERT_EQ(admin_.CreateTopic("/s:t3", 1), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 4; }));
  EXPECT_THAT(Subscription(consumer), ElementsAre("/s:t1", "/s:t2", "/s:t3"));
  EXPECT_EQ(Subscribe(consumer, {"/s:u"}), EINVAL);
}

TEST_F(SubscriptionTest, TopicsThatAppearOrComeBackAreReadFromTheirNewIncarnation) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  ListenerImpl* consumer = NewConsumer({{"metadata.max.age.ms", "100"}});
  ASSERT_EQ(Subscribe(consumer, {"/s:t", "/s:later"}, NewRecorder()), 0);
  EXPECT_THAT(Assignment(consumer), ElementsAre("t:0", "t:1"));
  EXPECT_THAT(Log(), ElementsAre("assign t:0 t:1"));

  ASSERT_EQ(admin_.CreateTopic("/s:later", 1), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 3; }));
  EXPECT_TRUE(Logged(1));
  EXPECT_THAT(Log(), ElementsAre("assign later:0"));

  ASSERT_EQ(admin_.DeleteTopic("/s:t"), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 1; }));
  EXPECT_THAT(Log(), ElementsAre("revoke t:0 t:1"));
  ASSERT_EQ(admin_.CreateTopic("/s:t", 3), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 4; }));
  EXPECT_TRUE(Logged(1));
  EXPECT_THAT(Log(), ElementsAre("assign t:0 t:1 t:2"));
}

TEST_F(SubscriptionTest, AMetadataReadThatFailsLeavesThePartitionsRunning) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  ListenerImpl* consumer = NewConsumer({{"metadata.max.age.ms", "100"}});
  ASSERT_EQ(Subscribe(consumer, {"/s:t"}, NewRecorder()), 0);
  EXPECT_THAT(Log(), ElementsAre("assign t:0 t:1"));
  // Their positions live only in them: a refresh that cannot read the row must not stop them.
  const size_t reads = cluster_.Count(kGet);
  test::Fault failing = cluster_.FailNext(kGet, EIO, 20);
  EXPECT_TRUE(WaitFor([&] { return cluster_.Count(kGet) >= reads + 20; }));
  failing.Release();
  const size_t after = cluster_.Count(kGet);
  EXPECT_TRUE(WaitFor([&] { return cluster_.Count(kGet) > after + 2; }));
  EXPECT_THAT(Assignment(consumer), ElementsAre("t:0", "t:1"));
  EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(SubscriptionTest, TopicMetadataIsReadAHundredTopicsAtATime) {
  ASSERT_EQ(admin_.CreateTopic("/s:t0", 1), 0);
  ASSERT_EQ(admin_.CreateTopic("/s:t149", 1), 0);
  ListenerImpl* consumer = NewConsumer({{"metadata.max.age.ms", "100000000"}});
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) names.push_back("/s:t" + std::to_string(i));
  std::vector<const char*> topics;
  for (const std::string& name : names) topics.push_back(name.c_str());
  const size_t reads = cluster_.Count(kGet);
  ASSERT_EQ(Subscribe(consumer, topics), 0);
  EXPECT_EQ(cluster_.Count(kGet) - reads, 2U);
  EXPECT_THAT(Assignment(consumer), ElementsAre("t0:0", "t149:0"));
}

TEST_F(SubscriptionTest, OnlyStartingPartitionsAreMeasuredForTheirLastMessage) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  ListenerImpl* consumer = NewConsumer({{"metadata.max.age.ms", "100"}});
  const size_t measured = cluster_.Count(kFeedStat);
  ASSERT_EQ(Subscribe(consumer, {"/s:t"}), 0);
  EXPECT_EQ(cluster_.Count(kFeedStat) - measured, 2U);
  const size_t reads = cluster_.Count(kGet);
  EXPECT_TRUE(WaitFor([&] { return cluster_.Count(kGet) > reads + 3; }));
  EXPECT_EQ(cluster_.Count(kFeedStat) - measured, 2U);
  ASSERT_EQ(admin_.EditTopic("/s:t", 3), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 3; }));
  EXPECT_EQ(cluster_.Count(kFeedStat) - measured, 3U);
}

TEST_F(SubscriptionTest, AStreamListsItsTopicsWithTheirPartitionCounts) {
  ASSERT_EQ(admin_.CreateTopic("/s:t1", 2), 0);
  ASSERT_EQ(admin_.CreateTopic("/s:t2", 5), 0);
  ASSERT_EQ(admin_.CreateTopic("/s:u", 1), 0);
  ListenerImpl* plain = NewConsumer();
  ListenerImpl* withDefault = NewConsumer({{"streams.consumer.default.stream", "/s"}});
  struct Case {
    ListenerImpl* consumer;
    const char* input;
    int result;
    std::vector<std::string> names;
    std::vector<int32_t> partitions;
  };
  const Case cases[] = {
      {plain, "/s", 0, {"/s:t1", "/s:t2", "/s:u"}, {2, 5, 1}},
      {plain, "/s:t.*", 0, {"/s:t1", "/s:t2"}, {2, 5}},
      {plain, "/s:t1", 0, {"/s:t1"}, {2}},
      {withDefault, "t1", 0, {"/s:t1"}, {2}},
      {withDefault, nullptr, 0, {"/s:t1", "/s:t2", "/s:u"}, {2, 5, 1}},
      {plain, nullptr, EINVAL, {}, {}},
      {plain, "t1", EINVAL, {}, {}},
  };
  for (const Case& c : cases) {
    char** names = nullptr;
    int32_t* sizes = nullptr;
    int32_t* partitions = nullptr;
    uint32_t count = 7;
    EXPECT_EQ(
        c.consumer->GetTopicsFromStream(nullptr, c.input, &names, &sizes, &partitions, &count),
        c.result)
        << (c.input ? c.input : "null");
    std::vector<std::string> gotNames;
    std::vector<int32_t> gotPartitions;
    for (uint32_t i = 0; i < count; ++i) {
      gotNames.emplace_back(names[i], sizes[i]);
      gotPartitions.push_back(partitions[i]);
      delete[] names[i];
    }
    delete[] names;
    delete[] sizes;
    delete[] partitions;
    EXPECT_EQ(gotNames, c.names) << (c.input ? c.input : "null");
    EXPECT_EQ(gotPartitions, c.partitions) << (c.input ? c.input : "null");
  }
  char** names = nullptr;
  int32_t* partitions = nullptr;
  uint32_t count = 0;
  EXPECT_NE(plain->GetTopicsFromStream(nullptr, "/missing", &names, nullptr, &partitions, &count),
            0);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(count, 0U);
  // A scan that fails hands out nothing of what it had found.
  test::Fault refused = cluster_.FailNext(kScan, EACCES);
  EXPECT_EQ(
      std::abs(plain->GetTopicsFromStream(nullptr, "/s", &names, nullptr, &partitions, &count)),
      EACCES);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(partitions, nullptr);
  EXPECT_EQ(count, 0U);

  EXPECT_EQ(plain->FeedCount("/s:t2"), 5);
  EXPECT_EQ(plain->FeedCount("/s:bad/name"), -1);
  EXPECT_EQ(plain->FeedCount("/s:nothing"), -ENOENT);
}

TEST_F(SubscriptionTest, GroupMembersShareATopicThroughTheMetaServer) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 4), 0);
  ListenerImpl* first = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(first, {"/s:t"}, NewRecorder()), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(first).size() == 4; }));
  EXPECT_TRUE(Logged(1));
  EXPECT_THAT(Log(), ElementsAre("assign t:0 t:1 t:2 t:3"));

  // The second member's join reaches the first through its heartbeats.
  ListenerImpl* second = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(second, {"/s:t"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(second).size() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return Assignment(first).size() == 2; }));
  // The meta server orders members by id: either may keep the first half.
  std::vector<std::string> both = Assignment(first);
  const std::vector<std::string> moved = Assignment(second);
  both.insert(both.end(), moved.begin(), moved.end());
  EXPECT_THAT(both, UnorderedElementsAre("t:0", "t:1", "t:2", "t:3"));
  EXPECT_THAT(Log(), ElementsAre("revoke " + moved[0] + " " + moved[1]));

  // Leaving goes through the meta server too.
  ASSERT_EQ(second->Unsubscribe(nullptr), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(second).empty(); }));
  EXPECT_TRUE(WaitFor([&] { return Assignment(first).size() == 4; }));
}

TEST_F(SubscriptionTest, ANewIncarnationOfAGroupTopicRestartsEveryPartition) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  ListenerImpl* consumer = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(consumer, {"/s:t"}, NewRecorder()), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 2; }));
  EXPECT_TRUE(Logged(1));
  EXPECT_THAT(Log(), ElementsAre("assign t:0 t:1"));
  // Between two heartbeats: the next assignment has the same ids under a new incarnation, whose
  // partitions the old scanners must not stand in for.
  ASSERT_EQ(admin_.DeleteTopic("/s:t"), 0);
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  EXPECT_TRUE(Logged(2));
  EXPECT_THAT(Log(), ElementsAre("revoke t:0 t:1", "assign t:0 t:1"));
  EXPECT_EQ(Assignment(consumer).size(), 2U);
}

TEST_F(SubscriptionTest, AGroupTopicThatIsDeletedLosesItsPartitionsUntilItComesBack) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  ListenerImpl* consumer = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(consumer, {"/s:t"}, NewRecorder()), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 2; }));
  ASSERT_EQ(admin_.DeleteTopic("/s:t"), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).empty(); }));
  ASSERT_EQ(admin_.CreateTopic("/s:t", 3), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 3; }));
  EXPECT_TRUE(Logged(3));
  EXPECT_THAT(Log(), ElementsAre("assign t:0 t:1", "revoke t:0 t:1", "assign t:0 t:1 t:2"));
  EXPECT_THAT(Subscription(consumer), ElementsAre("/s:t"));
}

TEST_F(SubscriptionTest, HeartbeatsFollowTheMetaServerWhenItsContainerGetsANewMaster) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 4), 0);
  ListenerImpl* first = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(first, {"/s:t"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(first).size() == 4; }));

  // The old master answers no more for the group; after ten failed heartbeats in a row the
  // member asks the stream's new meta server again.
  const uint32_t cid = cluster_.TabletsOf("/s").at(0).fid.cid;
  const int old = std::stoi(cluster_.MasterOf(cid).name().substr(2));
  const int next = (old + 1) % 3;
  cluster_.MoveContainer(cid, {next, (next + 1) % 3, old});
  ListenerImpl* second = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(second, {"/s:t"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(second).size() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return Assignment(first).size() == 2; }));
  const size_t beats = cluster_.FileServer(next).Count(kHeartbeat);
  EXPECT_TRUE(WaitFor([&] { return cluster_.FileServer(next).Count(kHeartbeat) > beats + 2; }));
}

// The stream's first tablet changes its fid as it moves, splits or merges; its table keeps its own.
TEST_F(SubscriptionTest, HeartbeatsStayAnsweredWhenTheStreamsFirstTabletMoves) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  ListenerImpl* consumer = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(consumer, {"/s:t"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 2; }));
  // Into its own container, whose master stays the meta server.
  const test::Tablet first = cluster_.TabletsOf("/s").at(0);
  ASSERT_NE(cluster_.MoveTablet("/s", "", first.fid.cid).fid, first.fid);
  auto heartbeats = [&] { return cluster_.Messages<HeartbeatRequest>(kHeartbeat).size(); };
  const size_t moved = heartbeats();
  ASSERT_TRUE(WaitFor([&] { return heartbeats() >= moved + 1; }));
  // An answer in error for the stream would have each heartbeat ask for a rediscovery.
  const int before = Discoveries();
  const size_t since = heartbeats();
  ASSERT_TRUE(WaitFor([&] { return heartbeats() >= since + 3; }));
  EXPECT_EQ(Discoveries(), before);
  EXPECT_EQ(Assignment(consumer).size(), 2U);
}

// Moved to a container of another master, the first tablet has a new meta server: the old one
// answers the member's heartbeats with an error for the stream, and one rediscovery takes them to
// the new one, which answers for the stream by its table as the old one did.
TEST_F(SubscriptionTest, HeartbeatsFindTheNewMetaServerOnceTheFirstTabletMovesToAnother) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  ListenerImpl* consumer = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(consumer, {"/s:t"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 2; }));
  // Its partitions have read what they need of the first tablet: nothing but the calls to the
  // meta server meets the tablet gone, and the rediscovery is the first to.
  EXPECT_TRUE(WaitFor([&] { return cluster_.Count(kFetch) > 0; }));
  const test::Tablet first = cluster_.TabletsOf("/s").at(0);
  const int old = std::stoi(cluster_.MasterOf(first.fid.cid).name().substr(2));
  const int next = (old + 1) % 3;
  const uint32_t cid = cluster_.MakeDirectoryInNewContainer("/elsewhere").cid;
  cluster_.MoveContainer(cid, {next, (next + 1) % 3, old});
  const int before = Discoveries();
  cluster_.MoveTablet("/s", "", cid);
  const size_t beats = cluster_.FileServer(next).Count(kHeartbeat);
  ASSERT_TRUE(WaitFor([&] { return cluster_.FileServer(next).Count(kHeartbeat) >= beats + 3; }));
  EXPECT_EQ(Discoveries() - before, 1);
  EXPECT_EQ(Assignment(consumer).size(), 2U);
}

// The consumer's reads need not touch the first tablet again for long, and its acknowledgements
// would go on addressing a tablet that has gone.
TEST_F(SubscriptionTest, AnAcknowledgementCalledStaleHasTheNextLookTheFirstTabletUpAgain) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 4), 0);
  ListenerImpl* first = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(first, {"/s:t"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(first).size() == 4; }));
  EXPECT_TRUE(WaitFor([&] { return cluster_.Count(kFetch) > 0; }));
  const size_t lookups = cluster_.Count(kTabletLookup);
  test::Fault stale = cluster_.FailNext(kAck, ESTALE);
  // The second member's share waits for the first to acknowledge that it let it go.
  ListenerImpl* second = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(second, {"/s:t"}), 0);
  stale.AwaitHits();
  EXPECT_TRUE(WaitFor([&] { return Assignment(first).size() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return Assignment(second).size() == 2; }));
  EXPECT_GT(cluster_.Count(kTabletLookup), lookups);
}

TEST_F(SubscriptionTest, EveryFailedHeartbeatAfterTheTenthInARowRediscovers) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  ListenerImpl* consumer = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(consumer, {"/s:t"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 2; }));
  const int before = Discoveries();
  const size_t beats = cluster_.Count(kHeartbeat);
  test::Fault failing = cluster_.FailNext(kHeartbeat, EIO, 12);
  // Twelve failures and two successes after them: only the 11th and the 12th rediscover. The
  // discovery of the 12th runs beside the heartbeats that follow it, and may arrive after them.
  EXPECT_TRUE(WaitFor(
      [&] { return cluster_.Count(kHeartbeat) >= beats + 14 && Discoveries() - before >= 2; }));
  EXPECT_EQ(Discoveries() - before, 2);
  EXPECT_EQ(Assignment(consumer).size(), 2U);
}

TEST_F(SubscriptionTest, AMetaServerThatDoesNotAnswerAHeartbeatHoldsUpNoSubscriptionChange) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  ASSERT_EQ(admin_.CreateTopic("/s:u", 2), 0);
  ListenerImpl* consumer = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(consumer, {"/s:t"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 2; }));
  test::Fault held = cluster_.HoldNext(kHeartbeat);
  held.AwaitHits();
  std::future<int> subscribed =
      std::async(std::launch::async, [&] { return Subscribe(consumer, {"/s:t", "/s:u"}); });
  const bool returned = WaitFor(
      [&] { return subscribed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  held.Release();
  EXPECT_TRUE(returned);
  EXPECT_EQ(subscribed.get(), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 4; }));
}

TEST_F(SubscriptionTest, HeartbeatAnswersForOtherStreamsAreSkippedAndAStreamErrorRediscovers) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  ListenerImpl* consumer = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(consumer, {"/s:t"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 2; }));
  // As the heartbeats name it.
  Fid stream;
  ASSERT_EQ(admin_.GetStreamFid("/s", &stream), 0);

  // A stream this member never named, with an assignment that would take every partition away.
  Fid stranger = stream;
  stranger.cinum += 1000;
  HeartbeatResponse unknown;
  unknown.set_status(0);
  SubscriptionResponse* answer = unknown.add_perstreamsubscrresp();
  stranger.CopyTo(answer->mutable_fid());
  TopicSubscription* empty = answer->add_subscriptions();
  empty->set_topic("t");
  empty->set_assignseqnum(1000);
  test::Fault once = cluster_.AnswerNext(kHeartbeat, unknown);
  once.AwaitHits();
  const size_t beats = cluster_.Count(kHeartbeat);
  EXPECT_TRUE(WaitFor([&] { return cluster_.Count(kHeartbeat) > beats + 1; }));
  EXPECT_EQ(Assignment(consumer).size(), 2U);

  // The member's own stream with an error of its own: it asks for its assignment again.
  HeartbeatResponse failed;
  failed.set_status(0);
  SubscriptionResponse* own = failed.add_perstreamsubscrresp();
  stream.CopyTo(own->mutable_fid());
  own->set_status(EIO);
  const int before = Discoveries();
  test::Fault again = cluster_.AnswerNext(kHeartbeat, failed);
  EXPECT_TRUE(WaitFor([&] { return Discoveries() > before; }));
  EXPECT_EQ(Assignment(consumer).size(), 2U);
}

TEST_F(SubscriptionTest, AClosingGroupMemberStillTellsTheMetaServerItLeaves) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  ListenerImpl* consumer = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(consumer, {"/s:t"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 2; }));
  consumers_.clear();
  consumer->Close(nullptr);
  EXPECT_TRUE(WaitFor([&] {
    for (const SubscriptionRequest& request : cluster_.Messages<SubscriptionRequest>(kSubscribe)) {
      if (request.unsubscriptiontopics_size() == 1 && request.unsubscriptiontopics(0) == "t") {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(SubscriptionTest, ACloseWhoseUnsubscriptionGoesUnansweredReturnsByItsBound) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  ListenerImpl* consumer = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(consumer, {"/s:t"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 2; }));
  test::FakeClock clock;
  test::Fault held = cluster_.HoldNext(kSubscribe);
  consumers_.clear();
  std::future<int> closed =
      std::async(std::launch::async, [&] { return consumer->Close(nullptr); });
  held.AwaitHits();
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(clock.AdvanceUntil(ListenerImpl::kLeaveWait, [&] {
    return closed.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(closed.get(), 0);
  held.Release();
}

// A program may exit once its member has left: a refused unsubscription is sent again, as a
// member that goes on sends it, until the group has it or the bound has passed.
TEST_F(SubscriptionTest,
       AMemberWhoseUnsubscriptionIsRefusedHasLeftWhenItsCloseOrUnsubscribeReturns) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  for (const bool closing : {true, false}) {
    ListenerImpl* consumer = NewConsumer({{"group.id", "g"}});
    ASSERT_EQ(Subscribe(consumer, {"/s:t"}), 0);
    EXPECT_TRUE(WaitFor([&] { return cluster_.GroupMembers("/s", "g", "t").size() == 1; }));
    test::Fault refused = cluster_.FailNext(kSubscribe, EIO);
    if (closing) {
      std::erase(consumers_, consumer);
      EXPECT_EQ(consumer->Close(nullptr), 0);
    } else {
      EXPECT_EQ(consumer->Unsubscribe(nullptr), 0);
    }
    EXPECT_EQ(refused.hits(), 1);
    EXPECT_THAT(cluster_.GroupMembers("/s", "g", "t"), IsEmpty())
        << (closing ? "close" : "unsubscribe");
  }
}

TEST_F(SubscriptionTest, AGroupMemberLetsGoOfItsPartitionsWhenTheUnsubscriptionFails) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  ListenerImpl* consumer = NewConsumer({{"group.id", "g"}});
  ASSERT_EQ(Subscribe(consumer, {"/s:t"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).size() == 2; }));
  test::Fault refused = cluster_.FailNext(kSubscribe, EIO);
  ASSERT_EQ(consumer->Unsubscribe(nullptr), 0);
  EXPECT_TRUE(WaitFor([&] { return Assignment(consumer).empty(); }));
}

}  // namespace
}  // namespace vesk::fs

// How a consumer's fetchers meet the stream servers: a consumer with nothing to read waits in a
// held fetch that a new message ends, and failed fetches and scans rescan their partitions without
// losing or repeating a message.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vesk_streams.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/program_id.h"
#include "c_messages.h"
#include "cluster_fixture/cluster.h"
#include "dbserver.pb.h"
#include "standin/cluster/control_socket.h"
#include "stream/tovrin_admin.h"
#include "stream/tovrin_client.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "tovrinserver.pb.h"

namespace vesk::fs {
namespace {

using test::Offsets;
using test::WaitFor;

constexpr test::Procedure kFetch{ProgramId::TovrinServer, MessageFetchProc};
constexpr test::Procedure kScan{ProgramId::DBServer, ScanProc};
constexpr test::Procedure kTabletLookup{ProgramId::DBServer, TabletLookupProc};

streams_consumer_t NewConsumer() {
  streams_config_t config = nullptr;
  EXPECT_EQ(streams_config_create(&config), 0);
  for (const auto& [name, value] : {std::pair{"auto.offset.reset", "earliest"},
                                    {"streams.zerooffset.record.on.eof", "false"},
                                    {"enable.auto.commit", "false"}}) {
    EXPECT_EQ(streams_config_set(config, name, value), 0) << name;
  }
  streams_consumer_t consumer = nullptr;
  EXPECT_EQ(streams_consumer_create(config, &consumer), 0);
  streams_config_destroy(config);
  return consumer;
}

// Writes `count` messages to each partition, one row per partition.
void Produce(const std::string& topic, const std::vector<int>& partitions, int count) {
  test::ProduceMessages(topic, partitions, count, "message");
}

// Polls until `total` messages came or a minute has passed.
Offsets PollUntil(streams_consumer_t consumer, size_t total) {
  Offsets got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (test::CountOf(got) < total && std::chrono::steady_clock::now() < deadline) {
    (void)test::PollOffsets(consumer, 50, &got);
  }
  return got;
}

std::vector<int64_t> OneToN(int n) {
  std::vector<int64_t> offsets;
  for (int i = 1; i <= n; ++i) offsets.push_back(i);
  return offsets;
}

class ConsumerFetchTest : public testing::Test {
 protected:
  explicit ConsumerFetchTest(bool secure = false)
      : cluster_({.secure = secure}),
        control_(standin::ControlSocket::Connect(
            standin::StateDirectory(cluster_.home().path(), cluster_.name()))) {
    cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/4);
  }

  void Tell(const standin::Row& command) { (void)control_.Ask(command); }
  size_t Held() { return std::stoul(control_.Ask({"held-fetches"}).at(0).at(0)); }

  // The scans of every fetch so far.
  std::vector<int> ScansPerFetch() {
    std::vector<int> scans;
    for (const MessageFetchRequest& request : cluster_.Messages<MessageFetchRequest>(kFetch)) {
      scans.push_back(request.requests_size());
    }
    return scans;
  }

  test::Cluster cluster_;
  standin::ControlSocket control_;
};

// The same on a plain and on a secure cluster.
class ConsumerFetchFaultTest : public ConsumerFetchTest, public testing::WithParamInterface<bool> {
 protected:
  ConsumerFetchFaultTest() : ConsumerFetchTest(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, ConsumerFetchFaultTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Sealed" : "Plain";
                         });

TEST_F(ConsumerFetchTest, AConsumerWithNothingToReadWaitsAtTheServerUntilAMessageComes) {
  // Longer than the test may take: a poll that waited out the hold would not see the message.
  Tell({"fetch-hold", "3600000"});
  Produce("/s:t", {0, 1, 2, 3}, 2);
  streams_consumer_t consumer = NewConsumer();
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
  const Offsets first = PollUntil(consumer, 8);
  EXPECT_EQ(first, (Offsets{{0, OneToN(2)}, {1, OneToN(2)}, {2, OneToN(2)}, {3, OneToN(2)}}));

  // Nothing is left to read: the long poll waits at the server.
  ASSERT_TRUE(WaitFor([&] { return Held() == 1; }));
  const size_t before = cluster_.Count(kFetch);

  Produce("/s:t", {2}, 1);
  EXPECT_EQ(PollUntil(consumer, 1), (Offsets{{2, {3}}}));
  // The message comes in the held fetch or in one after it. The long polls carry at most the
  // partitions that are still scanned; none rescans them all.
  const std::vector<int> after = ScansPerFetch();
  ASSERT_GE(after.size(), before);
  std::vector<int> later(after.begin() + static_cast<std::ptrdiff_t>(before), after.end());
  EXPECT_THAT(later, testing::Each(testing::Lt(4)));
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// On a secure cluster whose ticket is another user's than the process's, the consumer fetches as
// that user, as the producer sends.
TEST(SecureConsumerFetchTest, FetchesActAsTheTicketsUserAsSendsDo) {
  const test::Cluster cluster({.secure = true});
  cluster.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/1);
  constexpr uint32_t kTicketUser = 7;
  cluster.IssueTicket({"ticket", kTicketUser, {kTicketUser + 1}});
  Produce("/s:t", {0}, 2);
  streams_consumer_t consumer = NewConsumer();
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(PollUntil(consumer, 2), (Offsets{{0, OneToN(2)}}));
  // The first messages may all come by the first scan; once the consumer has read to the end it
  // fetches, and what comes next comes by a fetch.
  ASSERT_TRUE(WaitFor([&] { return cluster.Count(kFetch) > 0; }));
  Produce("/s:t", {0}, 1);
  EXPECT_EQ(PollUntil(consumer, 1), (Offsets{{0, {3}}}));
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);

  for (const test::Request& request : cluster.Requests()) {
    if (request.claimedUid == -1) continue;
    EXPECT_EQ(request.claimedUid, kTicketUser) << request.server << " " << request.procedure;
  }
}

// A split inside a partition that a consumer has read to its end: cut just past the last message
// read, the consumer's start key stays at the end of a tablet that gets nothing more of it, and
// the next messages come from the next tablet; cut further on, the messages before the cut still
// come from the first tablet, none skipped.
TEST_F(ConsumerFetchTest, APartitionCutByASplitAfterItsEndIsReadOnAcrossTheCut) {
  struct Case {
    const char* topic;
    int64_t cutAt;  // The sequence of the first message of the second tablet.
  };
  for (const Case& c : {Case{"next", 4}, Case{"later", 6}}) {
    SCOPED_TRACE(c.topic);
    const std::string topic = std::string("/s:") + c.topic;
    Produce(topic, {0}, 3);
    streams_consumer_t consumer = NewConsumer();
    const char* topics[] = {topic.c_str()};
    ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(PollUntil(consumer, 3), (Offsets{{0, OneToN(3)}}));

    // The first incarnation of a topic is 1.
    cluster_.SplitTablet("/s", TovrinSharedKeyFormat().EncodeMsgKey(c.topic, 0, 1, c.cutAt));
    for (int i = 0; i < 4; ++i) Produce(topic, {0}, 1);
    EXPECT_EQ(PollUntil(consumer, 4), (Offsets{{0, {4, 5, 6, 7}}}));
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  }
}

TEST_F(ConsumerFetchTest, AnIdleConsumerOfAThousandParkedPartitionsSendsOnlyLongPolls) {
  constexpr int kPartitions = 1000;
  constexpr size_t kLongPolls = 8;
  // Short holds, so that the long polls come often.
  Tell({"fetch-hold", "20"});
  TovrinAdmin admin(nullptr, nullptr);
  ASSERT_EQ(admin.CreateTopic("/s:idle", kPartitions), 0);
  Produce("/s:idle", {0, kPartitions - 1}, 1);
  streams_consumer_t consumer = NewConsumer();
  const char* topics[] = {"/s:idle"};
  ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(PollUntil(consumer, 2), (Offsets{{0, {1}}, {kPartitions - 1, {1}}}));

  // Whether the fetches from the `from`-th on are all long polls of the main item without scans.
  const auto onlyLongPolls = [&](size_t from) {
    const std::vector<MessageFetchRequest> fetches = cluster_.Messages<MessageFetchRequest>(kFetch);
    if (fetches.size() < from + kLongPolls) return false;
    return std::all_of(fetches.begin() + static_cast<std::ptrdiff_t>(from), fetches.end(),
                       [](const MessageFetchRequest& request) {
                         return request.requests_size() == 0 && request.canwait() &&
                                request.isnotificationrpc();
                       });
  };
  // Once every partition has been read to its end and parked, no fetch scans one again.
  size_t settled = 0;
  ASSERT_TRUE(WaitFor([&] {
    const size_t count = cluster_.Count(kFetch);
    if (count < kLongPolls) return false;
    if (!onlyLongPolls(count - kLongPolls)) return false;
    settled = count;
    return true;
  }));
  const size_t tableScans = cluster_.Count(kScan);
  ASSERT_TRUE(WaitFor([&] { return cluster_.Count(kFetch) >= settled + kLongPolls; }));
  EXPECT_TRUE(onlyLongPolls(settled));
  EXPECT_EQ(cluster_.Count(kScan), tableScans);

  // A message still ends the wait at once.
  Produce("/s:idle", {500}, 1);
  EXPECT_EQ(PollUntil(consumer, 1), (Offsets{{500, {1}}}));
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// Each case spoils the consumer's next fetches; every message still comes once and in order.
TEST_P(ConsumerFetchFaultTest, FailedFetchesAndScansAreRescannedWithoutLossOrRepeats) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"a split moves the key", [&] { Tell({"fetch-status", "all", "2", "34"}); }},
      {"a stale tablet", [&] { Tell({"fetch-status", "all", "2", "116", "0"}); }},
      {"an unexpected scan error", [&] { Tell({"fetch-status", "all", "1", "5"}); }},
      {"more answers than scans", [&] { Tell({"fetch-responses", "all", "2", "1"}); }},
      {"fewer answers than scans", [&] { Tell({"fetch-responses", "all", "2", "-1"}); }},
      {"a failed fetch", [&] { cluster_.FileServer(0).FailNext(kFetch, EIO, 2); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string topic = "/s:r" + std::to_string(round++);
    Produce(topic, {0, 1, 2, 3}, 3);
    c.spoil();
    streams_consumer_t consumer = NewConsumer();
    const char* topics[] = {topic.c_str()};
    ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(PollUntil(consumer, 12),
              (Offsets{{0, OneToN(3)}, {1, OneToN(3)}, {2, OneToN(3)}, {3, OneToN(3)}}));
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
    cluster_.ClearFaults();
  }
}

// A fetch fails, the partition's rescan meets a stale tablet, and the tablet cannot be found again
// at once: the poll reports the failure, and the partition is read on afterwards.
TEST_P(ConsumerFetchFaultTest, APartitionWhoseTabletCannotBeFoundForAMomentIsReadOnAfterwards) {
  Produce("/s:lost", {0}, 3);
  streams_consumer_t consumer = NewConsumer();
  const char* topics[] = {"/s:lost"};
  ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(PollUntil(consumer, 3), (Offsets{{0, OneToN(3)}}));

  Tell({"fetch-status", "all", "1", "116", "0"});
  cluster_.FailNext(kScan, ESTALE);
  cluster_.FailNext(kTabletLookup, ERANGE);
  Produce("/s:lost", {0}, 4);
  EXPECT_EQ(PollUntil(consumer, 4), (Offsets{{0, {4, 5, 6, 7}}}));
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// As above, and then the stream servers answer every scan of the partition's fetches stale, as
// servers do that no longer hold its tablet: the rescan that failed is made again, and the
// partition is read through it.
TEST_P(ConsumerFetchFaultTest, APartitionWhoseRescanFailedIsRescannedAgain) {
  TovrinAdmin admin(nullptr, nullptr);
  ASSERT_EQ(admin.CreateTopic("/s:moved", 1), 0);
  Produce("/s:moved", {0}, 3);
  streams_consumer_t consumer = NewConsumer();
  const char* topics[] = {"/s:moved"};
  ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(PollUntil(consumer, 3), (Offsets{{0, OneToN(3)}}));
  // Parked, the partition is scanned again only once news of a message wakes it: the faults below
  // then meet the rescans of that message, not those of a fetch still at the partition's end.
  ASSERT_TRUE(WaitFor([&] { return Held() == 1; }));

  // From now on every fetch is answered stale, and the first rescan fails. However the fetches
  // fall on long polls, the next message is read only through a rescan.
  Tell({"fetch-status", "all", "1000000", "116"});
  test::Fault rescan = cluster_.FailNext(kScan, EIO);
  Produce("/s:moved", {0}, 1);
  rescan.AwaitHits();
  Produce("/s:moved", {0}, 10);
  EXPECT_EQ(PollUntil(consumer, 11), (Offsets{{0, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}}));
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// Every fetch is answered stale from the start, so that the partition is never parked and is read
// only through rescans at the table servers. At its end, while the application does not poll, the
// empty pages of those rescans fill the partition's queue and the consumer stops asking; the next
// poll takes them, and the messages written meanwhile are read.
TEST_F(ConsumerFetchTest, APartitionWhoseFetchesAreAllAnsweredStaleIsReadOnAtTheNextPoll) {
  TovrinAdmin admin(nullptr, nullptr);
  ASSERT_EQ(admin.CreateTopic("/s:stale", 1), 0);
  Produce("/s:stale", {0}, 3);
  Tell({"fetch-status", "all", "1000000", "116"});
  streams_consumer_t consumer = NewConsumer();
  const char* topics[] = {"/s:stale"};
  ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(PollUntil(consumer, 3), (Offsets{{0, OneToN(3)}}));

  // Left alone, the consumer scans the partition's end until its queue is full.
  size_t scans = cluster_.Count(kScan);
  ASSERT_TRUE(WaitFor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t now = cluster_.Count(kScan);
    const bool still = now == scans;
    scans = now;
    return still;
  }));
  Produce("/s:stale", {0}, 2);
  EXPECT_EQ(PollUntil(consumer, 2), (Offsets{{0, {4, 5}}}));
  EXPECT_GT(cluster_.Count(kScan), scans);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// One notification fetch fails, and the server holds the next long poll: the partition that was
// parked is scanned again, found empty and parked once more, rather than scanned over and over
// until that long poll ends. The long polls of a second consumer tell the time.
TEST_F(ConsumerFetchTest, AFailedLongPollRescansAParkedPartitionOnce) {
  Tell({"fetch-hold", "50"});
  TovrinAdmin admin(nullptr, nullptr);
  ASSERT_EQ(admin.CreateTopic("/s:one", 1), 0);
  ASSERT_EQ(admin.CreateTopic("/s:clock", 1), 0);
  Produce("/s:one", {0}, 1);
  streams_consumer_t consumer = NewConsumer();
  const char* topics[] = {"/s:one"};
  ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(PollUntil(consumer, 1).size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return Held() == 1; }));

  // Idle, the consumer sends only its long polls: the next one fails. The fetches after it take a
  // while to be answered, so that the long poll after the failure finds the partition in a scan
  // and is held, for longer than the test may take.
  test::Fault failed = cluster_.FailNext(kFetch, EIO);
  Tell({"fetch-hold", "3600000"});
  failed.AwaitHits();
  const std::string id = cluster_.Last<MessageFetchRequest>(kFetch).listenerid();
  cluster_.DelayNextReply(kFetch, std::chrono::milliseconds(100), test::kAlways);
  ASSERT_TRUE(WaitFor([&] { return Held() == 1; }));
  // The consumer's fetches that scan, or the clock's fetches.
  const auto fetchesOf = [&](bool ofConsumer) {
    size_t count = 0;
    for (const MessageFetchRequest& fetch : cluster_.Messages<MessageFetchRequest>(kFetch)) {
      if (fetch.listenerid() != id) {
        count += !ofConsumer;
      } else {
        count += ofConsumer && fetch.requests_size() > 0;
      }
    }
    return count;
  };
  const size_t before = fetchesOf(true);

  // The clock's long polls are held briefly.
  Tell({"fetch-hold", "1"});
  streams_consumer_t clock = NewConsumer();
  const char* clockTopics[] = {"/s:clock"};
  ASSERT_EQ(streams_consumer_subscribe_topics(clock, clockTopics, 1, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(WaitFor([&] {
    (void)PollUntil(clock, 0);
    return fetchesOf(false) >= 20;
  }));
  // Over twenty of the clock's round trips, a scan or two of the partition at most.
  EXPECT_LE(fetchesOf(true) - before, 2u);

  cluster_.ClearFaults();
  Produce("/s:one", {0}, 1);
  EXPECT_EQ(PollUntil(consumer, 1), (Offsets{{0, {2}}}));
  EXPECT_EQ(streams_consumer_destroy(clock), 0);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// A reply whose data is not as long as its answers announce (sealed, its plain length is wrong)
// fails the round trip; its partitions are scanned again, and nothing is lost or repeated.
TEST_P(ConsumerFetchFaultTest, AReplyWithDataOfTheWrongLengthIsRescanned) {
  for (const int change : {-1, 1}) {
    SCOPED_TRACE(change);
    const std::string topic = "/s:d" + std::to_string(change + 1);
    Produce(topic, {0, 1, 2, 3}, 1);
    streams_consumer_t consumer = NewConsumer();
    const char* topics[] = {topic.c_str()};
    ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(PollUntil(consumer, 4).size(), 4u);
    ASSERT_TRUE(WaitFor([&] { return Held() >= 1; }));

    // The next data comes in a fetch, which is spoilt.
    Tell({"fetch-data-length", "all", "1", std::to_string(change)});
    const size_t scansBefore = cluster_.Count(kScan);
    Produce(topic, {0, 1, 2, 3}, 2);
    const std::vector<int64_t> next = {2, 3};
    EXPECT_EQ(PollUntil(consumer, 8), (Offsets{{0, next}, {1, next}, {2, next}, {3, next}}));
    // The rescan goes to the table servers directly.
    EXPECT_GT(cluster_.Count(kScan), scansBefore);
    EXPECT_EQ(streams_consumer_destroy(consumer), 0);
    cluster_.ClearFaults();
  }
}

}  // namespace
}  // namespace vesk::fs

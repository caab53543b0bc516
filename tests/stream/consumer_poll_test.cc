// The consumer against the stand-in's stream tables: messages written by a producer come back
// once, in order, through polls; positions move by seek, pause and resume; commits land in cursor
// rows or in memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "base/program_id.h"
#include "client/inode.h"
#include "cluster_fixture/cluster.h"
#include "dbfilters.pb.h"
#include "dbserver.pb.h"
#include "rowformat/arena_objects.h"
#include "rowformat/document.h"
#include "rowformat/json_record.h"
#include "standin/cluster/control_socket.h"
#include "stream/listener.h"
#include "stream/listener_callbacks.h"
#include "stream/message_fetcher.h"
#include "stream/producer.h"
#include "stream/producer_record.h"
#include "stream/result_set.h"
#include "stream/stream_keys.h"
#include "stream/streams_config.h"
#include "stream/topic_feed.h"
#include "stream/tovrin_admin.h"
#include "support/bytes.h"
#include "support/temp_dir.h"
#include "support/thread_names.h"
#include "support/wait_for.h"
#include "tovrinserver.pb.h"

namespace vesk::fs {
namespace {

using test::ThreadsNamed;
using test::WaitFor;
using testing::ElementsAre;

struct Message {
  int32_t partition;
  int64_t offset;
  std::string value;
  bool operator==(const Message&) const = default;
};

void Ignore(int32_t, ProducerRecordCommon*, int32_t, int64_t, void*) {}

TovrinConfig Settings(const std::map<std::string, std::string>& settings) {
  TovrinConfig config;
  for (const auto& [name, value] : settings) {
    EXPECT_EQ(config.SetConfigParam(name.c_str(), value.c_str()), 0) << name;
  }
  return config;
}

// Holds the handles and records of what a test wrote; the producer refers to them until it
// closes.
class Writer {
 public:
  explicit Writer(const std::string& topic) : topic_(topic) {
    TovrinConfig config = Settings({{"streams.buffer.max.time.ms", "100000000"},
                                    {"metadata.max.age.ms", "100000000"},
                                    {"client.id", "writer"}});
    producer_ = new TovrinProducer(&config, nullptr, nullptr);
  }
  ~Writer() {
    EXPECT_EQ(producer_->Close(nullptr), 0);
    for (auto& feed : feeds_) feed->ReleaseCachedSendBuffer(nullptr);
  }

  // Values "<partition>-<first>" to "<partition>-<first + count - 1>", flushed.
  void Write(int32_t partition, int first, int count, size_t padTo = 0) {
    feeds_.push_back(std::make_unique<TovrinTopicFeed>(
        topic_, static_cast<uint32_t>(topic_.find(':')),
        static_cast<uint32_t>(topic_.size() - topic_.find(':') - 1), partition, true, true));
    for (int i = first; i < first + count; ++i) {
      auto value =
          std::make_unique<std::string>(std::to_string(partition) + "-" + std::to_string(i));
      if (value->size() < padTo) value->resize(padTo, '.');
      records_.push_back(std::make_unique<ProducerRecordC>(
          feeds_.back().get(), nullptr, 0, value->data(), static_cast<uint32_t>(value->size())));
      values_.push_back(std::move(value));
      ASSERT_EQ(producer_->Send(records_.back().get(), Ignore, nullptr, nullptr, nullptr), 0);
    }
    ASSERT_EQ(producer_->Flush(nullptr), 0);
  }

 private:
  std::string topic_;
  TovrinProducer* producer_;
  std::vector<std::unique_ptr<TovrinTopicFeed>> feeds_;
  std::vector<std::unique_ptr<std::string>> values_;
  std::vector<std::unique_ptr<ProducerRecordC>> records_;
};

// What polls hand out, in order, and the errors they report per partition.
struct Polled {
  std::vector<Message> messages;
  std::map<int32_t, std::vector<int>> errors;
};

// Polls until `count` messages came or `limit` polls have passed. End-of-partition markers (an
// empty value at offset 0) are counted in `eof`.
Polled PollFor(ListenerImpl* consumer, size_t count, int limit = 2000, int* eof = nullptr) {
  Polled polled;
  for (int i = 0; i < limit && polled.messages.size() < count; ++i) {
    ListenerResultSet results(consumer);
    EXPECT_EQ(consumer->Poll(&results, 20), 0);
    ListenerResultSetFeed** records = nullptr;
    uint32_t n = 0;
    results.EncodeCResultSet(&records, &n);
    for (uint32_t r = 0; r < n; ++r) {
      ListenerResultSetFeed* record = records[r];
      const int32_t partition = record->topicFeed()->topicFeedID();
      if (record->error() != 0) polled.errors[partition].push_back(record->error());
      for (uint32_t m = 0; m < record->numMsgs(); ++m) {
        const char* value = nullptr;
        uint32_t length = 0;
        int64_t offset = 0;
        record->GetMsgValue(m, &value, &length);
        record->GetMsgOffset(m, &offset);
        if (length == 0 && offset == 0) {
          if (eof != nullptr) ++*eof;
          continue;
        }
        polled.messages.push_back({partition, offset, std::string(value, length)});
      }
    }
  }
  return polled;
}

std::vector<Message> Expected(int32_t partition, int first, int count, int64_t firstOffset) {
  std::vector<Message> messages;
  for (int i = 0; i < count; ++i) {
    messages.push_back(
        {partition, firstOffset + i, std::to_string(partition) + "-" + std::to_string(first + i)});
  }
  return messages;
}

std::vector<Message> OfPartition(const std::vector<Message>& messages, int32_t partition) {
  std::vector<Message> out;
  for (const Message& m : messages) {
    if (m.partition == partition) out.push_back(m);
  }
  return out;
}

// Closes the consumer when the test lets it go, on every path out of a test.
struct CloseConsumer {
  void operator()(ListenerImpl* consumer) const { consumer->Close(nullptr); }
};
using Consumer = std::unique_ptr<ListenerImpl, CloseConsumer>;

class ConsumerPollTest : public testing::Test {
 protected:
  // A consumer is deleted on a thread of its own, and holds the cluster until then.
  void TearDown() override {
    EXPECT_TRUE(WaitFor([] { return ThreadsNamed("vesk-consclose") == 0; }));
  }

  void MakeTopic(int partitions, const std::string& stream = "/s") {
    cluster_.MakeStream(stream, /*autoCreate=*/false, partitions);
    TovrinAdmin admin(nullptr, nullptr);
    ASSERT_EQ(admin.CreateTopic((stream + ":t").c_str(), partitions), 0);
  }

  Consumer Subscribe(std::map<std::string, std::string> settings,
                     const std::string& topic = "/s:t") {
    settings.emplace("metadata.max.age.ms", "100000000");
    TovrinConfig config = Settings(settings);
    Consumer consumer(new ListenerImpl(&config, nullptr, nullptr));
    const char* topics[] = {topic.c_str()};
    EXPECT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
    return consumer;
  }

  // A consumer from the start that has read the three messages `writer` wrote to each partition.
  Consumer ReadThreeOfEachPartition(Writer* writer, int32_t partitions) {
    for (int32_t p = 0; p < partitions; ++p) writer->Write(p, 0, 3);
    Consumer consumer = Subscribe({{"auto.offset.reset", "earliest"}});
    EXPECT_EQ(PollFor(consumer.get(), 3 * partitions).messages.size(), 3U * partitions);
    return consumer;
  }

  // One partition handle of the test's topic.
  TovrinTopicFeed* Feed(int32_t partition) {
    feeds_.push_back(std::make_unique<TovrinTopicFeed>("/s:t", 2, 1, partition, true, false));
    feeds_.back()->Normalize();
    return feeds_.back().get();
  }

  test::Cluster cluster_{{.secure = false}};
  std::vector<std::unique_ptr<TovrinTopicFeed>> feeds_;
};

TEST_F(ConsumerPollTest, EveryMessageComesOnceInOrderWithinASmallBudget) {
  MakeTopic(4);
  Writer writer("/s:t");
  for (int32_t p = 0; p < 4; ++p) writer.Write(p, 0, 150, 300);
  // 256 KiB of budget for about 180 KiB of rows: the fetchers must get every reserved byte back.
  Consumer consumer = Subscribe({{"auto.offset.reset", "earliest"}, {"buffer.memory", "262144"}});
  const Polled polled = PollFor(consumer.get(), 600);
  ASSERT_EQ(polled.messages.size(), 600U);
  for (int32_t p = 0; p < 4; ++p) {
    std::vector<Message> expected = Expected(p, 0, 150, 1);
    for (Message& m : expected) m.value.resize(300, '.');
    EXPECT_EQ(OfPartition(polled.messages, p), expected) << p;
  }
  EXPECT_TRUE(polled.errors.empty());
  consumer.reset();
}

// Samples a consumer's budget in use, as its fetchers charge it, and keeps the highest since the
// last reset.
class BudgetWatch {
 public:
  explicit BudgetWatch(ListenerImpl* consumer)
      : thread_([this, consumer](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            consumer->LockListener();
            const int64_t inUse = consumer->curBufferMemoryInUse();
            consumer->UnlockListener();
            now_ = inUse;
            if (inUse > peak_) peak_ = inUse;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}

  int64_t now() const { return now_; }
  int64_t peak() const { return peak_; }
  void Reset() { peak_ = 0; }
  // Before the consumer goes.
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<int64_t> now_ = 0;
  std::atomic<int64_t> peak_ = 0;
  std::jthread thread_;
};

// A consumer that stops polling while much more than its budget waits to be read, once each of
// its partitions has been read, fetches up to its budget and one round trip's rows decoded, and
// no further; it hands out everything afterwards, once each, in order. The cases fill the budget
// the ways that pass it most: many partitions in one request, several sets of servers at once,
// records near the size of a partition's page, records larger than a page, which come whole, and
// small records, whose rows decode to several times their size.
TEST_F(ConsumerPollTest, AConsumerThatStopsPollingHoldsItsBudgetAndNoMore) {
  constexpr int64_t kReply = MessageFetcher::kRequestBufSz;
  struct Case {
    int partitions;
    int each;
    size_t size;
    int64_t budget;
    int64_t roundTrip;  // What one round trip's rows take, decoded: one row if larger.
  };
  const Case cases[] = {
      {4, 1000, 1024, 262144, 2 * kReply},     {16, 200, 1024, 65536, 2 * kReply},
      {32, 40, 4096, 131072, 2 * kReply},      {4, 24, 60000, 262144, 2 * kReply},
      {64, 200, 1024, 2097152, 2 * kReply},    {16, 2000, 100, 1048576, 7 * kReply},
      {4, 8, 900000, 262144, kReply + 900000}, {8, 6, 300000, 1048576, 2 * kReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.partitions << " partitions of " << c.each << " records of "
                                    << c.size << " bytes, a budget of " << c.budget);
    const std::string stream = "/s" + std::to_string(&c - cases);
    MakeTopic(c.partitions, stream);
    Writer writer(stream + ":t");
    for (int32_t p = 0; p < c.partitions; ++p) writer.Write(p, 0, c.each, c.size);
    Consumer consumer =
        Subscribe({{"auto.offset.reset", "earliest"}, {"buffer.memory", std::to_string(c.budget)}},
                  stream + ":t");
    BudgetWatch watch(consumer.get());
    // Until every partition has handed out a message, so that each has had its first reply.
    Polled polled;
    std::set<int32_t> read;
    for (int i = 0; i < 2000 && read.size() < static_cast<size_t>(c.partitions); ++i) {
      const Polled more = PollFor(consumer.get(), 1, 1);
      for (const Message& m : more.messages) read.insert(m.partition);
      polled.messages.insert(polled.messages.end(), more.messages.begin(), more.messages.end());
    }
    ASSERT_EQ(read.size(), static_cast<size_t>(c.partitions));
    watch.Reset();
    // Its fetchers take the whole budget, and then wait for polls to give memory back.
    ASSERT_TRUE(WaitFor([&] { return watch.now() >= c.budget; }));
    EXPECT_LT(watch.peak(), c.budget + c.roundTrip);

    const size_t all = static_cast<size_t>(c.partitions) * c.each;
    const Polled rest = PollFor(consumer.get(), all - polled.messages.size(), 20000);
    polled.messages.insert(polled.messages.end(), rest.messages.begin(), rest.messages.end());
    ASSERT_EQ(polled.messages.size(), all);
    for (int32_t p = 0; p < c.partitions; ++p) {
      std::vector<Message> expected = Expected(p, 0, c.each, 1);
      for (Message& m : expected) m.value.resize(c.size, '.');
      EXPECT_EQ(OfPartition(polled.messages, p), expected) << p;
    }
    EXPECT_LT(watch.peak(), c.budget + c.roundTrip);
    watch.Stop();
    consumer.reset();
    EXPECT_TRUE(WaitFor([] { return ThreadsNamed("vesk-consclose") == 0; }));
  }
}

// Two partitions, each with a page of small rows and then a row much larger than a page. With a
// budget smaller than a page, both wait for room and go out in one fetch: the first partition's
// large row comes beyond what the fetch reserved, and the second partition's scan fails and is
// made again at the table server, where it is held. The large row is handed out meanwhile: the
// budget counts it by then, or else the consumer would see room that it does not have.
TEST_F(ConsumerPollTest, RowsBeyondAReservationCountAgainstTheBudgetBeforeTheyAreHandedOut) {
  constexpr test::Procedure kScan{ProgramId::DBServer, ScanProc};
  MakeTopic(2);
  Writer writer("/s:t");
  for (int32_t p = 0; p < 2; ++p) {
    writer.Write(p, 0, 4, 10000);
    writer.Write(p, 4, 1, 900000);
  }
  standin::ControlSocket control = standin::ControlSocket::Connect(
      standin::StateDirectory(cluster_.home().path(), cluster_.name()));
  (void)control.Ask({"fetch-status", "all", "1000000", "0", "119"});
  // The two first scans read the small rows; the third is the failed scan's.
  test::Fault rescan = cluster_.HoldNext(kScan, test::Times(1, 2));
  Consumer consumer = Subscribe({{"auto.offset.reset", "earliest"}, {"buffer.memory", "32768"}});
  ASSERT_EQ(PollFor(consumer.get(), 8).messages.size(), 8U);

  const Polled first = PollFor(consumer.get(), 1);
  ASSERT_EQ(first.messages.size(), 1U);
  rescan.AwaitHits();
  ASSERT_EQ(rescan.unsettled(), 1);
  consumer->LockListener();
  const int64_t inUse = consumer->curBufferMemoryInUse();
  consumer->UnlockListener();
  EXPECT_GE(inUse, 0);

  rescan.Release();
  const Polled second = PollFor(consumer.get(), 1);
  ASSERT_EQ(second.messages.size(), 1U);
  EXPECT_NE(second.messages[0].partition, first.messages[0].partition);
  for (const Message& m : {first.messages[0], second.messages[0]}) {
    EXPECT_EQ(m.offset, 5) << m.partition;
    EXPECT_EQ(m.value.size(), 900000U) << m.partition;
  }
  consumer.reset();
}

TEST_F(ConsumerPollTest, LatestSkipsOldMessagesAndNoneReportsAMissingPositionUntilASeek) {
  MakeTopic(1);
  Writer writer("/s:t");
  writer.Write(0, 0, 5);
  {
    Consumer consumer = Subscribe({{"auto.offset.reset", "latest"}});
    // Nothing old comes; what is written after the partition started does.
    EXPECT_TRUE(PollFor(consumer.get(), 1, 30).messages.empty());
    writer.Write(0, 5, 2);
    EXPECT_EQ(PollFor(consumer.get(), 2).messages, Expected(0, 5, 2, 6));
    consumer.reset();
  }
  {
    Consumer consumer = Subscribe({{"auto.offset.reset", "none"}});
    const Polled polled = PollFor(consumer.get(), 1, 40);
    EXPECT_TRUE(polled.messages.empty());
    ASSERT_EQ(polled.errors.count(0), 1U);
    EXPECT_GE(polled.errors.at(0).size(), 2U);  // At every poll.
    for (int err : polled.errors.at(0)) EXPECT_EQ(err, ENOENT);
    TovrinTopicFeed* feed = Feed(0);
    int64_t beginning = 0;
    ASSERT_EQ(consumer->Seek(&feed, &beginning, 1), 0);
    const Polled after = PollFor(consumer.get(), 7);
    EXPECT_EQ(after.messages, Expected(0, 0, 7, 1));
    EXPECT_TRUE(after.errors.empty());
    consumer.reset();
  }
}

TEST_F(ConsumerPollTest, ATopicDeletedAndCreatedAgainIsReadFromItsNewIncarnation) {
  MakeTopic(1);
  TovrinAdmin admin(nullptr, nullptr);
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group ? "group" : "alone");
    std::map<std::string, std::string> settings{{"auto.offset.reset", "earliest"},
                                                {"metadata.max.age.ms", "100"}};
    if (group) settings.emplace("group.id", "g");
    {
      Writer writer("/s:t");
      writer.Write(0, 0, 3);
    }
    Consumer consumer = Subscribe(settings);
    EXPECT_EQ(PollFor(consumer.get(), 3).messages, Expected(0, 0, 3, 1));
    // The new topic's offsets start again: its scanners must not go on in the old one.
    ASSERT_EQ(admin.DeleteTopic("/s:t"), 0);
    ASSERT_EQ(admin.CreateTopic("/s:t", 1), 0);
    {
      Writer writer("/s:t");
      writer.Write(0, 10, 2);
    }
    EXPECT_EQ(PollFor(consumer.get(), 2).messages, Expected(0, 10, 2, 1));
    consumer.reset();
    ASSERT_EQ(admin.DeleteTopic("/s:t"), 0);
    ASSERT_EQ(admin.CreateTopic("/s:t", 1), 0);
  }
}

TEST_F(ConsumerPollTest, SeekMovesTheNextMessageInsideARowToItsStartAndToItsEnd) {
  MakeTopic(1);
  Writer writer("/s:t");
  writer.Write(0, 0, 10);  // One row of offsets 1 to 10.
  Consumer consumer = Subscribe({{"auto.offset.reset", "earliest"}});
  ASSERT_EQ(PollFor(consumer.get(), 10).messages.size(), 10U);
  TovrinTopicFeed* feed = Feed(0);

  struct Case {
    int64_t seekTo;
    int64_t position;
    std::vector<Message> then;
  };
  const Case cases[] = {
      {4, 4, Expected(0, 3, 7, 4)},   // The middle of the row.
      {0, 0, Expected(0, 0, 10, 1)},  // The beginning.
      {INT64_MAX, 11, {}},            // The end: only what comes next.
  };
  for (const Case& c : cases) {
    int64_t offset = c.seekTo;
    ASSERT_EQ(consumer->Seek(&feed, &offset, 1), 0) << c.seekTo;
    int64_t position = -1;
    EXPECT_EQ(consumer->QueryPosition(feed, &position), 0);
    EXPECT_EQ(position, c.position) << c.seekTo;
    EXPECT_EQ(PollFor(consumer.get(), c.then.size(), c.then.empty() ? 20 : 2000).messages, c.then)
        << c.seekTo;
  }
  writer.Write(0, 10, 1);
  EXPECT_EQ(PollFor(consumer.get(), 1).messages, Expected(0, 10, 1, 11));

  TovrinTopicFeed* stranger = Feed(5);
  int64_t offset = 0;
  EXPECT_EQ(consumer->Seek(&stranger, &offset, 1), ENOENT);
  int64_t position = 0;
  EXPECT_EQ(consumer->QueryPosition(stranger, &position), ENOENT);
  consumer.reset();
}

// Seeking to the end asks each partition's last sequence; a failure leaves that partition where it
// was and is the call's result, even when a later partition's question succeeds.
TEST_F(ConsumerPollTest, ASeekReportsItsFirstFailureAndMovesOnlyThePartitionsItCould) {
  MakeTopic(2);
  Writer writer("/s:t");
  Consumer consumer = ReadThreeOfEachPartition(&writer, 2);
  TovrinTopicFeed* feeds[] = {Feed(0), Feed(1)};
  int64_t starts[] = {2, 1};
  ASSERT_EQ(consumer->Seek(feeds, starts, 2), 0);

  constexpr test::Procedure kFeedStat{ProgramId::TovrinServer, TopicFeedStatProc};
  cluster_.FailNext(kFeedStat, EIO);
  int64_t ends[] = {INT64_MAX, INT64_MAX};
  EXPECT_EQ(consumer->Seek(feeds, ends, 2), EIO);
  int64_t position = 0;
  EXPECT_EQ(consumer->QueryPosition(feeds[0], &position), 0);
  EXPECT_EQ(position, 2);  // Left where it was.
  EXPECT_EQ(consumer->QueryPosition(feeds[1], &position), 0);
  EXPECT_EQ(position, 4);  // After its last message, 3.
  consumer.reset();
}

TEST_F(ConsumerPollTest, PauseAndResumeLoseAndRepeatNothing) {
  MakeTopic(2);
  Writer writer("/s:t");
  Consumer consumer = ReadThreeOfEachPartition(&writer, 2);
  TovrinTopicFeed* paused = Feed(0);
  ASSERT_EQ(consumer->Pause(&paused, 1), 0);
  writer.Write(0, 3, 2);
  writer.Write(1, 3, 2);
  EXPECT_EQ(PollFor(consumer.get(), 2).messages, Expected(1, 3, 2, 4));
  EXPECT_TRUE(PollFor(consumer.get(), 1, 20).messages.empty());
  ASSERT_EQ(consumer->Resume(&paused, 1), 0);
  EXPECT_EQ(PollFor(consumer.get(), 2).messages, Expected(0, 3, 2, 4));
  consumer.reset();
}

TEST_F(ConsumerPollTest, APartitionReadToItsEndGivesOneEndOfPartitionMarker) {
  MakeTopic(1);
  Writer writer("/s:t");
  writer.Write(0, 0, 2);
  Consumer consumer = Subscribe({{"auto.offset.reset", "earliest"}});
  int eof = 0;
  ASSERT_EQ(PollFor(consumer.get(), 2, 2000, &eof).messages.size(), 2U);
  ASSERT_TRUE(WaitFor([&] {
    PollFor(consumer.get(), 1, 1, &eof);
    return eof == 1;
  }));
  // No second marker while the read position stays.
  PollFor(consumer.get(), 1, 30, &eof);
  EXPECT_EQ(eof, 1);
  consumer.reset();
}

// A row in the partition's range whose messages family holds no list of messages.
void PutRowThatIsNoMessage(int32_t partition, int64_t seq) {
  TovrinAdmin admin(nullptr, nullptr);
  TovrinStreamInfo* sinfo = nullptr;
  ASSERT_EQ(admin.OpenStream("/s", false, &sinfo), 0);
  const TovrinInternalDefaults& d = TovrinDefaults();
  uint32_t family = 0;
  ASSERT_EQ(sinfo->inode()->GetFamilyId(*sinfo->tulmClient(), d.cfmessages().c_str(), &family), 0);
  const std::string key = TovrinKeyFormat(&d).EncodeMsgKey("t", partition, 1, seq);
  Arena arena(ArenaDbg::TagTovrin);
  auto* record = NewInArena<JsonRecord>(&arena, StringRef(key), &arena);
  Document* document = Document::Alloc(&arena, /*isRoot=*/false, /*isArray=*/false);
  document->set(StringRef("x"), int64_t{1});
  record->set(StringRef(d.cfmessages()), document);
  FilterMsg absent;
  TovrinClient::BuildFilterForDocExistence(&absent, /*ifExists=*/false, family);
  FilterMsg* filters[] = {&absent};
  JsonRecord* records[] = {record};
  int* rowErrs = nullptr;
  bool* executed = nullptr;
  ASSERT_EQ(sinfo->inode()->jsonCheckAndPut(&arena, sinfo->tulmClient(), filters, records, 1,
                                            &rowErrs, &executed),
            0);
  ASSERT_TRUE(executed != nullptr && executed[0]);
  admin.CloseStream(sinfo, 0);
}

TEST_F(ConsumerPollTest, ARowThatHoldsNoMessagesIsReportedOnceAndSteppedOver) {
  MakeTopic(1);
  Writer writer("/s:t");
  writer.Write(0, 0, 3);
  // Beyond the sequences the writer's rows take.
  ASSERT_NO_FATAL_FAILURE(PutRowThatIsNoMessage(0, 100));
  Consumer consumer = Subscribe({{"auto.offset.reset", "earliest"}});
  Polled polled = PollFor(consumer.get(), 3);
  EXPECT_EQ(polled.messages, Expected(0, 0, 3, 1));
  ASSERT_TRUE(WaitFor([&] {
    for (auto& [partition, errors] : PollFor(consumer.get(), 1, 1).errors) {
      polled.errors[partition].insert(polled.errors[partition].end(), errors.begin(), errors.end());
    }
    return !polled.errors.empty();
  }));
  // Later polls go on after the row.
  const Polled later = PollFor(consumer.get(), 1, 30);
  EXPECT_TRUE(later.messages.empty());
  EXPECT_TRUE(later.errors.empty());
  EXPECT_THAT(polled.errors.at(0), ElementsAre(EINVAL));
  consumer.reset();
}

TEST_F(ConsumerPollTest, AMessageLargerThanItsShareHoldsItsPartitionAtEveryPoll) {
  MakeTopic(1);
  Writer writer("/s:t");
  writer.Write(0, 0, 1, 2000);
  writer.Write(0, 1, 1);
  Consumer consumer =
      Subscribe({{"auto.offset.reset", "earliest"}, {"max.partition.fetch.bytes", "1000"}});
  const Polled polled = PollFor(consumer.get(), 1, 40);
  EXPECT_TRUE(polled.messages.empty());
  ASSERT_EQ(polled.errors.count(0), 1U);
  EXPECT_GE(polled.errors.at(0).size(), 2U);
  for (int err : polled.errors.at(0)) EXPECT_EQ(err, E2BIG);
  consumer.reset();
}

// ---- Commits ----

constexpr test::Procedure kCheckAndPut{ProgramId::DBServer, JsonUpdateAndGetProc};
constexpr test::Procedure kGet{ProgramId::DBServer, GetProc};
constexpr test::Procedure kHeartbeat{ProgramId::TovrinServer, ListenerHeartbeatProc};
using test::FromHex;
using test::ToHex;

// The row must not exist: the row filter, EQUAL (2) by the null comparator on the value.
std::string CursorRowAbsent() {
  return FromHex("0a 08") + "469dbd04" + FromHex("12 14  0a 12  08 02  12 0c 0a 08") + "8543f5eb" +
         FromHex("12 00  18 01");
}

// The stored "v.aS" of family `family` (below 128) is at most `seq` (LESS_OR_EQUAL, 1), compared
// with the only field of an encoded document: no row time, an INT64 "X" of eight little-endian
// bytes, the end.
std::string AssignSeqAtMost(uint32_t family, uint8_t seq) {
  const std::string document = FromHex("00 15  07 01 05 00 58") + static_cast<char>(seq) +
                               FromHex("00 00 00 00 00 00 00  00");
  const std::string comparator =
      FromHex("0a 08") + "45a94888" + FromHex("12 12  0a 10") + document;  // 30 bytes
  const std::string comparison = FromHex("08 01  12 1e") + comparator;     // 34 bytes
  const std::string condition = FromHex("08") + static_cast<char>(family) + FromHex("12 04") +
                                "v.aS" + FromHex("1a 22") + comparison;  // 44 bytes
  return FromHex("0a 08") + "8cbdcd12" + FromHex("12 2c") + condition;   // 56 bytes
}

// Either: MUST_PASS_ONE (2), the absent row (32 bytes), then the compare (56 bytes): 94 bytes.
std::string AbsentOrAssignSeqAtMost(uint32_t family, uint8_t seq) {
  return FromHex("0a 08") + "a42ebf64" + FromHex("12 5e  08 02  12 20") + CursorRowAbsent() +
         FromHex("12 38") + AssignSeqAtMost(family, seq);
}

// What a commit holder heard.
class RecordingCommit final : public ListenerCommitCallback {
 public:
  struct Heard {
    std::mutex mutex;
    int calls = 0;
    int err = -1;
    std::vector<std::string> names;  // "stream:topic/partition@offset"
  };
  explicit RecordingCommit(Heard* heard) : heard_(heard) {}
  void OnCommitCompletion(JNIEnv*, int32_t err) override {
    std::lock_guard lock(heard_->mutex);
    ++heard_->calls;
    heard_->err = err;
    for (uint32_t i = 0; i < numFeeds(); ++i) {
      heard_->names.push_back(std::string(feeds()[i]->topicFullName()) + "/" +
                              std::to_string(feeds()[i]->topicFeedID()) + "@" +
                              std::to_string(offsets()[i]));
    }
  }
  void CleanUp(JNIEnv*) override {}

 private:
  Heard* heard_;
};

// The partitions the consumer reads now.
std::vector<int32_t> HeldIds(ListenerImpl* consumer) {
  TovrinTopicFeed** feeds = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(consumer->GetAssignmentList(nullptr, &feeds, &n), 0);
  std::vector<int32_t> ids;
  for (uint32_t i = 0; i < n; ++i) {
    ids.push_back(feeds[i]->topicFeedID());
    delete feeds[i];
  }
  delete[] feeds;
  std::sort(ids.begin(), ids.end());
  return ids;
}

class ConsumerCommitTest : public ConsumerPollTest {
 protected:
  // Holds the heartbeats of the member subscribed so far until the meta server has dropped it as
  // silent and given `second`, subscribed here as `member`, its `partitions`. The heartbeats stay
  // held until the fault is released. A heartbeat that arrived before the hold may be carried out
  // after the second member joins: the second joins once the next one is held, which the first
  // member sends only after the earlier one was answered.
  test::Fault DropForASecondMember(const std::map<std::string, std::string>& member,
                                   size_t partitions, Consumer* second) {
    test::Fault heartbeats = cluster_.HoldNext(kHeartbeat, test::kAlways);
    heartbeats.AwaitHits();
    standin::ControlSocket control = standin::ControlSocket::Connect(
        standin::StateDirectory(cluster_.home().path(), cluster_.name()));
    (void)control.Ask({"listener-silence", "0"});
    *second = Subscribe(member);
    EXPECT_TRUE(WaitFor([&] { return HeldIds(second->get()).size() == partitions; }));
    (void)control.Ask({"listener-silence", "60000"});
    return heartbeats;
  }

  // One partition: the first member reads its two messages and, dropped as silent, loses it to
  // the second, which reads those and two more and commits them all. The first member's
  // heartbeats stay held in `heartbeats`.
  void ASecondMemberCommitsPastADroppedFirst(Writer& writer, Consumer* first, Consumer* second,
                                             std::optional<test::Fault>* heartbeats) {
    writer.Write(0, 0, 2);
    const std::map<std::string, std::string> member = {
        {"group.id", "g"}, {"enable.auto.commit", "false"}, {"auto.offset.reset", "earliest"}};
    *first = Subscribe(member);
    ASSERT_EQ(PollFor(first->get(), 2).messages, Expected(0, 0, 2, 1));
    heartbeats->emplace(DropForASecondMember(member, 1, second));
    writer.Write(0, 2, 2);
    ASSERT_EQ(PollFor(second->get(), 4).messages, Expected(0, 0, 4, 1));
    TovrinTopicFeed* feed = Feed(0);
    int64_t read[] = {5};
    ASSERT_EQ((*second)->CommitFeeds(nullptr, &feed, read, 1, true, nullptr), 0);
  }

  // The condition that the last cursor write sent.
  std::string SentCondition() {
    const test::Request request = cluster_.Requests(kCheckAndPut).back();
    const auto asked = request.As<UpdateAndGetRequest>();
    EXPECT_EQ(asked.rows_size(), 1);
    const size_t length = asked.rows(0).filtermsglength();
    return ToHex(request.data.substr(request.data.size() - length));
  }

  // The cursor document stored for partition `partition` of group "g", or empty.
  std::string CursorRow(int partition) {
    const std::string key = "ctt:00000001p00" + std::to_string(partition) + "Gg";
    for (const auto& row : cluster_.RowsOf("/s")) {
      if (row.at(0).size() >= key.size() &&
          row.at(0).compare(row.at(0).size() - key.size(), key.size(), key) == 0 &&
          row.at(0).compare(0, 4, "\\x03") == 0 && row.size() >= 2) {
        return row.back().substr(0, 2) + row.back().substr(row.back().find('='));
      }
    }
    return {};
  }

  // The incarnations (the topic uniq in eight hex digits) with a cursor row of partition
  // `partition` of group "g".
  std::vector<std::string> CursorIncarnations(int partition) {
    const std::string prefix = "\\x03ctt:";
    const std::string tail = "p00" + std::to_string(partition) + "Gg";
    std::vector<std::string> found;
    for (const auto& row : cluster_.RowsOf("/s")) {
      const std::string& key = row.at(0);
      if (key.size() == prefix.size() + 8 + tail.size() && key.starts_with(prefix) &&
          key.ends_with(tail)) {
        found.push_back(key.substr(prefix.size(), 8));
      }
    }
    return found;
  }

  uint32_t CursorsFamily() {
    TovrinAdmin admin(nullptr, nullptr);
    TovrinStreamInfo* sinfo = nullptr;
    EXPECT_EQ(admin.OpenStream("/s", false, &sinfo), 0);
    uint32_t family = 0;
    EXPECT_EQ(sinfo->inode()->GetFamilyId(*sinfo->tulmClient(), "cursors", &family), 0);
    admin.CloseStream(sinfo, 0);
    return family;
  }
};

TEST_F(ConsumerCommitTest, AGroupCommitWritesOneConditionalCursorRowPerPartition) {
  if (cluster_.secure()) GTEST_SKIP() << "The conditions travel sealed.";
  MakeTopic(1);
  Writer writer("/s:t");
  writer.Write(0, 0, 3);
  Consumer consumer = Subscribe(
      {{"group.id", "g"}, {"enable.auto.commit", "false"}, {"auto.offset.reset", "earliest"}});
  ASSERT_EQ(PollFor(consumer.get(), 3).messages.size(), 3U);
  const uint32_t family = CursorsFamily();
  ASSERT_LT(family, 128U);

  // Before it read, the member recorded where it started, only where the row was absent.
  EXPECT_EQ(SentCondition(), ToHex(CursorRowAbsent()));
  EXPECT_THAT(CursorRow(0), testing::HasSubstr(R"("c":0,)"));

  // Its first commit: the row was written under an assignment no newer than this member's (the
  // first spread of the topic).
  ASSERT_EQ(consumer->CommitAll(nullptr, true, nullptr), 0);
  EXPECT_EQ(SentCondition(), ToHex(AssignSeqAtMost(family, 1)));
  EXPECT_THAT(CursorRow(0), testing::StartsWith("3@"));
  EXPECT_THAT(CursorRow(0), testing::HasSubstr(R"("c":4,)"));
  EXPECT_THAT(CursorRow(0), testing::HasSubstr(R"("aS":1)"));
  TovrinTopicFeed* feed = Feed(0);
  int64_t committed = 0;
  EXPECT_EQ(consumer->QueryCommitted(feed, &committed), 0);
  EXPECT_EQ(committed, 4);

  // Nothing read since: nothing written.
  const size_t writes = cluster_.Count(kCheckAndPut);
  ASSERT_EQ(consumer->CommitAll(nullptr, true, nullptr), 0);
  EXPECT_EQ(cluster_.Count(kCheckAndPut), writes);

  writer.Write(0, 3, 1);
  ASSERT_EQ(PollFor(consumer.get(), 1).messages.size(), 1U);
  ASSERT_EQ(consumer->CommitAll(nullptr, true, nullptr), 0);
  EXPECT_EQ(SentCondition(), ToHex(AssignSeqAtMost(family, 1)));
  EXPECT_THAT(CursorRow(0), testing::HasSubstr(R"("c":5,)"));
  consumer.reset();

  // A member that starts later resumes at the cursor.
  Consumer next = Subscribe({{"group.id", "g"}, {"auto.offset.reset", "earliest"}});
  writer.Write(0, 4, 1);
  EXPECT_EQ(PollFor(next.get(), 1).messages, Expected(0, 4, 1, 5));
  next.reset();

  // A consumer of a group that chose its partition records no start: its first write is the row
  // absent, or the compare with the topic's version as it read it.
  TovrinConfig config = Settings({{"group.id", "g2"}, {"auto.offset.reset", "earliest"}});
  Consumer chooser(new ListenerImpl(&config, nullptr, nullptr));
  TovrinTopicFeed* chosen = Feed(0);
  ASSERT_EQ(chooser->SubscribeFeeds(nullptr, &chosen, 1), 0);
  ASSERT_EQ(PollFor(chooser.get(), 5).messages.size(), 5U);
  ASSERT_EQ(chooser->CommitAll(nullptr, true, nullptr), 0);
  EXPECT_EQ(SentCondition(), ToHex(AbsentOrAssignSeqAtMost(family, 1)));
  chooser.reset();
}

TEST_F(ConsumerCommitTest, AFailedOrRefusedCursorWriteIsTheCommitsResult) {
  MakeTopic(1);
  Writer writer("/s:t");
  writer.Write(0, 0, 2);
  Consumer consumer = Subscribe(
      {{"group.id", "g"}, {"enable.auto.commit", "false"}, {"auto.offset.reset", "earliest"}});
  ASSERT_EQ(PollFor(consumer.get(), 2).messages.size(), 2U);
  TovrinTopicFeed* feed = Feed(0);

  UpdateAndGetResponse refused;
  refused.set_status(0);
  refused.add_rows()->set_condition_status(1);
  // A refused condition, then a row that fails on its own.
  const int cases[] = {ESTALE, EACCES};
  for (const int result : cases) {
    if (result == ESTALE) {
      cluster_.AnswerNext(kCheckAndPut, refused);
    } else {
      cluster_.ScriptRowStatuses("json-update", {EACCES});
    }
    RecordingCommit::Heard heard;
    EXPECT_EQ(consumer->CommitAll(nullptr, true, new RecordingCommit(&heard)), result);
    EXPECT_EQ(heard.err, result);
    // What stays is the start that the member recorded before it read.
    int64_t committed = -1;
    EXPECT_EQ(consumer->QueryCommitted(feed, &committed), 0);
    EXPECT_EQ(committed, 0);
  }
  ASSERT_EQ(consumer->CommitAll(nullptr, true, nullptr), 0);
  int64_t committed = 0;
  EXPECT_EQ(consumer->QueryCommitted(feed, &committed), 0);
  EXPECT_EQ(committed, 3);
  consumer.reset();
}

// The cursor row is written and the reply lost, or the request is lost before it is carried out.
// The write is not sent blindly again (a copy could land after a later commit): the commit reads
// the row back, and succeeds with the cursor it wrote, or writes a cursor that never landed again.
TEST_F(ConsumerCommitTest, ACommitWhoseCallIsLostKeepsTheCursorItWrites) {
  MakeTopic(1);
  Writer writer("/s:t");
  Consumer consumer = Subscribe(
      {{"group.id", "g"}, {"enable.auto.commit", "false"}, {"auto.offset.reset", "earliest"}});
  TovrinTopicFeed* feed = nullptr;
  const struct {
    const char* name;
    std::function<test::Fault()> fault;
    size_t writes;
  } cases[] = {
      {"reply dropped", [&] { return cluster_.DropNextReply(kCheckAndPut); }, 1},
      {"request lost", [&] { return cluster_.DisconnectNext(kCheckAndPut); }, 2},
  };
  int64_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer.Write(0, next, 2);
    ASSERT_EQ(PollFor(consumer.get(), 2).messages.size(), 2U);
    next += 2;
    if (feed == nullptr) feed = Feed(0);
    test::Fault fault = c.fault();
    const size_t writes = cluster_.Count(kCheckAndPut);
    RecordingCommit::Heard heard;
    EXPECT_EQ(consumer->CommitAll(nullptr, true, new RecordingCommit(&heard)), 0);
    EXPECT_EQ(heard.err, 0);
    EXPECT_EQ(fault.hits(), 1);
    EXPECT_EQ(cluster_.Count(kCheckAndPut), writes + c.writes);
    EXPECT_THAT(CursorRow(0), testing::HasSubstr("\"c\":" + std::to_string(next + 1) + ","));
    int64_t committed = 0;
    EXPECT_EQ(consumer->QueryCommitted(feed, &committed), 0);
    EXPECT_EQ(committed, next + 1);
  }
  consumer.reset();
}

// A member's heartbeats are held until the meta server drops it as silent and hands both
// partitions to a second member. The first member, which has heard of none of it, cannot commit a
// partition over its new owner, and the refusal tells it that the partition is another's: it hands
// out no more of its messages, while the partition it has not learnt about goes on being read.
TEST_F(ConsumerCommitTest, AFormerOwnerCannotCommitAPartitionOverItsNewOwnerAndStopsReadingIt) {
  MakeTopic(2);
  Writer writer("/s:t");
  writer.Write(0, 0, 2);
  writer.Write(1, 0, 2);
  const std::map<std::string, std::string> member = {
      {"group.id", "g"}, {"enable.auto.commit", "false"}, {"auto.offset.reset", "earliest"}};
  Consumer first = Subscribe(member);
  ASSERT_EQ(PollFor(first.get(), 4).messages.size(), 4U);

  Consumer second;
  test::Fault heartbeats = DropForASecondMember(member, 2, &second);
  EXPECT_EQ(HeldIds(first.get()), (std::vector<int32_t>{0, 1}));
  TovrinTopicFeed* feed = Feed(0);
  int64_t newer[] = {2};
  ASSERT_EQ(second->CommitFeeds(nullptr, &feed, newer, 1, true, nullptr), 0);
  int64_t older[] = {1};
  EXPECT_EQ(first->CommitFeeds(nullptr, &feed, older, 1, true, nullptr), ESTALE);
  EXPECT_THAT(CursorRow(0), testing::HasSubstr(R"("c":2,)"));

  writer.Write(0, 2, 2);
  writer.Write(1, 2, 1);
  // The first member reads on in the partition it has not heard of, and no longer in the other.
  EXPECT_EQ(PollFor(first.get(), 1).messages, Expected(1, 2, 1, 3));
  EXPECT_THAT(PollFor(first.get(), 1, 50).messages, testing::IsEmpty());

  // Heard again, the first member asks what it holds and rejoins the group; a partition it no
  // longer holds fails its commit without a write.
  heartbeats.Release();
  std::vector<int32_t> left;
  ASSERT_TRUE(WaitFor([&] {
    left = HeldIds(first.get());
    return left.size() == 1 && HeldIds(second.get()).size() == 1;
  }));
  TovrinTopicFeed* lost = Feed(left[0] == 0 ? 1 : 0);
  const size_t writes = cluster_.Count(kCheckAndPut);
  EXPECT_EQ(first->CommitFeeds(nullptr, &lost, older, 1, true, nullptr), ENOENT);
  EXPECT_EQ(cluster_.Count(kCheckAndPut), writes);
  second.reset();
  first.reset();
}

// A member dropped as silent keeps reading a partition that has gone to another member, until a
// refused commit tells it so. The other member reads on, commits and leaves; heard again, the
// first member is given the partition back, and starts where its last owner committed, not where
// it stopped itself: what the other read and committed is not handed out again.
TEST_F(ConsumerCommitTest, AFormerOwnerGivenAPartitionBackStartsWhereItsLastOwnerCommitted) {
  MakeTopic(1);
  Writer writer("/s:t");
  Consumer first;
  Consumer second;
  std::optional<test::Fault> held;
  ASSERT_NO_FATAL_FAILURE(ASecondMemberCommitsPastADroppedFirst(writer, &first, &second, &held));
  test::Fault& heartbeats = *held;
  TovrinTopicFeed* feed = Feed(0);
  int64_t stopped[] = {3};
  EXPECT_EQ(first->CommitFeeds(nullptr, &feed, stopped, 1, true, nullptr), ESTALE);
  second.reset();

  heartbeats.Release();
  writer.Write(0, 4, 1);
  EXPECT_EQ(PollFor(first.get(), 1).messages, Expected(0, 4, 1, 5));
  EXPECT_THAT(PollFor(first.get(), 1, 50).messages, testing::IsEmpty());
  EXPECT_THAT(CursorRow(0), testing::HasSubstr(R"("c":5,)"));
  first.reset();
}

// A member dropped as silent that has committed nothing, so that no refusal told it, learns it was
// dropped only when its heartbeat is refused. The other member meanwhile reads on, commits and
// leaves; given the partition back, the first member starts at that commit, not where it stopped
// itself. It polls nothing between being dropped and hearing so, and what the other read was
// written after its last poll: nothing of that may come again.
TEST_F(ConsumerCommitTest, AMemberToldItWasDroppedStartsAPartitionGivenBackAtItsGroupsCursor) {
  MakeTopic(1);
  Writer writer("/s:t");
  Consumer first;
  Consumer second;
  std::optional<test::Fault> held;
  ASSERT_NO_FATAL_FAILURE(ASecondMemberCommitsPastADroppedFirst(writer, &first, &second, &held));
  test::Fault& heartbeats = *held;
  second.reset();

  // The first member's rejoin is sent once its refused heartbeat has been taken in.
  const test::Procedure subscription{ProgramId::TovrinServer, ListenerSubscriptionProc};
  auto subscriptionsOfFirst = [&] {
    size_t n = 0;
    for (const auto& asked : cluster_.Messages<SubscriptionRequest>(subscription)) {
      n += asked.listenerid() == std::string(first->listenerId());
    }
    return n;
  };
  const size_t before = subscriptionsOfFirst();
  heartbeats.Release();
  ASSERT_TRUE(WaitFor([&] { return subscriptionsOfFirst() > before; }));
  writer.Write(0, 4, 1);
  EXPECT_EQ(PollFor(first.get(), 1).messages, Expected(0, 4, 1, 5));
  EXPECT_THAT(PollFor(first.get(), 1, 50).messages, testing::IsEmpty());
  EXPECT_EQ(HeldIds(first.get()), std::vector<int32_t>{0});
  first.reset();
}

// The answer to a member's heartbeat takes a partition away while the member's earlier subscription
// work still waits for its acknowledgement to be answered, and the change has to wait its turn. The
// member hands out no more of that partition from the moment it has the answer, and goes on with
// the one it keeps; once the change is applied the partition goes to the other member.
TEST_F(ConsumerCommitTest, AMemberToldThatAPartitionMovedStopsReadingItBeforeTheChangeIsApplied) {
  MakeTopic(2);
  Writer writer("/s:t");
  writer.Write(0, 0, 2);
  writer.Write(1, 0, 2);
  const std::map<std::string, std::string> member = {
      {"group.id", "g"}, {"enable.auto.commit", "false"}, {"auto.offset.reset", "earliest"}};
  const test::Procedure ack{ProgramId::TovrinServer, ListenerSubscrUpdateAckProc};
  test::Fault firstAck = cluster_.HoldNext(ack);
  Consumer first = Subscribe(member);
  ASSERT_EQ(PollFor(first.get(), 4).messages.size(), 4U);
  firstAck.AwaitHits();

  Consumer second = Subscribe(member);
  // Two heartbeats of the first member sent after the second joined: the answer to the first of
  // them has been taken in when the second goes out.
  auto heartbeatsOfFirst = [&] {
    size_t n = 0;
    for (const auto& beat : cluster_.Messages<HeartbeatRequest>(kHeartbeat)) {
      n += beat.listenerid() == std::string(first->listenerId());
    }
    return n;
  };
  const size_t before = heartbeatsOfFirst();
  ASSERT_TRUE(WaitFor([&] { return heartbeatsOfFirst() >= before + 2; }));
  EXPECT_EQ(HeldIds(first.get()), (std::vector<int32_t>{0, 1}));
  EXPECT_TRUE(HeldIds(second.get()).empty());

  writer.Write(0, 2, 1);
  writer.Write(1, 2, 1);
  const std::vector<Message> read = PollFor(first.get(), 1).messages;
  ASSERT_EQ(read.size(), 1U);
  const int32_t kept = read[0].partition;
  EXPECT_EQ(read[0].offset, 3);
  EXPECT_THAT(PollFor(first.get(), 1, 50).messages, testing::IsEmpty());

  firstAck.Release();
  ASSERT_TRUE(WaitFor([&] {
    return HeldIds(first.get()) == std::vector<int32_t>{kept} &&
           HeldIds(second.get()) == std::vector<int32_t>{1 - kept};
  }));
  second.reset();
  first.reset();
}

// A member commits a partition while it is still reading the partition's cursor to start there, as
// an application may before its first poll. The commit is written once the read is over, and what
// the member answers is what it committed, not the older cursor the read brought back.
TEST_F(ConsumerCommitTest, ACommitMadeWhileTheStartIsReadIsTheOneTheMemberAnswers) {
  MakeTopic(1);
  Writer writer("/s:t");
  writer.Write(0, 0, 2);
  const std::map<std::string, std::string> member = {
      {"group.id", "g"}, {"enable.auto.commit", "false"}, {"auto.offset.reset", "earliest"}};
  {
    Consumer first = Subscribe(member);
    ASSERT_EQ(PollFor(first.get(), 2).messages.size(), 2U);
  }
  ASSERT_THAT(CursorRow(0), testing::HasSubstr(R"("c":0,)"));  // The first member's start.

  // The next member reads the topic's row, then the cursor: the answer to that read is held.
  test::Fault startRead = cluster_.HoldNextReply(kGet, test::Times(1, 1));
  Consumer second = Subscribe(member);
  startRead.AwaitHits();
  const std::vector<test::Request> gets = cluster_.Requests(kGet);
  ASSERT_TRUE(std::ranges::any_of(gets, [](const test::Request& get) {
    return get.status == -1 && get.message.find("p000Gg") != std::string::npos;
  }));
  TovrinTopicFeed* feed = Feed(0);
  const size_t writes = cluster_.Count(kCheckAndPut);
  std::atomic<int> result = -1;
  std::thread committer([&] {
    int64_t offsets[] = {2};
    result = second->CommitFeeds(nullptr, &feed, offsets, 1, true, nullptr);
  });
  EXPECT_FALSE(WaitFor([&] { return cluster_.Count(kCheckAndPut) > writes; },
                       std::chrono::milliseconds(500)));
  startRead.Release();
  committer.join();
  EXPECT_EQ(result, 0);
  EXPECT_THAT(CursorRow(0), testing::HasSubstr(R"("c":2,)"));
  // It starts where the cursor stood when it read it.
  EXPECT_EQ(PollFor(second.get(), 2).messages, Expected(0, 0, 2, 1));
  int64_t committed = 0;
  EXPECT_EQ(second->QueryCommitted(feed, &committed), 0);
  EXPECT_EQ(committed, 2);
  second.reset();
}

// A rebalance holder that only listens.
class QuietRebalances final : public ListenerRebalanceCallback {
 public:
  void DoPartitionAssignCallback(JNIEnv*, TovrinTopicFeed**, uint32_t) override {}
  void DoPartitionRevokeCallback(JNIEnv*, TovrinTopicFeed**, uint32_t) override {}
  void CleanUp(JNIEnv*) override {}
};

TEST_F(ConsumerCommitTest, AMemberCommitsWhatItReadBeforeAPartitionIsTakenAway) {
  MakeTopic(2);
  Writer writer("/s:t");
  writer.Write(0, 0, 2);
  writer.Write(1, 0, 2);
  const std::map<std::string, std::string> member = {
      {"group.id", "g"}, {"enable.auto.commit", "false"}, {"auto.offset.reset", "earliest"}};
  TovrinConfig config = Settings(member);
  Consumer first(new ListenerImpl(&config, nullptr, nullptr));
  const char* topics[] = {"/s:t"};
  // A revoke commits for a member that listens to its rebalances, as every C and Java one does.
  ASSERT_EQ(first->SubscribeTopics(nullptr, topics, 1, new QuietRebalances()), 0);
  ASSERT_EQ(PollFor(first.get(), 4).messages.size(), 4U);
  EXPECT_THAT(CursorRow(0), testing::HasSubstr(R"("c":0,)"));  // Its recorded start.
  Consumer second = Subscribe(member);
  ASSERT_TRUE(WaitFor([&] { return HeldIds(first.get()).size() == 1; }));
  // With no commit of its own, the revoke has stored where the first member stopped.
  for (int32_t p = 0; p < 2; ++p) EXPECT_THAT(CursorRow(p), testing::HasSubstr(R"("c":3,)")) << p;
  second.reset();
  first.reset();
}

// A group member that listens to its rebalances has read the topic's first incarnation when the
// topic is dropped and made again.
class ConsumerIncarnationTest : public ConsumerCommitTest {
 protected:
  // The member hears of the new incarnation in one answer, or of the deletion first.
  void ReadANewIncarnation(bool deletionHeardFirst) {
    MakeTopic(1);
    {
      Writer writer("/s:t");
      writer.Write(0, 0, 3);
    }
    TovrinConfig config = Settings({{"group.id", "g"},
                                    {"enable.auto.commit", "false"},
                                    {"auto.offset.reset", "earliest"},
                                    {"metadata.max.age.ms", "100"}});
    Consumer consumer(new ListenerImpl(&config, nullptr, nullptr));
    const char* topics[] = {"/s:t"};
    ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, new QuietRebalances()), 0);
    ASSERT_EQ(PollFor(consumer.get(), 3).messages, Expected(0, 0, 3, 1));
    TovrinAdmin admin(nullptr, nullptr);
    ASSERT_EQ(admin.DeleteTopic("/s:t"), 0);
    if (deletionHeardFirst) {
      ASSERT_TRUE(WaitFor([&] { return HeldIds(consumer.get()).empty(); }));
    }
    ASSERT_EQ(admin.CreateTopic("/s:t", 1), 0);
    {
      Writer writer("/s:t");
      writer.Write(0, 10, 5);
    }
    // The revoke of the old partition stores where the member stopped under the old incarnation
    // and its assignment; the new one had no cursor, so it is read from its first message, where
    // the member recorded its start.
    EXPECT_EQ(PollFor(consumer.get(), 5).messages, Expected(0, 10, 5, 1));
    EXPECT_THAT(CursorIncarnations(0), ElementsAre("00000001", "00000002"));
    EXPECT_THAT(CursorRow(0), testing::HasSubstr(R"("c":4,)"));
    EXPECT_THAT(CursorRow(0), testing::HasSubstr(R"("aS":1)"));
    consumer.reset();
  }
};

TEST_F(ConsumerIncarnationTest, AMemberToldOfTheNewIncarnationReadsItFromItsFirstMessage) {
  ReadANewIncarnation(/*deletionHeardFirst=*/false);
}

TEST_F(ConsumerIncarnationTest, AMemberToldOfTheDeletionFirstReadsTheNewIncarnationFromItsStart) {
  ReadANewIncarnation(/*deletionHeardFirst=*/true);
}

TEST_F(ConsumerCommitTest, CursorsOfPartitionsNotConsumedAreReadFromTheStream) {
  MakeTopic(2);
  TovrinTopicFeed* feed = Feed(0);
  TovrinTopicFeed* missing = Feed(7);
  TovrinConfig config = Settings({{"group.id", "g"}});
  Consumer consumer(new ListenerImpl(&config, nullptr, nullptr));
  int64_t committed = -1;
  EXPECT_EQ(consumer->QueryCommitted(feed, &committed), ENOMSG);
  // A partition the topic lacks is one that nobody reads.
  EXPECT_EQ(consumer->QueryCommitted(missing, &committed), ENOENT);
  TovrinAdmin admin(nullptr, nullptr);
  ASSERT_EQ(admin.DeleteTopic("/s:t"), 0);
  EXPECT_EQ(consumer->QueryCommitted(feed, &committed), ENOENT);
  consumer.reset();
}

TEST_F(ConsumerCommitTest, WithoutAGroupCommitsStayInMemory) {
  MakeTopic(2);
  Writer writer("/s:t");
  writer.Write(0, 0, 3);
  Consumer consumer =
      Subscribe({{"enable.auto.commit", "false"}, {"auto.offset.reset", "earliest"}});
  ASSERT_EQ(PollFor(consumer.get(), 3).messages.size(), 3U);
  TovrinTopicFeed* feed = Feed(0);
  TovrinTopicFeed* idle = Feed(1);
  TovrinTopicFeed* stranger = Feed(5);
  TovrinAdmin admin(nullptr, nullptr);
  ASSERT_EQ(admin.CreateTopic("/s:u", 1), 0);
  TovrinTopicFeed other("/s:u", 2, 1, 0, true, false);
  TovrinTopicFeed* notConsumed = &other;
  const size_t topicWrites = cluster_.Count(kCheckAndPut);
  int64_t committed = 0;
  EXPECT_EQ(consumer->QueryCommitted(feed, &committed), ENOMSG);
  EXPECT_EQ(consumer->QueryCommitted(notConsumed, &committed), ENOENT);
  EXPECT_EQ(consumer->QueryCommitted(stranger, &committed), ENOENT);

  RecordingCommit::Heard heard;
  ASSERT_EQ(consumer->CommitAll(nullptr, false, new RecordingCommit(&heard)), 0);
  EXPECT_EQ(heard.calls, 1);
  EXPECT_THAT(heard.names, ElementsAre("/s:t/0@4"));
  EXPECT_EQ(consumer->QueryCommitted(feed, &committed), 0);
  EXPECT_EQ(committed, 4);
  EXPECT_EQ(consumer->QueryCommitted(idle, &committed), ENOMSG);
  int64_t offsets[] = {2};
  ASSERT_EQ(consumer->CommitFeeds(nullptr, &idle, offsets, 1, true, nullptr), 0);
  EXPECT_EQ(consumer->QueryCommitted(idle, &committed), 0);
  EXPECT_EQ(committed, 2);
  // A partition not consumed keeps nothing; the others of the call are committed.
  TovrinTopicFeed* mixed[] = {notConsumed, idle};
  int64_t mixedOffsets[] = {1, 3};
  EXPECT_EQ(consumer->CommitFeeds(nullptr, mixed, mixedOffsets, 2, true, nullptr), ENOENT);
  EXPECT_EQ(consumer->QueryCommitted(idle, &committed), 0);
  EXPECT_EQ(committed, 3);
  EXPECT_EQ(cluster_.Count(kCheckAndPut), topicWrites);
  consumer.reset();
}

TEST_F(ConsumerCommitTest, AsynchronousCommitsReportTheirPartitionsAndCloseWaitsForThem) {
  MakeTopic(1);
  Writer writer("/s:t");
  writer.Write(0, 0, 3);
  Consumer consumer = Subscribe(
      {{"group.id", "g"}, {"enable.auto.commit", "false"}, {"auto.offset.reset", "earliest"}});
  ASSERT_EQ(PollFor(consumer.get(), 3).messages.size(), 3U);
  RecordingCommit::Heard done;
  ASSERT_EQ(consumer->CommitAll(nullptr, false, new RecordingCommit(&done)), 0);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(done.mutex);
    return done.calls == 1;
  }));
  EXPECT_EQ(done.err, 0);
  EXPECT_THAT(done.names, ElementsAre("/s:t/0@4"));

  writer.Write(0, 3, 1);
  ASSERT_EQ(PollFor(consumer.get(), 1).messages.size(), 1U);
  // Every queue thread waits, so that the next commit runs only after Close has begun.
  std::mutex gateMutex;
  std::condition_variable gateCv;
  bool open = false;
  std::vector<AsyncReqBuffer::Handle> blockers;
  for (int i = 0; i < WriteQueue::kMaxThreads; ++i) {
    blockers.push_back(g_WriteQueue().ScheduleAsyncRequest([&](JNIEnv*) {
      std::unique_lock lock(gateMutex);
      gateCv.wait(lock, [&] { return open; });
    }));
  }
  RecordingCommit::Heard late;
  ASSERT_EQ(consumer->CommitAll(nullptr, false, new RecordingCommit(&late)), 0);
  std::atomic<bool> closed = false;
  ListenerImpl* closing = consumer.release();
  std::thread closer([&] {
    closing->Close(nullptr);
    closed = true;
  });
  EXPECT_TRUE(WaitFor([&] { return closing->closed(); }));
  EXPECT_FALSE(closed.load());
  {
    std::lock_guard lock(gateMutex);
    open = true;
  }
  gateCv.notify_all();
  closer.join();
  // Close returned after the callback, which found the consumer closed.
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(late.err, EINVAL);
  blockers.clear();
}

TEST_F(ConsumerCommitTest,
       ACursorReadThatFailsAtStartIsReportedOnceAndThePartitionStartsAtItsCursor) {
  MakeTopic(1);
  Writer writer("/s:t");
  writer.Write(0, 0, 4);
  {
    Consumer first = Subscribe(
        {{"group.id", "g"}, {"enable.auto.commit", "false"}, {"auto.offset.reset", "earliest"}});
    ASSERT_EQ(PollFor(first.get(), 4).messages.size(), 4U);
    TovrinTopicFeed* feed = Feed(0);
    int64_t offsets[] = {3};
    ASSERT_EQ(first->CommitFeeds(nullptr, &feed, offsets, 1, true, nullptr), 0);
    first.reset();
  }
  // Every get fails until the member has tried to read the cursor: how many looks at the topic's
  // row come first depends on the threads.
  test::Fault failing = cluster_.FailNext(kGet, EIO, test::kAlways);
  Consumer consumer = Subscribe({{"group.id", "g"}, {"auto.offset.reset", "earliest"}});
  ASSERT_TRUE(WaitFor([&] {
    for (const test::Request& get : cluster_.Requests(kGet)) {
      if (get.status == EIO && get.message.find("p000Gg") != std::string::npos) return true;
    }
    return false;
  }));
  failing.Release();
  const Polled polled = PollFor(consumer.get(), 2);
  EXPECT_EQ(polled.messages, Expected(0, 2, 2, 3));
  ASSERT_EQ(polled.errors.count(0), 1U);
  EXPECT_THAT(polled.errors.at(0), ElementsAre(EIO));
  consumer.reset();
}

}  // namespace
}  // namespace vesk::fs

// Message fetches against the stand-in's stream servers: what a fetch brings back, plain and
// sealed, and how the consumer's row decoder reads message rows into messages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/iov.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "cluster_fixture/cluster.h"
#include "dbserver.pb.h"
#include "location/cid_cache.h"
#include "rowformat/doc_value.h"
#include "stream/listener.h"
#include "stream/message_fetcher.h"
#include "stream/producer.h"
#include "stream/producer_record.h"
#include "stream/stream_keys.h"
#include "stream/streams_config.h"
#include "stream/topic_feed.h"
#include "stream/tovrin_client.h"
#include "table/scanner.h"
#include "table/tablet_entry.h"
#include "tovrinserver.pb.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;

// The producer's Send refuses a record without a callback with EINVAL, so a test with no interest
// in the outcome still has to pass one.
void Ignore(int32_t, ProducerRecordCommon*, int32_t, int64_t, void*) {}

struct Message {
  std::string key;  // Empty: none.
  std::string value;
};

// Bytes a decoded key or value refers to; "-" for none.
std::string Text(const StringValue& value) {
  // Null data is kept apart from zero length: a missing key reads as "-", while a present but
  // empty one would read as "".
  return value.data == nullptr ? "-" : std::string(value.data, value.len);
}

// The parameter chooses a secure cluster (true) or a plain one. A test calls Produce first, since
// that makes the topic, then OpenStream, which fills sinfo_ and topicUniq_. The key, scan and
// server helpers below depend on both.
class MessageFetchTest : public testing::TestWithParam<bool> {
 protected:
  MessageFetchTest() : cluster_({.secure = GetParam()}) {
    // Two partitions let a test fetch from one that exists but holds no rows; auto-creation makes
    // topic t when its first record is sent.
    cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/2);
  }

  ~MessageFetchTest() override {
    // sinfo_ stays null if the stream was never opened. Closing happens in the destructor's body
    // because client_ is still alive there.
    if (sinfo_ != nullptr) client_->CloseStream(sinfo_, 0);
  }

  // Writes the messages, in order, as one row of partition 0 of /s:t.
  void Produce(const std::vector<Message>& messages) {
    TovrinConfig config;
    ASSERT_EQ(config.SetConfigParam("client.id", "writer"), 0);
    auto* producer = new TovrinProducer(&config, nullptr, nullptr);
    // The numbers place the topic in the name: in "/s:t" the colon is at offset 2 and the topic is
    // 1 byte long. The 0 after them fixes the partition, so keys have no say in where messages go.
    TovrinTopicFeed feed("/s:t", 2, 1, 0, true, true);
    // The producer refers to the records until their callbacks, so they are kept here past Flush
    // and Close instead of being made inside the loop.
    std::vector<std::unique_ptr<ProducerRecordC>> records;
    for (const Message& message : messages) {
      records.push_back(std::make_unique<ProducerRecordC>(
          &feed, message.key.empty() ? nullptr : message.key.data(),
          static_cast<uint32_t>(message.key.size()), message.value.data(),
          static_cast<uint32_t>(message.value.size())));
      ASSERT_EQ(producer->Send(records.back().get(), Ignore, nullptr, nullptr, nullptr), 0);
    }
    // The messages share a row because nothing is flushed between them and they are few; a row
    // takes at most 64 records.
    ASSERT_EQ(producer->Flush(nullptr), 0);
    feed.ReleaseCachedSendBuffer(nullptr);
    ASSERT_EQ(producer->Close(nullptr), 0);
  }

  void OpenStream() {
    client_ = std::make_unique<TovrinClient>(nullptr, TovrinMagic::kAdminMagic, nullptr);
    ASSERT_EQ(client_->OpenStream("/s", /*canCache=*/true, &sinfo_), 0);
    TovrinTopicMetaEntry meta;
    const TovrinKeyFormat& keys = TovrinSharedKeyFormat();
    ASSERT_EQ(
        client_->LookupTopicMetaEntry(sinfo_, keys.EncodeTopicMetaKey("t"), "t", false, &meta), 0);
    // Message keys contain this number, which changes when a topic is deleted and made again, so
    // it is read from the topic's metadata row and not assumed.
    topicUniq_ = static_cast<uint32_t>(meta.topicuniq());
  }

  TulmClient& tulm() { return *sinfo_->tulmClient(); }
  Inode& inode() { return *sinfo_->inode(); }
  // For partition 0, topic number 1 and sequence 1 the key is the byte 03, then "p000tt:00000001",
  // then the sequence as 16 hex digits: 32 bytes in all.
  std::string MessageKey(int32_t feed, int64_t seq) {
    return TovrinSharedKeyFormat().EncodeMsgKey("t", feed, topicUniq_, seq);
  }
  // Sequences start at 1, so the key of sequence 0 sorts before each message row of the partition.
  std::string FirstKey(int32_t feed) { return MessageKey(feed, 0); }
  std::string EndKey(int32_t feed) {
    return TovrinSharedKeyFormat().EncodeMsgKey("t", feed, topicUniq_);
  }

  // A partition's scan as a fetcher adds it, with the tablet of its first key.
  ScanRequest ScanOf(int32_t feed) {
    ScanRequest scan;
    TabletEntry tablet;
    // EXPECT is used here because the fatal ASSERT macros compile only in functions that return
    // void.
    EXPECT_EQ(inode().GetTabletEntry(tulm(), FirstKey(feed), &tablet), 0);
    tablet.fid.CopyTo(scan.mutable_tablet());
    scan.set_startkey(FirstKey(feed));
    scan.set_endkey(EndKey(feed));
    scan.set_bufsz(MessageFetcher::kMemoryNeededPerRPC);
    scan.set_streamsconsumer(true);
    EXPECT_EQ(tulm().AddCredentials(scan.mutable_creds()), 0);
    return scan;
  }

  // Finds the server through the container of the tablet that holds the partition's first key, and
  // takes the first binding listed. Returns null, with a test failure recorded, when there is
  // none.
  RpcBinding* ServerOf(int32_t feed) {
    TabletEntry tablet;
    EXPECT_EQ(inode().GetTabletEntry(tulm(), FirstKey(feed), &tablet), 0);
    int err = 0;
    const auto bindings = tulm().cidCache().GetAllBindings(tablet.fid.cid, true, &err);
    EXPECT_FALSE(bindings.empty()) << err;
    return bindings.empty() ? nullptr : bindings[0];
  }

  // Members are destroyed in reverse order, so the cluster, declared first, outlasts the client
  // that talks to it.
  test::Cluster cluster_;
  std::unique_ptr<TovrinClient> client_;
  TovrinStreamInfo* sinfo_ = nullptr;
  uint32_t topicUniq_ = 0;
};

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, MessageFetchTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Sealed" : "Plain";
                         });

TEST_P(MessageFetchTest, AFetchBringsEachScansRowsAndTheDecoderReadsTheirMessages) {
  Produce({{"k1", "first"}, {"", "second"}, {"k3", "third"}});
  // A failed ASSERT inside OpenStream only leaves that helper; without this wrapper the test would
  // run on and dereference a null sinfo_.
  ASSERT_NO_FATAL_FAILURE(OpenStream());

  MessageFetchRequest req;
  *req.add_requests() = ScanOf(0);
  *req.add_requests() = ScanOf(1);  // Nothing written there.
  req.set_bufsz(MessageFetcher::kRequestBufSz);
  ASSERT_EQ(tulm().AddCredentials(req.mutable_creds()), 0);
  req.set_listenerid("consumer-1");
  MessageFetchResponse resp;
  IovArray iovs;
  ASSERT_EQ(tulm().TovrinMessageFetchRPC(ServerOf(0), &req, &resp, &iovs), 0);
  EXPECT_EQ(resp.has_msgfetchkey(), GetParam());
  ASSERT_EQ(resp.responses_size(), 2);
  ASSERT_EQ(resp.responses(0).rows_size(), 1);
  EXPECT_EQ(resp.responses(1).rows_size(), 0);
  // Only a scan with rows has a buffer, and it starts with its first row's key.
  ASSERT_EQ(iovs.niovs(), 1);
  // The partition's first row has sequence 1. The comparison is the same in the sealed run, so the
  // buffer must hold plain bytes by the time the call returns.
  const std::string key = MessageKey(0, 1);
  EXPECT_EQ(std::string(static_cast<const char*>(iovs.iov(0)->iov_base), key.size()), key);

  Scanner scanner;
  const std::string first = FirstKey(0);
  const std::string end = EndKey(0);
  const StringRef start(first);
  const StringRef stop(end);
  ASSERT_EQ(scanner.InitInternal(&tulm(), &inode(), &start, &stop, RowConstraint(), false, false,
                                 true, 8, 65536),
            0);
  bool needsRefill = false;
  int32_t added = 0;
  // The scanner is fed by hand with the fetched response and its buffer. Index 0 fits both only
  // because the first scan is the one with rows: buffers are not numbered like responses.
  scanner.UpdateScanAheadBuffer(&resp.responses(0), iovs.iov(0), &needsRefill, TovrinScanNextKey,
                                MessageFetcher::DecodeScannedRow, &added);
  EXPECT_GT(added, 0);
  ScannedRow* row = nullptr;
  int32_t freed = 0;
  ASSERT_EQ(scanner.GetRowFromBuffer(&row, &freed, nullptr), 0);
  ASSERT_NE(row, nullptr);
  // The result of GetRowFromBuffer tells whether a row was handed over; the row's own err tells
  // whether it could be decoded.
  EXPECT_EQ(row->err, 0);
  EXPECT_EQ(std::string(row->topic), "t");
  EXPECT_EQ(row->feedId, 0);
  // This is the sequence of the row, which is also its first message's offset; the other two
  // messages have offsets 2 and 3 by their place.
  EXPECT_EQ(row->seq, 1);
  EXPECT_GT(row->timestamp, 0);
  ASSERT_NE(row->producerJson, nullptr);
  EXPECT_EQ(std::string(row->producerJson->GetStringValue().view()), "writer");
  // Fatal on a mismatch, since the checks below index the arrays up to 2.
  ASSERT_EQ(row->numMsgs, 3);
  // Keys and values are parallel arrays. The keyless second message keeps its slot, with null
  // data, so "k3" still lines up with "third".
  EXPECT_THAT(
      (std::vector<std::string>{Text(row->keyBinaryValues[0]), Text(row->keyBinaryValues[1]),
                                Text(row->keyBinaryValues[2])}),
      ElementsAre("k1", "-", "k3"));
  EXPECT_THAT(
      (std::vector<std::string>{Text(row->valueBinaryValues[0]), Text(row->valueBinaryValues[1]),
                                Text(row->valueBinaryValues[2])}),
      ElementsAre("first", "second", "third"));
  scanner.Close();
}

TEST_P(MessageFetchTest, AFetchWithoutAServerSendsNothing) {
  Produce({{"", "only"}});
  ASSERT_NO_FATAL_FAILURE(OpenStream());
  MessageFetchRequest req;
  *req.add_requests() = ScanOf(0);
  MessageFetchResponse resp;
  IovArray iovs;
  // A null binding is also what ServerOf gives when it finds no server.
  EXPECT_EQ(tulm().TovrinMessageFetchRPC(nullptr, &req, &resp, &iovs), -2);
  EXPECT_EQ(iovs.niovs(), 0);
}

// A scan over the whole stream meets the topic's metadata row, which is no message row.
TEST_P(MessageFetchTest, TheDecoderRefusesRowsThatAreNotMessageRows) {
  Produce({{"", "only"}});
  ASSERT_NO_FATAL_FAILURE(OpenStream());
  Scanner scanner;
  // Null start and stop keys leave the scan unbounded, which is how it reaches rows outside the
  // partitions' message ranges.
  ASSERT_EQ(scanner.Init(&tulm(), &inode(), nullptr, nullptr, RowConstraint(), false, false), 0);
  scanner.FetchData(nullptr, TovrinScanNextKey, MessageFetcher::DecodeScannedRow, nullptr);
  std::vector<std::pair<std::string, int>> seen;
  ScannedRow rows[16];
  // The count starts at 1 only to enter the loop; Next sets it to 0 at the end of the scan.
  for (int count = 1; count > 0;) {
    // Next succeeds even when rows in the batch were refused: a decoding error stays in its row
    // and the scan goes on.
    ASSERT_EQ(scanner.Next(16, rows, &count), 0);
    for (int i = 0; i < count; ++i) {
      const std::string key(rows[i].data, rows[i].keyLength);
      seen.emplace_back(key == MessageKey(0, 1) ? "message" : "other", rows[i].err);
    }
  }
  EXPECT_THAT(seen, testing::Contains(std::pair<std::string, int>("message", 0)));
  // Without this check the loop below would pass on a scan that met nothing but message rows.
  EXPECT_THAT(seen, testing::Contains(std::pair<std::string, int>("other", EINVAL)));
  for (const auto& [kind, err] : seen) {
    if (kind == "message") continue;
    EXPECT_EQ(err, EINVAL);
  }
  scanner.Close();
}

// A request has 64 slots of 1 KiB; the partition that crosses the last one still goes in.
TEST(MessageFetchSlotsTest, APartitionTakesSlotsByItsExpectedSizeUpToAWholeRequest) {
  struct Case {
    const char* name;
    std::vector<int32_t> expectedSizes;
    int admitted;
  };
  // One more than fits: a partition expected to bring nothing still takes a slot, so the 65th is
  // refused.
  const std::vector<int32_t> manySmall(65, 0);
  // The counts fit one slot plus one for each whole KiB, up to 64. 63 KiB gives 63 + 1 = 64 and
  // fills the request; one byte less gives 62 + 1 = 63, so one small partition still fits and the
  // next is refused.
  const Case cases[] = {
      {"sixty-four small ones fill it", manySmall, 64},
      {"a whole request's worth goes alone", {65536, 0}, 1},
      {"more than that still takes only 64 slots", {1 << 20, 0}, 1},
      {"a large one after a small one is the last", {0, 65536, 0}, 2},
      {"63 KiB takes 64 slots", {63 * 1024, 0}, 1},
      {"just under 63 KiB leaves one slot", {63 * 1024 - 1, 0, 0}, 2},
  };
  for (const Case& c : cases) {
    // Carried from call to call: each admitted partition adds its slots, and the next call decides
    // by the sum so far.
    int32_t slots = 0;
    int admitted = 0;
    for (const int32_t size : c.expectedSizes) {
      if (!MessageFetcher::CanAddFeedToWorkItem(0, size, &slots)) break;
      ++admitted;
    }
    EXPECT_EQ(admitted, c.admitted) << c.name;
  }
}

}  // namespace
}  // namespace vesk::fs

// Topic administration against the stand-in's streams: topics created, grown, deleted and
// re-created through their metadata rows, and partitions measured over several tablets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "base/program_id.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "cluster_fixture/cluster.h"
#include "dbfilters.pb.h"
#include "dbserver.pb.h"
#include "location/cid_cache.h"
#include "radi.pb.h"
#include "rowformat/arena_objects.h"
#include "rowformat/doc_value.h"
#include "rowformat/document.h"
#include "rowformat/json_record.h"
#include "rpc/rpc_binding.h"
#include "stream/tovrin_admin.h"
#include "support/bytes.h"
#include "tovrinserver.pb.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr test::Procedure kFeedStat{ProgramId::TovrinServer, TopicFeedStatProc};
constexpr test::Procedure kCheckAndPut{ProgramId::DBServer, JsonUpdateAndGetProc};

// The conditions of topic row writes, byte by byte. A filter travels as FilterMsg {1: id,
// 2: state}; a comparison as FilterComparatorProto {1: op, 2: ComparatorProto {1: name,
// 2: state}, 3: mode}.
using test::FromHex;
using test::ToHex;

// The row must not exist (EQUAL, 2) or must exist (NOT_EQUAL, 3), compared by the null
// comparator, whose state is empty, on the value (CMP_VALUE, 1).
std::string RowExistence(bool exists) {
  return FromHex("0a 08") + "469dbd04" + FromHex("12 14") +  // RowFilterProto, 20 bytes:
         FromHex("0a 12") +                                  //   the comparison, 18 bytes.
         FromHex(exists ? "08 03" : "08 02") + FromHex("12 0c 0a 08") + "8543f5eb" +
         FromHex("12 00  18 01");
}

// Family `family` (below 128) has "v.updateSeq" EQUAL to 258, compared with the field "X" of an
// encoded document: no row time (00), its own times all the row's (15); the field an INT64 (07)
// with a one-byte key (01), the row's create and update times (05), order 0, "X", 258 in eight
// little-endian bytes; the end of the document.
std::string UpdateSeqIs258(uint32_t family) {
  const std::string document = FromHex("00 15  07 01 05 00 58  02 01 00 00 00 00 00 00  00");
  const std::string comparator =
      FromHex("0a 08") + "45a94888" + FromHex("12 12  0a 10") + document;  // 30 bytes
  const std::string comparison = FromHex("08 02  12 1e") + comparator;     // 34 bytes
  const std::string condition = FromHex("08") + static_cast<char>(family) + FromHex("12 0b") +
                                "v.updateSeq" + FromHex("1a 22") + comparison;  // 51 bytes
  return FromHex("0a 08") + "8cbdcd12" + FromHex("12 33") + condition;
}

std::string Serialized(const FilterMsg& filter) { return ToHex(filter.SerializeAsString()); }

// Waits for the statuses of one jsonPut.
struct PutReports {
  static void Callback(void* ctx, int* errs, int* /*idxs*/, int n) {
    auto* self = static_cast<PutReports*>(ctx);
    std::lock_guard lock(self->mutex);
    for (int i = 0; i < n; ++i) self->errors.push_back(errs[i]);
    self->done.notify_all();
  }
  void Await(size_t count) {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return errors.size() >= count; });
  }

  std::mutex mutex;
  std::condition_variable done;
  std::vector<int> errors;
};

TEST(TopicRowConditionTest, ConditionsAreTheBytesThatTableServersKnow) {
  FilterMsg absent;
  TovrinClient::BuildFilterForDocExistence(&absent, /*ifExists=*/false, 7);
  EXPECT_EQ(Serialized(absent), ToHex(RowExistence(false)));
  FilterMsg present;
  TovrinClient::BuildFilterForDocExistence(&present, /*ifExists=*/true, 7);
  EXPECT_EQ(Serialized(present), ToHex(RowExistence(true)));

  Arena arena;
  FilterMsg updateSeq;
  ASSERT_EQ(
      TovrinClient::BuildFilterForLongValueMatch(&updateSeq, EQUAL, 3, "v.updateSeq", 258, &arena),
      0);
  EXPECT_EQ(Serialized(updateSeq), ToHex(UpdateSeqIs258(3)));

  // MUST_PASS_ONE (2), then both filters in order, 32 bytes each.
  FilterMsg either;
  TovrinClient::BuildFilterUnion(&either, absent, present);
  EXPECT_EQ(Serialized(either),
            ToHex(FromHex("0a 08") + "a42ebf64" + FromHex("12 46  08 02  12 20") +
                  RowExistence(false) + FromHex("12 20") + RowExistence(true)));
}

class TopicAdminTest : public testing::Test {
 protected:
  TopicAdminTest() { cluster_.MakeStream("/s"); }

  TovrinTopicMetaEntry Entry(const std::string& topic) {
    TovrinTopicMetaEntry entry;
    EXPECT_EQ(admin_.GetTopicMetaEntry(topic, &entry), 0) << topic;
    return entry;
  }
  int Read(const std::string& topic) {
    TovrinTopicMetaEntry entry;
    return admin_.GetTopicMetaEntry(topic, &entry);
  }

  // `rows` message rows of one message each at the end of partition `feed` of topic "t", as a
  // producer writes them: under the partition's infinity key, so that each takes the next
  // sequence.
  void PutMessages(int feed, int rows) {
    TovrinStreamInfo* sinfo = nullptr;
    ASSERT_EQ(admin_.OpenStream("/s", true, &sinfo), 0);
    const std::string key = admin_.keyFormat().EncodeMsgKey("t", feed, 1);
    const std::string payload(200, 'x');
    Arena arena;
    std::vector<JsonRecord*> records;
    for (int i = 0; i < rows; ++i) {
      auto* record = NewInArena<JsonRecord>(&arena, StringRef(key), &arena);
      record->set(StringRef("c"), int64_t{1});
      record->set(StringRef("v"), StringRef(payload));
      records.push_back(record);
    }
    PutReports reports;
    ASSERT_EQ(sinfo->inode()->jsonPut(&arena, sinfo->tulmClient(), records.data(), rows,
                                      &PutReports::Callback, &reports),
              0);
    ASSERT_EQ(sinfo->inode()->FlushPutBuffers(*sinfo->tulmClient()), 0);
    reports.Await(rows);
    EXPECT_THAT(reports.errors, testing::Each(0));
    admin_.CloseStream(sinfo, 0);
  }

  std::string MessageKey(int feed, int64_t seq) {
    return admin_.keyFormat().EncodeMsgKey("t", feed, 1, seq);
  }

  // The partition's share of one tablet, as the tablet reports it.
  TopicFeedStatInfo ShareOn(const Fid& tablet, int feed) {
    TopicFeedStatResponse resp;
    EXPECT_EQ(admin_.StatFeedsOnTablet("/s", tablet, &resp), 0);
    const std::string prefix = admin_.keyFormat().EncodePartitionPrefix("t", feed, 1);
    for (const TopicFeedStatInfo& info : resp.feedinfos()) {
      if (info.seqprefix() == prefix) return info;
    }
    return {};
  }

  test::Cluster cluster_;
  TovrinAdmin admin_{nullptr, nullptr};
};

TEST_F(TopicAdminTest, TwoCreatesAtOnceMakeOneTopicAndTellTheOtherItExists) {
  std::vector<int> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { results[i] = admin_.CreateTopic("/s:t", 3); });
  }
  for (std::thread& thread : threads) thread.join();
  std::sort(results.begin(), results.end());
  EXPECT_THAT(results, ElementsAre(0, EEXIST));

  const TovrinTopicMetaEntry entry = Entry("/s:t");
  EXPECT_EQ(entry.topicuniq(), 1);
  EXPECT_EQ(entry.updateseq(), 1);
  EXPECT_FALSE(entry.isdeleted());
  EXPECT_THAT(entry.feedids(), ElementsAre(0, 1, 2));
  EXPECT_THAT(entry.perfeedmaxseqnum(), ElementsAre(0, 0, 0));
}

TEST_F(TopicAdminTest, BadArgumentsWriteNothing) {
  const TovrinTopicMetaEntry none;
  struct Case {
    const char* what;
    int result;
  };
  const Case cases[] = {
      {"no partition", admin_.CreateTopic("/s:t", 0)},
      {"negative count", admin_.CreateTopic("/s:t", -1)},
      {"an id past three hex digits", admin_.CreateTopic("/s:t", 4097)},
      {"a relative stream", admin_.CreateTopic("s:t", 1)},
      {"no topic", admin_.CreateTopic("/s:", 1)},
      {"a pattern", admin_.CreateTopic("/s:t*")},
      {"no such stream", admin_.CreateTopic("/nothing:t", 1)},
      {"a plain table", (cluster_.MakeTable("/plain"), admin_.CreateTopic("/plain:t", 1))},
      {"an edit to no partition", admin_.EditTopic("/s:t", 0)},
      {"a relative stream's tablet", admin_.StatFeedsOnTablet("s", Fid{}, nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, EINVAL) << c.what;
  EXPECT_EQ(Read("/s:t"), ENOENT);
}

TEST_F(TopicAdminTest, AutomaticCreationFollowsTheStream) {
  cluster_.MakeStream("/auto", /*autoCreate=*/true, /*partitions=*/4);
  TovrinTopicMetaEntry entry;

  // A stream without automatic creation writes nothing.
  EXPECT_EQ(admin_.CreateTopicInternal("/s", "t", 0, /*isAutoCreate=*/true, &entry), EPERM);
  EXPECT_EQ(Read("/s:t"), ENOENT);

  EXPECT_EQ(admin_.CreateTopicInternal("/auto", "t", 0, /*isAutoCreate=*/true, &entry), 0);
  EXPECT_THAT(entry.feedids(), ElementsAre(0, 1, 2, 3));
  EXPECT_EQ(admin_.CreateTopicInternal("/auto", "t", 0, /*isAutoCreate=*/true, &entry), EEXIST);
  EXPECT_EQ(entry.updateseq(), 1);  // The stored entry.
  EXPECT_THAT(entry.feedids(), ElementsAre(0, 1, 2, 3));

  // An explicit creation needs no permission, and takes the stream's count when given none.
  EXPECT_EQ(admin_.CreateTopic("/auto:u"), 0);
  EXPECT_EQ(Entry("/auto:u").feedids_size(), 4);
  EXPECT_EQ(admin_.CreateTopic("/s:t"), 0);
  EXPECT_THAT(Entry("/s:t").feedids(), ElementsAre(0));

  // A stream whose topics get no partition; growing one starts its ids at 1.
  cluster_.MakeStream("/bare", /*autoCreate=*/true, /*partitions=*/0);
  EXPECT_EQ(admin_.CreateTopicInternal("/bare", "t", 0, /*isAutoCreate=*/true, &entry), 0);
  EXPECT_THAT(entry.feedids(), IsEmpty());
  EXPECT_EQ(admin_.EditTopic("/bare:t", 2), 0);
  EXPECT_THAT(Entry("/bare:t").feedids(), ElementsAre(1, 2));
}

TEST_F(TopicAdminTest, EditingAddsPartitionsAfterTheLargestId) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 3), 0);
  EXPECT_EQ(admin_.EditTopic("/s:t", 3), 0);
  EXPECT_EQ(Entry("/s:t").updateseq(), 1);  // Nothing written.
  EXPECT_EQ(admin_.EditTopic("/s:t", 2), EINVAL);
  EXPECT_EQ(admin_.EditTopic("/s:t", 4097), EINVAL);  // Would need id 4096.

  EXPECT_EQ(admin_.EditTopic("/s:t", 5), 0);
  const TovrinTopicMetaEntry entry = Entry("/s:t");
  EXPECT_THAT(entry.feedids(), ElementsAre(0, 1, 2, 3, 4));
  EXPECT_EQ(entry.updateseq(), 2);
  EXPECT_EQ(entry.topicuniq(), 1);

  EXPECT_EQ(admin_.EditTopic("/s:never", 5), ENOENT);
}

TEST_F(TopicAdminTest, ADeletedTopicIsCreatedAgainAsANewIncarnation) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  ASSERT_EQ(admin_.EditTopic("/s:t", 4), 0);
  EXPECT_EQ(admin_.DeleteTopic("/s:t"), 0);
  TovrinTopicMetaEntry entry = Entry("/s:t");
  EXPECT_TRUE(entry.isdeleted());
  EXPECT_EQ(entry.updateseq(), 3);
  EXPECT_THAT(entry.feedids(), ElementsAre(0, 1, 2, 3));

  TopicFeedStatInfo stat;
  EXPECT_EQ(admin_.DeleteTopic("/s:t"), ENOENT);
  EXPECT_EQ(admin_.EditTopic("/s:t", 5), ENOENT);
  EXPECT_EQ(admin_.StatTopicFeed("/s:t", 0, false, &stat), ENOENT);
  EXPECT_EQ(admin_.DeleteTopic("/s:never"), ENOENT);

  EXPECT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  entry = Entry("/s:t");
  EXPECT_FALSE(entry.isdeleted());
  EXPECT_EQ(entry.topicuniq(), 2);
  EXPECT_EQ(entry.updateseq(), 4);
  EXPECT_THAT(entry.feedids(), ElementsAre(0, 1));
  EXPECT_EQ(admin_.CreateTopic("/s:t", 2), EEXIST);

  // Changes within one millisecond take effect in their order too.
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(admin_.DeleteTopic("/s:t"), 0);
    ASSERT_EQ(admin_.CreateTopic("/s:t", 1), 0);
  }
  entry = Entry("/s:t");
  EXPECT_FALSE(entry.isdeleted());
  EXPECT_EQ(entry.topicuniq(), 22);
  EXPECT_THAT(entry.feedids(), ElementsAre(0));
}

TEST_F(TopicAdminTest, APartitionOverThreeTabletsAddsUpAlsoAcrossASplit) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  PutMessages(0, 9);
  PutMessages(1, 2);  // Another partition's rows count for nothing.
  cluster_.SplitTablet("/s", MessageKey(0, 4));
  cluster_.SplitTablet("/s", MessageKey(0, 7));
  std::vector<test::Tablet> tablets = cluster_.TabletsOf("/s");
  ASSERT_EQ(tablets.size(), 4U);  // Topic metadata, then messages 1-3, 4-6, 7 on.

  uint64_t physical = 0;
  uint64_t logical = 0;
  for (size_t i = 1; i < tablets.size(); ++i) {
    const TopicFeedStatInfo share = ShareOn(tablets[i].fid, 0);
    EXPECT_GT(share.physicalsize(), 0U) << i;
    physical += share.physicalsize();
    logical += share.logicalsize();
  }
  const auto expectWhole = [&](const TopicFeedStatInfo& stat) {
    EXPECT_EQ(stat.feedid(), 0U);
    EXPECT_EQ(stat.physicalsize(), physical);
    EXPECT_EQ(stat.logicalsize(), logical);
    EXPECT_EQ(stat.minseq(), 1);
    EXPECT_EQ(stat.maxseq(), 9);
    EXPECT_LE(stat.timerange().mints(), stat.timerange().maxts());
    EXPECT_GT(stat.timerange().mints(), 0);
    EXPECT_EQ(Fid::From(stat.fid()), cluster_.TabletsOf("/s").back().fid);
    EXPECT_FALSE(stat.master().empty());
    EXPECT_GT(stat.masterport(), 0U);
    EXPECT_THAT(stat.servers(), testing::Not(IsEmpty()));
    EXPECT_EQ(stat.servers_size(), stat.serverports_size());
  };
  TopicFeedStatInfo stat;
  ASSERT_EQ(admin_.StatTopicFeed("/s:t", 0, false, &stat), 0);
  expectWhole(stat);

  // The client still has the middle tablet as it was; the walk meets the split and goes on.
  const size_t before = cluster_.Count(kFeedStat);
  cluster_.SplitTablet("/s", MessageKey(0, 5));
  ASSERT_EQ(admin_.StatTopicFeed("/s:t", 0, false, &stat), 0);
  expectWhole(stat);
  EXPECT_EQ(cluster_.Count(kFeedStat) - before, 5U);  // Four tablets and one refusal.

  // Only the head: the last tablet alone, which holds no row of the range.
  ASSERT_EQ(admin_.StatTopicFeed("/s:t", 0, /*headOnly=*/true, &stat), 0);
  EXPECT_EQ(stat.physicalsize(), 0U);
  EXPECT_EQ(stat.maxseq(), 9);
  EXPECT_EQ(Fid::From(stat.fid()), cluster_.TabletsOf("/s").back().fid);
}

TEST_F(TopicAdminTest, AMovedTabletIsFollowedAndOneThatStaysStaleEndsTheMeasure) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 1), 0);
  PutMessages(0, 2);
  TopicFeedStatInfo stat;
  ASSERT_EQ(admin_.StatTopicFeed("/s:t", 0, false, &stat), 0);
  ASSERT_EQ(cluster_.Count(kFeedStat), 1U);

  // The client still has the tablet where it was; the old one answers that it is stale.
  const test::Tablet moved =
      cluster_.MoveTablet("/s", MessageKey(0, 1), cluster_.TabletsOf("/s").front().fid.cid);
  ASSERT_EQ(admin_.StatTopicFeed("/s:t", 0, false, &stat), 0);
  EXPECT_EQ(stat.maxseq(), 2);
  EXPECT_EQ(Fid::From(stat.fid()), moved.fid);
  EXPECT_EQ(cluster_.Count(kFeedStat), 3U);

  cluster_.FailNext(kFeedStat, ESTALE, test::kAlways);
  EXPECT_EQ(admin_.StatTopicFeed("/s:t", 0, false, &stat), ESTALE);
  // Looking the tablet up again finds the same one: no second try.
  EXPECT_EQ(cluster_.Count(kFeedStat), 4U);
}

TEST_F(TopicAdminTest, ReadsWithHighestSequencesMeasureEachPartition) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  PutMessages(1, 3);
  TovrinStreamInfo* sinfo = nullptr;
  ASSERT_EQ(admin_.OpenStream("/s", true, &sinfo), 0);
  const std::string key = admin_.keyFormat().EncodeTopicMetaKey("t");
  TovrinTopicMetaEntry entry;
  ASSERT_EQ(admin_.LookupTopicMetaEntry(sinfo, key, "t", /*populateMaxSeqNum=*/true, &entry), 0);
  EXPECT_THAT(entry.perfeedmaxseqnum(), ElementsAre(0, 3));

  // A partition whose measure fails counts 0, and the read still succeeds.
  cluster_.FailNext(kFeedStat, EACCES, test::kAlways);
  ASSERT_EQ(admin_.LookupTopicMetaEntry(sinfo, key, "t", true, &entry), 0);
  EXPECT_THAT(entry.perfeedmaxseqnum(), ElementsAre(0, 0));

  // Rows that cannot be read: metadata that is no document, and a partition id that is text.
  Arena arena;
  auto* noDocument = NewInArena<JsonRecord>(&arena, StringRef("\x03Tbad"), &arena);
  noDocument->set(StringRef("topicMeta"), int64_t{5});
  auto* textId = NewInArena<JsonRecord>(&arena, StringRef("\x03Ttextid"), &arena);
  Document* meta = Document::Alloc(&arena, /*isRoot=*/false, /*isArray=*/false);
  meta->set(StringRef("topicUniq"), int64_t{1});
  std::span<JsonValue*> ids = NewArrayInArena<JsonValue*>(&arena, 2);
  ids[0] = JsonValueAlloc(&arena);
  ids[0]->SetInt64(0);
  ids[1] = JsonValueAlloc(&arena);
  ids[1]->SetUtf8("1");
  meta->setArray(StringRef("feedIds"), ids);
  textId->set(StringRef("topicMeta"), meta);
  JsonRecord* records[] = {noDocument, textId};
  FilterMsg* filters[] = {nullptr, nullptr};
  int* putErrs = nullptr;
  bool* executed = nullptr;
  ASSERT_EQ(sinfo->inode()->jsonCheckAndPut(&arena, sinfo->tulmClient(), filters, records, 2,
                                            &putErrs, &executed),
            0);

  // Rows of several topics in one read.
  const StringRef keys[] = {key, "\x03Tnone", "\x03Tbad", "\x03Ttextid"};
  TovrinTopicMetaEntry entries[4];
  int errs[4] = {-1, -1, -1, -1};
  ASSERT_EQ(admin_.LookupTopicMetaEntries(sinfo, keys, nullptr, 4, false, entries, errs), 0);
  EXPECT_THAT(errs, ElementsAre(0, ENOENT, EIO, EIO));
  EXPECT_THAT(entries[0].feedids(), ElementsAre(0, 1));
  EXPECT_EQ(admin_.GetTopicMetaEntry("/s:bad", &entry), EIO);
  EXPECT_EQ(admin_.GetTopicMetaEntry("/s:textid", &entry), EIO);
  admin_.CloseStream(sinfo, 0);
}

TEST_F(TopicAdminTest, TheMasterOfAStreamsFirstTabletIsFound) {
  const Fid first = cluster_.TabletsOf("/s").front().fid;
  TulmClient* client = TovrinClient::GetDefaultTulmClient();
  ASSERT_NE(client, nullptr);
  RpcBinding* binding = nullptr;
  EXPECT_EQ(client->GetMasterServerId(first, &binding), 0);
  EXPECT_NE(binding, nullptr);
  TovrinStreamInfo* sinfo = nullptr;
  ASSERT_EQ(admin_.OpenStream("/s", true, &sinfo), 0);
  EXPECT_FALSE(client->VerifySnapshotInode(*sinfo->inode()));
  admin_.CloseStream(sinfo, 0);

  // Without a master there is no binding, and that never reads as success.
  cluster_.SetWithoutMaster(first.cid);
  client->cidCache().RemoveEntryForCid(first.cid);
  binding = nullptr;
  EXPECT_NE(client->GetMasterServerId(first, &binding), 0);
  EXPECT_EQ(binding, nullptr);
}

// Another writer changes the row between a call's read and its conditional write: that write
// changes nothing, and the call starts again from the row as the other writer left it.
TEST_F(TopicAdminTest, AWriterThatLosesARaceStartsAgainFromTheNewRow) {
  struct Case {
    const char* topic;
    int existing;  // Partitions before the race; 0 for no topic.
    std::function<int(const std::string&)> late;
    std::function<int(const std::string&)> early;
    int result;     // Of the late call.
    size_t writes;  // Of both calls.
    bool deleted;
    int64_t updateSeq;
    std::vector<int32_t> ids;
  };
  const auto create = [&](int n) {
    return [&, n](const std::string& topic) { return admin_.CreateTopic(topic, n); };
  };
  const auto edit = [&](int n) {
    return [&, n](const std::string& topic) { return admin_.EditTopic(topic, n); };
  };
  const auto remove = [&](const std::string& topic) { return admin_.DeleteTopic(topic); };
  const Case cases[] = {
      {"/s:created", 0, create(3), create(2), EEXIST, 2, false, 1, {0, 1}},
      {"/s:grown", 3, edit(5), edit(4), 0, 3, false, 3, {0, 1, 2, 3, 4}},
      {"/s:deleted", 3, remove, edit(4), 0, 3, true, 3, {0, 1, 2, 3}},
      {"/s:gone", 3, edit(5), remove, ENOENT, 2, true, 2, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    if (c.existing > 0) {
      ASSERT_EQ(admin_.CreateTopic(c.topic, c.existing), 0) << c.topic;
    }
    const size_t before = cluster_.Count(kCheckAndPut);
    test::Fault held = cluster_.HoldNext(kCheckAndPut);
    int lateResult = -1;
    std::thread late([&] { lateResult = c.late(c.topic); });
    held.AwaitHits();
    EXPECT_EQ(c.early(c.topic), 0) << c.topic;
    held.Release();
    late.join();
    EXPECT_EQ(lateResult, c.result) << c.topic;
    EXPECT_EQ(cluster_.Count(kCheckAndPut) - before, c.writes) << c.topic;
    const TovrinTopicMetaEntry entry = Entry(c.topic);
    EXPECT_EQ(entry.isdeleted(), c.deleted) << c.topic;
    EXPECT_EQ(entry.updateseq(), c.updateSeq) << c.topic;
    EXPECT_THAT(entry.feedids(), testing::ElementsAreArray(c.ids)) << c.topic;
  }
}

// What a write asks of the row: absent for a first creation, else still at the change counter
// that was read.
// The metadata row is written and the reply lost. The write is not sent again, which would find
// the row there and tell of a topic that exists; the row read back shows the creation done.
TEST_F(TopicAdminTest, ACreationWhoseReplyIsLostIsReadBackAndMadeOnce) {
  test::Fault dropped = cluster_.DropNextReply(kCheckAndPut);
  EXPECT_EQ(admin_.CreateTopic("/s:t", 2), 0);
  EXPECT_EQ(dropped.hits(), 1);
  EXPECT_EQ(cluster_.Count(kCheckAndPut), 1u);
  const TovrinTopicMetaEntry entry = Entry("/s:t");
  EXPECT_EQ(entry.topicuniq(), 1);
  EXPECT_EQ(entry.updateseq(), 1);
  EXPECT_THAT(entry.feedids(), ElementsAre(0, 1));
}

TEST_F(TopicAdminTest, WritesAreConditionalOnTheRowAsItWasRead) {
  if (cluster_.secure()) GTEST_SKIP() << "The conditions travel sealed.";
  const auto sentCondition = [&] {
    const test::Request request = cluster_.Requests(kCheckAndPut).back();
    const auto asked = request.As<UpdateAndGetRequest>();
    EXPECT_EQ(asked.rows_size(), 1);
    const size_t length = asked.rows(0).filtermsglength();
    return ToHex(request.data.substr(request.data.size() - length));
  };
  ASSERT_EQ(admin_.CreateTopic("/s:t", 1), 0);
  EXPECT_EQ(sentCondition(), ToHex(RowExistence(false)));

  TovrinStreamInfo* sinfo = nullptr;
  uint32_t family = 0;
  ASSERT_EQ(admin_.GetStreamInodeAndDefaults("/s", false, &sinfo, &family, nullptr, nullptr), 0);
  admin_.CloseStream(sinfo, 0);
  ASSERT_LT(family, 128U);
  // Counter 1, then 2 up to 257; the last edit writes 258 over 257, the next one over 258.
  for (int n = 2; n <= 258; ++n) ASSERT_EQ(admin_.EditTopic("/s:t", n), 0);
  ASSERT_EQ(admin_.EditTopic("/s:t", 259), 0);
  EXPECT_EQ(sentCondition(), ToHex(UpdateSeqIs258(family)));
}

// Partition ids must fit the three hex digits of a message key: 4095 is the last.
TEST_F(TopicAdminTest, NoPartitionIdReachesFourThousandNinetySix) {
  cluster_.MakeStream("/wide", /*autoCreate=*/true, /*partitions=*/4097);
  TovrinTopicMetaEntry entry;
  EXPECT_EQ(admin_.CreateTopicInternal("/wide", "t", 0, /*isAutoCreate=*/true, &entry), EINVAL);
  EXPECT_EQ(admin_.CreateTopic("/wide:t"), EINVAL);
  EXPECT_EQ(Read("/wide:t"), ENOENT);

  ASSERT_EQ(admin_.CreateTopic("/s:t", 4096), 0);
  EXPECT_EQ(Entry("/s:t").feedids(4095), 4095);
  ASSERT_EQ(admin_.CreateTopic("/s:u", 4000), 0);
  EXPECT_EQ(admin_.EditTopic("/s:u", 4097), EINVAL);
  EXPECT_EQ(admin_.EditTopic("/s:u", 4096), 0);
  EXPECT_EQ(Entry("/s:u").feedids_size(), 4096);
}

// The RADI names no master for the container of the stream's message tablet, and calls the
// container a mirror's.
TEST_F(TopicAdminTest, AMirrorWithoutAMasterIsMeasuredOnAReplica) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 1), 0);
  PutMessages(0, 3);
  TulmClient* client = TovrinClient::GetDefaultTulmClient();
  ASSERT_NE(client, nullptr);
  const Fid tablet = cluster_.TabletsOf("/s").back().fid;
  radi::ContainerLookupResponse crafted;
  const uint32_t cids[] = {tablet.cid};
  ASSERT_EQ(client->getContainerInfo(cids, &crafted), 0);
  ASSERT_EQ(crafted.containers_size(), 1);
  crafted.mutable_containers(0)->clear_mserver();
  crafted.mutable_containers(0)->set_mirrorcontainer(static_cast<int32_t>(tablet.cid));
  test::Fault mirror = cluster_.AnswerNext(radi::ContainerLookupProc, crafted, test::kAlways);
  client->cidCache().RemoveEntryForCid(tablet.cid);

  const size_t before = cluster_.Count(kFeedStat);
  TopicFeedStatInfo stat;
  ASSERT_EQ(admin_.StatTopicFeed("/s:t", 0, false, &stat), 0);
  EXPECT_EQ(stat.maxseq(), 3);
  EXPECT_GT(stat.physicalsize(), 0U);
  TopicFeedStatResponse onTablet;
  ASSERT_EQ(admin_.StatFeedsOnTablet("/s", tablet, &onTablet), 0);
  EXPECT_EQ(onTablet.feedinfos_size(), 1);
  EXPECT_EQ(cluster_.Count(kFeedStat) - before, 2U);
  mirror.Release();

  // Without any server nothing is sent, and the lookup's error comes back negated.
  crafted.mutable_containers(0)->clear_aservers();
  test::Fault empty = cluster_.AnswerNext(radi::ContainerLookupProc, crafted, test::kAlways);
  client->cidCache().RemoveEntryForCid(tablet.cid);
  EXPECT_LT(admin_.StatTopicFeed("/s:t", 0, false, &stat), 0);
  EXPECT_LT(admin_.StatFeedsOnTablet("/s", tablet, &onTablet), 0);
  EXPECT_EQ(cluster_.Count(kFeedStat) - before, 2U);
  empty.Release();
}

}  // namespace
}  // namespace vesk::fs

// Topic administration against the stand-in's streams: topics created, grown, deleted and
// re-created through their metadata rows, and partitions measured over several tablets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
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
#include "rowformat/arena_objects.h"
#include "rowformat/json_record.h"
#include "rpc/rpc_binding.h"
#include "stream/tovrin_admin.h"
#include "tovrinserver.pb.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr test::Procedure kFeedStat{ProgramId::TovrinServer, TopicFeedStatProc};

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

  test::Cluster cluster_{{.secure = false}};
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

TEST_F(TopicAdminTest, ATabletThatStaysStaleEndsTheMeasure) {
  ASSERT_EQ(admin_.CreateTopic("/s:t", 1), 0);
  cluster_.FailNext(kFeedStat, ESTALE, test::kAlways);
  TopicFeedStatInfo stat;
  EXPECT_EQ(admin_.StatTopicFeed("/s:t", 0, false, &stat), ESTALE);
  // Looking the tablet up again finds the same one: no second try.
  EXPECT_EQ(cluster_.Count(kFeedStat), 1U);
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

  // A row whose metadata is no document.
  {
    Arena arena;
    auto* record = NewInArena<JsonRecord>(&arena, StringRef("\x03Tbad"), &arena);
    record->set(StringRef("topicMeta"), int64_t{5});
    JsonRecord* records[] = {record};
    FilterMsg* filters[] = {nullptr};
    int* putErrs = nullptr;
    bool* executed = nullptr;
    ASSERT_EQ(sinfo->inode()->jsonCheckAndPut(&arena, sinfo->tulmClient(), filters, records, 1,
                                              &putErrs, &executed),
              0);
  }

  // Rows of several topics in one read.
  const StringRef keys[] = {key, "\x03Tnone", "\x03Tbad"};
  TovrinTopicMetaEntry entries[3];
  int errs[3] = {-1, -1, -1};
  ASSERT_EQ(admin_.LookupTopicMetaEntries(sinfo, keys, nullptr, 3, false, entries, errs), 0);
  EXPECT_THAT(errs, ElementsAre(0, ENOENT, EIO));
  EXPECT_THAT(entries[0].feedids(), ElementsAre(0, 1));
  EXPECT_EQ(admin_.GetTopicMetaEntry("/s:bad", &entry), EIO);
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
}

}  // namespace
}  // namespace vesk::fs

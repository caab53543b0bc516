// The producer against the stand-in's stream tables: records in, message rows out, each record
// called back once with its offset.

#include "stream/producer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/posix/options.h"
#include "base/program_id.h"
#include "cluster_fixture/cluster.h"
#include "dbserver.pb.h"
#include "stream/buffer_pool.h"
#include "stream/flush_job.h"
#include "stream/producer_record.h"
#include "stream/streams_config.h"
#include "stream/topic_feed.h"
#include "stream/tovrin_admin.h"
#include "support/bytes.h"
#include "support/fake_clock.h"
#include "support/wait_for.h"

namespace vesk::fs {
namespace {

using test::WaitFor;

constexpr test::Procedure kPut{ProgramId::DBServer, PutProc};
constexpr test::Procedure kGet{ProgramId::DBServer, GetProc};

// What one record heard.
struct Outcome {
  std::atomic<int> calls = 0;
  int err = 0;
  int32_t partition = 0;
  int64_t offset = 0;
};

void Record(int32_t err, ProducerRecordCommon*, int32_t partition, int64_t offset, void* ctx) {
  auto* outcome = static_cast<Outcome*>(ctx);
  outcome->err = err;
  outcome->partition = partition;
  outcome->offset = offset;
  outcome->calls.fetch_add(1, std::memory_order_release);
}

// Records of one topic-partition handle, each with its own value and outcome; they stay until
// the test ends, since the producer refers to them until their callbacks.
class Records {
 public:
  explicit Records(const std::string& topic, int32_t partition = kAnyPartition)
      : feed_(topic, static_cast<uint32_t>(topic.find(':')),
              static_cast<uint32_t>(topic.size() - topic.find(':') - 1), partition,
              /*copyMem=*/true, /*cacheSendBuffer=*/true) {}
  ~Records() { feed_.ReleaseCachedSendBuffer(nullptr); }

  // Sends record `index` (made on first use), keyed by `key` unless it is empty.
  int Send(TovrinProducer* producer, size_t index, const std::string& key = {}) {
    Entry& entry = At(index, key);
    return producer->Send(entry.record.get(), Record, &entry.outcome, nullptr, nullptr);
  }
  const Outcome& outcome(size_t index) { return At(index, {}).outcome; }
  bool AllCalledBack(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (outcome(i).calls.load(std::memory_order_acquire) == 0) return false;
    }
    return true;
  }
  TovrinTopicFeed* feed() { return &feed_; }

 private:
  struct Entry {
    std::string key;
    std::string value;
    std::unique_ptr<ProducerRecordC> record;
    Outcome outcome;
  };

  Entry& At(size_t index, const std::string& key) {
    const std::lock_guard lock(mutex_);
    while (entries_.size() <= index) entries_.push_back(nullptr);
    std::unique_ptr<Entry>& entry = entries_[index];
    if (entry == nullptr) {
      entry = std::make_unique<Entry>();
      entry->key = key;
      entry->value = "value " + std::to_string(index) + std::string(90, '.');
      entry->record = std::make_unique<ProducerRecordC>(
          &feed_, key.empty() ? nullptr : entry->key.data(), static_cast<uint32_t>(key.size()),
          entry->value.data(), static_cast<uint32_t>(entry->value.size()));
    }
    return *entry;
  }

  TovrinTopicFeed feed_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

class ProducerTest : public testing::Test {
 protected:
  // Idle partitions wait for an explicit flush unless a test sets a shorter time.
  TovrinProducer* NewProducer(std::map<std::string, std::string> settings = {}) {
    settings.emplace("streams.buffer.max.time.ms", "100000000");
    settings.emplace("metadata.max.age.ms", "100000000");
    TovrinConfig config;
    for (const auto& [name, value] : settings) {
      EXPECT_EQ(config.SetConfigParam(name.c_str(), value.c_str()), 0) << name;
    }
    return new TovrinProducer(&config, nullptr, nullptr);
  }

  // The sequences of the rows stored for a partition's messages, from their keys (which the
  // stand-in lists with the type byte escaped).
  std::vector<int64_t> StoredSequences(const std::string& stream, const std::string& prefix) {
    std::vector<int64_t> sequences;
    for (const auto& row : cluster_.RowsOf(stream)) {
      std::string key = row.at(0);
      if (key.compare(0, 4, "\\x03") == 0) key.replace(0, 4, "\x03");
      if (key.compare(0, prefix.size(), prefix) == 0 && key.size() == prefix.size() + 16) {
        sequences.push_back(std::stoll(key.substr(prefix.size()), nullptr, 16));
      }
    }
    return sequences;
  }

  // Thread t sends records t * perThread to (t + 1) * perThread - 1, all through one handle.
  static void SendFromThreads(TovrinProducer* producer, Records* records, size_t threads,
                              size_t perThread) {
    std::vector<std::thread> senders;
    for (size_t t = 0; t < threads; ++t) {
      senders.emplace_back([=] {
        for (size_t i = t * perThread; i < (t + 1) * perThread; ++i) {
          if (records->Send(producer, i) != 0) {
            ADD_FAILURE() << "record " << i << " refused";
            return;
          }
        }
      });
    }
    for (std::thread& sender : senders) sender.join();
  }

  test::Cluster cluster_{{.secure = false}};
};

TEST(PartitionHashTest, ShiftsCopyTheSignBit) {
  // Worked out with a second implementation of the same rules; the logical-shift hashes differ.
  const std::pair<std::string, int32_t> cases[] = {
      {"abc", 819168619},               // 479470107 with logical shifts
      {"abcd", 2114544539},             // 823834100
      {"\xff\xff\xff\xff", 567264257},  // 644171429
      {"key-1", 1053424992},            // 193331640
      {"", 860245641},
  };
  for (const auto& [key, hash] : cases) EXPECT_EQ(TovrinProducer::PartitionHash(key), hash) << key;
  EXPECT_EQ(TovrinProducer::PartitionHash("abc") % 10, 9);
}

TEST(SizeBucketTest, PendingBytesPickTheBucket) {
  const std::pair<int32_t, int> cases[] = {{900, 0},     {1024, 1},    {2047, 1},
                                           {5000, 3},    {8192, 4},    {16384, 5},
                                           {131071, 18}, {131072, 19}, {1 << 30, 19}};
  for (const auto& [bytes, bucket] : cases) {
    EXPECT_EQ(TovrinProducer::SizeBucket(bytes), bucket) << bytes;
  }
}

TEST(BufferPoolTest, TheBudgetFixesTheThresholdAndTheLargestGrant) {
  struct Case {
    uint32_t size, max, threshold, grant;
  };
  const Case cases[] = {{1000, 10240, 7168, 2072}, {33554432, 33554432, 23488102, 10065330}};
  for (const Case& c : cases) {
    BufferPool pool;
    pool.SetMaxPoolSz(c.size);
    EXPECT_EQ(pool.MaxPoolSz(), c.max);
    EXPECT_EQ(pool.ForceFlushThreshSz(), c.threshold);
    EXPECT_EQ(pool.MaxGrantSz(), c.grant);
  }
  BufferPool pool;
  pool.SetMaxPoolSz(33554432);
  BufferPoolClaim claim;
  ASSERT_EQ(pool.GetClaimForRecord(20 << 20, &claim), 0);
  EXPECT_EQ(claim.claimSz_, 10065330U);
  pool.ReleaseClaim(&claim);
  pool.ReleaseClaim(&claim);  // Empty by now: changes nothing.
  EXPECT_EQ(pool.BytesUsed(), 0U);
}

TEST(BufferPoolTest, WaitersAreGrantedInTheOrderTheyCame) {
  BufferPool pool;
  pool.SetMaxPoolSz(1000);  // 10240 bytes, grants of up to 2072.
  std::vector<BufferPoolClaim> held(5);
  for (BufferPoolClaim& claim : held) ASSERT_EQ(pool.GetClaimForRecord(2048, &claim), 0);
  // A large claim waits first; a small one after it is held back although it would fit.
  BufferPoolClaim large, small;
  std::thread first([&] { pool.GetClaimForRecord(2072, &large); });
  ASSERT_TRUE(WaitFor([&] { return pool.NumWaiters() == 1; }));
  std::thread second([&] { pool.GetClaimForRecord(1, &small); });
  ASSERT_TRUE(WaitFor([&] { return pool.NumWaiters() == 2; }));
  pool.ReleaseClaim(&held[0]);  // 2048 free: not enough for the first waiter.
  EXPECT_EQ(pool.NumWaiters(), 2);
  pool.ReleaseClaim(&held[1]);
  EXPECT_EQ(pool.NumWaiters(), 0);
  first.join();
  second.join();
  EXPECT_EQ(large.claimSz_, 2072U);
  EXPECT_EQ(small.claimSz_, 1U);
  EXPECT_EQ(pool.BytesUsed(), 3 * 2048U + 2072 + 1);
  for (BufferPoolClaim* claim : {&held[2], &held[3], &held[4], &large, &small}) {
    pool.ReleaseClaim(claim);
  }
  EXPECT_EQ(pool.BytesUsed(), 0U);
}

TEST(BufferPoolTest, ReleasesRacingWithClaimersThatStartToWaitLoseNoWakeUp) {
  BufferPool pool;
  pool.SetMaxPoolSz(1000);  // 10240 bytes: four grants of 2072 fit, a fifth waits.
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        BufferPoolClaim claim;
        ASSERT_EQ(pool.GetClaimForRecord(2072, &claim), 0);
        pool.ReleaseClaim(&claim);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(pool.BytesUsed(), 0U);
  EXPECT_EQ(pool.NumWaiters(), 0);
}

TEST(BufferPoolTest, TheWholeBudgetIsGrantedWhileOtherThreadsHoldReserves) {
  BufferPool pool;
  pool.SetMaxPoolSz(1 << 20);
  // Threads that claimed a little and left: each took a reserve from the budget.
  for (int t = 0; t < 4; ++t) {
    std::thread([&] {
      BufferPoolClaim claim;
      ASSERT_EQ(pool.GetClaimForRecord(100, &claim), 0);
      pool.ReleaseClaim(&claim);
    }).join();
  }
  EXPECT_EQ(pool.BytesUsed(), 0U);
  std::vector<BufferPoolClaim> claims;
  std::atomic<bool> granted = false;
  std::thread claimer([&] {
    for (uint32_t left = pool.MaxPoolSz(); left > 0;) {
      BufferPoolClaim& claim = claims.emplace_back();
      ASSERT_EQ(pool.GetClaimForRecord(std::min(left, pool.MaxGrantSz()), &claim), 0);
      left -= claim.claimSz_;
    }
    granted = true;
  });
  ASSERT_TRUE(WaitFor([&] { return granted.load(); })) << "waits for bytes lying in reserves";
  claimer.join();
  EXPECT_EQ(pool.BytesUsed(), pool.MaxPoolSz());
  EXPECT_EQ(pool.NumWaiters(), 0);
  for (BufferPoolClaim& claim : claims) pool.ReleaseClaim(&claim);
  EXPECT_EQ(pool.BytesUsed(), 0U);
}

TEST(BufferPoolTest, AHugeSettingIsClampedAndANegativeOneRefused) {
  test::Cluster cluster{{.secure = false}};
  // A Java caller passes a long.
  TovrinConfig config;
  EXPECT_EQ(config.SetBufferMaxSize(-5), EINVAL);
  EXPECT_EQ(config.bufferMaxSize(), 32 << 20);
  ASSERT_EQ(config.SetBufferMaxSize(int64_t{1} << 32), 0);
  auto* producer = new TovrinProducer(&config, nullptr, nullptr);
  EXPECT_EQ(producer->bufferPool().MaxPoolSz(), uint32_t{INT32_MAX});
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(ProducerTest, ThreadsSendThroughTheSmallestPoolAndEveryRecordIsCalledBackOnce) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/4);
  TovrinProducer* producer = NewProducer({{"buffer.memory", "1000"}});
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 25000;
  Records records("/s:t");
  SendFromThreads(producer, &records, kThreads, kPerThread);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  EXPECT_EQ(producer->bufferPool().BytesUsed(), 0U);

  std::map<int32_t, std::vector<int64_t>> offsets;
  for (size_t i = 0; i < kThreads * kPerThread; ++i) {
    const Outcome& outcome = records.outcome(i);
    ASSERT_EQ(outcome.calls.load(), 1) << i;
    ASSERT_EQ(outcome.err, 0) << i;
    offsets[outcome.partition].push_back(outcome.offset);
  }
  // Rows take their partition's sequences from 1 on, one for each message: a record's offset is
  // its row's sequence plus its place in the row.
  for (auto& [partition, list] : offsets) {
    std::sort(list.begin(), list.end());
    for (size_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i], int64_t(i) + 1) << partition;
    const std::string prefix = "\x03p00" + std::to_string(partition) + "tt:00000001";
    const std::vector<int64_t> stored = StoredSequences("/s", prefix);
    EXPECT_GE(stored.size(), list.size() / 64) << partition;
    for (const int64_t seq : stored) {
      EXPECT_TRUE(std::binary_search(list.begin(), list.end(), seq)) << seq;
    }
  }
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(ProducerTest, SmallBuffersOfManyPartitionsTogetherForceFlushesAtThePoolsThreshold) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/8);
  // A pool of 10240 bytes, forced flushes from 7168: about 70 records, spread over the
  // partitions, none of which holds enough for a job of its own. No idle flush comes.
  TovrinProducer* producer = NewProducer({{"buffer.memory", "1000"}});
  constexpr size_t kCount = 1000;
  Records records("/s:t");
  std::atomic<bool> sent = false;
  std::thread sender([&] {
    for (size_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(records.Send(producer, i, "key " + std::to_string(i)), 0) << i;
    }
    sent.store(true);
  });
  // Ten times the pool goes through it: without forced flushes the sender would wait for memory
  // with the first hundred records unwritten.
  const bool through = WaitFor([&] { return sent.load(); });
  ASSERT_EQ(producer->Flush(nullptr), 0);  // Writes the last ones, and lets a stuck sender end.
  sender.join();
  EXPECT_TRUE(through);
  ASSERT_TRUE(records.AllCalledBack(kCount));
  std::set<int32_t> partitions;
  for (size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(records.outcome(i).err, 0) << i;
    partitions.insert(records.outcome(i).partition);
  }
  EXPECT_EQ(partitions.size(), 8U);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(ProducerTest, BytesKeptBackByManyThreadsForceFlushesFromTheThresholdToTheByte) {
  // Senders' kept-back bytes are counted in stripes of their threads, more threads than stripes
  // here: a byte short of the threshold forces nothing, the last byte does, wherever it comes from.
  TovrinProducer* producer = NewProducer({{"buffer.memory", "1000"}});
  const int32_t threshold = static_cast<int32_t>(producer->bufferPool().ForceFlushThreshSz());
  constexpr int kThreads = 40;
  std::vector<std::thread> threads;
  std::atomic<int32_t> added = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        int32_t now = added.load();
        if (now >= threshold - 1) return;
        const int32_t d = std::min<int32_t>(1 + i % 40, threshold - 1 - now);
        if (!added.compare_exchange_strong(now, now + d)) continue;
        producer->KeepBackSize(d);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(added.load(), threshold - 1);
  EXPECT_FALSE(producer->NeedsForceFlush());
  EXPECT_TRUE(producer->KeepBackSize(1));
  std::thread([&] { EXPECT_FALSE(producer->KeepBackSize(-1)); }).join();
  producer->KeepBackSize(-(threshold - 1));
  EXPECT_FALSE(producer->NeedsForceFlush());
  EXPECT_EQ(producer->Close(nullptr), 0);
}

// Senders of one partition tell its kept-back bytes to the producer's count outside the partition's
// lock, so another sender's change of bucket may take them out first: once every record is written
// the count is back at nothing, to the byte.
TEST_F(ProducerTest, ManySendersOfOnePartitionLeaveNoBytesCountedOnceAllIsWritten) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/1);
  TovrinProducer* producer = NewProducer();
  const int32_t threshold = static_cast<int32_t>(producer->bufferPool().ForceFlushThreshSz());
  constexpr size_t kThreads = 8;
  constexpr size_t kPerThread = 2000;
  for (int round = 0; round < 3; ++round) {
    Records records("/s:t", 0);
    // The first puts held, so that the senders pile up at the partition's bound and meet there.
    test::Fault held = cluster_.HoldNext(kPut, test::kAlways);
    std::thread release([&] {
      held.AwaitHits();
      held.Release();
    });
    SendFromThreads(producer, &records, kThreads, kPerThread);
    release.join();
    ASSERT_EQ(producer->Flush(nullptr), 0);
    ASSERT_TRUE(records.AllCalledBack(kThreads * kPerThread)) << round;
    EXPECT_FALSE(producer->NeedsForceFlush()) << round;
    EXPECT_FALSE(producer->KeepBackSize(threshold - 1)) << "bytes left counted, round " << round;
    EXPECT_TRUE(producer->KeepBackSize(1)) << "bytes counted out twice, round " << round;
    producer->KeepBackSize(-threshold);
  }
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(ProducerTest, KeysHashToAPartitionAndKeylessRecordsGoInRunsOf64) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/10);
  TovrinProducer* producer = NewProducer();
  Records keyed("/s:t");
  ASSERT_EQ(keyed.Send(producer, 0, "abc"), 0);
  Records keyless("/s:t");
  constexpr size_t kCount = 200;
  for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(keyless.Send(producer, i), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);

  EXPECT_EQ(keyed.outcome(0).partition, 9);
  std::vector<size_t> changes;
  for (size_t i = 1; i < kCount; ++i) {
    const int32_t before = keyless.outcome(i - 1).partition;
    const int32_t now = keyless.outcome(i).partition;
    if (now != before) {
      EXPECT_EQ(now, (before + 1) % 10) << i;
      changes.push_back(i);
    }
  }
  ASSERT_GE(changes.size(), 2U);
  for (size_t c = 1; c < changes.size(); ++c) EXPECT_EQ(changes[c] - changes[c - 1], 64U);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(ProducerTest, AnExplicitPartitionReadsNoTopicRowAfterItsFirstRecord) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/4);
  TovrinProducer* producer = NewProducer();
  Records records("/s:t", 3);
  ASSERT_EQ(records.Send(producer, 0), 0);
  const size_t reads = cluster_.Count(kGet);
  ASSERT_GT(reads, 0U);  // Making the topic read its row.
  for (size_t i = 1; i < 50; ++i) ASSERT_EQ(records.Send(producer, i), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  // The refresher's first pass, which runs as its thread starts, may come after the topic's
  // making and read the row once more.
  EXPECT_LE(cluster_.Count(kGet), reads + 1);
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(records.outcome(i).partition, 3);

  Records outside("/s:t", 4);  // The partition count.
  EXPECT_EQ(outside.Send(producer, 0), EINVAL);
  EXPECT_EQ(outside.outcome(0).calls.load(), 0);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(ProducerTest, ThreadsSharingAHandleMakeItsTopicOnceAndSendToItsPartition) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/4);
  TovrinProducer* producer = NewProducer();
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 50;
  Records records("/s:t", 2);  // Nothing cached yet: each thread may look the topic up.
  SendFromThreads(producer, &records, kThreads, kPerThread);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  std::vector<int64_t> offsets;
  for (size_t i = 0; i < kThreads * kPerThread; ++i) {
    ASSERT_EQ(records.outcome(i).err, 0) << i;
    ASSERT_EQ(records.outcome(i).partition, 2) << i;
    offsets.push_back(records.outcome(i).offset);
  }
  // Each record has a place of its own: their offsets are one run of the partition's sequences.
  std::sort(offsets.begin(), offsets.end());
  for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], int64_t(i) + 1);
  EXPECT_EQ(records.feed()->topicFeedID(), 2);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(ProducerTest, ALoneRecordIsWrittenByTheIdleFlush) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/1);
  TovrinProducer* producer = NewProducer({{"streams.buffer.max.time.ms", "50"}});
  Records records("/s:t");
  ASSERT_EQ(records.Send(producer, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return records.AllCalledBack(1); }));
  EXPECT_EQ(records.outcome(0).err, 0);
  EXPECT_EQ(records.outcome(0).offset, 1);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(ProducerTest, AnIdleBufferIsWrittenAtTheSecondIdlePass) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/1);
  TovrinProducer* producer = NewProducer();  // Its own flusher never passes.
  Records records("/s:t");
  ASSERT_EQ(records.Send(producer, 0), 0);
  producer->FlushIdleBuffers(nullptr);  // Marks the buffer.
  ASSERT_EQ(records.Send(producer, 1), 0);
  producer->FlushIdleBuffers(nullptr);  // Still marked, with no job since: written.
  ASSERT_TRUE(WaitFor([&] { return records.AllCalledBack(2); }));
  // Both in one row: the first pass wrote nothing.
  EXPECT_EQ(cluster_.Count(kPut), 1U);
  EXPECT_EQ(records.outcome(0).offset, 1);
  EXPECT_EQ(records.outcome(1).offset, 2);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(ProducerTest, RefusedRecordsAreNeitherQueuedNorCalledBack) {
  cluster_.MakeStream("/s", /*autoCreate=*/false, /*partitions=*/1);
  TovrinProducer* producer = NewProducer();
  TovrinTopicFeed feed("/s:t", 2, 1, kAnyPartition, true, true);
  Outcome outcome;
  ProducerRecordC empty(&feed, nullptr, 0, "", 0);
  ProducerRecordC missing(&feed, nullptr, 0, nullptr, 5);
  ProducerRecordC fine(&feed, nullptr, 0, "v", 1);
  EXPECT_EQ(producer->Send(&empty, Record, &outcome, nullptr, nullptr), EINVAL);
  EXPECT_EQ(producer->Send(&missing, Record, &outcome, nullptr, nullptr), EINVAL);
  EXPECT_EQ(producer->Send(&fine, nullptr, &outcome, nullptr, nullptr), EINVAL);
  // No topic, and the stream makes none.
  EXPECT_EQ(producer->Send(&fine, Record, &outcome, nullptr, nullptr), EPERM);
  int32_t count = -1;
  EXPECT_EQ(producer->GetNumPartitions("/s:t", &count, nullptr), EPERM);
  EXPECT_EQ(producer->Flush(nullptr), 0);
  EXPECT_EQ(outcome.calls.load(), 0);
  EXPECT_EQ(cluster_.Count(kPut), 0U);
  EXPECT_EQ(producer->bufferPool().BytesUsed(), 0U);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST(MessageRowCrcTest, WordsAreXoredWithTheTailPadded) {
  const std::pair<std::string, uint32_t> cases[] = {
      {"", 0},
      {"\x01\x02\x03\x04\x05", 0x04030201 ^ 0x00000005},
      {"\x01\x02\x03\x04\x10\x20\x30\x40", 0x04030201 ^ 0x40302010},
      {"\xff\xfe", 0x0000feff},
      {"\x01\x02\x03\x04\x05\x06\x07", 0x04030201 ^ 0x00070605},
      // Nine whole words of 0x01010101, which leave one, and a tail of one byte.
      {std::string(37, '\x01'), 0x01010101 ^ 0x00000001},
  };
  for (const auto& [bytes, crc] : cases) EXPECT_EQ(MessageRowCrc(bytes), crc);
}

TEST_F(ProducerTest, AMessageRowHoldsItsRecordsInOrderWithTheirCountAndProducer) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/1);
  TovrinProducer* producer = NewProducer({{"client.id", "writer"}});
  TovrinTopicFeed feed("/s:t", 2, 1, 0, true, true);
  Outcome outcomes[2];
  ProducerRecordC keyed(&feed, "k1", 2, "v1", 2);
  ProducerRecordC keyless(&feed, nullptr, 0, "v2", 2);
  ASSERT_EQ(producer->Send(&keyed, Record, &outcomes[0], nullptr, nullptr), 0);
  ASSERT_EQ(producer->Send(&keyless, Record, &outcomes[1], nullptr, nullptr), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  EXPECT_EQ(outcomes[0].offset, 1);
  EXPECT_EQ(outcomes[1].offset, 2);
  // The stand-in lists a document family as "FAMILY@TIME=TEXT", binary values by their length.
  std::vector<std::string> messages;
  for (const auto& row : cluster_.RowsOf("/s")) {
    if (row.at(0).find("p000tt:00000001") == std::string::npos) continue;
    ASSERT_EQ(row.size(), 2U);
    ASSERT_EQ(row[1].substr(0, 2), "1@");
    messages.push_back(row[1].substr(row[1].find('=') + 1));
  }
  EXPECT_THAT(messages,
              testing::ElementsAre(
                  R"({"c":2,"m":[{"k":binary:2,"v":binary:2},{"v":binary:2}],"p":"writer"})"));

  // On the wire: the key with the infinity sequence, then the document. An element is its type,
  // its sizes (value length high, key length low, or a stored length), its times (05: made and
  // changed at the row's time), the order it was set in and its key, or its index in an array.
  const std::string key =
      test::FromHex("03 70303030 74 74 3a 3030303030303031 37") + std::string(15, 'f');
  const std::string document = test::FromHex(
      "00 15"                          // No row time yet; the whole row is replaced at its time.
      "04 01 05 01 63 02"              // "c": 2, an 8-bit integer, set second.
      "11 c1 22 05 00 6d"              // "m": an array of 34 bytes, set first.
      "  10 0f 05 01 00"               //   [0]: a document of 15 bytes.
      "    0f 21 05 00 6b 6b31"        //     "k": binary "k1".
      "    0f 21 05 01 76 7631 00"     //     "v": binary "v1".
      "  10 08 05 01 01"               //   [1]: a document of 8 bytes.
      "    0f 21 05 00 76 7632 00 00"  //     "v": binary "v2".
      "03 61 05 02 70 777269746572"    // "p": "writer", set third.
      "00");
  const std::vector<test::Request> puts = cluster_.Requests(kPut);
  ASSERT_EQ(puts.size(), 1U);
  EXPECT_EQ(test::ToHex(puts[0].data), test::ToHex(key + document));
  const PutRequest put = puts[0].As<PutRequest>();
  ASSERT_EQ(put.compressedrows_size(), 1);
  const CompressedRow& row = put.compressedrows(0);
  EXPECT_EQ(row.compressedkeylength(), 32U);
  EXPECT_EQ(row.payloadlength(), 92U);
  ASSERT_EQ(row.families_size(), 1);
  EXPECT_EQ(row.families(0).id(), 1);  // The stream table's family of messages.
  EXPECT_EQ(row.families(0).length(), 60U);
  EXPECT_EQ(row.crc(), 0x2b7ccd58U);  // The 23 words of key and document, XORed.
  feed.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

// ---- Row statuses and moved tablets ----

class ProducerRetryTest : public ProducerTest {
 protected:
  ProducerRetryTest() {
    cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/1);
    producer_ = NewProducer();
  }
  ~ProducerRetryTest() override { EXPECT_EQ(producer_->Close(nullptr), 0); }

  // Sends `count` more records and flushes them; one job takes them all.
  void SendAndFlush(size_t count) {
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(records_.Send(producer_, sent_++), 0);
    ASSERT_EQ(producer_->Flush(nullptr), 0);
  }

  test::FakeClock clock_;
  TovrinProducer* producer_;
  Records records_{"/s:t"};
  size_t sent_ = 0;
};

TEST_F(ProducerRetryTest, AnAgainStatusIsRetriedWithGrowingPauses) {
  SendAndFlush(1);
  clock_.TakeBackoffs();
  cluster_.ScriptPutRowStatuses({EAGAIN}, /*puts=*/11);
  SendAndFlush(1);
  using std::chrono::milliseconds;
  EXPECT_THAT(clock_.TakeBackoffs(),
              testing::ElementsAre(milliseconds(100), milliseconds(200), milliseconds(300),
                                   milliseconds(400), milliseconds(500), milliseconds(600),
                                   milliseconds(700), milliseconds(800), milliseconds(900),
                                   milliseconds(1000), milliseconds(1000)));
  EXPECT_EQ(records_.outcome(1).err, 0);
  EXPECT_EQ(records_.outcome(1).offset, 2);
}

TEST_F(ProducerRetryTest, ASplitOrAMovedTabletIsFollowed) {
  SendAndFlush(1);
  const std::string endKey = "\x03p000tt:000000017fffffffffffffff";
  cluster_.SplitTablet("/s", "\x03p000tt:00000001");
  SendAndFlush(1);
  const uint32_t cid = cluster_.TabletsOf("/s").back().fid.cid;
  cluster_.MoveTablet("/s", endKey, cid);
  SendAndFlush(1);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records_.outcome(i).err, 0) << i;
    EXPECT_EQ(records_.outcome(i).offset, int64_t(i) + 1) << i;
  }
}

TEST_F(ProducerRetryTest, ARowThatFailsOnItsOwnFailsOnlyItsBatch) {
  cluster_.ScriptPutRowStatuses({0, EINVAL});
  SendAndFlush(100);  // Batches of 64 and 36.
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(records_.outcome(i).err, i < 64 ? 0 : EINVAL) << i;
    EXPECT_EQ(records_.outcome(i).offset, i < 64 ? int64_t(i) + 1 : -1) << i;
  }
}

// The rows of one put that the server stored keep their sequences; only those it asks for again
// go again, so no record is stored twice.
TEST_F(ProducerRetryTest, OnlyTheRowsAskedForAgainAreSentAgain) {
  struct Case {
    std::vector<int> statuses;  // Of the first put's rows.
    size_t puts;                // Calls, all told.
  };
  for (const Case& c : {Case{{EAGAIN, 0}, 2}, Case{{0, EAGAIN}, 2}, Case{{ERANGE, 0}, 2},
                        Case{{0, ERANGE, EAGAIN}, 2}}) {
    SCOPED_TRACE(testing::PrintToString(c.statuses));
    const size_t first = sent_;
    const size_t putsBefore = cluster_.Requests(kPut).size();
    const std::vector<int64_t> before = StoredSequences("/s", "\x03p000tt:00000001");
    cluster_.ScriptPutRowStatuses(c.statuses);
    SendAndFlush(150);  // One job of three rows: 64, 64 and 22 records.
    EXPECT_EQ(cluster_.Requests(kPut).size() - putsBefore, c.puts);
    EXPECT_EQ(StoredSequences("/s", "\x03p000tt:00000001").size() - before.size(), 3U);
    std::vector<int64_t> offsets;
    for (size_t i = first; i < sent_; ++i) {
      EXPECT_EQ(records_.outcome(i).calls, 1);
      EXPECT_EQ(records_.outcome(i).err, 0);
      offsets.push_back(records_.outcome(i).offset);
    }
    // The job's records took the partition's next 150 offsets, each one.
    std::sort(offsets.begin(), offsets.end());
    for (size_t i = 0; i < offsets.size(); ++i) {
      EXPECT_EQ(offsets[i], static_cast<int64_t>(first + i) + 1);
    }
  }
}

TEST_F(ProducerRetryTest, AReplyShortOfStatusesFailsEveryRecord) {
  cluster_.ScriptPutRowStatuses({0, 0, test::Servers::kUnansweredRow});
  SendAndFlush(150);  // Three batches.
  for (size_t i = 0; i < 150; ++i) {
    EXPECT_EQ(records_.outcome(i).err, EINVAL) << i;
    EXPECT_EQ(records_.outcome(i).offset, -1) << i;
  }
}

// ---- Topics that change under a producer ----

TEST_F(ProducerTest, ALiveProducerFollowsEditsAndDeletionsOfItsTopic) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/3);
  TovrinAdmin admin(nullptr, nullptr);
  ASSERT_EQ(admin.CreateTopic("/s:t", 3), 0);
  TovrinProducer* producer = NewProducer();
  Records first("/s:t", 0);
  ASSERT_EQ(first.Send(producer, 0), 0);
  Records fourth("/s:t", 4);
  EXPECT_EQ(fourth.Send(producer, 0), EINVAL);

  ASSERT_EQ(admin.EditTopic("/s:t", 5), 0);
  producer->RefreshTopics(nullptr, nullptr, /*refreshAll=*/true);
  ASSERT_EQ(fourth.Send(producer, 1), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  EXPECT_EQ(fourth.outcome(1).err, 0);
  EXPECT_EQ(fourth.outcome(1).partition, 4);

  // The server refuses the next row and says the metadata is old; the topic's entry learns of
  // the deletion, and the next record makes the topic again.
  ASSERT_EQ(admin.DeleteTopic("/s:t"), 0);
  ASSERT_EQ(first.Send(producer, 1), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  EXPECT_EQ(first.outcome(1).err, ENOENT);
  int32_t count = 0;
  ASSERT_TRUE(
      WaitFor([&] { return producer->GetNumPartitions("/s:t", &count, nullptr) == ENOENT; }));
  Records again("/s:t", 0);
  ASSERT_EQ(again.Send(producer, 0), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  EXPECT_EQ(again.outcome(0).err, 0);
  EXPECT_EQ(again.outcome(0).offset, 1);
  EXPECT_THAT(StoredSequences("/s", "\x03p000tt:00000002"), testing::ElementsAre(1));
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(ProducerTest, ARecreatedStreamFailsItsPendingRecordsAsStale) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/1);
  TovrinProducer* producer = NewProducer();
  Records records("/s:t");
  ASSERT_EQ(records.Send(producer, 0), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  cluster_.RecreateTable("/s");
  ASSERT_EQ(records.Send(producer, 1), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  EXPECT_EQ(records.outcome(1).err, ESTALE);
  // The failed job has the topic read again: the new stream has no such topic row, so the
  // producer lets the topic go, and the next records make it in the new stream.
  size_t next = 2;
  ASSERT_TRUE(WaitFor([&] {
    const size_t index = next++;
    return records.Send(producer, index) == 0 && producer->Flush(nullptr) == 0 &&
           records.outcome(index).err == 0;
  }));
  EXPECT_THAT(StoredSequences("/s", "\x03p000tt:00000001"), testing::ElementsAre(1));
  EXPECT_EQ(producer->Close(nullptr), 0);
}

// ---- Two producers, idle topics and closing ----

TEST_F(ProducerTest, AHandleCachedByAnotherProducerSendsToThisOnesBuffer) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/2);
  TovrinProducer* first = NewProducer();
  TovrinProducer* second = NewProducer();
  Records records("/s:t", 1);
  ASSERT_EQ(records.Send(first, 0), 0);
  ASSERT_EQ(records.Send(second, 1), 0);
  // The second producer's flush writes its own record, whatever the handle cached.
  ASSERT_EQ(second->Flush(nullptr), 0);
  EXPECT_EQ(records.outcome(1).calls.load(), 1);
  EXPECT_EQ(records.outcome(0).calls.load(), 0);
  EXPECT_EQ(second->bufferPool().BytesUsed(), 0U);
  EXPECT_EQ(second->Close(nullptr), 0);
  EXPECT_EQ(first->Close(nullptr), 0);
  EXPECT_EQ(records.outcome(0).err, 0);
}

TEST_F(ProducerTest, AnIdleTopicWithRecordsOnTheirWayIsNotPruned) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/1);
  TovrinProducer* producer = NewProducer();
  Records records("/s:t");
  ASSERT_EQ(records.Send(producer, 0), 0);
  for (int pass = 0; pass < 70; ++pass) producer->PruneIdleTopics(nullptr, nullptr);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  EXPECT_EQ(records.outcome(0).err, 0);
  // Now it is empty, and goes at the next pass; a later record makes it again.
  producer->PruneIdleTopics(nullptr, nullptr);
  ASSERT_EQ(records.Send(producer, 1), 0);
  ASSERT_EQ(producer->Flush(nullptr), 0);
  EXPECT_EQ(records.outcome(1).err, 0);
  EXPECT_EQ(records.outcome(1).offset, 2);
  EXPECT_EQ(producer->Close(nullptr), 0);
}

TEST_F(ProducerTest, CloseWritesWhatADetachedBufferStillHolds) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/1);
  TovrinAdmin admin(nullptr, nullptr);
  ASSERT_EQ(admin.CreateTopic("/s:t", 1), 0);
  TovrinProducer* producer = NewProducer();
  auto records = std::make_unique<Records>("/s:t", 0);
  ASSERT_EQ(records->Send(producer, 0), 0);
  // The refresh lets the partition's buffer go while the handle still caches it, record and all.
  ASSERT_EQ(admin.DeleteTopic("/s:t"), 0);
  producer->RefreshTopics(nullptr, nullptr, /*refreshAll=*/true);
  EXPECT_EQ(records->outcome(0).calls.load(), 0);
  EXPECT_EQ(producer->Close(nullptr), 0);
  EXPECT_EQ(records->outcome(0).calls.load(), 1);
  EXPECT_EQ(records->outcome(0).err, ENOENT);
  records.reset();  // The handle lets the buffer go after its producer has.
}

TEST_F(ProducerTest, ABufferLetGoWithRecordsWritesThemAsItCloses) {
  struct Case {
    const char* parallelFlushers;
    // With one job at a time, each job's end queues the next as the buffer closes.
    size_t records;
  };
  const Case cases[] = {{"true", 3}, {"false", 20000}};
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/1);
  TovrinAdmin admin(nullptr, nullptr);
  for (const Case& c : cases) {
    const std::string topic = std::string("/s:") + c.parallelFlushers;
    ASSERT_EQ(admin.CreateTopic(topic, 2), 0);
    TovrinProducer* producer =
        NewProducer({{"streams.parallel.flushers.per.partition", c.parallelFlushers}});
    Records records(topic);  // Caches nothing: the buffers go with the topic entry.
    for (size_t i = 0; i < c.records; ++i) ASSERT_EQ(records.Send(producer, i), 0);
    ASSERT_EQ(admin.DeleteTopic(topic), 0);
    producer->RefreshTopics(nullptr, nullptr, /*refreshAll=*/true);
    // A buffer whose job was still under way closes as that job ends, on a queue thread, so the
    // refresh may return before the last records are called back.
    ASSERT_TRUE(WaitFor([&] { return records.AllCalledBack(c.records); }));
    for (size_t i = 0; i < c.records; ++i) {
      EXPECT_EQ(records.outcome(i).calls.load(), 1) << i;
      if (c.records < 64) {
        EXPECT_EQ(records.outcome(i).err, ENOENT) << i;
      }
    }
    EXPECT_EQ(records.outcome(c.records - 1).err, ENOENT);
    EXPECT_EQ(producer->bufferPool().BytesUsed(), 0U);
    EXPECT_EQ(producer->Close(nullptr), 0);
  }
}

// A buffer whose last reference goes with its job closes on a queue thread; what it still holds
// needs another job, which must not wait for the thread that its closing keeps busy.
TEST_F(ProducerTest, ABufferLetGoWhileItsJobRunsClosesOnAQueueOfOneThread) {
  // The queue starts with the process's first client and keeps its size.
  posix::setWriterThreads(1);
  hdfsFS fs = hdfsConnect("default", 0);
  ASSERT_NE(fs, nullptr);
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/1);
  TovrinAdmin admin(nullptr, nullptr);
  ASSERT_EQ(admin.CreateTopic("/s:t", 1), 0);
  TovrinProducer* producer = NewProducer();
  Records records("/s:t");  // Caches nothing: the buffer goes with the topic entry.
  // A first job of 128 KiB, held at the server, and about as much again left in the buffer.
  constexpr size_t kRecords = 2000;
  test::Fault held = cluster_.HoldNext(kPut);
  for (size_t i = 0; i < kRecords; ++i) ASSERT_EQ(records.Send(producer, i), 0);
  held.AwaitHits();
  ASSERT_EQ(admin.DeleteTopic("/s:t"), 0);
  producer->RefreshTopics(nullptr, nullptr, /*refreshAll=*/true);
  held.Release();
  ASSERT_TRUE(WaitFor([&] { return records.AllCalledBack(kRecords); }));
  for (size_t i = 0; i < kRecords; ++i) EXPECT_EQ(records.outcome(i).calls.load(), 1) << i;
  EXPECT_EQ(records.outcome(kRecords - 1).err, ENOENT);
  EXPECT_EQ(producer->Close(nullptr), 0);
  EXPECT_EQ(hdfsDisconnect(fs), 0);
}

TEST_F(ProducerTest, CloseWhileThreadsSendCallsEveryAcceptedRecordBackOnce) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/3);
  TovrinProducer* producer = NewProducer({{"buffer.memory", "1000"}});
  constexpr size_t kThreads = 4;
  Records records("/s:t");
  std::vector<std::vector<size_t>> accepted(kThreads);
  std::atomic<bool> closing = false;
  // With the puts held, the pool fills and every sender ends up waiting inside Send for memory.
  test::Fault held = cluster_.HoldNext(kPut, test::kAlways);
  std::vector<std::thread> senders;
  for (size_t t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (size_t i = t * 100000; !closing.load(); ++i) {
        const int err = records.Send(producer, i);
        if (err != 0) {
          EXPECT_EQ(err, EINVAL);
          return;
        }
        accepted[t].push_back(i);
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return producer->bufferPool().NumWaiters() == int(kThreads); }));
  // No sender starts another Send: the ones under way are for Close to wait for.
  closing.store(true);
  std::thread closer([&] { EXPECT_EQ(producer->Close(nullptr), 0); });
  held.Release();
  closer.join();
  for (std::thread& sender : senders) sender.join();
  size_t total = 0;
  for (const std::vector<size_t>& list : accepted) {
    for (const size_t i : list) {
      ASSERT_EQ(records.outcome(i).calls.load(), 1) << i;
      EXPECT_EQ(records.outcome(i).err, 0) << i;
    }
    total += list.size();
  }
  EXPECT_GT(total, kThreads);
}

}  // namespace
}  // namespace vesk::fs

// The topic worker's consumers: two members of a group and two that read alone.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/string_printf.h"
#include "soak/topic_worker.h"
#include "support/wait_for.h"

namespace vesk::fs::soak {
namespace {

constexpr ReaderId kGroup = 0;
constexpr int kMembers = 2;
constexpr int kLoners = 2;
// Real time, for a busy machine; the servers' held fetches end after a second.
constexpr auto kLongestCatchUp = std::chrono::seconds(120);

int PartitionOf(streams_topic_partition_t tp) {
  int partition = -1;
  (void)streams_topic_partition_get_partition_id(tp, &partition);
  return partition;
}

}  // namespace

void TopicWorker::MakeConsumers() {
  for (int i = 0; i < kMembers + kLoners; ++i) {
    const bool grouped = i < kMembers;
    Consumer& consumer = consumers_.emplace_back(
        Consumer{.worker = this, .id = 0, .reader = grouped ? kGroup : 0, .grouped = grouped});
    MakeConsumer(consumer);
  }
}

// A member of the group starts at the group's cursors; one that reads alone is a reader of its own.
// Where there is no cursor, "earliest" and "latest" consumers mix, in the group too.
void TopicWorker::MakeConsumer(Consumer& consumer) {
  consumer.id = nextConsumerId_++;
  if (!consumer.grouped) consumer.reader = nextReader_++;
  consumer.autoCommit = dice_.OneIn(3);
  const bool latest = dice_.OneIn(2);
  streams_config_t config = nullptr;
  ExpectOk(streams_config_create(&config), "config");
  std::vector<std::pair<const char*, std::string>> settings = {
      {"auto.offset.reset", latest ? "latest" : "earliest"},
      // Soon after the topic is made again, the consumer reads the new incarnation.
      {"metadata.max.age.ms", "1000"},
      {"streams.zerooffset.record.on.eof", dice_.OneIn(2) ? "true" : "false"},
      {"enable.auto.commit", consumer.autoCommit ? "true" : "false"},
      {"auto.commit.interval.ms", std::to_string(dice_.OneOf<int>({50, 1000}))},
      // At least the largest message, which a poll could not hand out otherwise.
      {"max.partition.fetch.bytes", std::to_string(dice_.OneOf<int>({4096, 65536, 1048576}))},
  };
  if (consumer.grouped) settings.emplace_back("group.id", "soak");
  for (const auto& [name, value] : settings) {
    ExpectOk(streams_config_set(config, name, value.c_str()), name);
  }
  journal_.Note("make consumer %d%s, %s, %scommitting by itself", consumer.id,
                consumer.grouped ? " of the group" : "", latest ? "latest" : "earliest",
                consumer.autoCommit ? "" : "not ");
  {
    const std::lock_guard lock(tallyMutex_);
    ++tally_.figures[std::string(consumer.grouped ? "members" : "lone consumers") + " made, " +
                     (latest ? "latest" : "earliest") +
                     (consumer.autoCommit ? ", committing by themselves" : "")];
  }
  model_.Subscribe(consumer.id, consumer.reader, latest);
  ExpectOk(streams_consumer_create(config, &consumer.handle), "consumer");
  ExpectOk(streams_config_destroy(config), "config");
  const char* topics[] = {kTopic};
  ExpectOk(streams_consumer_subscribe_topics(consumer.handle, topics, 1, OnAssigned, OnRevoked,
                                             &consumer),
           "subscribe");
}

void TopicWorker::DestroyConsumer(Consumer& consumer) {
  journal_.Note("destroy consumer %d", consumer.id);
  if (consumer.grouped) watch_.Leave(consumer.id);
  ExpectOk(streams_consumer_destroy(consumer.handle), "destroy");
  if (consumer.grouped) ++membersLeft_;
  consumer.handle = nullptr;
  model_.Forget(consumer.id);
}

// A member that leaves the group hands its partitions to the other, and takes some back when it
// comes again.
void TopicWorker::Restart() { RestartConsumer(dice_.Among(consumers_)); }

void TopicWorker::RestartConsumer(Consumer& consumer) {
  if (consumer.grouped && dice_.OneIn(2)) CommitPositions(consumer);
  DestroyConsumer(consumer);
  MakeConsumer(consumer);
  const std::lock_guard lock(tallyMutex_);
  ++tally_.figures["restarts"];
}

void TopicWorker::Poll() { PollOnce(dice_.Among(consumers_), dice_.OneOf<uint64_t>({1, 10, 50})); }

void TopicWorker::PollOnce(Consumer& consumer, uint64_t timeoutMillis) {
  journal_.Note("poll consumer %d for %lu ms", consumer.id, timeoutMillis);
  streams_consumer_record_t* records = nullptr;
  uint32_t count = 0;
  model_.PollBegins(consumer.id);
  const Saboteur::Window refusals = faults_.OpenRefusalWindow();
  const int32_t err = streams_consumer_poll(consumer.handle, timeoutMillis, &records, &count);
  uint64_t messages = 0;
  for (uint32_t r = 0; r < count; ++r) {
    streams_topic_partition_t tp = nullptr;
    uint32_t size = 0;
    ExpectOk(streams_consumer_record_get_topic_partition(records[r], &tp), "partition");
    ExpectOk(streams_consumer_record_get_message_count(records[r], &size), "count");
    const int partition = PartitionOf(tp);
    int64_t first = -1;
    int64_t last = -1;
    for (uint32_t m = 0; m < size; ++m) {
      void* key = nullptr;
      void* value = nullptr;
      uint32_t keySize = 0;
      uint32_t valueSize = 0;
      int64_t offset = -1;
      ExpectOk(streams_msg_get_key(records[r], m, &key, &keySize), "key");
      ExpectOk(streams_msg_get_value(records[r], m, &value, &valueSize), "value");
      ExpectOk(streams_msg_get_offset(records[r], m, &offset), "offset");
      if (offset == 0 && valueSize == 0) continue;  // The end of the partition.
      if (first < 0) first = offset;
      last = offset;
      model_.Read(journal_, consumer.reader, consumer.id, partition, offset,
                  {static_cast<const char*>(key), keySize},
                  {static_cast<const char*>(value), valueSize});
      if (consumer.grouped) watch_.Read(consumer.id, partition);
      ++messages;
    }
    if (first >= 0) journal_.Note("  %d: %ld..%ld", partition, first, last);
    ExpectOk(streams_consumer_record_destroy(records[r]), "destroy a record");
  }
  {
    const std::lock_guard lock(tallyMutex_);
    tally_.figures["messages read"] += messages;
  }
  if (err == 0) return;
  // A partition whose start could not be read, as servers stopped or tablets moved, is tried
  // again at the next poll.
  journal_.Note("  which gave %d (%s)", err, STRERROR(err));
  if ((err != EINVAL && err != ENOENT && err != E2BIG) || faults_.RefusalExcuses(refusals)) {
    const std::lock_guard lock(tallyMutex_);
    ++tally_.excusedErrors;
    return;
  }
  journal_.Fail("the poll gave %d (%s)", err, STRERROR(err));
}

void TopicWorker::Commit() {
  Consumer& consumer = dice_.Among(consumers_);
  if (dice_.OneIn(2)) return CommitPositions(consumer);
  journal_.Note("commit all of consumer %d, without waiting", consumer.id);
  ++asyncCommits_;
  ExpectOk(streams_consumer_commit_all_async(consumer.handle, OnCommitted, this), "commit");
}

// A partition that a rebalance has just taken away is no longer the consumer's to commit.
void TopicWorker::CommitPositions(Consumer& consumer) {
  std::vector<streams_topic_partition_t> partitions;
  std::vector<int64_t> offsets;
  for (int partition = 0; partition < kMostPartitions; ++partition) {
    if (const auto position = model_.Position(consumer.id, partition)) {
      partitions.push_back(partitions_[partition + 1]);
      offsets.push_back(*position);
    }
  }
  if (partitions.empty()) return;
  journal_.Note("commit %zu positions of consumer %d", partitions.size(), consumer.id);
  const Saboteur::Window refusals = faults_.OpenRefusalWindow();
  const int32_t err = streams_consumer_commit_sync(
      consumer.handle, partitions.data(), offsets.data(), static_cast<uint32_t>(partitions.size()));
  ExpectCommitted(err, refusals);
}

// A member whose assignment a rebalance has just changed has its cursor writes refused, and one
// that has lost a partition may not commit it.
bool TopicWorker::ExpectCommitted(int32_t err, const Saboteur::Window& refusals) {
  if (err == ESTALE || err == ENOENT || (err != 0 && faults_.RefusalExcuses(refusals))) {
    const std::lock_guard lock(tallyMutex_);
    ++tally_.excusedErrors;
    return false;
  }
  ExpectOk(err, "commit");
  return true;
}

// Every reader reads all that is acknowledged, and the group commits it all, or in some rounds
// nothing, so that members also hand over partitions of which the group keeps no cursor.
void TopicWorker::CatchUp() {
  std::vector<ReaderId> readers;
  for (const Consumer& consumer : consumers_) {
    if (std::ranges::find(readers, consumer.reader) == readers.end()) {
      readers.push_back(consumer.reader);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kLongestCatchUp;
  for (const ReaderId reader : readers) {
    while (true) {
      const std::vector<std::string> unread = model_.Unread(reader, 5);
      if (unread.empty()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        std::string list;
        for (const std::string& place : unread) list += " " + place;
        journal_.Fail("reader %d never gets%s;%s %s", reader, list.c_str(),
                      Describe(reader).c_str(), model_.Describe(reader).c_str());
      }
      for (Consumer& consumer : consumers_) {
        if (consumer.reader == reader) PollOnce(consumer, 20);
      }
    }
  }
  journal_.Note("wait for %ld commits", asyncCommits_.load());
  if (!test::WaitFor([&] { return asyncCommits_ == 0; }, kLongestCatchUp)) {
    journal_.Fail("%ld commits are not called back", asyncCommits_.load());
  }
  if (dice_.OneIn(2)) {
    journal_.Note("the group commits nothing");
    return;
  }
  for (Consumer& consumer : consumers_) {
    if (!consumer.grouped) continue;
    journal_.Note("commit all of consumer %d", consumer.id);
    const Saboteur::Window refusals = faults_.OpenRefusalWindow();
    if (!ExpectCommitted(streams_consumer_commit_all_sync(consumer.handle), refusals)) continue;
    for (int partition = 0; partition < kMostPartitions; ++partition) {
      if (const auto position = model_.Position(consumer.id, partition)) {
        model_.Committed(kGroup, partition, *position);
      }
    }
  }
}

// What the reader's consumers hold, and where they are.
std::string TopicWorker::Describe(ReaderId reader) {
  std::string text;
  for (Consumer& consumer : consumers_) {
    if (consumer.reader != reader) continue;
    text += " consumer " + std::to_string(consumer.id) + " holds";
    streams_topic_partition_t* held = nullptr;
    uint32_t count = 0;
    (void)streams_consumer_get_assignment(consumer.handle, &held, &count);
    for (uint32_t i = 0; i < count; ++i) {
      int64_t position = -1;
      const int32_t err = streams_consumer_position(consumer.handle, held[i], &position);
      text += StringPrintf(" %d at %ld (%d)", PartitionOf(held[i]), position, err);
      streams_topic_partition_destroy(held[i]);
    }
    std::free(held);
    text += ";";
  }
  return text;
}

void TopicWorker::OnAssigned(streams_topic_partition_t* partitions, uint32_t count, void* context) {
  auto* consumer = static_cast<Consumer*>(context);
  for (uint32_t i = 0; i < count; ++i) {
    consumer->worker->model_.Assign(consumer->id, PartitionOf(partitions[i]));
    if (consumer->grouped)
      consumer->worker->watch_.Assign(consumer->id, PartitionOf(partitions[i]));
  }
}

// A slow revoke holds what it is told of: the group must neither drop the member meanwhile nor
// leave the partitions without an owner for longer than the callback and a heartbeat or two.
void TopicWorker::OnRevoked(streams_topic_partition_t* partitions, uint32_t count, void* context) {
  auto* consumer = static_cast<Consumer*>(context);
  TopicWorker* worker = consumer->worker;
  for (uint32_t i = 0; i < count; ++i) {
    worker->model_.Revoke(consumer->id, PartitionOf(partitions[i]));
    if (consumer->grouped) worker->watch_.Revoke(consumer->id, PartitionOf(partitions[i]));
  }
  // One that keeps some of its partitions, which it reads on meanwhile.
  if (count == 0 || !consumer->grouped || !worker->watch_.Holds(consumer->id) ||
      !worker->slowRevoke_.exchange(false)) {
    return;
  }
  worker->journal_.Note("a revoke callback of consumer %d takes %ld s", consumer->id,
                        static_cast<long>(GroupWatch::kLongestRevoke.count()));
  std::this_thread::sleep_for(GroupWatch::kLongestRevoke);
  const std::lock_guard lock(worker->tallyMutex_);
  ++worker->tally_.figures["slow revoke callbacks"];
}

void TopicWorker::StartChildMembers() {
  journal_.Note("two members join from processes of their own");
  for (int i = 0; i < 2; ++i) {
    childMembers_.push_back(std::make_unique<test::ChildProcess>(
        std::vector<std::string>{test::BuildPath("tests/group-leaver"), kTopic, "soak", "hold"},
        cluster_.environment()));
  }
  for (const auto& member : childMembers_) {
    if (member->ReadLine() != "joined") journal_.Fail("a member in a process of its own ends");
    watch_.ChildStarts();
  }
}

// Killed, a member goes when the group gives up on its silence; destroyed, at once.
void TopicWorker::EndChildMembers() {
  for (size_t i = 0; i < childMembers_.size(); ++i) {
    test::ChildProcess& member = *childMembers_[i];
    const bool kill = i == 0;
    journal_.Note("a member in a process of its own %s", kill ? "is killed" : "leaves and exits");
    int status = 0;
    if (kill) {
      (void)member.Kill(SIGKILL);
      status = member.Wait() == 128 + SIGKILL ? 0 : -1;
    } else {
      member.CloseInput();
      status = member.Wait();
    }
    if (status != 0) journal_.Fail("a member in a process of its own ends with %d", status);
    watch_.ChildEnds();
    const std::lock_guard lock(tallyMutex_);
    ++tally_.figures[kill ? "members killed" : "members that left and exited at once"];
  }
  childMembers_.clear();
}

// A commit races with rebalances and faults; only its callback counts.
void TopicWorker::OnCommitted(int32_t, streams_topic_partition_t*, int64_t*, uint32_t,
                              void* context) {
  auto* worker = static_cast<TopicWorker*>(context);
  if (--worker->asyncCommits_ < 0) worker->journal_.Fail("a commit is called back twice");
}

}  // namespace vesk::fs::soak

// One thread's producer and consumers of a topic, through the C interface of streams, checked
// against a TopicModel. Two consumers share the topic's partitions in a group, and two more read
// all of it alone, each starting "earliest" or "latest" where there is no cursor; now and then one
// of them, or the producer, is destroyed and made again, the topic gains a partition while they
// are subscribed, and it is dropped and made again, at times with a consumer subscribed before it
// is. In some rounds two more members join from processes of their own, one to be killed and one
// to leave and exit at once, and one revoke callback of a member takes 15 s. A GroupWatch holds the
// group to the liveness table of docs/architecture.md.
//
// The producer retries without limit, so no fault excuses a failed record but a drop of the topic
// (until the producer has written to the new incarnation), or a table call refused with a status
// that the library does not retry (Saboteur::Refuse), which fails commits, polls and the drops and
// makings of the topic too; those the worker repeats. A poll may report a partition whose start
// could not be read while servers fail, and a commit that a rebalance overtakes may fail: those
// are excused too. The stream's own faults are the TopicSaboteur's.
#pragma once

#include <vesk_streams.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster_fixture/cluster.h"
#include "soak/crew.h"
#include "soak/dice.h"
#include "soak/group_watch.h"
#include "soak/journal.h"
#include "soak/saboteur.h"
#include "soak/topic_model.h"
#include "soak/topic_saboteur.h"
#include "support/child_process.h"

namespace vesk::fs::soak {

// The stream, cut into tablets that the faults split, merge and move, and its topic.
inline constexpr char kStream[] = "/streams";
inline constexpr char kTopic[] = "/streams:soak";

// Used by one thread at a time, but for the callbacks that the library runs on its own.
class TopicWorker final : public Task {
 public:
  // Makes the stream, and gives the saboteur the stream's faults.
  TopicWorker(Stage& stage, int index);
  ~TopicWorker() override;

  // Ends with every record acknowledged and every reader caught up with them.
  void RunRound(Weather weather, int steps) override;
  // Drops the topic and starts afresh with new clients.
  void Clear() override;
  Tally tally() const override;
  Consumers consumers() const override;

  // The keys that the rows of each partition start with, as of the last time that the worker made
  // the topic. Thread-safe.
  std::vector<std::string> PartitionPrefixes() const;
  // How many members of the group have been destroyed, counted once the destroy has returned.
  // Thread-safe.
  uint64_t membersLeft() const { return membersLeft_; }

 private:
  struct Consumer {
    TopicWorker* worker;
    int id;
    ReaderId reader;
    bool grouped;
    bool autoCommit = false;
    streams_consumer_t handle = nullptr;
  };
  struct InFlight;

  // ---- topic_produce.cc ----
  void MakeProducer();
  void DestroyProducer();
  void Send();
  void Flush();
  static void OnSent(int32_t err, streams_producer_record_t record, int partition, int64_t offset,
                     void* context);
  void DropTopic();
  void DropTopic(bool subscribeMeanwhile);
  void Grow();
  void MakeTopic();
  void LearnPrefixes();

  // ---- topic_consume.cc ----
  void MakeConsumers();
  void MakeConsumer(Consumer& consumer);
  void DestroyConsumer(Consumer& consumer);
  void Restart();
  void RestartConsumer(Consumer& consumer);
  void Poll();
  void PollOnce(Consumer& consumer, uint64_t timeoutMillis);
  void Commit();
  void CommitPositions(Consumer& consumer);
  bool ExpectCommitted(int32_t err, const Saboteur::Window& refusals);
  // Runs `call` until it succeeds or gives one of `fine`, while refused table calls excuse its
  // failures; returns its last result.
  int Repeat(const char* what, const std::vector<int>& fine, const std::function<int()>& call);
  void CatchUp();
  // Two members of the group, each in a process of its own, which read nothing; the first ends
  // killed, the second with a destroy and an exit at once.
  void StartChildMembers();
  void EndChildMembers();
  std::string Describe(ReaderId reader);
  static void OnAssigned(streams_topic_partition_t* partitions, uint32_t count, void* context);
  static void OnRevoked(streams_topic_partition_t* partitions, uint32_t count, void* context);
  static void OnCommitted(int32_t err, streams_topic_partition_t* partitions, int64_t* offsets,
                          uint32_t count, void* context);

  void Step();
  void MakeProducerAgain();
  void ExpectOk(int32_t err, const char* what) const;

  const test::Cluster& cluster_;
  const Saboteur& faults_;
  Dice dice_;
  TopicSaboteur saboteur_;
  Journal journal_{"topic worker"};
  TopicModel model_;
  GroupWatch watch_{journal_};
  std::vector<std::unique_ptr<test::ChildProcess>> childMembers_;
  // The next revoke callback of a member takes GroupWatch::kLongestRevoke.
  std::atomic<bool> slowRevoke_ = false;
  int rounds_ = 0;

  // Any partition, then each one.
  std::array<streams_topic_partition_t, kMostPartitions + 1> partitions_{};
  streams_producer_t producer_ = nullptr;
  std::atomic<uint64_t> inFlight_ = 0;
  std::deque<Consumer> consumers_;
  int nextConsumerId_ = 0;
  ReaderId nextReader_ = 1;  // 0 is the group's.
  std::atomic<int64_t> asyncCommits_ = 0;
  std::atomic<uint64_t> membersLeft_ = 0;

  mutable std::mutex prefixesMutex_;
  std::vector<std::string> prefixes_;

  mutable std::mutex tallyMutex_;
  Tally tally_;
};

}  // namespace vesk::fs::soak

#include "soak/topic_worker.h"

#include <algorithm>
#include <memory>

#include "base/errors.h"

namespace vesk::fs::soak {

TopicWorker::TopicWorker(Stage& stage, int index)
    : cluster_(stage.cluster),
      faults_(stage.saboteur),
      dice_(stage.seed, index),
      saboteur_(stage.cluster, *this) {
  cluster_.MakeStream(kStream, /*autoCreate=*/true, kPartitions);
  saboteur_.Join(stage.saboteur);
  for (int partition = -1; partition < kMostPartitions; ++partition) {
    ExpectOk(streams_topic_partition_create(kTopic, partition, &partitions_[partition + 1]),
             "partition");
  }
  MakeTopic();
  watch_.Reset(model_.partitions());
  MakeProducer();
  MakeConsumers();
  journal_.Rest();
}

TopicWorker::~TopicWorker() {
  for (Consumer& consumer : consumers_) DestroyConsumer(consumer);
  DestroyProducer();
  for (streams_topic_partition_t tp : partitions_) streams_topic_partition_destroy(tp);
}

// The weather changes nothing: the producer and the consumers retry whatever fails.
// The members of processes of their own join as the round begins, and end a quarter into it, so
// that the wait for the killed one's silence and the slow revoke run while the steps go on. They
// cost the round some 20 s: the first round has them, and in a run longer than the one of the
// fewest rounds, one in eight after the eighth.
void TopicWorker::RunRound(Weather, int steps) {
  const int round = rounds_++;
  const bool stalls = round == 0 || (round > 8 && dice_.OneIn(8));
  if (stalls) StartChildMembers();
  for (int i = 0; i < steps; ++i) {
    // The next rebalance's revoke takes long, among the members of this process alone: one that
    // the group dropped meanwhile would have a successor that reads what it still holds.
    if (stalls && i == steps / 4) {
      EndChildMembers();
      slowRevoke_ = true;
    }
    // A member leaves and joins again, so that the other gives up part of its share: a revoke
    // that a member of the group may well never see otherwise in a short run.
    if (stalls && slowRevoke_ && (i == steps / 4 || i == steps / 2)) {
      // The members come first.
      const auto members = std::ranges::count_if(consumers_, &Consumer::grouped);
      RestartConsumer(consumers_[dice_.Below(static_cast<size_t>(members))]);
    }
    Step();
  }
  if (!childMembers_.empty()) EndChildMembers();
  Flush();
  CatchUp();
  watch_.Check();
  {
    const std::lock_guard lock(tallyMutex_);
    tally_.steps += steps;
  }
  journal_.Rest();
}

// The consumers read the new incarnation of the topic from its beginning, and the group commits
// nothing of it yet.
void TopicWorker::Clear() {
  for (Consumer& consumer : consumers_) DestroyConsumer(consumer);
  DestroyProducer();
  DropTopic(/*subscribeMeanwhile=*/false);
  model_.Reset();
  watch_.Reset(model_.partitions());
  MakeProducer();
  for (Consumer& consumer : consumers_) MakeConsumer(consumer);
  journal_.Rest();
}

void TopicWorker::Step() {
  struct Kind {
    void (TopicWorker::*run)();
    size_t percent;
  };
  static constexpr Kind kKinds[] = {
      {&TopicWorker::Send, 35},
      {&TopicWorker::Poll, 45},
      {&TopicWorker::Commit, 8},
      {&TopicWorker::Flush, 4},
      {&TopicWorker::Restart, 4},
      {&TopicWorker::DropTopic, 1},
      {&TopicWorker::MakeProducerAgain, 2},
      {&TopicWorker::Grow, 1},
  };
  size_t roll = dice_.Below(100);
  const Kind* kind = kKinds;
  for (; roll >= kind->percent; ++kind) roll -= kind->percent;
  (this->*kind->run)();
}

void TopicWorker::MakeProducerAgain() {
  DestroyProducer();
  MakeProducer();
}

int TopicWorker::Repeat(const char* what, const std::vector<int>& fine,
                        const std::function<int()>& call) {
  while (true) {
    const Saboteur::Window refusals = faults_.OpenRefusalWindow();
    const int err = call();
    if (err == 0 || std::ranges::find(fine, err) != fine.end()) return err;
    if (!faults_.RefusalExcuses(refusals)) return err;
    journal_.Note("  %s gave %d (%s) under refused table calls; again", what, err, STRERROR(err));
    const std::lock_guard lock(tallyMutex_);
    ++tally_.excusedErrors;
  }
}

void TopicWorker::ExpectOk(int32_t err, const char* what) const {
  if (err != 0) journal_.Fail("%s gave %d (%s)", what, err, STRERROR(err));
}

Tally TopicWorker::tally() const {
  const std::lock_guard lock(tallyMutex_);
  Tally tally = tally_;
  tally.figures["records acknowledged"] = model_.acknowledged();
  tally.figures["replays before a commit"] = model_.replays();
  tally.figures["messages read again after a rebalance or restart"] = model_.readAgain();
  tally.figures["copies after lost replies"] = model_.copies();
  tally.figures["records whose outcome is not known"] = model_.outcomesUnknown();
  tally.figures["reads while a partition changes hands"] = model_.handedOver();
  tally.figures["records left unread before a latest start"] = model_.passedOver();
  tally.figures["records told that they failed and not stored"] = model_.failed();
  tally.figures["messages handed out by two live owners at once"] = watch_.readByTwo();
  tally.figures["longest time without an owner, ms"] = watch_.longestWithoutOwner();
  return tally;
}

Task::Consumers TopicWorker::consumers() const {
  Consumers counts{.open = static_cast<int64_t>(consumers_.size())};
  for (const Consumer& consumer : consumers_) counts.autoCommitting += consumer.autoCommit;
  return counts;
}

const Crew kTopics{"topics", 1, [](Stage& stage, int index) -> std::unique_ptr<Task> {
                     return std::make_unique<TopicWorker>(stage, index);
                   }};

}  // namespace vesk::fs::soak

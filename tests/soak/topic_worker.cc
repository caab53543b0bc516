#include "soak/topic_worker.h"

#include "base/errors.h"

namespace vesk::fs::soak {
namespace {

constexpr uint64_t kDiceStream = 2000;

}  // namespace

TopicWorker::TopicWorker(const test::Cluster& cluster, uint64_t seed)
    : cluster_(cluster), dice_(seed, kDiceStream) {
  cluster_.MakeStream(kStream, /*autoCreate=*/true, kPartitions);
  for (int partition = -1; partition < kPartitions; ++partition) {
    ExpectOk(streams_topic_partition_create(kTopic, partition, &partitions_[partition + 1]),
             "partition");
  }
  MakeTopic();
  MakeProducer();
  MakeConsumers();
  journal_.Rest();
}

TopicWorker::~TopicWorker() {
  for (Consumer& consumer : consumers_) DestroyConsumer(consumer);
  DestroyProducer();
  for (streams_topic_partition_t tp : partitions_) streams_topic_partition_destroy(tp);
}

void TopicWorker::RunRound(Weather weather, int steps) {
  weather_ = weather;
  for (int i = 0; i < steps; ++i) Step();
  Flush();
  CatchUp();
  {
    const std::lock_guard lock(totalsMutex_);
    totals_.steps += steps;
  }
  journal_.Rest();
}

// The consumers read the new incarnation of the topic from its beginning, and the group commits
// nothing of it yet.
void TopicWorker::Clear() {
  for (Consumer& consumer : consumers_) DestroyConsumer(consumer);
  DestroyProducer();
  DropTopic();
  model_.Reset();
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
      {&TopicWorker::Send, 35},    {&TopicWorker::Poll, 45},       {&TopicWorker::Commit, 8},
      {&TopicWorker::Flush, 4},    {&TopicWorker::Restart, 4},     {&TopicWorker::DropTopic, 1},
      {&TopicWorker::MakeProducerAgain, 3},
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

void TopicWorker::ExpectOk(int32_t err, const char* what) const {
  if (err != 0) journal_.Fail("%s gave %d (%s)", what, err, STRERROR(err));
}

TopicWorker::Totals TopicWorker::totals() const {
  const std::lock_guard lock(totalsMutex_);
  Totals totals = totals_;
  totals.acknowledged = model_.acknowledged();
  return totals;
}

}  // namespace vesk::fs::soak

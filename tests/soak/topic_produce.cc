// The topic worker's producer, and the drops of its topic.

#include <cerrno>
#include <string>

#include "base/errors.h"
#include "base/string_printf.h"
#include "soak/topic_worker.h"
#include "stream/tovrin_admin.h"
#include "tovrinserver.pb.h"

namespace vesk::fs::soak {
namespace {

constexpr size_t kLongestFiller = 3000;
constexpr size_t kMostRecordsAtOnce = 40;
// A row holds at most 64 records, so that a burst makes puts of several rows.
constexpr size_t kLongestBurst = 250;

}  // namespace

// Owns itself from the send until its callback, which frees it.
struct TopicWorker::InFlight {
  TopicWorker* worker;
  TopicModel::Send send;
  Saboteur::Window refusals;
  Saboteur::Window losses;
  streams_producer_record_t record = nullptr;
};

void TopicWorker::MakeProducer() {
  streams_config_t config = nullptr;
  ExpectOk(streams_config_create(&config), "config");
  // Short waits, so that rows of few records are written too, and flushers side by side or not.
  const std::string wait = std::to_string(dice_.OneOf<int>({1, 20, 200}));
  ExpectOk(streams_config_set(config, "streams.buffer.max.time.ms", wait.c_str()), "wait");
  ExpectOk(streams_config_set(config, "streams.parallel.flushers.per.partition",
                              dice_.OneIn(2) ? "true" : "false"),
           "flushers");
  journal_.Note("make a producer, writing after %s ms", wait.c_str());
  ExpectOk(streams_producer_create(config, &producer_), "producer");
  ExpectOk(streams_config_destroy(config), "config");
}

// With records still on their way: every one of them is written and called back first.
void TopicWorker::DestroyProducer() {
  journal_.Note("destroy the producer, %lu records on their way", inFlight_.load());
  ExpectOk(streams_producer_destroy(producer_), "destroy");
  producer_ = nullptr;
  if (inFlight_ != 0) journal_.Fail("%lu records are not called back", inFlight_.load());
}

void TopicWorker::Send() {
  // A burst goes to one partition, for puts of several rows.
  const bool burst = dice_.OneIn(4);
  const size_t records = burst ? dice_.Between(kMostRecordsAtOnce, kLongestBurst)
                               : dice_.Between(1, kMostRecordsAtOnce);
  const int partitions = model_.partitions();
  const int partition = burst ? static_cast<int>(dice_.Below(partitions))
                              : static_cast<int>(dice_.Below(partitions + 1)) - 1;
  journal_.Note("send %zu records to partition %d", records, partition);
  for (size_t i = 0; i < records; ++i) {
    const bool keyed = partition < 0 ? dice_.OneIn(2) : dice_.OneIn(5);
    const size_t filler = dice_.OneIn(10) ? dice_.Below(kLongestFiller) : dice_.Below(100);
    auto* flight = new InFlight{this, model_.NewRecord(partition, keyed, filler),
                                faults_.OpenRefusalWindow(), faults_.OpenLossWindow()};
    const TopicModel::Send& send = flight->send;
    ExpectOk(streams_producer_record_create(
                 partitions_[partition + 1], send.key.empty() ? nullptr : send.key.data(),
                 static_cast<uint32_t>(send.key.size()), send.value.data(),
                 static_cast<uint32_t>(send.value.size()), &flight->record),
             "record");
    ++inFlight_;
    // A refused send has been called back too, which the model judges.
    (void)streams_producer_send(producer_, flight->record, OnSent, flight);
  }
  const std::lock_guard lock(tallyMutex_);
  tally_.figures["records sent"] += records;
}

void TopicWorker::OnSent(int32_t err, streams_producer_record_t record, int partition,
                         int64_t offset, void* context) {
  auto* flight = static_cast<InFlight*>(context);
  TopicWorker& worker = *flight->worker;
  if (record != flight->record) worker.journal_.Fail("a callback names another record");
  const TopicModel::Excuses excuses = {.mayRepeat = worker.faults_.LossExcuses(flight->losses)};
  if (!worker.model_.Acknowledge(worker.journal_, flight->send.id, err, partition, offset,
                                 excuses) &&
      !worker.faults_.RefusalExcuses(flight->refusals)) {
    worker.journal_.Fail("record %lu failed with %d (%s)", flight->send.id, err, STRERROR(err));
  }
  if (err != 0) {
    const std::lock_guard lock(worker.tallyMutex_);
    ++worker.tally_.excusedErrors;
  }
  if (streams_producer_record_destroy(record) != 0) worker.journal_.Fail("a record stays in use");
  delete flight;
  --worker.inFlight_;
}

void TopicWorker::Flush() {
  journal_.Note("flush, %lu records on their way", inFlight_.load());
  ExpectOk(streams_producer_flush(producer_), "flush");
  if (inFlight_ != 0) journal_.Fail("%lu records are not called back", inFlight_.load());
}

// Records on their way meanwhile may land in either incarnation, or fail. A consumer made while the
// topic is gone finds it later, and reads it from its beginning.
void TopicWorker::DropTopic() { DropTopic(/*subscribeMeanwhile=*/dice_.OneIn(2)); }

void TopicWorker::DropTopic(bool subscribeMeanwhile) {
  journal_.Note("drop %s", kTopic);
  model_.BeginDrop();
  TovrinAdmin admin(nullptr, nullptr);
  // A delete whose reply was lost finds its work done.
  const int err = Repeat("the drop", {ENOENT}, [&] { return admin.DeleteTopic(kTopic); });
  if (err != 0 && err != ENOENT) journal_.Fail("the drop gave %d (%s)", err, STRERROR(err));
  if (subscribeMeanwhile) {
    Consumer& consumer = dice_.Among(consumers_);
    DestroyConsumer(consumer);
    MakeConsumer(consumer);
    const std::lock_guard lock(tallyMutex_);
    ++tally_.figures["consumers subscribed before their topic is made"];
  }
  MakeTopic();
  model_.EndDrop();
  // The members learn of the new incarnation when they read the topic anew.
  watch_.Reset(model_.partitions());
  const std::lock_guard lock(tallyMutex_);
  ++tally_.figures["topic drops"];
}

// While the consumers are subscribed. The producer is made again, and so knows the new partition
// at once, while the consumers learn of it only when they read the topic anew.
void TopicWorker::Grow() {
  const int partitions = model_.partitions();
  if (partitions == kMostPartitions) return;
  DestroyProducer();
  journal_.Note("grow %s to %d partitions", kTopic, partitions + 1);
  model_.Grow();
  TovrinAdmin admin(nullptr, nullptr);
  // Raising a topic to the partitions that it has already is done.
  ExpectOk(Repeat("the growth", {}, [&] { return admin.EditTopic(kTopic, partitions + 1); }),
           "growing the topic");
  LearnPrefixes();
  watch_.Partitions(partitions + 1);
  MakeProducer();
  const std::lock_guard lock(tallyMutex_);
  ++tally_.figures["topic growths"];
}

// The producer may have made it first.
void TopicWorker::MakeTopic() {
  journal_.Note("make %s", kTopic);
  TovrinAdmin admin(nullptr, nullptr);
  const int err =
      Repeat("making it", {EEXIST}, [&] { return admin.CreateTopic(kTopic, kPartitions); });
  if (err != 0 && err != EEXIST) journal_.Fail("making it gave %d (%s)", err, STRERROR(err));
  LearnPrefixes();
}

void TopicWorker::LearnPrefixes() {
  TovrinAdmin admin(nullptr, nullptr);
  TovrinTopicMetaEntry entry;
  ExpectOk(Repeat("reading the topic", {}, [&] { return admin.GetTopicMetaEntry(kTopic, &entry); }),
           "reading the topic");
  std::vector<std::string> prefixes;
  for (const int32_t feed : entry.feedids()) {
    const std::string topic = std::string(kTopic).substr(std::string(kStream).size() + 1);
    prefixes.push_back(StringPrintf("\x03p%03xt%s:%08x", feed, topic.c_str(), entry.topicuniq()));
  }
  const std::lock_guard lock(prefixesMutex_);
  prefixes_ = std::move(prefixes);
}

std::vector<std::string> TopicWorker::PartitionPrefixes() const {
  const std::lock_guard lock(prefixesMutex_);
  return prefixes_;
}

}  // namespace vesk::fs::soak

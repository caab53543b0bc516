// streams_producer_* and streams_producer_record_*: a C program's producer, and records that point
// at the program's own topic partition, key and value.

#include "stream/producer.h"

#include <vesk_streams.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "api/boundary.h"
#include "api/streams/handles.h"
#include "stream/producer_record.h"
#include "stream/streams_config.h"
#include "stream/topic_feed.h"
#include "trace/trace.h"

namespace vesk::fs::streams_api {
namespace {

// A C record also remembers the program's callback, which the producer's own callback forwards
// to with the program's handle.
class CRecord final : public ProducerRecordC {
 public:
  using ProducerRecordC::ProducerRecordC;

  streams_producer_cb callback = nullptr;
};

void ForwardCallback(int32_t err, ProducerRecordCommon* record, int32_t partition, int64_t offset,
                     void* ctx) {
  auto* const sent = static_cast<CRecord*>(record);
  // The program may send the record again from its callback, which sets a new one.
  const streams_producer_cb callback = sent->callback;
  CallBack(callback, err, ToHandle(sent), partition, offset, ctx);
}

using ProducerHandle = Handle<TovrinProducer>;
using ProducerRecordHandle = Handle<CRecord>;

}  // namespace

extern "C" {

int32_t streams_producer_create(streams_config_t config, streams_producer_t* producer) {
  if (const int err = CreateRefused(__func__)) return err;
  if (producer == nullptr) return Refuse("Producer is NULL");
  std::optional<HandleCall> held;
  const TovrinConfig* settings = nullptr;
  if (const int err = SettingsOf(config, __func__, &held, &settings)) return err;
  return AsProcessUser([&] {
    auto* engine = new TovrinProducer(settings, nullptr, nullptr);
    EnterHandle(ToHandle(engine), kProducerKind);
    *producer = ToHandle(engine);
    return 0;
  });
}

int32_t streams_producer_destroy(streams_producer_t producer) {
  if (producer == nullptr) return Refuse("Producer is NULL");
  TovrinProducer* engine = nullptr;
  TovrinProducer::HandleClose close;
  {
    const ProducerHandle checked(producer, kProducerKind);
    if (const int err = checked.Check(__func__)) return err;
    engine = checked.get();
    // The last flush would wait for the callback that this thread is running.
    if (TovrinProducer::CallingBack::OnThisThread(engine)) {
      return AsProcessUser([&] { return engine->Close(nullptr); });
    }
    // Past its check, this call meets another close only when both came at once.
    if (close.Begin(producer, kProducerKind) != 0) {
      return Refuse("streams_producer_destroy: the producer handle is being closed");
    }
  }
  return AsProcessUser([&] { return close.Finish(engine, nullptr); });
}

int32_t streams_producer_send(streams_producer_t producer, streams_producer_record_t record,
                              streams_producer_cb callback, void* cb_ctx) {
  if (producer == nullptr) return Refuse("producer handle is NULL");
  if (record == nullptr) return Refuse("record handle is NULL");
  if (callback == nullptr) return Refuse("callback is NULL");
  const ProducerHandle engine(producer, kProducerKind);
  if (const int err = engine.Check(__func__)) return err;
  const ProducerRecordHandle sent(record, kProducerRecordKind);
  if (const int err = sent.Check(__func__)) return err;
  // One look that also takes the record, so that of two sends at once only one queues it.
  if (!sent->TryMarkAsInUse()) {
    return Refuse("Cannot send the record again before callback is returned");
  }
  sent->callback = callback;
  const int err = AsProcessUser(
      [&] { return engine->Send(sent.get(), ForwardCallback, cb_ctx, nullptr, nullptr); });
  if (err != 0) {
    // Not queued: no callback would come, so the program hears of it twice.
    sent->ResetInUse();
    CallBack(callback, err, record, -1, -1, cb_ctx);
  }
  return err;
}

int32_t streams_producer_flush(streams_producer_t producer) {
  if (producer == nullptr) return Refuse("producer handle is NULL");
  const ProducerHandle engine(producer, kProducerKind);
  if (const int err = engine.Check(__func__)) return err;
  return AsProcessUser([&] { return engine->Flush(nullptr); });
}

int32_t streams_producer_get_num_partitions(streams_producer_t producer, const char* topic_name,
                                            int* num_partitions) {
  if (producer == nullptr) return Refuse("producer handle is NULL");
  if (topic_name == nullptr) return Refuse("topic name is NULL");
  if (num_partitions == nullptr) return Refuse("num_partitions is NULL");
  const ProducerHandle engine(producer, kProducerKind);
  if (const int err = engine.Check(__func__)) return err;
  *num_partitions = 0;
  int32_t count = 0;
  const int err = AsProcessUser([&] {
    return engine->GetNumPartitions(StringRef(topic_name, std::strlen(topic_name)), &count,
                                    nullptr);
  });
  if (err != 0) {
    TRACE(StreamsProducer, Err, "fetching topic %s metadata failed (err %d)", topic_name, err);
    return err;
  }
  *num_partitions = count;
  return 0;
}

int32_t streams_producer_record_create(streams_topic_partition_t tp, const void* key,
                                       uint32_t key_size, const void* value, uint32_t value_size,
                                       streams_producer_record_t* record) {
  if (tp == nullptr) return Refuse("topic partition is NULL");
  if (value == nullptr) return Refuse("value is NULL");
  if (value_size == 0) return Refuse("value size is 0");
  if (key_size > 0 && key == nullptr) return Refuse("key is NULL");
  if (key_size == 0 && key != nullptr) return Refuse("key is not NULL, but size is zero");
  if (record == nullptr) return Refuse("producer record is NULL");
  PartitionHandle feed;
  if (const int err = feed.Enter(tp, __func__)) return err;
  // A record is made in memory alone: no request goes out, so the thread's identity plays no part.
  return GuardedCode([&] {
    TovrinTopicFeed* partition = feed.get();
    if (feed.lent()) {
      // The consumer frees its partitions when it likes: the record names a copy of its own,
      // which no caller holds and which goes with the record, as a destroyed partition does.
      const std::string stream(partition->streamName());
      const std::string name = stream + ":" + std::string(partition->topicName());
      partition = new TovrinTopicFeed(name, stream.size(), name.size() - stream.size() - 1,
                                      partition->topicFeedID(), /*copyMem=*/true,
                                      /*cacheSendBuffer=*/true);
    }
    auto* made = new CRecord(partition, key, key_size, value, value_size);
    HoldForRecord(partition);
    if (feed.lent()) (void)DestroyedUnlessRecordsHold(partition);
    EnterHandle(ToHandle(made), kProducerRecordKind);
    *record = ToHandle(made);
    return 0;
  });
}

int32_t streams_producer_record_get_key(streams_producer_record_t record, const void** key,
                                        uint32_t* key_size) {
  if (record == nullptr) return Refuse("producer record is NULL");
  if (key == nullptr) return Refuse("key is NULL");
  if (key_size == nullptr) return Refuse("key size is NULL");
  const ProducerRecordHandle sent(record, kProducerRecordKind);
  if (const int err = sent.Check(__func__)) return err;
  *key = sent->key();
  *key_size = sent->keySz();
  return 0;
}

int32_t streams_producer_record_get_value(streams_producer_record_t record, const void** value,
                                          uint32_t* value_size) {
  if (record == nullptr) return Refuse("producer record is NULL");
  if (value == nullptr) return Refuse("value is NULL");
  if (value_size == nullptr) return Refuse("value size is NULL");
  const ProducerRecordHandle sent(record, kProducerRecordKind);
  if (const int err = sent.Check(__func__)) return err;
  *value = sent->value();
  *value_size = sent->valueSz();
  return 0;
}

int32_t streams_producer_record_get_topic_partition(streams_producer_record_t record,
                                                    streams_topic_partition_t* tp) {
  if (record == nullptr) return Refuse("producer record is NULL");
  if (tp == nullptr) return Refuse("topic_partition_t is NULL");
  const ProducerRecordHandle sent(record, kProducerRecordKind);
  if (const int err = sent.Check(__func__)) return err;
  *tp = ToHandle(sent->topicFeed());
  return 0;
}

int32_t streams_producer_record_destroy(streams_producer_record_t record) {
  if (record == nullptr) return Refuse("producer record is NULL");
  CRecord* done = nullptr;
  {
    ProducerRecordHandle sent(record, kProducerRecordKind);
    if (const int err = sent.Check(__func__)) return err;
    const auto notSent = [&] {
      return sent->inUse() ? Refuse("Cannot destroy the record before the callback is returned")
                           : 0;
    };
    if (const int err = notSent()) return err;
    // A send that came in before the close began may have taken the record since that look: the
    // close waits for it to leave and lets no call in after, so a second look, made then, holds.
    if (const int err =
            CloseHandleOf(sent.call(), record, kProducerRecordKind, __func__, notSent)) {
      return err;
    }
    done = sent.get();
  }
  TovrinTopicFeed* const feed = done->topicFeed();
  delete done;
  if (ReleaseForRecord(feed)) DeleteTopicPartition(feed);
  return 0;
}

}  // extern "C"
}  // namespace vesk::fs::streams_api

// streams_consumer_record_* and streams_msg_*: one partition's share of a poll and its messages.
// Keys, values and producer names point into the poll's buffer, which lives until the poll's last
// record is destroyed.

#include <vesk_streams.h>

#include <cstdint>

#include "api/boundary.h"
#include "api/streams/handles.h"
#include "stream/result_set.h"

namespace vesk::fs::streams_api {
namespace {

using ConsumerRecordHandle = Handle<ListenerResultSetFeed>;

// The checks of the message accessors after the out pointers: the record, then the index.
int CheckMessage(const ConsumerRecordHandle& feed, uint32_t index, const char* function) {
  if (const int err = feed.Check(function)) return err;
  if (index >= feed->numMsgs()) return Refuse("Invalid message index");
  return 0;
}

}  // namespace

extern "C" {

int32_t streams_consumer_record_get_topic_partition(streams_consumer_record_t record,
                                                    streams_topic_partition_t* partition) {
  if (record == nullptr) return Refuse("consumer record is NULL");
  if (partition == nullptr) return Refuse("topic partition is NULL");
  const ConsumerRecordHandle feed(record, kConsumerRecordKind);
  if (const int err = feed.Check(__func__)) return err;
  // The handle the poll reported the partition under: the consumer's own for a partition it
  // reads, or the one of a report, built from the full name; both live as long as the record.
  *partition = ToHandle(feed->topicFeed());
  return 0;
}

int32_t streams_consumer_record_get_message_count(streams_consumer_record_t record,
                                                  uint32_t* count) {
  if (record == nullptr) return Refuse("consumer record is NULL");
  if (count == nullptr) return Refuse("num msg is NULL");
  const ConsumerRecordHandle feed(record, kConsumerRecordKind);
  if (const int err = feed.Check(__func__)) return err;
  *count = feed->numMsgs();
  return 0;
}

int32_t streams_consumer_record_destroy(streams_consumer_record_t record) {
  if (record == nullptr) return Refuse("consumer record is NULL");
  ListenerResultSetFeed* feed = nullptr;
  {
    const ConsumerRecordHandle checked(record, kConsumerRecordKind);
    if (const int err = checked.Check(__func__)) return err;
    feed = checked.get();
  }
  if (const int err = CloseHandleOf(record, kConsumerRecordKind, __func__)) return err;
  TovrinTopicFeed* const partition = feed->topicFeed();
  GiveBack(&partition, 1);
  return GuardedCode([&] {
    ListenerResultSet* const resultSet = feed->parentResultSet();
    if (resultSet->ReleaseRecord()) delete resultSet;
    return 0;
  });
}

int32_t streams_msg_get_key(streams_consumer_record_t record, uint32_t index, void** key,
                            uint32_t* size) {
  if (record == nullptr) return Refuse("consumer record is NULL");
  if (key == nullptr) return Refuse("key is NULL");
  if (size == nullptr) return Refuse("key size is NULL");
  const ConsumerRecordHandle feed(record, kConsumerRecordKind);
  if (const int err = CheckMessage(feed, index, __func__)) return err;
  const char* bytes = nullptr;
  feed->GetMsgKey(index, &bytes, size);
  // The C interface hands the bytes out as the caller's to read; they are never written.
  *key = const_cast<char*>(bytes);
  return 0;
}

int32_t streams_msg_get_value(streams_consumer_record_t record, uint32_t index, void** value,
                              uint32_t* size) {
  if (record == nullptr) return Refuse("consumer record is NULL");
  if (value == nullptr) return Refuse("value is NULL");
  if (size == nullptr) return Refuse("value size is NULL");
  const ConsumerRecordHandle feed(record, kConsumerRecordKind);
  if (const int err = CheckMessage(feed, index, __func__)) return err;
  const char* bytes = nullptr;
  feed->GetMsgValue(index, &bytes, size);
  *value = const_cast<char*>(bytes);
  return 0;
}

int32_t streams_msg_get_offset(streams_consumer_record_t record, uint32_t index, int64_t* offset) {
  if (record == nullptr) return Refuse("consumer record is NULL");
  if (offset == nullptr) return Refuse("offset is NULL");
  const ConsumerRecordHandle feed(record, kConsumerRecordKind);
  if (const int err = CheckMessage(feed, index, __func__)) return err;
  feed->GetMsgOffset(index, offset);
  return 0;
}

int32_t streams_msg_get_timestamp(streams_consumer_record_t record, uint32_t index,
                                  int64_t* timestamp) {
  if (record == nullptr) return Refuse("consumer record is NULL");
  if (timestamp == nullptr) return Refuse("timestamp is NULL");
  const ConsumerRecordHandle feed(record, kConsumerRecordKind);
  if (const int err = CheckMessage(feed, index, __func__)) return err;
  feed->GetMsgTimestamp(index, timestamp);
  return 0;
}

int32_t streams_msg_get_producer(streams_consumer_record_t record, uint32_t index,
                                 char** producer) {
  if (record == nullptr) return Refuse("consumer record is NULL");
  if (producer == nullptr) return Refuse("producer is NULL");
  const ConsumerRecordHandle feed(record, kConsumerRecordKind);
  if (const int err = CheckMessage(feed, index, __func__)) return err;
  StringRef name;
  feed->GetMsgProducer(index, &name);
  *producer = name.empty() ? nullptr : const_cast<char*>(name.data());
  return 0;
}

}  // extern "C"
}  // namespace vesk::fs::streams_api

// streams_topic_partition_*: the handles that name where a C program's records go.

#include <vesk_streams.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/boundary.h"
#include "api/streams/handles.h"
#include "base/text.h"
#include "stream/stream_keys.h"
#include "stream/streams_config.h"
#include "stream/topic_feed.h"

namespace vesk::fs::streams_api {
namespace {

constexpr const char* kTopicNameRule =
    "a topic is a stream's absolute path, a colon and the topic's name, 1 to 255 letters, digits, "
    "'-', '.' or '_'";

}  // namespace

extern "C" {

int32_t streams_topic_partition_create(const char* topic_name, int partition_id,
                                       streams_topic_partition_t* tp) {
  if (const int err = CreateRefused(__func__)) return err;
  if (topic_name == nullptr) return Refuse("Topic name is NULL");
  if (*topic_name == '\0') return Refuse("Topic name has length zero");
  if (partition_id < -1) return Refuse("Partition id can not be negative");
  if (tp == nullptr) return Refuse("Partition is NULL");
  const StringRef name(topic_name, std::strlen(topic_name));
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  if (CheckFullPathIsValid(name, &streamSz, &topicSz) != 0) {
    const int err = Refuse("Topic name is not valid");
    // The name is the caller's, and shown so that it cannot end the line and forge the next.
    GuardedCode([&] {
      TellStreamsRefusal("%s: %s", WithControlsEscaped(topic_name).c_str(), kTopicNameRule);
      return 0;
    });
    return err;
  }
  return GuardedCode([&] {
    auto* feed = new TovrinTopicFeed(name, streamSz, topicSz, partition_id, /*copyMem=*/true,
                                     /*cacheSendBuffer=*/true);
    EnterHandle(ToHandle(feed), kTopicPartitionKind);
    *tp = ToHandle(feed);
    return 0;
  });
}

int32_t streams_topic_partition_destroy(streams_topic_partition_t tp) {
  if (tp == nullptr) return Refuse("Topic partition is NULL");
  // A partition that the consumer lent is the consumer's to destroy.
  if (const int err = CloseHandleOf(tp, kTopicPartitionKind, __func__)) return err;
  auto* feed = static_cast<TovrinTopicFeed*>(static_cast<TovrinMagic*>(tp));
  if (DestroyedUnlessRecordsHold(feed)) DeleteTopicPartition(feed);
  return 0;
}

int32_t streams_topic_partition_get_topic_name(streams_topic_partition_t tp,
                                               const char** topic_name) {
  if (tp == nullptr) return Refuse("Topic partition is NULL");
  if (topic_name == nullptr) return Refuse("Topic name is NULL");
  PartitionHandle feed;
  if (const int err = feed.Enter(tp, __func__)) return err;
  // A handle made here owns a NUL-terminated copy of the whole name.
  *topic_name = feed.get()->originalTopicFullName().data();
  return 0;
}

int32_t streams_topic_partition_get_partition_id(streams_topic_partition_t tp, int* partition_id) {
  if (tp == nullptr) return Refuse("Topic partition is NULL");
  if (partition_id == nullptr) return Refuse("Partition id is NULL");
  PartitionHandle feed;
  if (const int err = feed.Enter(tp, __func__)) return err;
  *partition_id = feed.get()->topicFeedID();
  return 0;
}

}  // extern "C"
}  // namespace vesk::fs::streams_api

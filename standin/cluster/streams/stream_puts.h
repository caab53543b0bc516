// What a put into a stream's table does beside storing rows: a row of messages under a partition's
// end key takes the partition's next sequence, and a row of a topic's old incarnation is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "standin/cluster/streams/stream_store.h"
#include "standin/cluster/tables/table_store.h"

namespace vesk::fs::standin {
struct Cluster;
}

namespace vesk::fs::standin::streams {

// A checked row of a put into a stream's table, before it is stored.
struct StreamPut {
  int status = 0;
  bool topicMetaOld = false;  // The writer's view of the topic is out of date.
  int64_t seq = 0;            // Its first message's sequence, for a row of messages.
  std::optional<MessageKeyParts> message;
  uint32_t count = 0;  // Its messages.
  std::string key;     // Where it is stored.
};

// The messages that a row's document in the family `messages` counts in "c"; 0 when it counts none
// or is not one. Reads only the bytes, so that it needs no lock.
uint32_t MessageCount(std::span<const tables::FamilyPart> parts, int32_t messages);
// The family whose documents count a row's messages.
int32_t MessagesFamily(const tables::Table& table);

// Checks a sound row of a put into `table`, a stream's, whose messages MessageCount counted as
// `count`. Not a row of messages: passes as it is.
StreamPut CheckStreamRow(Cluster& cluster, tables::Table& table, std::string_view key,
                         bool isDelete, uint32_t count);
// Stores a row of messages that CheckStreamRow passed, in the tablet that holds its key, and
// indexes it; the waiting fetches hear of it.
void StoreMessageRow(Cluster& cluster, tables::Table& table, const StreamPut& put, int64_t time,
                     std::span<const tables::FamilyPart> parts);

}  // namespace vesk::fs::standin::streams

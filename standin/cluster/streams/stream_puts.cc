#include "standin/cluster/streams/stream_puts.h"

#include <algorithm>

#include "standin/cluster/cluster.h"
#include "standin/cluster/streams/family_document.h"

namespace vesk::fs::standin::streams {
namespace {

// The messages that a row's document counts in "c"; 0 when it counts none or is not one.
uint32_t CountOf(const tables::Table& table, std::span<const tables::FamilyPart> parts) {
  const int32_t messages = FamilyId(table, "default");
  for (const tables::FamilyPart& part : parts) {
    if (part.id != messages) continue;
    Arena arena;
    const Document* document = part.document ? part.document : DecodePart(arena, part.bytes);
    const DocValue* count = document ? document->GetValueAtPath("c") : nullptr;
    if (!count || !IsIntegerType(count->GetType()) || count->INT64Value() < 1) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(count->INT64Value(), UINT32_MAX));
  }
  return 0;
}

}  // namespace

StreamPut CheckStreamRow(Cluster& cluster, tables::Table& table, std::string_view key,
                         std::span<const tables::FamilyPart> parts, bool isDelete) {
  StreamPut put;
  put.key = key;
  put.message = ParseMessageKey(key);
  if (!put.message) return put;
  Stream* stream = cluster.streams.FindStream(table.fid);
  if (isDelete) {
    // The row goes as any row of a document table does, and its messages leave the partition's
    // index, whose sequences go on where they were.
    if (Feed* feed = stream ? StreamStore::FindFeed(*stream, put.message->prefix) : nullptr) {
      feed->rows.erase(put.message->seq);
    }
    put.message.reset();
    return put;
  }
  const std::optional<TopicMeta> topic =
      stream ? StreamStore::FindTopic(*stream, put.message->topic) : std::nullopt;
  // A writer that names a topic's incarnation or partition that is not the current one has read
  // its metadata before a delete, a re-creation or a change: it is told to read it again.
  if (!topic || topic->isDeleted || topic->uniq != put.message->uniq ||
      std::ranges::find(topic->feedIds, static_cast<int32_t>(put.message->feed)) ==
          topic->feedIds.end()) {
    return {.status = ENOENT, .topicMetaOld = true};
  }
  put.count = CountOf(table, parts);
  if (put.count == 0) return {.status = EINVAL};
  if (put.message->seq == kSeqInfinity) {
    put.message->seq = StreamStore::FeedFor(*stream, *put.message).nextSeq;
    put.key = MessageKey(put.message->prefix, put.message->seq);
  }
  // The end key's sequence names no message, so a row's messages end before it.
  if (put.message->seq > kSeqInfinity - static_cast<int64_t>(put.count)) return {.status = EINVAL};
  put.seq = put.message->seq;
  return put;
}

void StoreMessageRow(Cluster& cluster, tables::Table& table, const StreamPut& put, int64_t time,
                     std::span<const tables::FamilyPart> parts) {
  tables::TableStore::TabletOf(table, put.key).rows.Put(put.key, time, parts, /*isJson=*/true);
  size_t bytes = 0;
  for (const tables::FamilyPart& part : parts) bytes += part.bytes.size();
  Stream* stream = cluster.streams.FindStream(table.fid);
  MessageKeyParts where = *put.message;
  where.prefix = std::string_view(put.key).substr(0, put.key.size() - kSeqWidth);
  cluster.streams.Record(*stream, where, put.count, time, bytes + put.key.size());
}

}  // namespace vesk::fs::standin::streams

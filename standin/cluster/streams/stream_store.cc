/*
 * Encodes and decodes the keys of a stream's table and keeps an index in memory of the message
 * rows in each partition. FindStream ties an index to its table, and most other methods work on
 * the Stream it returns. For a row sent under the end key, CheckStreamRow takes the partition's
 * next sequence; once the row is stored, Record indexes it, moves that sequence on and calls the
 * put hooks. Topic metadata is not indexed: FindTopic reads it from the table's rows at each call.
 */
#include "standin/cluster/streams/stream_store.h"

#include <charconv>
#include <cstdio>

#include "standin/cluster/commands.h"
#include "standin/cluster/node.h"
#include "standin/cluster/streams/family_document.h"

namespace vesk::fs::standin::streams {
namespace {

// Pads with zeros to `width` but does not cut a longer number. The buffer holds the 16 digits of
// any 64-bit value and the terminator.
std::string Hex(uint64_t value, size_t width) {
  char digits[24];
  std::snprintf(digits, sizeof(digits), "%0*llx", static_cast<int>(width),
                static_cast<unsigned long long>(value));
  return digits;
}

// A number of exactly `width` lower-case hexadecimal digits.
template <typename Number>
std::optional<Number> ReadHex(std::string_view text) {
  uint64_t value = 0;
  for (const char c : text) {
    // Upper-case digits are refused because from_chars would take them, and the key built again
    // from the number would then differ from the one read.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.begin(), text.end(), value, 16);
  // Empty text and a number too large for 64 bits end here as errors.
  if (error != std::errc() || end != text.end()) return std::nullopt;
  return static_cast<Number>(value);
}

}  // namespace

std::string FeedPrefix(uint32_t feed, std::string_view topic, int32_t uniq) {
  std::string prefix(1, kStringKeyType);
  prefix += 'p';
  prefix += Hex(feed, kFeedWidth);
  prefix += 't';
  prefix += topic;
  prefix += ':';
  // The cast to 32 bits first makes -1 the eight digits ffffffff; widened directly it would become
  // sixteen and break the fixed width.
  prefix += Hex(static_cast<uint32_t>(uniq), kUniqWidth);
  return prefix;
}

// The fixed width and lower-case digits make the keys of one partition sort by sequence, which
// WrittenPast relies on.
std::string MessageKey(std::string_view feedPrefix, int64_t seq) {
  return std::string(feedPrefix) + Hex(static_cast<uint64_t>(seq), kSeqWidth);
}

// The "T" where message keys have "p" keeps the two kinds apart, and ParseMessageKey refuses these
// keys.
std::string TopicMetaKey(std::string_view topic) {
  std::string key(1, kStringKeyType);
  key += 'T';
  key += topic;
  return key;
}

// Finds the parts by their fixed widths from both ends, never by searching for a separator, so a
// topic may itself contain "t" or ":".
std::optional<MessageKeyParts> ParseMessageKey(std::string_view key) {
  // The byte, "p", feed, "t", at least nothing of a topic, ":", uniq and seq.
  constexpr size_t kFixed = 1 + 1 + kFeedWidth + 1 + 1 + kUniqWidth + kSeqWidth;
  if (key.size() < kFixed || key[0] != kStringKeyType || key[1] != 'p' ||
      key[2 + kFeedWidth] != 't' || key[key.size() - kSeqWidth - kUniqWidth - 1] != ':') {
    return std::nullopt;
  }
  const auto feed = ReadHex<uint32_t>(key.substr(2, kFeedWidth));
  const auto uniq = ReadHex<uint32_t>(key.substr(key.size() - kSeqWidth - kUniqWidth, kUniqWidth));
  const auto seq = ReadHex<uint64_t>(key.substr(key.size() - kSeqWidth));
  // The bound keeps the sequence within int64_t. The end key itself still parses, as
  // CheckStreamRow has to recognize it.
  if (!feed || !uniq || !seq || *seq > static_cast<uint64_t>(kSeqInfinity)) return std::nullopt;
  MessageKeyParts parts;
  parts.prefix = key.substr(0, key.size() - kSeqWidth);
  parts.feed = *feed;
  parts.topic = key.substr(3 + kFeedWidth, key.size() - kFixed);
  parts.uniq = static_cast<int32_t>(*uniq);
  parts.seq = static_cast<int64_t>(*seq);
  return parts;
}

// The store owns the result. A later call may destroy it, when the table is gone, is no stream's
// any more or has been replaced, so callers should look it up again and not keep it.
Stream* StreamStore::FindStream(const Fid& tableFid) {
  tables::Table* table = tables_.FindTable(tableFid);
  if (!table || !table->schema.attr.istovrintable()) {
    streams_.erase(tableFid);
    return nullptr;
  }
  std::unique_ptr<Stream>& stream = streams_[tableFid];
  // Another table under the same fid starts with an empty index, since the old rows are not in it.
  if (!stream || stream->table != table) {
    stream = std::make_unique<Stream>();
    stream->table = table;
  }
  return stream.get();
}

Stream* StreamStore::FindStream(std::string_view path) {
  const Node* node = Find(store_, Locate(store_, std::string(path), /*makeParents=*/false));
  return node ? FindStream(node->fid) : nullptr;
}

Stream* StreamStore::StreamOf(const tables::Tablet& tablet) {
  return tablet.table ? FindStream(tablet.table->fid) : nullptr;
}

Feed* StreamStore::FindFeed(Stream& stream, std::string_view prefix) {
  const auto found = stream.feeds.find(std::string(prefix));
  return found == stream.feeds.end() ? nullptr : &found->second;
}

// Whether the key that the partition's next message would get is already at or past `end`. With a
// next sequence of 8, an end at sequence 8 gives true and one at 9 gives false. An empty `end`
// sets no limit.
bool StreamStore::WrittenPast(Stream& stream, std::string_view key, std::string_view end) {
  if (end.empty()) return false;
  const std::optional<MessageKeyParts> parts = ParseMessageKey(key);
  if (!parts) return false;
  const Feed* feed = FindFeed(stream, parts->prefix);
  // A partition without an index entry counts as unwritten, with 1 as its next sequence.
  return MessageKey(parts->prefix, feed ? feed->nextSeq : 1) >= end;
}

// Empty when the family, the row or its document "v" is missing. A field that is missing or of
// another type keeps TopicMeta's default instead of failing the lookup.
std::optional<TopicMeta> StreamStore::FindTopic(Stream& stream, std::string_view topic) {
  const tables::Table& table = *stream.table;
  const int32_t family = FamilyId(table, "topicMeta");
  if (family == 0) return std::nullopt;
  const std::string key = TopicMetaKey(topic);
  Arena arena;
  const Document* document =
      ReadFamily(arena, table, tables::TableStore::TabletOf(*stream.table, key).rows, key, family);
  const DocValue* meta = document ? document->GetValueAtPath("v") : nullptr;
  if (!meta || meta->GetType() != FIELD_TYPE_DOCUMENT) return std::nullopt;
  const Document& fields = *meta->nested();
  TopicMeta found;
  if (const DocValue* uniq = fields.GetValueAtPath("topicUniq");
      uniq && IsIntegerType(uniq->GetType())) {
    found.uniq = static_cast<int32_t>(uniq->INT64Value());
  }
  if (const DocValue* seq = fields.GetValueAtPath("updateSeq");
      seq && IsIntegerType(seq->GetType())) {
    found.updateSeq = seq->INT64Value();
  }
  if (const DocValue* deleted = fields.GetValueAtPath("isDeleted");
      deleted && deleted->GetType() == FIELD_TYPE_BOOL) {
    found.isDeleted = deleted->BoolValue();
  }
  const DocValue* feeds = fields.GetValueAtPath("feedIds");
  if (feeds && feeds->IsArray()) {
    const Document& array = *feeds->nested();
    for (uint32_t i = 0; i < array.numChild(); ++i) {
      const DocKeyValue* element = array.GetKeyValueAtIndex(i);
      // Elements that are not integers are passed over, so the list may be shorter than the stored
      // array.
      if (element && element->value() && IsIntegerType(element->value()->GetType())) {
        found.feedIds.push_back(static_cast<int32_t>(element->value()->INT64Value()));
      }
    }
  }
  return found;
}

// The row that holds `offset`, or else the first one after it, or the end. With rows at 1 of 3
// messages and at 4 of 2, offset 2 gives the row at 1, and offset 6 gives the end.
std::map<int64_t, MessageRow>::const_iterator StreamStore::From(const Feed& feed, int64_t offset) {
  auto at = feed.rows.upper_bound(offset);
  if (at != feed.rows.begin()) {
    const auto before = std::prev(at);
    // The row before covers the sequences up to, but not including, its first plus its count.
    if (before->first + static_cast<int64_t>(before->second.count) > offset) return before;
  }
  return at;
}

tables::Tablet& StreamStore::TabletOf(Stream& stream, const MessageRow& row) {
  return tables::TableStore::TabletOf(*stream.table, row.key);
}

int StreamStore::AddPutHook(PutHook hook) {
  // Ids come from a counter and are not reused after a removal, so an old id cannot remove a newer
  // hook.
  hooks_.emplace(++lastHook_, std::move(hook));
  return lastHook_;
}

void StreamStore::RemovePutHook(int id) { hooks_.erase(id); }

// Makes the partition's entry on first use and fills in its identity only then, so that later
// calls leave its rows and next sequence alone.
Feed& StreamStore::FeedFor(Stream& stream, const MessageKeyParts& key) {
  const auto [at, added] = stream.feeds.try_emplace(std::string(key.prefix));
  Feed& feed = at->second;
  if (added) {
    feed.prefix = key.prefix;
    feed.feed = key.feed;
    feed.topic = key.topic;
    feed.uniq = key.uniq;
  }
  return feed;
}

const MessageRow& StreamStore::Record(Stream& stream, const MessageKeyParts& key, uint32_t count,
                                      int64_t time, size_t bytes) {
  Feed& feed = FeedFor(stream, key);
  // A put at a sequence already indexed replaces that entry.
  MessageRow& row = feed.rows[key.seq];
  row = {key.seq, count, time, bytes, MessageKey(key.prefix, key.seq)};
  // Storing 3 messages at 5 makes the next sequence 8. The maximum keeps a rewrite of an earlier
  // row from moving it back and handing out sequences twice.
  feed.nextSeq = std::max(feed.nextSeq, key.seq + static_cast<int64_t>(count));
  // Hooks run last, when the row and the next sequence are both in place. They must not add or
  // remove hooks, as this loop is still going through them.
  for (auto& [id, hook] : hooks_) hook(stream, feed, row);
  return row;
}

}  // namespace vesk::fs::standin::streams

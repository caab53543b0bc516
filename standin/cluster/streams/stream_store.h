// The streams of the cluster, as their message rows stand.
//
// A stream is a document table marked as one; its rows live in the table's tablets like any other.
// Beside them the stream store keeps an index of each partition's message rows: where each begins,
// how many messages it holds, when it was put and how large it is, so that fetches and measures
// need not parse the documents. The table server adds to it as message rows are put.
//
// Locking: everything here is guarded by the cluster's mutex, like the tables themselves. Put
// hooks run under that mutex, on the thread of the put, after the row is stored and indexed; they
// must not block, take the mutex again or add or remove hooks, only note what they need and wake
// whoever waits.
// Pointers to streams, partitions and rows stay valid while the mutex is held; a stream goes when
// its table is removed or stops being a stream, which FindStream notices.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/fid.h"
#include "standin/cluster/tables/table_store.h"

namespace vesk::fs::standin {
class Store;
}

namespace vesk::fs::standin::streams {

// The first byte of every row key of a stream.
inline constexpr char kStringKeyType = 0x03;
// The sequence that a message key carries when it names no message but the partition's end: a
// put under it is stored under the partition's next sequence.
inline constexpr int64_t kSeqInfinity = 0x7fffffffffffffff;
// The widths of the hexadecimal numbers within keys.
inline constexpr size_t kFeedWidth = 3;
inline constexpr size_t kUniqWidth = 8;
inline constexpr size_t kSeqWidth = 16;

// The prefix of a partition's message row keys: 0x03 "p" feed "t" topic ":" uniq.
std::string FeedPrefix(uint32_t feed, std::string_view topic, int32_t uniq);
// A message row key: the partition's prefix and the sequence of its first message.
std::string MessageKey(std::string_view feedPrefix, int64_t seq);
// The key of a topic's metadata row: 0x03 "T" topic.
std::string TopicMetaKey(std::string_view topic);

// What a message row key holds.
struct MessageKeyParts {
  std::string_view prefix;  // Up to the sequence.
  uint32_t feed = 0;
  std::string_view topic;
  int32_t uniq = 0;
  int64_t seq = 0;
};
// None for a key that is not a message row key.
std::optional<MessageKeyParts> ParseMessageKey(std::string_view key);

// One stored row of messages of a partition.
struct MessageRow {
  int64_t seq = 0;     // The offset of its first message.
  uint32_t count = 0;  // The messages that it holds: its document's "c".
  int64_t time = 0;    // The row's time, in milliseconds.
  size_t bytes = 0;    // What its put brought.
  std::string key;
};

// A partition of one incarnation of a topic.
struct Feed {
  std::string prefix;
  uint32_t feed = 0;
  std::string topic;
  int32_t uniq = 0;
  int64_t nextSeq = 1;                 // What the next message gets.
  std::map<int64_t, MessageRow> rows;  // By seq.
};

// A topic's metadata, as its row in the family "topicMeta" holds it.
struct TopicMeta {
  int32_t uniq = 0;  // The incarnation.
  int64_t updateSeq = 0;
  bool isDeleted = false;
  std::vector<int32_t> feedIds;
};

struct Stream {
  tables::Table* table = nullptr;
  std::map<std::string, Feed> feeds;  // By prefix.
};

class StreamStore {
 public:
  using PutHook = std::function<void(Stream& stream, Feed& feed, const MessageRow& row)>;

  StreamStore(Store& store, tables::TableStore& tables) : store_(store), tables_(tables) {}

  // The stream of a table, or null when the fid names no table or one that is not a stream.
  Stream* FindStream(const Fid& tableFid);
  // The same by the table's path in the namespace.
  Stream* FindStream(std::string_view path);
  // The stream that a tablet belongs to, or null.
  Stream* StreamOf(const tables::Tablet& tablet);
  static Feed* FindFeed(Stream& stream, std::string_view prefix);
  // Whether no message of the partition that `key` lies in goes to a tablet that ends at `end` any
  // more: the next one that it gets is to be stored past that end. A consumer's scan that finds
  // nothing up to such an end may go on in the next tablet; one that finds nothing before its
  // partition's next message has to wait there.
  static bool WrittenPast(Stream& stream, std::string_view key, std::string_view end);
  // The metadata row of a topic; none when there is no such row, or it holds no topic's metadata.
  static std::optional<TopicMeta> FindTopic(Stream& stream, std::string_view topic);

  // The rows of a partition from the one that holds `offset` on, in order; begins past the last
  // row when none holds it or follows it.
  static std::map<int64_t, MessageRow>::const_iterator From(const Feed& feed, int64_t offset);
  // The tablet that holds a row now; splits and moves change it.
  static tables::Tablet& TabletOf(Stream& stream, const MessageRow& row);

  // Called for every message row put from now on, until removed.
  int AddPutHook(PutHook hook);
  void RemovePutHook(int id);

  // Indexes a row that the table server has stored under `key` (a message row key), which holds
  // `count` messages, and runs the hooks. Rows put again under the same key replace their entry.
  const MessageRow& Record(Stream& stream, const MessageKeyParts& key, uint32_t count, int64_t time,
                           size_t bytes);
  // The partition that a message key belongs to, made on first need.
  static Feed& FeedFor(Stream& stream, const MessageKeyParts& key);

 private:
  Store& store_;
  tables::TableStore& tables_;
  std::map<Fid, std::unique_ptr<Stream>, tables::FidLess> streams_;
  std::map<int, PutHook> hooks_;
  int lastHook_ = 0;
};

}  // namespace vesk::fs::standin::streams

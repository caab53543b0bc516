// What a consumer reads, and what a stream holds.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/arena.h"
#include "dbserver.pb.h"
#include "rowformat/json_record.h"
#include "stream/feed_buffer.h"
#include "stream/listener.h"
#include "stream/listener_topic_entry.h"
#include "stream/stream_keys.h"
#include "stream/topic_feed.h"
#include "table/scanner.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Allocates with new[], one byte more than the text for the terminator: "/s:t" takes 5 bytes,
// while the sizes handed out beside it say 4. The copy goes by length, so a zero byte inside the
// text survives. The receiver owns the result and frees it with delete[].
char* NewCString(StringRef text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// One topic a stream scan found.
struct FoundTopic {
  std::string name;
  int32_t numPartitions = 0;
};

}  // namespace

// Answers from `topicSubscriptions_`, which also holds the topics a pattern has matched, so a
// pattern subscription lists its matches and not the pattern itself. The outputs are cleared
// before any check, so that a caller that gets an error finds no stale pointers. `topicNameSizes`
// may be null; the other two may not.
int ListenerImpl::GetSubscriptionList(JNIEnv* /*env*/, char*** topicNames, int32_t** topicNameSizes,
                                      uint32_t* topicNamesSz) {
  CallInside inside(this);
  *topicNames = nullptr;
  *topicNamesSz = 0;
  if (topicNameSizes != nullptr) *topicNameSizes = nullptr;
  // Held until the names are copied: the arrays are sized by the count taken first, so the map
  // must not grow during the walk, and the copies stay valid after the entries go.
  MutexLock lock(listenerMtx_);
  if (closed_) {
    TRACE(StreamsListener, Err, "GetSubscriptionList failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  // A consumer that named its partitions explicitly is refused too, since neither flag is set for
  // it. A pattern that has matched nothing yet is no error: it gives a count of 0.
  if (!hasTopicSubscr_ && !hasRegexSubscr_) {
    TRACE(StreamsListener, Err,
          "GetSubscriptionList failed as Listener does not have topic or regex subscription");
    return EINVAL;
  }
  const uint32_t count = topicSubscriptions_.size();
  char** names = new char*[count];
  int32_t* sizes = topicNameSizes != nullptr ? new int32_t[count] : nullptr;
  uint32_t i = 0;
  for (TopicNameToTopic::Iterator it(&topicSubscriptions_); it.IsValid(); it.Next(), ++i) {
    const StringRef name = it.Value()->streamTopicName();
    names[i] = NewCString(name);
    if (sizes != nullptr) sizes[i] = static_cast<int32_t>(name.size());
  }
  *topicNames = names;
  if (topicNameSizes != nullptr) *topicNameSizes = sizes;
  *topicNamesSz = count;
  return 0;
}

// Reports the partitions that have a FeedBuffer in the map, which may be fewer than the topics
// subscribed to would suggest. No subscription is required: an empty map gives a count of 0 and
// success.
int ListenerImpl::GetAssignmentList(JNIEnv* /*env*/, TovrinTopicFeed*** topicFeed,
                                    uint32_t* nFeeds) {
  CallInside inside(this);
  *topicFeed = nullptr;
  *nFeeds = 0;
  MutexLock lock(listenerMtx_);
  if (closed_) {
    TRACE(StreamsListener, Err, "GetAssignmentList failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  const uint32_t count = subscrToFeedBufferMap_.size();
  auto** feeds = new TovrinTopicFeed*[count];
  uint32_t i = 0;
  for (TopicFeedToFeedBuffer::Iterator it(&subscrToFeedBufferMap_); it.IsValid(); it.Next(), ++i) {
    // The key belongs to the partition's buffer, which may go once the lock is released, so the
    // caller gets a separate handle.
    feeds[i] = NewFeedCopy(it.Key());
  }
  *topicFeed = feeds;
  *nFeeds = count;
  return 0;
}

// Settles the stream name first, then scans the stream's topic rows and hands out three parallel
// arrays, in which index i describes one topic. It reads the stream itself, not the subscription,
// and does not take `listenerMtx_`.
int ListenerImpl::GetTopicsFromStream(JNIEnv* /*env*/, const char* streamNameInput, char*** topics,
                                      int32_t** topicsSizes, int32_t** numPartitions,
                                      uint32_t* numTopics) {
  CallInside inside(this);
  *topics = nullptr;
  if (topicsSizes != nullptr) *topicsSizes = nullptr;
  *numPartitions = nullptr;
  *numTopics = 0;

  const StringRef defaultStream = config().consumerDefaultStreamName();
  std::string name;
  if (streamNameInput == nullptr) {
    if (defaultStream.empty()) {
      TRACE(StreamsListener, Err, "GetTopicsFromStream failed: stream name cannot be NULL");
      return EINVAL;
    }
    name = defaultStream;
  } else if (streamNameInput[0] != '/') {
    if (defaultStream.empty()) {
      TRACE(StreamsListener, Err,
            "GetTopicsFromStream failed: default stream is not set but input was %s",
            streamNameInput);
      return EINVAL;
    }
    // With the default stream "/s", the input "t.*" becomes "/s:t.*", and so goes on like a full
    // path.
    name = std::string(defaultStream) + ":" + streamNameInput;
  } else {
    name = streamNameInput;
  }

  // A name with a topic part lists the topics it matches; a stream alone lists them all.
  StringRef stream = name;
  std::string pattern;
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  bool isRegex = false;
  if (name[0] == '/' && CheckFullPathIsValid(name, &streamSz, &topicSz, &isRegex) == 0) {
    // For "/s:t.*" the check gives streamSz 2 and topicSz 3: the stream is "/s", and the pattern
    // starts at 3, past the colon. `stream` points into `name`, which must stay unchanged from
    // here on.
    stream = StringRef(name).substr(0, streamSz);
    pattern =
        FormatRegexTopicName(StringRef(name).substr(streamSz + 1, topicSz), listenerKeyFormat());
  }

  TovrinStreamInfo* sinfo = nullptr;
  if (int err = OpenStream(stream, /*canCache=*/true, &sinfo)) {
    TRACE(StreamsListener, Err, "Cannot get inode (err %d), cannot process for stream %s", err,
          stream);
    return err;
  }
  // Results are gathered here first, so that a scan that fails halfway gives the caller no partial
  // list and leaves no arrays to free.
  std::vector<FoundTopic> found;
  bool setupFailed = false;
  const int err = ScanTopicMetaRows(
      sinfo, pattern, &setupFailed, [&](const ScannedRow& row, StringRef topicName) {
        FoundTopic topic;
        topic.name = std::string(stream) + ":" + std::string(topicName);
        Arena arena;
        JsonRecord* record = nullptr;
        if (DecodeJsonRow(row, sinfo->inode(), &arena, &record) != 0) {
          TRACE(StreamsListener, Err, "Scanner operation for stream %s failed while decoding",
                stream);
          return EIO;
        }
        TovrinTopicMetaEntry entry;
        if (!JsonRecToTopicMeta(sinfo, topicName, record, &entry, /*populateMaxSeqNum=*/false)) {
          TRACE(StreamsListener, Err, "Scanner operation for stream %s returned an invalid record",
                stream);
          return EIO;
        }
        topic.numPartitions = entry.feedids_size();
        TRACE(StreamsListener, Debug, "For stream %s, found topic %s with %d partitions", stream,
              topic.name, topic.numPartitions);
        // A nonzero return from this visitor ends the scan and becomes its result; 0 asks for the
        // next row.
        found.push_back(std::move(topic));
        return 0;
      });
  if (setupFailed) {
    TRACE(StreamsListener, Err,
          "Cannot initialize scanner (err %d), cannot process get topic lists for stream %s", err,
          stream);
  }
  if (err == 0) {
    const auto count = static_cast<uint32_t>(found.size());
    char** names = new char*[count];
    int32_t* sizes = topicsSizes != nullptr ? new int32_t[count] : nullptr;
    auto* partitions = new int32_t[count];
    for (uint32_t i = 0; i < count; ++i) {
      names[i] = NewCString(found[i].name);
      if (sizes != nullptr) sizes[i] = static_cast<int32_t>(found[i].name.size());
      partitions[i] = found[i].numPartitions;
    }
    *topics = names;
    if (topicsSizes != nullptr) *topicsSizes = sizes;
    *numPartitions = partitions;
    *numTopics = count;
  }
  CloseStream(sinfo, err);
  return err;
}

// Gives the number of partitions, or a negative value on failure: -1 for a name that does not
// parse, otherwise the error made negative whichever sign it came with. An error of 2 or -2 comes
// back as -2, so callers need to test only for a value below 0.
int32_t ListenerImpl::FeedCount(StringRef streamTopicName) {
  CallInside inside(this);
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  if (CheckFullPathIsValid(streamTopicName, &streamSz, &topicSz) != 0) return -1;
  const StringRef stream = streamTopicName.substr(0, streamSz);
  const StringRef topic = streamTopicName.substr(streamSz + 1, topicSz);
  TovrinStreamInfo* sinfo = nullptr;
  if (int err = OpenStream(stream, /*canCache=*/true, &sinfo)) return -std::abs(err);
  TovrinTopicMetaEntry entry;
  const int err = LookupTopicMetaEntry(sinfo, listenerKeyFormat().EncodeTopicMetaKey(topic), topic,
                                       /*populateMaxSeqNum=*/false, &entry);
  CloseStream(sinfo, err);
  return err != 0 ? -std::abs(err) : entry.feedids_size();
}

}  // namespace vesk::fs

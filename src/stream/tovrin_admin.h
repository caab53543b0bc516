// Topic administration: creating topics, adding partitions, deleting topics, reading a topic's
// metadata row and measuring partitions.
//
// Every change rewrites the topic's metadata row with a conditional put, and starts again from a
// fresh read when another writer changed the row first. Thread-safe, as its base is.
#pragma once

#include <cstdint>

#include "base/string_ref.h"
#include "client/fid.h"
#include "client/jni_types.h"
#include "stream/tovrin_client.h"

namespace vesk::fs {

class TopicFeedStatInfo;
class TopicFeedStatResponse;
class TovrinTopicMetaEntry;

// Topics are named "stream:topic". Results are 0 or an error code: EINVAL for bad arguments,
// ENOENT for a missing or deleted topic where a live one is needed, EEXIST for creating an
// existing topic, or the code of the layer below.
class TovrinAdmin final : public TovrinClient {
 public:
  // `config` may be null (the defaults); `env` is the Java caller's, or null.
  TovrinAdmin(const TovrinConfig* config, JNIEnv* env);
  ~TovrinAdmin() override;

  // With `numFeeds` partitions, 1 or more.
  [[nodiscard]] int CreateTopic(StringRef topicFullName, int32_t numFeeds);
  // With the stream's default number of partitions.
  [[nodiscard]] int CreateTopic(StringRef topicFullName);
  // Raises the number of partitions to `numFeeds`; a topic never shrinks.
  [[nodiscard]] int EditTopic(StringRef topicFullName, int32_t numFeeds);
  // Marks the topic deleted; its rows stay, and a later creation starts a new incarnation.
  [[nodiscard]] int DeleteTopic(StringRef topicFullName);
  // The topic's row whatever its deletion flag.
  [[nodiscard]] int GetTopicMetaEntry(StringRef topicFullName, TovrinTopicMetaEntry* tentry);
  // One partition of the current incarnation; with `headOnly` only the head of the partition.
  [[nodiscard]] int StatTopicFeed(StringRef topicFullName, int32_t feedId, bool headOnly,
                                  TopicFeedStatInfo* fstat);
  // Every partition on one tablet of the stream.
  [[nodiscard]] int StatFeedsOnTablet(StringRef streamName, const Fid& fid,
                                      TopicFeedStatResponse* tresp);

 private:
  // A rewrite of a live topic's row, built from the row as read; false when there is nothing to
  // write, with `*result` the call's result.
  using Rewrite = bool (*)(StringRef topic, int32_t numFeeds, const TovrinTopicMetaEntry& stored,
                           TovrinTopicMetaEntry* entry, int* result);
  int ChangeTopic(StringRef topicFullName, int32_t numFeeds, Rewrite rewrite);
  // Opens the stream for one call, uncached; the caller closes it whatever the result.
  int OpenForCall(StringRef streamName, TovrinStreamInfo** sinfop, uint32_t* topicMetaFamilyIdp);
  // The topic's row; ENOENT when there is none.
  int ReadTopicRow(TovrinStreamInfo* sinfo, StringRef topic, TovrinTopicMetaEntry* entry);
};

}  // namespace vesk::fs

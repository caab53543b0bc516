/*
 * Splits a "stream:topic" name, opens the stream for a single call, works on the topic's row or
 * its partitions, and hands the call's result back through CloseStream. Editing and deleting share
 * one read, rewrite and conditional put loop in ChangeTopic and differ only in the rewrite
 * function they pass in. Creation is left to CreateTopicInternal. Arguments are checked before the
 * stream is opened, so a malformed name costs no round trip.
 */
#include "stream/tovrin_admin.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "base/errors.h"
#include "client/tulm_client.h"
#include "stream/stream_keys.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The sequence from which a head-only measure looks at a partition.
constexpr int64_t kHeadOnlyStartSeq = 9223372036854775806;

// A topic named "stream:topic", split.
struct TopicName {
  StringRef stream;
  StringRef topic;
};

// EINVAL, traced, for a name that is not "stream:topic" with a valid topic.
int ParseFullName(StringRef topicFullName, TopicName* name) {
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  if (CheckFullPathIsValid(topicFullName, &streamSz, &topicSz) != 0) {
    TRACE(StreamsClient, Err, "Invalid topicFullName %s", topicFullName);
    return EINVAL;
  }
  // Both parts point into the caller's string, which must outlive `name`. For "/str:abc" with
  // sizes 4 and 3, the stream is bytes 0 to 3 and the topic starts at 5, one past the colon.
  name->stream = topicFullName.substr(0, streamSz);
  name->topic = topicFullName.substr(streamSz + 1, topicSz);
  return 0;
}

int CheckNumFeeds(int32_t numFeeds) {
  if (numFeeds >= 1) return 0;
  TRACE(StreamsClient, Err, "numFeeds must be >= 1");
  return EINVAL;
}

// The next partition ids follow the largest stored one, or 0 when none is above it.
int32_t LargestFeedId(const TovrinTopicMetaEntry& entry) {
  int32_t largest = 0;
  for (const int32_t id : entry.feedids()) largest = std::max(largest, id);
  return largest;
}

// Returns true only with a row to write in `entry`; each false return has set `result` first,
// because ChangeTopic ends the call with it.
bool AddPartitions(StringRef topic, int32_t numFeeds, const TovrinTopicMetaEntry& stored,
                   TovrinTopicMetaEntry* entry, int* result) {
  if (stored.isdeleted()) {
    TRACE(StreamsClient, Err, "Cannot edit topic %s since it is deleted", topic);
    *result = ENOENT;
    return false;
  }
  const int32_t current = stored.feedids_size();
  if (numFeeds < current) {
    TRACE(StreamsClient, Err, "Topic %s has %d partitions, cannot reduce to %d partitions", topic,
          current, numFeeds);
    *result = EINVAL;
    return false;
  }
  // Asking for the count the topic already has succeeds without a write, so repeating an edit is
  // harmless.
  if (numFeeds == current) {
    *result = 0;
    return false;
  }
  // New ids come from the largest id, not from the count, so gaps cause no duplicates. With ids 0,
  // 1 and 5 and `numFeeds` 5, `current` is 3, `first` is 6 and `last` is 7. The sum is done in 64
  // bits so that it cannot overflow before the limit check.
  const int64_t first = static_cast<int64_t>(LargestFeedId(stored)) + 1;
  const int64_t last = first + (numFeeds - current) - 1;
  if (last >= TovrinClient::kPartitionIdLimit) {
    TRACE(StreamsClient, Err, "Topic %s cannot have partition %lld, ids stay below %lld", topic,
          last, TovrinClient::kPartitionIdLimit);
    *result = EINVAL;
    return false;
  }
  *entry = stored;
  // The copy above carries over the fields not touched here, such as the topic's uniq; the raised
  // sequence sets this version of the row apart from the one read.
  entry->set_updateseq(stored.updateseq() + 1);
  for (int64_t id = first; id <= last; ++id) entry->add_feedids(static_cast<int32_t>(id));
  return true;
}

// Has AddPartitions' signature so that ChangeTopic can take either; the count is ignored. The
// partition ids stay in the row, and deleting a second time gives ENOENT.
bool MarkDeleted(StringRef topic, int32_t /*numFeeds*/, const TovrinTopicMetaEntry& stored,
                 TovrinTopicMetaEntry* entry, int* result) {
  if (stored.isdeleted()) {
    TRACE(StreamsClient, Err, "Topic %s already marked for delete", topic);
    *result = ENOENT;
    return false;
  }
  *entry = stored;
  entry->set_updateseq(stored.updateseq() + 1);
  entry->set_isdeleted(true);
  return true;
}

}  // namespace

TovrinAdmin::TovrinAdmin(const TovrinConfig* config, JNIEnv* env)
    : TovrinClient(config, kAdminMagic, env) {}

// The base destructor calls CloseClient again, which returns at once because the client is already
// marked closed.
TovrinAdmin::~TovrinAdmin() { CloseClient(nullptr); }

int TovrinAdmin::CreateTopic(StringRef topicFullName, int32_t numFeeds) {
  if (int err = CheckNumFeeds(numFeeds)) return err;
  TopicName name;
  if (int err = ParseFullName(topicFullName, &name)) return err;
  return CreateTopicInternal(name.stream, name.topic, numFeeds, /*isAutoCreate=*/false, nullptr);
}

int TovrinAdmin::CreateTopic(StringRef topicFullName) {
  TopicName name;
  if (int err = ParseFullName(topicFullName, &name)) return err;
  // A count of 0 stands for the stream's default. The other overload refuses 0, so a caller cannot
  // ask for the default by accident.
  return CreateTopicInternal(name.stream, name.topic, 0, /*isAutoCreate=*/false, nullptr);
}

int TovrinAdmin::EditTopic(StringRef topicFullName, int32_t numFeeds) {
  if (int err = CheckNumFeeds(numFeeds)) return err;
  return ChangeTopic(topicFullName, numFeeds, AddPartitions);
}

int TovrinAdmin::DeleteTopic(StringRef topicFullName) {
  return ChangeTopic(topicFullName, 0, MarkDeleted);
}

// May fail with `*sinfop` already set, when the stream opened but its schema or family lookup
// failed; that is why callers close it on errors too. A stream that is already cached is still
// used, as canCache=false only keeps a new one out of the cache.
int TovrinAdmin::OpenForCall(StringRef streamName, TovrinStreamInfo** sinfop,
                             uint32_t* topicMetaFamilyIdp) {
  const int err = GetStreamInodeAndDefaults(streamName, /*canCache=*/false, sinfop,
                                            topicMetaFamilyIdp, nullptr, nullptr);
  if (err != 0) {
    TRACE(StreamsClient, Err, "GetStreamInode for stream %s failed with err %s (%lld)", streamName,
          STRERROR(err), err);
  }
  return err;
}

// Does not look at the deletion flag: the rewrites refuse a deleted row themselves, while
// GetTopicMetaEntry returns it as it is.
int TovrinAdmin::ReadTopicRow(TovrinStreamInfo* sinfo, StringRef topic,
                              TovrinTopicMetaEntry* entry) {
  const std::string topicKey = keyFormat().EncodeTopicMetaKey(topic);
  const int err = LookupTopicMetaEntry(sinfo, topicKey, topic, false, entry);
  if (err != 0) {
    TRACE(StreamsClient, Err, "Lookup TopicMetaEntry for topic %s failed with err %s (%lld)", topic,
          STRERROR(err), err);
  }
  return err;
}

int TovrinAdmin::ChangeTopic(StringRef topicFullName, int32_t numFeeds, Rewrite rewrite) {
  TopicName name;
  if (int err = ParseFullName(topicFullName, &name)) return err;
  if (!IsValidTopicName(name.topic)) {
    TRACE(StreamsClient, Err, "Invalid topicName %s", name.topic);
    return EINVAL;
  }
  TovrinStreamInfo* sinfo = nullptr;
  uint32_t familyId = 0;
  int result = OpenForCall(name.stream, &sinfo, &familyId);
  if (result != 0) {
    CloseStream(sinfo, result);
    return result;
  }
  const std::string topicKey = keyFormat().EncodeTopicMetaKey(name.topic);
  // Each pass starts from empty messages and a new read, so the rewrite judges the current row. If
  // two callers raise 2 partitions to 4, the loser reads 4 on its second pass and returns 0
  // without writing.
  for (;;) {
    TovrinTopicMetaEntry stored;
    result = ReadTopicRow(sinfo, name.topic, &stored);
    if (result != 0) break;
    TovrinTopicMetaEntry entry;
    if (!rewrite(name.topic, numFeeds, stored, &entry, &result)) break;
    bool executed = false;
    result = CheckAndPutTopicEntry(sinfo, topicKey, familyId, &stored, entry, &executed);
    // Only a put that succeeded as a call but was not executed goes round again; errors are not
    // retried.
    if (result != 0 || executed) break;
    TRACE(StreamsClient, Info, "checkAndPut hit a race, retrying op");
  }
  // The result goes along because CloseStream drops a cached stream on ESTALE.
  CloseStream(sinfo, result);
  return result;
}

int TovrinAdmin::GetTopicMetaEntry(StringRef topicFullName, TovrinTopicMetaEntry* tentry) {
  TopicName name;
  if (int err = ParseFullName(topicFullName, &name)) return err;
  TovrinStreamInfo* sinfo = nullptr;
  int result = OpenForCall(name.stream, &sinfo, nullptr);
  if (result == 0) result = ReadTopicRow(sinfo, name.topic, tentry);
  CloseStream(sinfo, result);
  return result;
}

int TovrinAdmin::StatTopicFeed(StringRef topicFullName, int32_t feedId, bool headOnly,
                               TopicFeedStatInfo* fstat) {
  TopicName name;
  if (int err = ParseFullName(topicFullName, &name)) return err;
  TovrinStreamInfo* sinfo = nullptr;
  int result = OpenForCall(name.stream, &sinfo, nullptr);
  if (result != 0) {
    CloseStream(sinfo, result);
    return result;
  }
  const std::string topicKey = keyFormat().EncodeTopicMetaKey(name.topic);
  TovrinTopicMetaEntry stored;
  result = LookupTopicMetaEntry(sinfo, topicKey, name.topic, false, &stored);
  if (result == 0 && stored.isdeleted()) {
    TRACE(StreamsClient, Err, "TovrinTopicFeedStat for topic %s, topic is deleted", name.topic);
    result = ENOENT;
  }
  if (result == 0) {
    // The uniq is part of both keys, which ties the measured range to the current incarnation and
    // leaves out rows of an earlier topic of the same name.
    const uint32_t uniq = static_cast<uint32_t>(stored.topicuniq());
    const std::string start =
        keyFormat().EncodeMsgKey(name.topic, feedId, uniq, headOnly ? kHeadOnlyStartSeq : 0);
    const std::string end = keyFormat().EncodeMsgKey(name.topic, feedId, uniq);
    result = sinfo->tulmClient()->TovrinTopicFeedStat(*sinfo->inode(), start, end, fstat);
    if (result == 0) {
      // The partition id is filled in from the argument, and only once the measure has succeeded.
      fstat->set_feedid(static_cast<uint32_t>(feedId));
    } else {
      TRACE(StreamsClient, Err,
            "TovrinTopicFeedStat for topic %s failed, err = %s (%lld), partitionId = %d",
            name.topic, STRERROR(result), result, feedId);
    }
  }
  CloseStream(sinfo, result);
  return result;
}

int TovrinAdmin::StatFeedsOnTablet(StringRef streamName, const Fid& fid,
                                   TopicFeedStatResponse* tresp) {
  // This takes a bare stream path, not "stream:topic". The empty test must come first, since
  // front() needs a character.
  if (streamName.empty() || streamName.front() != '/') {
    TRACE(StreamsClient, Err, "Invalid streamName %s", streamName);
    return EINVAL;
  }
  TovrinStreamInfo* sinfo = nullptr;
  int result = OpenForCall(streamName, &sinfo, nullptr);
  if (result == 0) {
    // The stream only selects the cluster client here; the request itself names the tablet by
    // `fid` alone.
    result = sinfo->tulmClient()->TovrinStatFeedsOnTablet(fid, tresp);
  }
  CloseStream(sinfo, result);
  return result;
}

}  // namespace vesk::fs

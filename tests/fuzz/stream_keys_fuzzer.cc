// Input: a stream path or topic name, as a caller gives it, and a row key, as a stream table
// returns it. A path that passes splits into its stream and topic; whatever decodes must encode
// back to the key it came from.

#include "fuzz/fuzz_target.h"
#include "stream/stream_keys.h"
#include "stream/topic_feed.h"
#include "stream/tovrin_client.h"
#include "tovrinserver.pb.h"

namespace vesk::fs::test {
namespace {

void CheckPath(StringRef path) {
  IsValidTopicName(path);
  for (bool regex : {false, true}) {
    uint32_t streamSz = 0, topicSz = 0;
    bool isRegex = false;
    if (CheckFullPathIsValid(path, &streamSz, &topicSz, regex ? &isRegex : nullptr) != 0) continue;
    VESK_CHECK(size_t{streamSz} + topicSz < path.size() + 1);
    VESK_CHECK(isRegex || IsValidTopicName(path.substr(path.size() - topicSz)));
    // As a partition handle splits the name it is given, and finds the stream's table in it.
    TovrinTopicFeed feed(path, streamSz, topicSz, 0, /*copyMem=*/false, /*cacheSendBuffer=*/false);
    feed.Normalize();
    VESK_CHECK(feed.streamName().size() + 1 + feed.topicName().size() == path.size());
    Touch(feed.normalizedStreamName());
    Touch(feed.topicFullName());
    VESK_CHECK(TovrinClient::GetIndexOfStreamPath(feed.streamName()) <= feed.streamName().size());
  }
}

void CheckKey(const TovrinKeyFormat& format, StringRef key) {
  StringRef topic, seqPrefix, topicFeed;
  int32_t feedId = 0;
  uint32_t topicUniq = 0;
  int64_t seq = 0;
  const TovrinMsgKeyType type =
      format.DecodeMsgKey(key, &topic, &feedId, &topicUniq, &seqPrefix, &seq);
  if (type == TOVRIN_MSG_KEY_SEQNUM) {
    Touch(topic);
    Touch(seqPrefix);
    // Bytes after the sequence digits are not read.
    VESK_CHECK(key.starts_with(format.EncodeMsgKey(topic, feedId, topicUniq, seq)));
    VESK_CHECK(format.EncodePartitionPrefix(topic, feedId, topicUniq) == seqPrefix);
    format.GetNextMsgKey(key, 1);
    format.GetNextMsgKey(key, INT64_MAX);
    TovrinGetNextKey(key);
  } else if (type == TOVRIN_MSG_KEY_INFINITY) {
    VESK_CHECK(format.EncodeMsgKey(topic, feedId, topicUniq) == key);
  }
  if (format.DecodeSeqPrefix(key, &topic, &feedId, &topicUniq, &topicFeed)) {
    Touch(topic);
    Touch(topicFeed);
  }
  if (format.DecodePartitionKey(key, &seqPrefix)) Touch(seqPrefix);
  if (format.DecodeFeedId(key, &feedId)) format.EncodeFeedId(feedId);
  if (format.DecodeTopicMetaKey(key, &topic)) {
    Touch(topic);
    VESK_CHECK(format.EncodeTopicMetaKey(topic) == key);
  }
  TovrinKeyFormat::DecodeHexString(key, 8, &seq);
  if (!key.empty()) FormatRegexTopicName(key, format);
}

}  // namespace

std::vector<std::string> Seeds() {
  const TovrinInternalDefaults defaults;
  const TovrinKeyFormat format(&defaults);
  return {JoinParts({"/vesk/c1/apps/s:topic-1", format.EncodeMsgKey("topic-1", 10, 0xbeef, 77)}),
          JoinParts({"/apps/s:t.*", format.EncodeMsgKey("t", 4095, 1)}),
          JoinParts({"s:..", format.EncodeTopicMetaKey("a_b")}),
          JoinParts({"s:", format.EncodeFeedId(5)}),
          JoinParts({"/a:b/c:d", format.EncodeListenerCommitOffsetKey("t", 2, 3, "g")})};
}

void TryInput(std::string_view input) {
  static const TovrinInternalDefaults defaults;
  static const TovrinKeyFormat format(&defaults);
  Parts parts(input);
  CheckPath(parts.Next());
  CheckKey(format, parts.Next());
}

}  // namespace vesk::fs::test

// Topic names given as one string, and the row keys of stream tables.
//
// A stream is a table; its topics, messages, partition assignments and consumer positions are rows
// told apart by the leading bytes of their keys. Every key starts with the type byte 0x03:
//
//   message            0x03 "p" feed(3 hex) "t" topic ":" topicUniq(8 hex) seq(16 hex)
//   partition prefix   the message key without its sequence digits
//   partition number   0x03 "p" feed(3 hex)
//   topic metadata     0x03 "T" topic              (all of them: from 0x03 "T" up to 0x03 "U")
//   assignment         0x03 "a" "t" topic ":" topicUniq(8 hex) "G" group
//   cursor             0x03 "c" "t" topic ":" topicUniq(8 hex) "p" feed(3 hex) "G" group
//
// Hex is lower-case and zero-padded. The rows of one partition sort together and in sequence
// order, and the partition's infinity key (sequence 7fffffffffffffff) after all of them.
#pragma once

#include <cstdint>
#include <string>

#include "base/string_ref.h"

namespace vesk::fs {

class TovrinInternalDefaults;

// "/vesk/": the start of a path that names its cluster.
inline constexpr StringRef clusterfullpathprefix = "/vesk/";

inline constexpr size_t kMaxTopicNameLength = 255;

// Whether `topic` may name a topic: 1 to 255 bytes of letters, digits, "-", "." and "_", and
// neither "." nor "..".
bool IsValidTopicName(StringRef topic);

// Splits "stream:topic" at the first colon after the last "/". Returns 0 with the two lengths, or
// EINVAL. With `isRegex` a topic that holds other bytes than a name may is accepted as a pattern
// and `*isRegex` says so; without it such a topic is refused.
[[nodiscard]] int CheckFullPathIsValid(StringRef fullPath, uint32_t* streamPathSz,
                                       uint32_t* topicSz, bool* isRegex = nullptr);

enum TovrinMsgKeyType {
  TOVRIN_MSG_KEY_INFINITY = 0,  // A partition's end key.
  TOVRIN_MSG_KEY_SEQNUM = 1,    // A real message row.
  TOVRIN_MSG_KEY_INVALID = 2,   // Not a message key.
};

// Reads every default text of the stream constants once in the process. Protobuf builds each on
// first use in a way that race detectors cannot see, and so their first reads must not race.
void WarmTovrinDefaults();

// The codec of stream row keys, over the constants of a TovrinInternalDefaults it does not own.
// Keeps no state: thread-safe. Decoders return views into the key they are given, and leave the
// out-arguments of the steps after a failing one as they were; any out-argument may be null.
class TovrinKeyFormat {
 public:
  explicit TovrinKeyFormat(const TovrinInternalDefaults* defaults) : mDef_(defaults) {
    WarmTovrinDefaults();
  }

  const TovrinInternalDefaults& defaults() const { return *mDef_; }

  std::string EncodeMsgKey(StringRef topic, int32_t feedId, uint32_t topicUniq, int64_t seq) const;
  // The partition's infinity key.
  std::string EncodeMsgKey(StringRef topic, int32_t feedId, uint32_t topicUniq) const;
  // The message key without its sequence digits: what every row of the partition starts with.
  std::string EncodePartitionPrefix(StringRef topic, int32_t feedId, uint32_t topicUniq) const;

  TovrinMsgKeyType DecodeMsgKey(StringRef mkey, StringRef* topic, int32_t* feedId,
                                uint32_t* topicUniq, StringRef* seqPrefix, int64_t* seq) const;
  bool DecodeSeqPrefix(StringRef mkey, StringRef* topic, int32_t* feedId, uint32_t* topicUniq,
                       StringRef* topicFeed) const;
  // Only the partition prefix; empty when `pkey` does not start with one.
  bool DecodePartitionKey(StringRef pkey, StringRef* seqPrefix) const;

  // Empty only when nothing could be written.
  std::string EncodeFeedId(int32_t feedId) const;
  bool DecodeFeedId(StringRef pkey, int32_t* feedId) const;

  std::string EncodeTopicMetaKey(StringRef topicName) const;
  // False for a key that names no topic.
  bool DecodeTopicMetaKey(StringRef rowKey, StringRef* topicName) const;
  // The bounds of all topic metadata keys, the end exclusive.
  void EncodeTopicMetaBoundaries(std::string* startKey, std::string* endKey) const;

  std::string EncodeTopicAssignKey(StringRef topicName, uint32_t topicUniq,
                                   StringRef listenerGroupId) const;
  std::string EncodeListenerCommitOffsetKey(StringRef topicName, uint32_t topicUniq, int32_t feedID,
                                            StringRef listenerGroupId) const;

  // The key of the same partition `incNumSeq` sequence numbers on; empty for a key that is not a
  // message row's.
  std::string GetNextMsgKey(StringRef mkey, int64_t incNumSeq) const;

  // Lower-case hex only. `value` may be null.
  static bool IsHexDigit(char c, int* value);
  // Exactly the first `width` bytes, each a digit; false when there are fewer. `value` may be
  // null.
  static bool DecodeHexString(StringRef key, uint32_t width, int64_t* value);

 private:
  char typeByte() const;
  // "t", the topic, ":" and the incarnation: the part that message, assignment and cursor keys
  // share.
  void AppendTopicAndUniq(std::string* key, StringRef topic, uint32_t topicUniq) const;

  const TovrinInternalDefaults* mDef_;
};

// The key after `lastKey`, a message row's key, in the same partition.
std::string TovrinGetNextKey(StringRef lastKey);

// A topic pattern, which is not empty, as a pattern over topic metadata row keys: "^", the type
// byte, "T", the pattern without its leading "^" and final "$" as one group, and "$". Grouped, an
// alternative such as b1 in a1|b1 matches whole names only, not xb1.
std::string FormatRegexTopicName(StringRef regexTopicName, const TovrinKeyFormat& keyFormat);

}  // namespace vesk::fs

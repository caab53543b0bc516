#include "stream/stream_keys.h"

#include <cerrno>
#include <cstdio>

#include "tovrinserver.pb.h"

namespace vesk::fs {
namespace {

bool IsTopicByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Lower-case hex of `value`, zero-padded to at least `width` digits.
void AppendHex(std::string* out, uint64_t value, uint32_t width) {
  char digits[17];
  int n = snprintf(digits, sizeof digits, "%0*llx", static_cast<int>(width),
                   static_cast<unsigned long long>(value));
  out->append(digits, static_cast<size_t>(n));
}

}  // namespace

void WarmTovrinDefaults() {
  [[maybe_unused]] static const bool warm = [] {
    const TovrinInternalDefaults& d = TovrinInternalDefaults::default_instance();
    for (const std::string* text : {&d.cftopicmeta(),
                                    &d.cfmessages(),
                                    &d.cfcursors(),
                                    &d.cffeedassigns(),
                                    &d.keyprefixfeedid(),
                                    &d.keyfmtfeedid(),
                                    &d.keyfmtseq(),
                                    &d.keyseqinfinity(),
                                    &d.keyfmttopicuniq(),
                                    &d.keyprefixtopicmeta(),
                                    &d.keyprefixtopicmetaend(),
                                    &d.hattristovrintable(),
                                    &d.hattrautocreatetopics(),
                                    &d.hattrdefaultpartitions(),
                                    &d.keycursorprefix(),
                                    &d.keycursorprefixend(),
                                    &d.keyprefixgroup(),
                                    &d.keyprefixlistener(),
                                    &d.keyfmtlistenerlen(),
                                    &d.keyprefixtopicname(),
                                    &d.ftopicuniq(),
                                    &d.ftopicupdateseq(),
                                    &d.ftopicisdeleted(),
                                    &d.ftopicfeedids(),
                                    &d.ftopicupdateseqwithv(),
                                    &d.ftopicisdeletedwithv(),
                                    &d.ftopicuniqwithv(),
                                    &d.ftopicfeedidswithv(),
                                    &d.fmsgslist(),
                                    &d.fmsgskey(),
                                    &d.fmsgsvalue(),
                                    &d.fmsgsprod(),
                                    &d.fmsgscount(),
                                    &d.fcursor(),
                                    &d.ftimestamp(),
                                    &d.keyassignprefix(),
                                    &d.keyassignprefixend(),
                                    &d.fassignseqnumwithv(),
                                    &d.fassignseqnum(),
                                    &d.fassignfeeds(),
                                    &d.fassignfeedswithv()}) {
      (void)text->size();
    }
    return true;
  }();
}

bool IsValidTopicName(StringRef topic) {
  if (topic.empty() || topic.size() > kMaxTopicNameLength || topic == "." || topic == "..") {
    return false;
  }
  for (char c : topic) {
    if (!IsTopicByte(c)) return false;
  }
  return true;
}

int CheckFullPathIsValid(StringRef fullPath, uint32_t* streamPathSz, uint32_t* topicSz,
                         bool* isRegex) {
  if (isRegex != nullptr) *isRegex = false;
  if (fullPath.size() <= 1 || fullPath[0] != '/') return EINVAL;

  // The colon that ends the stream is the first one after the stream's last "/".
  size_t slash = 0;
  size_t colon = StringRef::npos;
  for (size_t i = fullPath.size() - 1; i >= 1; --i) {
    if (fullPath[i] == '/') {
      slash = i;
      break;
    }
    if (fullPath[i] == ':') colon = i;
  }
  if (colon == StringRef::npos || colon == slash + 1) return EINVAL;

  StringRef topic = fullPath.substr(colon + 1);
  if (topic.empty() || topic.size() > kMaxTopicNameLength || topic == "." || topic == "..") {
    return EINVAL;
  }
  for (char c : topic) {
    if (IsTopicByte(c)) continue;
    if (isRegex == nullptr) return EINVAL;
    *isRegex = true;
    break;
  }
  *streamPathSz = static_cast<uint32_t>(colon);
  *topicSz = static_cast<uint32_t>(topic.size());
  return 0;
}

char TovrinKeyFormat::typeByte() const { return static_cast<char>(mDef_->rowkeytypestring()); }

void TovrinKeyFormat::AppendTopicAndUniq(std::string* key, StringRef topic,
                                         uint32_t topicUniq) const {
  key->append(mDef_->keyprefixtopicname());
  key->append(topic);
  key->push_back(':');
  AppendHex(key, topicUniq, mDef_->keywidthtopicuniq());
}

std::string TovrinKeyFormat::EncodePartitionPrefix(StringRef topic, int32_t feedId,
                                                   uint32_t topicUniq) const {
  std::string key;
  key.reserve(mDef_->keyprefixfeedid().size() + mDef_->keywidthfeedid() +
              mDef_->keywidthtopicuniq() + mDef_->keywidthseq() + topic.size() + 3);
  key.push_back(typeByte());
  key.append(mDef_->keyprefixfeedid());
  AppendHex(&key, static_cast<uint32_t>(feedId), mDef_->keywidthfeedid());
  AppendTopicAndUniq(&key, topic, topicUniq);
  return key;
}

std::string TovrinKeyFormat::EncodeMsgKey(StringRef topic, int32_t feedId, uint32_t topicUniq,
                                          int64_t seq) const {
  std::string key = EncodePartitionPrefix(topic, feedId, topicUniq);
  AppendHex(&key, static_cast<uint64_t>(seq), mDef_->keywidthseq());
  return key;
}

std::string TovrinKeyFormat::EncodeMsgKey(StringRef topic, int32_t feedId,
                                          uint32_t topicUniq) const {
  return EncodeMsgKey(topic, feedId, topicUniq, mDef_->keyseqinfinityvalue());
}

bool TovrinKeyFormat::IsHexDigit(char c, int* value) {
  int digit;
  if (c >= '0' && c <= '9') {
    digit = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    digit = c - 'a' + 10;
  } else {
    return false;
  }
  if (value != nullptr) *value = digit;
  return true;
}

bool TovrinKeyFormat::DecodeHexString(StringRef key, uint32_t width, int64_t* value) {
  if (key.size() < width) return false;
  uint64_t result = 0;
  for (uint32_t i = 0; i < width; ++i) {
    int digit;
    if (!IsHexDigit(key[i], &digit)) return false;
    result = result * 16 + static_cast<uint64_t>(digit);
  }
  if (value != nullptr) *value = static_cast<int64_t>(result);
  return true;
}

bool TovrinKeyFormat::DecodeFeedId(StringRef pkey, int32_t* feedId) const {
  const std::string& prefix = mDef_->keyprefixfeedid();
  if (pkey.empty() || pkey[0] != typeByte()) return false;
  StringRef rest = pkey.substr(1);
  if (!rest.starts_with(prefix)) return false;
  int64_t value;
  if (!DecodeHexString(rest.substr(prefix.size()), mDef_->keywidthfeedid(), &value)) return false;
  if (feedId != nullptr) *feedId = static_cast<int32_t>(value);
  return true;
}

bool TovrinKeyFormat::DecodeSeqPrefix(StringRef mkey, StringRef* topic, int32_t* feedId,
                                      uint32_t* topicUniq, StringRef* topicFeed) const {
  int32_t id;
  if (!DecodeFeedId(mkey, &id)) return false;
  if (feedId != nullptr) *feedId = id;
  size_t n = 1 + mDef_->keyprefixfeedid().size() + mDef_->keywidthfeedid();
  if (mkey.size() <= n + 1 || mkey[n] != 't' || mkey[n + 1] == ':') return false;
  size_t topicStart = n + 1;
  size_t colon = mkey.find(':', topicStart);
  if (colon == StringRef::npos) return false;
  StringRef name = mkey.substr(topicStart, colon - topicStart);
  if (topic != nullptr) *topic = name;
  int64_t uniq;
  if (!DecodeHexString(mkey.substr(colon + 1), mDef_->keywidthtopicuniq(), &uniq)) return false;
  if (topicUniq != nullptr) *topicUniq = static_cast<uint32_t>(uniq);
  if (topicFeed != nullptr) *topicFeed = mkey.substr(0, name.size() + 15);
  return true;
}

bool TovrinKeyFormat::DecodePartitionKey(StringRef pkey, StringRef* seqPrefix) const {
  if (DecodeSeqPrefix(pkey, nullptr, nullptr, nullptr, seqPrefix)) return true;
  if (seqPrefix != nullptr) *seqPrefix = {};
  return false;
}

TovrinMsgKeyType TovrinKeyFormat::DecodeMsgKey(StringRef mkey, StringRef* topic, int32_t* feedId,
                                               uint32_t* topicUniq, StringRef* seqPrefix,
                                               int64_t* seq) const {
  StringRef prefix;
  if (!DecodeSeqPrefix(mkey, topic, feedId, topicUniq, &prefix)) return TOVRIN_MSG_KEY_INVALID;
  if (seqPrefix != nullptr) *seqPrefix = prefix;
  StringRef seqPart = mkey.substr(prefix.size());
  if (seqPart == mDef_->keyseqinfinity()) {
    if (seq != nullptr) *seq = mDef_->keyseqinfinityvalue();
    return TOVRIN_MSG_KEY_INFINITY;
  }
  int64_t value;
  if (!DecodeHexString(seqPart, mDef_->keywidthseq(), &value)) return TOVRIN_MSG_KEY_INVALID;
  if (seq != nullptr) *seq = value;
  return TOVRIN_MSG_KEY_SEQNUM;
}

std::string TovrinKeyFormat::EncodeFeedId(int32_t feedId) const {
  std::string key(1, typeByte());
  key.append(mDef_->keyprefixfeedid());
  AppendHex(&key, static_cast<uint32_t>(feedId), mDef_->keywidthfeedid());
  return key;
}

std::string TovrinKeyFormat::EncodeTopicMetaKey(StringRef topicName) const {
  std::string key(1, typeByte());
  key.append(mDef_->keyprefixtopicmeta());
  key.append(topicName);
  return key;
}

bool TovrinKeyFormat::DecodeTopicMetaKey(StringRef rowKey, StringRef* topicName) const {
  const std::string& prefix = mDef_->keyprefixtopicmeta();
  if (rowKey.size() <= 1 + prefix.size() || rowKey[0] != typeByte() ||
      !rowKey.substr(1).starts_with(prefix)) {
    return false;
  }
  StringRef topic = rowKey.substr(1 + prefix.size());
  if (topicName != nullptr) *topicName = topic;
  return true;
}

void TovrinKeyFormat::EncodeTopicMetaBoundaries(std::string* startKey, std::string* endKey) const {
  *startKey = std::string(1, typeByte()) + mDef_->keyprefixtopicmeta();
  *endKey = std::string(1, typeByte()) + mDef_->keyprefixtopicmetaend();
}

std::string TovrinKeyFormat::EncodeTopicAssignKey(StringRef topicName, uint32_t topicUniq,
                                                  StringRef listenerGroupId) const {
  std::string key(1, typeByte());
  key.append(mDef_->keyassignprefix());
  AppendTopicAndUniq(&key, topicName, topicUniq);
  key.append(mDef_->keyprefixgroup());
  key.append(listenerGroupId);
  return key;
}

std::string TovrinKeyFormat::EncodeListenerCommitOffsetKey(StringRef topicName, uint32_t topicUniq,
                                                           int32_t feedID,
                                                           StringRef listenerGroupId) const {
  std::string key(1, typeByte());
  key.append(mDef_->keycursorprefix());
  AppendTopicAndUniq(&key, topicName, topicUniq);
  key.append(mDef_->keyprefixfeedid());
  AppendHex(&key, static_cast<uint32_t>(feedID), mDef_->keywidthfeedid());
  key.append(mDef_->keyprefixgroup());
  key.append(listenerGroupId);
  return key;
}

std::string TovrinKeyFormat::GetNextMsgKey(StringRef mkey, int64_t incNumSeq) const {
  StringRef topic;
  int32_t feedId;
  uint32_t topicUniq;
  int64_t seq;
  if (DecodeMsgKey(mkey, &topic, &feedId, &topicUniq, nullptr, &seq) != TOVRIN_MSG_KEY_SEQNUM) {
    return {};
  }
  return EncodeMsgKey(
      topic, feedId, topicUniq,
      static_cast<int64_t>(static_cast<uint64_t>(seq) + static_cast<uint64_t>(incNumSeq)));
}

std::string TovrinGetNextKey(StringRef lastKey) {
  TovrinInternalDefaults defaults;
  return TovrinKeyFormat(&defaults).GetNextMsgKey(lastKey, 1);
}

std::string FormatRegexTopicName(StringRef regexTopicName, const TovrinKeyFormat& keyFormat) {
  if (regexTopicName.starts_with('^')) regexTopicName.remove_prefix(1);
  // A final '$' is the anchor that follows the group, unless a backslash makes it a character.
  if (regexTopicName.ends_with('$')) {
    size_t backslashes = 0;
    while (backslashes + 1 < regexTopicName.size() &&
           regexTopicName[regexTopicName.size() - 2 - backslashes] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 0) regexTopicName.remove_suffix(1);
  }
  // The pattern is one group, so that both anchors bind every alternative of it.
  std::string pattern = "^";
  pattern.push_back(static_cast<char>(keyFormat.defaults().rowkeytypestring()));
  pattern.append(keyFormat.defaults().keyprefixtopicmeta());
  pattern.push_back('(');
  pattern.append(regexTopicName);
  pattern.append(")$");
  return pattern;
}

}  // namespace vesk::fs

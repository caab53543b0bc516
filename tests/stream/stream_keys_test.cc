// Topic names given as one string, and the bytes of every kind of stream row key.

#include "stream/stream_keys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>

#include "tovrinserver.pb.h"

namespace vesk::fs {
namespace {

using namespace std::string_literals;

// Pins down the text that names topics and the bytes that name stream rows, so that a change to
// either format shows up as a failed comparison. CheckFullPathIsValid splits a path into a stream
// part and a topic part and returns 0 or EINVAL, while IsValidTopicName applies the name rules
// without a stream. The KeyFormatTest cases go from encoding through decoding to stepping a key
// forward, with the expected bytes written out instead of computed. FormatRegexTopicName joins the
// two halves: it turns a topic pattern into a regular expression over the row keys that
// EncodeTopicMetaKey builds.
TEST(TopicPathTest, SplitsAtTheFirstColonAfterTheLastSlash) {
  struct Case {
    std::string path;
    int err;
    uint32_t streamSz;
    uint32_t topicSz;
  };
  const std::string topic255(255, 'a');
  // The stream size counts the bytes before the colon, the topic size those after it. In /a:b/c:d
  // the last slash is at offset 4, so the earlier colon belongs to the stream path and the split
  // falls at offset 6, giving 6 and 1. Refused rows leave the sizes out, since they are not
  // compared.
  const Case cases[] = {
      {"/s:t", 0, 2, 1},
      {"/a:b/c:d", 0, 6, 1},
      {"/apps/s1:t-1.x_Y", 0, 8, 7},
      {"/s:" + topic255, 0, 2, 255},
      {"/s:" + topic255 + "a", EINVAL},
      {"/s/:t", EINVAL},
      {"/s", EINVAL},
      {"s:t", EINVAL},
      {"/:t", EINVAL},
      {"/s:", EINVAL},
      {"/s:..", EINVAL},
      {"/s:.", EINVAL},
      {"/", EINVAL},
      {"", EINVAL},
      {"/s:t.*", EINVAL},
      {"/s:t:u", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // No row expects 99, so a size that was not written on success fails the comparison.
    uint32_t streamSz = 99;
    uint32_t topicSz = 99;
    ASSERT_EQ(CheckFullPathIsValid(c.path, &streamSz, &topicSz), c.err);
    if (c.err == 0) {
      EXPECT_EQ(streamSz, c.streamSz);
      EXPECT_EQ(topicSz, c.topicSz);
    }
  }
}

TEST(TopicPathTest, PatternsPassOnlyWhenTheCallerTakesThem) {
  uint32_t streamSz;
  uint32_t topicSz;
  // Starts as true so that the check below proves a plain name clears it.
  bool isRegex = true;
  ASSERT_EQ(CheckFullPathIsValid("/s:t", &streamSz, &topicSz, &isRegex), 0);
  EXPECT_FALSE(isRegex);
  // The test above has this same path refused when no fourth argument is passed. The topic size
  // counts the pattern's own three characters, t.*.
  ASSERT_EQ(CheckFullPathIsValid("/s:t.*", &streamSz, &topicSz, &isRegex), 0);
  EXPECT_TRUE(isRegex);
  EXPECT_EQ(streamSz, 2u);
  EXPECT_EQ(topicSz, 3u);
  // The name rules other than the alphabet still hold for a pattern.
  EXPECT_EQ(CheckFullPathIsValid("/s:..", &streamSz, &topicSz, &isRegex), EINVAL);
  // The stream's last component is empty here, which a pattern does not excuse.
  EXPECT_EQ(CheckFullPathIsValid("/s/:a*", &streamSz, &topicSz, &isRegex), EINVAL);
}

TEST(TopicPathTest, BareTopicNamesFollowTheSameAlphabet) {
  EXPECT_TRUE(IsValidTopicName("t1"));
  EXPECT_TRUE(IsValidTopicName(std::string(255, 'z')));
  EXPECT_FALSE(IsValidTopicName(std::string(256, 'z')));
  EXPECT_FALSE(IsValidTopicName(""));
  EXPECT_FALSE(IsValidTopicName(".."));
  EXPECT_FALSE(IsValidTopicName("a/b"));
  EXPECT_FALSE(IsValidTopicName("a:b"));
}

class KeyFormatTest : public testing::Test {
 protected:
  TovrinInternalDefaults defaults_;
  // Keeps a pointer to defaults_, which is declared first so that it is built earlier and
  // destroyed later.
  TovrinKeyFormat keys_{&defaults_};
};

// A message key is 0x03, p, three hex digits of partition, t, the topic, a colon, eight digits of
// incarnation and sixteen of sequence. The fixed widths and leading zeros make byte order agree
// with numeric order within a topic. Leaving the sequence out gives 7fffffffffffffff, the infinity
// key, which sorts after the largest ordinary sequence, 7ffffffffffffffe.
TEST_F(KeyFormatTest, EncodesEveryKindOfKey) {
  struct Case {
    const char* what;
    std::string key;
    std::string bytes;
  };
  std::string start;
  std::string end;
  keys_.EncodeTopicMetaBoundaries(&start, &end);
  // The assignment and cursor literals are split after \x03 because the next letter, a or c, is
  // itself a hex digit and would be taken into the escape. The metadata end is the start with T
  // raised to U, so a range from start up to end takes in the keys that begin with 0x03 T.
  const Case cases[] = {
      {"message", keys_.EncodeMsgKey("t1", 5, 1, 16), "\x03p005tt1:000000010000000000000010"s},
      {"infinity", keys_.EncodeMsgKey("t1", 5, 1), "\x03p005tt1:000000017fffffffffffffff"s},
      {"widest", keys_.EncodeMsgKey("t", 4095, 0xffffffff, 0x7ffffffffffffffe),
       "\x03pffftt:ffffffff7ffffffffffffffe"s},
      {"partition prefix", keys_.EncodePartitionPrefix("t1", 5, 1), "\x03p005tt1:00000001"s},
      {"partition number", keys_.EncodeFeedId(0xab), "\x03p0ab"s},
      {"topic metadata", keys_.EncodeTopicMetaKey("t1"), "\x03Tt1"s},
      {"metadata start", start, "\x03T"s},
      {"metadata end", end, "\x03U"s},
      {"assignment", keys_.EncodeTopicAssignKey("t1", 2, "g1"),
       "\x03"
       "att1:00000002Gg1"s},
      {"cursor", keys_.EncodeListenerCommitOffsetKey("t1", 2, 7, "g1"),
       "\x03"
       "ctt1:00000002p007Gg1"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.key, c.bytes);
    EXPECT_EQ(c.key.c_str()[c.key.size()], '\0');
  }
  // Two bytes of topic plus 31 fixed ones: 1 + 1 + 3 for the type byte, p and partition, 1 + 1 for
  // t and the colon, then 8 + 16 digits.
  EXPECT_EQ(keys_.EncodeMsgKey("t1", 5, 1, 16).size(), 2u + 31);
}

TEST_F(KeyFormatTest, DecodesMessageKeys) {
  struct Case {
    const char* what;
    std::string key;
    TovrinMsgKeyType type;
    int64_t seq;
  };
  // Digits must be lower case and complete, but bytes after the sixteenth sequence digit are
  // ignored. A bare partition prefix is no message key, although DecodePartitionKey takes one.
  const Case cases[] = {
      {"sequence", "\x03p005tt1:000000010000000000000010"s, TOVRIN_MSG_KEY_SEQNUM, 16},
      {"infinity", "\x03p005tt1:000000017fffffffffffffff"s, TOVRIN_MSG_KEY_INFINITY,
       9223372036854775807},
      {"bytes after the digits", "\x03p005tt1:000000010000000000000010zz"s, TOVRIN_MSG_KEY_SEQNUM,
       16},
      {"upper-case digits", "\x03p005tt1:000000010000000000000A10"s, TOVRIN_MSG_KEY_INVALID},
      {"short sequence", "\x03p005tt1:00000001000000000000001"s, TOVRIN_MSG_KEY_INVALID},
      {"no sequence", "\x03p005tt1:00000001"s, TOVRIN_MSG_KEY_INVALID},
      {"no colon", "\x03p005tt1000000010000000000000010"s, TOVRIN_MSG_KEY_INVALID},
      {"empty topic", "\x03p005t:000000010000000000000010"s, TOVRIN_MSG_KEY_INVALID},
      {"no topic marker", "\x03p005xt1:000000010000000000000010"s, TOVRIN_MSG_KEY_INVALID},
      {"other type byte", "\x0fp005tt1:000000010000000000000010"s, TOVRIN_MSG_KEY_INVALID},
      {"topic metadata", "\x03Tt1"s, TOVRIN_MSG_KEY_INVALID},
      {"empty", "", TOVRIN_MSG_KEY_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringRef topic;
    int32_t feedId = -1;
    uint32_t uniq = 0;
    StringRef prefix;
    int64_t seq = -1;
    ASSERT_EQ(keys_.DecodeMsgKey(c.key, &topic, &feedId, &uniq, &prefix, &seq), c.type);
    if (c.type == TOVRIN_MSG_KEY_INVALID) continue;
    EXPECT_EQ(topic, "t1");
    EXPECT_EQ(feedId, 5);
    EXPECT_EQ(uniq, 1u);
    EXPECT_EQ(prefix, "\x03p005tt1:00000001"s);
    EXPECT_EQ(seq, c.seq);
  }
}

TEST_F(KeyFormatTest, DecodesPrefixesPartitionNumbersAndTopicKeys) {
  // Decoders give views into the key they are given, which must outlive them.
  const std::string partitionKey = "\x03p00ftab:0000000a";
  // The old content makes it visible that the failed decode below clears the view.
  StringRef prefix = "stale";
  EXPECT_TRUE(keys_.DecodePartitionKey(partitionKey, &prefix));
  EXPECT_EQ(prefix, partitionKey);
  EXPECT_FALSE(keys_.DecodePartitionKey("\x03p00ftab:0000000"s, &prefix));
  EXPECT_TRUE(prefix.empty());

  int32_t feedId = -1;
  EXPECT_TRUE(keys_.DecodeFeedId("\x03p0ff"s, &feedId));
  EXPECT_EQ(feedId, 255);
  EXPECT_FALSE(keys_.DecodeFeedId("\x03p0f"s, &feedId));
  EXPECT_FALSE(keys_.DecodeFeedId("\x03P0ff"s, &feedId));

  const std::string topicKey = "\x03Tt1";
  StringRef topic;
  EXPECT_TRUE(keys_.DecodeTopicMetaKey(topicKey, &topic));
  EXPECT_EQ(topic, "t1");
  // This is the start boundary of the metadata range, with no topic after the T, so it names no
  // topic.
  EXPECT_FALSE(keys_.DecodeTopicMetaKey("\x03T"s, &topic));
  EXPECT_FALSE(keys_.DecodeTopicMetaKey("\x03Ut1"s, &topic));
  EXPECT_FALSE(keys_.DecodeTopicMetaKey("\x04Tt1"s, &topic));
  EXPECT_FALSE(keys_.DecodeTopicMetaKey("", &topic));
}

// The step is added to the sequence digits alone: f + 1 carries to 10, and f + 40 gives 4f in hex.
// Topic, partition and incarnation stay the same.
TEST_F(KeyFormatTest, NextKeyStaysInThePartition) {
  EXPECT_EQ(keys_.GetNextMsgKey("\x03p005tt1:00000001000000000000000f"s, 1),
            "\x03p005tt1:000000010000000000000010"s);
  EXPECT_EQ(keys_.GetNextMsgKey("\x03p005tt1:00000001000000000000000f"s, 0x40),
            "\x03p005tt1:00000001000000000000004f"s);
  EXPECT_EQ(TovrinGetNextKey("\x03p005tt1:00000001ffffffffffffff00"s),
            "\x03p005tt1:00000001ffffffffffffff01"s);
  // The infinity key has no successor: one more than 7fffffffffffffff does not fit a signed 64-bit
  // sequence.
  EXPECT_EQ(keys_.GetNextMsgKey("\x03p005tt1:000000017fffffffffffffff"s, 1), "");
  EXPECT_EQ(keys_.GetNextMsgKey("\x03Tt1"s, 1), "");
}

TEST_F(KeyFormatTest, AFailedDecodeKeepsWhatItHadNotReached) {
  // The incarnation is one digit short: the partition and topic are read, the rest is not.
  const std::string key = "\x03p005tt1:0000001";
  StringRef topic;
  int32_t feedId = -1;
  // The seven digits present would read as 1, so 77 shows that no partial value is stored.
  uint32_t uniq = 77;
  int64_t seq = -1;
  EXPECT_EQ(keys_.DecodeMsgKey(key, &topic, &feedId, &uniq, nullptr, &seq), TOVRIN_MSG_KEY_INVALID);
  EXPECT_EQ(feedId, 5);
  EXPECT_EQ(topic, "t1");
  EXPECT_EQ(uniq, 77u);
  EXPECT_EQ(seq, -1);

  // Every out-argument may be left out, also where a decoder clears one on failure.
  EXPECT_EQ(keys_.DecodeMsgKey("\x03p005tt1:000000010000000000000010"s, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
            TOVRIN_MSG_KEY_SEQNUM);
  EXPECT_FALSE(keys_.DecodePartitionKey(key, nullptr));
  EXPECT_TRUE(TovrinKeyFormat::DecodeHexString("0a", 2, nullptr));
  EXPECT_FALSE(TovrinKeyFormat::IsHexDigit('A', nullptr));
}

// The pattern loses a leading ^ and a trailing $, then is put in a group between ^ 0x03 T and $.
// Without the group, a1|b1 would anchor its first alternative only at the start and its second
// only at the end, and would accept a1x and xb1.
TEST_F(KeyFormatTest, TopicPatternsMatchWholeMetadataKeys) {
  EXPECT_EQ(FormatRegexTopicName("^ab.*", keys_), "^\x03T(ab.*)$"s);
  EXPECT_EQ(FormatRegexTopicName("ab$", keys_), "^\x03T(ab)$"s);
  EXPECT_EQ(FormatRegexTopicName("a|b", keys_), "^\x03T(a|b)$"s);
  // An escaped dollar is the pattern's own.
  EXPECT_EQ(FormatRegexTopicName("a\\$", keys_), "^\x03T(a\\$)$"s);

  // Matched anywhere in a key, as the server's filter does, each alternative covers the whole
  // topic name.
  struct Case {
    const char* pattern;
    const char* topic;
    bool matches;
  };
  for (const Case& c :
       {Case{"a1|b1", "a1", true}, Case{"a1|b1", "b1", true}, Case{"a1|b1", "xb1", false},
        Case{"a1|b1", "ab1", false}, Case{"a1|b1", "a1x", false}, Case{"^ab.*", "abc", true},
        Case{"^ab.*", "xab", false}, Case{"ab$", "ab", true}, Case{"ab$", "abc", false}}) {
    // regex_search accepts a match at any position, so the anchors inside the formatted pattern
    // are all that rejects xab for ^ab.*.
    const std::regex pattern(FormatRegexTopicName(c.pattern, keys_));
    EXPECT_EQ(std::regex_search(keys_.EncodeTopicMetaKey(c.topic), pattern), c.matches)
        << c.pattern << " " << c.topic;
  }
}

}  // namespace
}  // namespace vesk::fs

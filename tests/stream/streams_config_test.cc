// Settings by key, from text: what each key accepts, what it refuses and says, and how a
// configuration prints.

#include "stream/streams_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace vesk::fs {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Drives TovrinConfig through its two ways in, text values by key and typed setters, and reads the
// outcome back through getters, copies and the printed form. A refused value returns EINVAL, is
// reported on standard error and leaves the setting as it was. Expected values such as 300 seconds
// or 32 << 20 bytes are what a newly built configuration holds. Standard error can have one
// capture at a time, so each CaptureStderr is ended by a GetCapturedStderr before another begins.
TEST(StreamsConfigTest, KeysTakeTheirValuesOrRefuseThem) {
  struct Case {
    const char* key;
    const char* value;
    int err;
    std::string said;  // On standard error.
  };
  // The expected text shows which check refuses a number. Signs, units and exponents fail as
  // non-digits; 2147483648 is reported as above the limit, but the longer 12345678901 as no int at
  // all. For 64 bits, 9223372036854775808, one past the maximum, is reported as negative, and the
  // 20-digit value as no long. Booleans ignore case, while key names and auto.offset.reset values
  // do not. fetch.max.wait.ms is unknown as a key even though SetFetchMaxWaitMs exists.
  const Case cases[] = {
      {"fs.vesk.rpc.timeout", "29", EINVAL,
       "TovrinConfig::SetConfigParam param fs.vesk.rpc.timeout, invalid value 29, must be atleast "
       "30\n"},
      {"fs.vesk.rpc.timeout", "30", 0, ""},
      {"buffer.memory", "-5", EINVAL,
       "TovrinConfig::GetInt64 -5 is not a number of decimal digits without a sign or unit\n"},
      {"buffer.memory", "8MB", EINVAL,
       "TovrinConfig::GetInt64 8MB is not a number of decimal digits without a sign or unit\n"},
      {"buffer.memory", "12345678901234567890", EINVAL,
       "TovrinConfig::GetInt64 12345678901234567890 cannot be a long\n"},
      {"buffer.memory", "9223372036854775808", EINVAL,
       "TovrinConfig::GetInt64 value 9223372036854775808, negative value not allowed\n"},
      {"buffer.memory", "9223372036854775807", 0, ""},
      {"max.partition.fetch.bytes", "2147483648", EINVAL,
       "TovrinConfig::GetInt32 2147483648 is above 2147483647\n"},
      {"fetch.min.bytes", "1e3", EINVAL,
       "TovrinConfig::GetInt32 1e3 is not a number of decimal digits without a sign or unit\n"},
      {"fs.vesk.rpc.timeout", "60s", EINVAL,
       "TovrinConfig::GetInt32 60s is not a number of decimal digits without a sign or unit\n"},
      {"max.partition.fetch.bytes", "2147483647", 0, ""},
      {"fetch.min.bytes", "12345678901", EINVAL,
       "TovrinConfig::GetInt32 12345678901 cannot be an int\n"},
      {"enable.auto.commit", "TRUE", 0, ""},
      {"enable.auto.commit", "yes", EINVAL,
       "TovrinConfig::GetBool yes is neither true nor false\n"},
      {"fs.vesk.hardmount", "1", EINVAL, "TovrinConfig::GetBool 1 is neither true nor false\n"},
      {"auto.offset.reset", "Latest", EINVAL,
       "TovrinConfig::SetAutoOffsetReset Latest is invalid (latest/earliest/none)\n"},
      {"auto.offset.reset", "earliest", 0, ""},
      {"fetch.max.wait.ms", "10", EINVAL,
       "TovrinConfig invalid param_name fetch.max.wait.ms (value 10)\n"},
      {"streams.partitioner.class", "x", EINVAL,
       "TovrinConfig invalid param_name streams.partitioner.class (value x)\n"},
      {"Client.id", "x", EINVAL, "TovrinConfig invalid param_name Client.id (value x)\n"},
      {"client.id", "", EINVAL,
       "TovrinConfig::SetConfigParam param client.id, value  cannot be empty string\n"},
      {"client.id", nullptr, EINVAL,
       "TovrinConfig::SetConfigParam param client.id, value (null) cannot be NULL\n"},
  };
  for (const Case& c : cases) {
    // Appending a null pointer to a std::string is undefined, so the null value gets a printable
    // name.
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(null)"));
    // A new configuration for each row keeps an accepted value from influencing the next.
    TovrinConfig config;
    CaptureStderr();
    EXPECT_EQ(config.SetConfigParam(c.key, c.value), c.err);
    // Accepted rows expect empty text, so success must also be silent.
    EXPECT_EQ(GetCapturedStderr(), c.said);
  }
}

TEST(StreamsConfigTest, RefusedValuesLeaveTheSettingAlone) {
  TovrinConfig config;
  CaptureStderr();
  EXPECT_EQ(config.SetConfigParam("fs.vesk.rpc.timeout", "29"), EINVAL);
  EXPECT_EQ(config.SetConfigParam("buffer.memory", "-1"), EINVAL);
  EXPECT_EQ(config.SetConfigParam("enable.auto.commit", "yes"), EINVAL);
  EXPECT_EQ(config.SetConfigParam("auto.offset.reset", "Latest"), EINVAL);
  // Ends the capture and drops the text, whose wording the test above already compares.
  GetCapturedStderr();
  // These are the initial values, unchanged by the four refusals.
  EXPECT_EQ(config.rpcTimeout(), 300);
  EXPECT_EQ(config.bufferMaxSize(), 32 << 20);
  EXPECT_TRUE(config.autoCommitEnabled());
  EXPECT_EQ(config.autoOffsetReset(), RESET_LATEST_OFFSET);

  // The same settings still take good values after a refusal. 30 is the lowest timeout the key
  // accepts.
  ASSERT_EQ(config.SetConfigParam("fs.vesk.rpc.timeout", "30"), 0);
  ASSERT_EQ(config.SetConfigParam("enable.auto.commit", "False"), 0);
  ASSERT_EQ(config.SetConfigParam("auto.offset.reset", "none"), 0);
  EXPECT_EQ(config.rpcTimeout(), 30);
  EXPECT_FALSE(config.autoCommitEnabled());
  EXPECT_EQ(config.autoOffsetReset(), RESET_NONE);
}

TEST(StreamsConfigTest, SettersRefuseNegativeSizesAndTimes) {
  struct Case {
    const char* what;
    // One signature serves setters of both widths. Lambdas without captures convert to it, and
    // those for 32-bit setters narrow the argument themselves.
    int (*set)(TovrinConfig*, int64_t);
  };
  // The Java entry points hand these over unchecked.
  const Case cases[] = {
      {"rpc timeout", [](TovrinConfig* c, int64_t v) { return c->SetRpcTimeout(int32_t(v)); }},
      {"buffer size", [](TovrinConfig* c, int64_t v) { return c->SetBufferMaxSize(v); }},
      {"buffer time", [](TovrinConfig* c, int64_t v) { return c->SetBufferMaxMillis(v); }},
      {"metadata age", [](TovrinConfig* c, int64_t v) { return c->SetMetadataMaxAgeMillis(v); }},
      {"commit interval",
       [](TovrinConfig* c, int64_t v) { return c->SetAutoCommitIntervalMillis(v); }},
      {"fetch size",
       [](TovrinConfig* c, int64_t v) { return c->SetFetchMsgMaxBytesPerPartition(int32_t(v)); }},
      {"fetch minimum",
       [](TovrinConfig* c, int64_t v) { return c->SetFetchMsgMinBytes(int32_t(v)); }},
      {"fetch wait", [](TovrinConfig* c, int64_t v) { return c->SetFetchMaxWaitMs(int32_t(v)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TovrinConfig config;
    CaptureStderr();
    // The four values tried here fit in 32 bits, so the narrowing casts do not change them.
    EXPECT_EQ(c.set(&config, -1), EINVAL);
    EXPECT_EQ(c.set(&config, INT32_MIN), EINVAL);
    EXPECT_NE(GetCapturedStderr(), "");
    // Zero is accepted for the rpc timeout too: the minimum of 30 holds for the text key, not for
    // the setter.
    EXPECT_EQ(c.set(&config, 0), 0);
    EXPECT_EQ(c.set(&config, INT32_MAX), 0);
  }
  TovrinConfig config;
  CaptureStderr();
  // A refused age must leave the scan interval alone as well, because that is derived from the
  // age.
  EXPECT_EQ(config.SetMetadataMaxAgeMillis(-1), EINVAL);
  GetCapturedStderr();
  EXPECT_EQ(config.maxMetadataAgeMillis(), 300000);
  EXPECT_EQ(config.unknownTopicsScanInterval(), 30000);
}

// Waits that long would overflow the clock as they are converted; held to what it can count, they
// still never end.
TEST(StreamsConfigTest, TimesBeyondTheClockAreHeldToIt) {
  TovrinConfig config;
  ASSERT_EQ(config.SetConfigParam("auto.commit.interval.ms", "9223372036854775807"), 0);
  // The largest signed 64-bit count of nanoseconds is a little over 9223372036854 milliseconds.
  // This value is the first whole millisecond beyond it and is held to the limit, while
  // 9223372036854 itself, set at the end, is kept as given.
  ASSERT_EQ(config.SetConfigParam("streams.buffer.max.time.ms", "9223372036855"), 0);
  ASSERT_EQ(config.SetMetadataMaxAgeMillis(INT64_MAX), 0);
  EXPECT_EQ(config.autoCommitIntervalMS(), kLongestSettingMillis);
  EXPECT_EQ(config.bufferMaxMillis(), kLongestSettingMillis);
  EXPECT_EQ(config.maxMetadataAgeMillis(), kLongestSettingMillis);
  // Derived from the age after it was limited: a tenth of INT64_MAX would itself still be beyond
  // the clock.
  EXPECT_EQ(config.unknownTopicsScanInterval(), kLongestSettingMillis / 10);
  ASSERT_EQ(config.SetConfigParam("metadata.max.age.ms", "9223372036854"), 0);
  EXPECT_EQ(config.maxMetadataAgeMillis(), 9223372036854);
}

// The scan interval is a tenth of the metadata age, but not below 10000 ms. The initial 300000
// gives 30000, 50000 would give 5000 and is raised to 10000, and 200000 gives 20000.
TEST(StreamsConfigTest, UnknownTopicScansFollowTheMetadataAge) {
  TovrinConfig config;
  EXPECT_EQ(config.unknownTopicsScanInterval(), 30000);
  ASSERT_EQ(config.SetConfigParam("metadata.max.age.ms", "50000"), 0);
  EXPECT_EQ(config.unknownTopicsScanInterval(), 10000);
  ASSERT_EQ(config.SetConfigParam("metadata.max.age.ms", "200000"), 0);
  EXPECT_EQ(config.unknownTopicsScanInterval(), 20000);

  // The age was changed first, so a copy that fell back to initial values would show 300000 and
  // 30000 here.
  TovrinConfig copy(config);
  EXPECT_EQ(copy.maxMetadataAgeMillis(), 200000);
  EXPECT_EQ(copy.unknownTopicsScanInterval(), 20000);
  EXPECT_EQ(copy.magic(), TovrinMagic::kConfigMagic);
}

TEST(StreamsConfigTest, CopiesOwnTheirStrings) {
  // Held by pointer so that the original can be destroyed while the copy lives on.
  auto config = std::make_unique<TovrinConfig>();
  ASSERT_EQ(config->SetConfigParam("client.id", "producer-7"), 0);
  ASSERT_EQ(config->SetConfigParam("group.id", "g"), 0);
  ASSERT_EQ(config->SetConfigParam("streams.producer.default.stream", "/s"), 0);
  TovrinConfig copy(*config);
  // From here on, a copy that had merely shared the original's string storage would be reading
  // freed memory.
  config.reset();
  EXPECT_EQ(copy.clientId(), "producer-7");
  EXPECT_EQ(copy.groupId(), "g");
  EXPECT_EQ(copy.producerDefaultStreamName(), "/s");
  // A name that was not set reads back as an empty string, whereas Print shows it as (null).
  EXPECT_EQ(copy.consumerDefaultStreamName(), "");
}

TEST(StreamsConfigTest, PrintsEverySettingAKeyCanGive) {
  TovrinConfig config;
  // Longer than Print shows: the expected line stops after 63 of the 100 characters.
  const std::string id(100, 'i');
  ASSERT_EQ(config.SetConfigParam("client.id", id.c_str()), 0);
  // Differs from the initial setting, latest, so the printed line must come from the stored value.
  ASSERT_EQ(config.SetConfigParam("auto.offset.reset", "earliest"), 0);
  char* text = nullptr;
  size_t size = 0;
  // The stream allocates its buffer itself. text and size are dependable only after a flush or
  // close, so fclose comes before they are read, and the buffer is then this test's to free.
  FILE* out = open_memstream(&text, &size);
  config.Print(out);
  fclose(out);
  // Copies the bytes, so the buffer can be freed before the comparison.
  const std::string printed(text, size);
  free(text);
  // The whole output is compared, so the order of the lines, the tab after each key and the two
  // banner lines are fixed too. Sizes and times appear as plain numbers, 32 << 20 as 33554432, and
  // the offset reset as the word its key accepts. The fetch wait, which has no key, is not
  // printed.
  EXPECT_EQ(printed,
            "***** Printing StreamsConfiguration *****\n"
            "client.id: \t" +
                std::string(63, 'i') +
                "\n"
                "fs.vesk.rpc.timeout: \t300\n"
                "fs.vesk.hardmount: \ttrue\n"
                "streams.parallel.flushers.per.partition: \ttrue\n"
                "buffer.memory: \t33554432\n"
                "streams.buffer.max.time.ms: \t3000\n"
                "metadata.max.age.ms: \t300000\n"
                "streams.producer.default.stream: \t(null)\n"
                "group.id: \t(null)\n"
                "enable.auto.commit: \ttrue\n"
                "auto.commit.interval.ms: \t1000\n"
                "max.partition.fetch.bytes: \t1048576\n"
                "fetch.min.bytes: \t1\n"
                "auto.offset.reset: \tearliest\n"
                "streams.consumer.default.stream: \t(null)\n"
                "***** Done printing StreamsConfiguration *****\n");
}

}  // namespace
}  // namespace vesk::fs

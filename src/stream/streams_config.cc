#include "stream/streams_config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "trace/trace.h"

namespace vesk::fs {

void TellStreamsRefusal(const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  TRACE_TEXT(StreamsClient, Err, line);
  // Once the library has started, standard error is fully buffered; a caller that ends at once on
  // the code, by abort() or _exit(), would lose the line that says why.
  std::fflush(stderr);
}

namespace {

// Values print as at most this many bytes.
constexpr int kPrintedStringMax = 63;

void PrintString(FILE* out, const char* key, const std::string& value) {
  if (value.empty()) {
    fprintf(out, "%s: \t(null)\n", key);
  } else {
    int n = static_cast<int>(std::min<size_t>(value.size(), kPrintedStringMax));
    fprintf(out, "%s: \t%.*s\n", key, n, value.data());
  }
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

// A size, count or time is written as a plain number: "8MB", "-5" and "1e3" are not one.
int NotDigits(const char* parser, StringRef value) {
  TellStreamsRefusal(
      "TovrinConfig::%s %.*s is not a number of decimal digits without a sign or unit", parser,
      static_cast<int>(value.size()), value.data());
  return EINVAL;
}

const char* ResetText(AutoResetOffset policy) {
  switch (policy) {
    case RESET_LATEST_OFFSET:
      return "latest";
    case RESET_EARLIEST_OFFSET:
      return "earliest";
    case RESET_NONE:
      return "none";
  }
  return "invalid";
}

// A size or a time is never negative. 0, or EINVAL with a line on standard error.
int NotNegative(const char* setting, int64_t value) {
  if (value >= 0) return 0;
  TellStreamsRefusal("TovrinConfig: %s %lld is negative", setting, static_cast<long long>(value));
  return EINVAL;
}

// Stores `value` in `field` when it is not negative, held to `most`.
template <typename Field>
int SetInRange(const char* setting, Field* field, int64_t value, int64_t most) {
  const int err = NotNegative(setting, value);
  if (err == 0) *field = static_cast<Field>(std::min(value, most));
  return err;
}

constexpr int64_t kAnySize = INT64_MAX;

}  // namespace

TovrinConfig::TovrinConfig() : TovrinMagic(kConfigMagic) {}

TovrinConfig::TovrinConfig(const TovrinConfig& other)
    : TovrinMagic(kConfigMagic),
      clientId_(other.clientId_),
      rpcTimeout_(other.rpcTimeout_),
      hardMount_(other.hardMount_),
      parallelFlushersPerPartition_(other.parallelFlushersPerPartition_),
      bufferMaxSize_(other.bufferMaxSize_),
      bufferMaxMillis_(other.bufferMaxMillis_),
      metadataMaxAgeMillis_(other.metadataMaxAgeMillis_),
      producerDefaultStreamName_(other.producerDefaultStreamName_),
      groupId_(other.groupId_),
      autoCommitEnabled_(other.autoCommitEnabled_),
      autoCommitIntervalMS_(other.autoCommitIntervalMS_),
      fetchMsgMaxBytesPerPartition_(other.fetchMsgMaxBytesPerPartition_),
      fetchMinBytes_(other.fetchMinBytes_),
      fetchMaxWaitMs_(other.fetchMaxWaitMs_),
      autoOffsetReset_(other.autoOffsetReset_),
      consumerDefaultStreamName_(other.consumerDefaultStreamName_),
      zeroOffsetOnEof_(other.zeroOffsetOnEof_) {
  RefreshUnknownTopicsScanInterval();
}

void TovrinConfig::RefreshUnknownTopicsScanInterval() {
  unknownTopicsScanInterval_ = std::max<int64_t>(metadataMaxAgeMillis_ / 10, 10000);
}

int TovrinConfig::SetRpcTimeout(int32_t seconds) {
  return SetInRange("fs.vesk.rpc.timeout", &rpcTimeout_, seconds, INT32_MAX);
}

int TovrinConfig::SetBufferMaxSize(int64_t bytes) {
  return SetInRange("buffer.memory", &bufferMaxSize_, bytes, kAnySize);
}

int TovrinConfig::SetBufferMaxMillis(int64_t ms) {
  return SetInRange("streams.buffer.max.time.ms", &bufferMaxMillis_, ms, kLongestSettingMillis);
}

int TovrinConfig::SetMetadataMaxAgeMillis(int64_t ms) {
  const int err =
      SetInRange("metadata.max.age.ms", &metadataMaxAgeMillis_, ms, kLongestSettingMillis);
  RefreshUnknownTopicsScanInterval();
  return err;
}

int TovrinConfig::SetAutoCommitIntervalMillis(int64_t ms) {
  return SetInRange("auto.commit.interval.ms", &autoCommitIntervalMS_, ms, kLongestSettingMillis);
}

int TovrinConfig::SetFetchMsgMaxBytesPerPartition(int32_t bytes) {
  return SetInRange("max.partition.fetch.bytes", &fetchMsgMaxBytesPerPartition_, bytes, INT32_MAX);
}

int TovrinConfig::SetFetchMsgMinBytes(int32_t bytes) {
  return SetInRange("fetch.min.bytes", &fetchMinBytes_, bytes, INT32_MAX);
}

int TovrinConfig::SetFetchMaxWaitMs(int32_t ms) {
  return SetInRange("fetch.max.wait.ms", &fetchMaxWaitMs_, ms, INT32_MAX);
}

int TovrinConfig::SetAutoOffsetReset(StringRef policy) {
  if (policy == "latest") {
    autoOffsetReset_ = RESET_LATEST_OFFSET;
  } else if (policy == "earliest") {
    autoOffsetReset_ = RESET_EARLIEST_OFFSET;
  } else if (policy == "none") {
    autoOffsetReset_ = RESET_NONE;
  } else {
    TellStreamsRefusal("TovrinConfig::SetAutoOffsetReset %.*s is invalid (latest/earliest/none)",
                       static_cast<int>(policy.size()), policy.data());
    return EINVAL;
  }
  return 0;
}

int TovrinConfig::GetBool(StringRef value, bool* retBool) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "true") {
    *retBool = true;
  } else if (lower == "false") {
    *retBool = false;
  } else {
    TellStreamsRefusal("TovrinConfig::GetBool %.*s is neither true nor false",
                       static_cast<int>(value.size()), value.data());
    return EINVAL;
  }
  return 0;
}

int TovrinConfig::GetInt64(StringRef value, int64_t* retLong) {
  if (value.size() >= 20) {
    TellStreamsRefusal("TovrinConfig::GetInt64 %.*s cannot be a long",
                       static_cast<int>(value.size()), value.data());
    return EINVAL;
  }
  // Nineteen digits stay below 2^64, so the sum is exact as unsigned; past INT64_MAX it is
  // refused rather than wrapped.
  uint64_t result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return NotDigits("GetInt64", value);
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  if (result > static_cast<uint64_t>(INT64_MAX)) {
    TellStreamsRefusal("TovrinConfig::GetInt64 value %.*s, negative value not allowed",
                       static_cast<int>(value.size()), value.data());
    return EINVAL;
  }
  *retLong = static_cast<int64_t>(result);
  return 0;
}

int TovrinConfig::GetInt32(StringRef value, int32_t* retInt) {
  if (value.size() > 10) {
    TellStreamsRefusal("TovrinConfig::GetInt32 %.*s cannot be an int",
                       static_cast<int>(value.size()), value.data());
    return EINVAL;
  }
  int64_t result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return NotDigits("GetInt32", value);
    result = result * 10 + (c - '0');
  }
  if (result > INT32_MAX) {
    TellStreamsRefusal("TovrinConfig::GetInt32 %.*s is above %d", static_cast<int>(value.size()),
                       value.data(), INT32_MAX);
    return EINVAL;
  }
  *retInt = static_cast<int32_t>(result);
  return 0;
}

int TovrinConfig::SetConfigParam(const char* param_name, const char* value) {
  if (param_name == nullptr || value == nullptr) {
    TellStreamsRefusal("TovrinConfig::SetConfigParam param %s, value %s cannot be NULL",
                       param_name != nullptr ? param_name : "(null)",
                       value != nullptr ? value : "(null)");
    return EINVAL;
  }
  if (*param_name == '\0' || *value == '\0') {
    TellStreamsRefusal("TovrinConfig::SetConfigParam param %s, value %s cannot be empty string",
                       param_name, value);
    return EINVAL;
  }
  const StringRef name = param_name;
  const StringRef text = value;
  int err = 0;
  auto setBool = [&](bool* field) {
    bool parsed;
    if ((err = GetBool(text, &parsed)) == 0) *field = parsed;
  };
  // The numbers go through the setters, which hold them to their ranges.
  auto setInt64 = [&](int (TovrinConfig::*set)(int64_t)) {
    int64_t parsed;
    if ((err = GetInt64(text, &parsed)) == 0) err = (this->*set)(parsed);
  };
  auto setInt32 = [&](int (TovrinConfig::*set)(int32_t)) {
    int32_t parsed;
    if ((err = GetInt32(text, &parsed)) == 0) err = (this->*set)(parsed);
  };

  if (name == "client.id") {
    clientId_ = text;
  } else if (name == "fs.vesk.rpc.timeout") {
    int32_t seconds;
    if ((err = GetInt32(text, &seconds)) != 0) return err;
    if (seconds < kMinRpcTimout) {
      TellStreamsRefusal(
          "TovrinConfig::SetConfigParam param %s, invalid value %d, must be atleast %d", param_name,
          seconds, kMinRpcTimout);
      return EINVAL;
    }
    err = SetRpcTimeout(seconds);
  } else if (name == "fs.vesk.hardmount") {
    setBool(&hardMount_);
  } else if (name == "streams.parallel.flushers.per.partition") {
    setBool(&parallelFlushersPerPartition_);
  } else if (name == "buffer.memory") {
    setInt64(&TovrinConfig::SetBufferMaxSize);
  } else if (name == "streams.buffer.max.time.ms") {
    setInt64(&TovrinConfig::SetBufferMaxMillis);
  } else if (name == "metadata.max.age.ms") {
    setInt64(&TovrinConfig::SetMetadataMaxAgeMillis);
  } else if (name == "streams.producer.default.stream") {
    producerDefaultStreamName_ = text;
  } else if (name == "group.id") {
    groupId_ = text;
  } else if (name == "enable.auto.commit") {
    setBool(&autoCommitEnabled_);
  } else if (name == "auto.commit.interval.ms") {
    setInt64(&TovrinConfig::SetAutoCommitIntervalMillis);
  } else if (name == "max.partition.fetch.bytes") {
    setInt32(&TovrinConfig::SetFetchMsgMaxBytesPerPartition);
  } else if (name == "fetch.min.bytes") {
    setInt32(&TovrinConfig::SetFetchMsgMinBytes);
  } else if (name == "auto.offset.reset") {
    err = SetAutoOffsetReset(text);
  } else if (name == "streams.consumer.default.stream") {
    consumerDefaultStreamName_ = text;
  } else if (name == "streams.zerooffset.record.on.eof") {
    setBool(&zeroOffsetOnEof_);
  } else {
    TellStreamsRefusal("TovrinConfig invalid param_name %s (value %s)", param_name, value);
    return EINVAL;
  }
  return err;
}

void TovrinConfig::Print(FILE* out) const {
  fprintf(out, "***** Printing StreamsConfiguration *****\n");
  PrintString(out, "client.id", clientId_);
  fprintf(out, "fs.vesk.rpc.timeout: \t%d\n", rpcTimeout_);
  fprintf(out, "fs.vesk.hardmount: \t%s\n", BoolText(hardMount_));
  fprintf(out, "streams.parallel.flushers.per.partition: \t%s\n",
          BoolText(parallelFlushersPerPartition_));
  fprintf(out, "buffer.memory: \t%lld\n", static_cast<long long>(bufferMaxSize_));
  fprintf(out, "streams.buffer.max.time.ms: \t%lld\n", static_cast<long long>(bufferMaxMillis_));
  fprintf(out, "metadata.max.age.ms: \t%lld\n", static_cast<long long>(metadataMaxAgeMillis_));
  PrintString(out, "streams.producer.default.stream", producerDefaultStreamName_);
  PrintString(out, "group.id", groupId_);
  fprintf(out, "enable.auto.commit: \t%s\n", BoolText(autoCommitEnabled_));
  fprintf(out, "auto.commit.interval.ms: \t%lld\n", static_cast<long long>(autoCommitIntervalMS_));
  fprintf(out, "max.partition.fetch.bytes: \t%d\n", fetchMsgMaxBytesPerPartition_);
  fprintf(out, "fetch.min.bytes: \t%d\n", fetchMinBytes_);
  fprintf(out, "auto.offset.reset: \t%s\n", ResetText(autoOffsetReset_));
  PrintString(out, "streams.consumer.default.stream", consumerDefaultStreamName_);
  fprintf(out, "***** Done printing StreamsConfiguration *****\n");
}

}  // namespace vesk::fs

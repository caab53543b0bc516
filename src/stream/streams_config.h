// The settings of one producer, consumer or administration client.
//
// Set by one thread before it is handed to a client, which copies it: not locked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/string_ref.h"
#include "stream/tovrin_magic.h"

namespace vesk::fs {

enum AutoResetOffset {
  RESET_NONE = 0,
  RESET_LATEST_OFFSET = 1,
  RESET_EARLIEST_OFFSET = 2,
};

// The shortest RPC time-out, in seconds, that the setting accepts.
inline constexpr int32_t kMinRpcTimout = 30;

// The longest time, in milliseconds, that a setting keeps (about 292 years): the clock counts
// nanoseconds in 64 bits, and a longer wait would overflow it as it is converted.
inline constexpr int64_t kLongestSettingMillis = INT64_MAX / 1'000'000;

class TovrinConfig : public TovrinMagic {
 public:
  TovrinConfig();
  TovrinConfig(const TovrinConfig& other);
  TovrinConfig& operator=(const TovrinConfig&) = delete;
  ~TovrinConfig() override = default;

  StringRef clientId() const { return clientId_; }
  int32_t rpcTimeout() const { return rpcTimeout_; }
  bool hardMount() const { return hardMount_; }
  bool parallelFlushersPerPartition() const { return parallelFlushersPerPartition_; }
  int64_t bufferMaxSize() const { return bufferMaxSize_; }
  int64_t bufferMaxMillis() const { return bufferMaxMillis_; }
  int64_t maxMetadataAgeMillis() const { return metadataMaxAgeMillis_; }
  StringRef producerDefaultStreamName() const { return producerDefaultStreamName_; }
  StringRef groupId() const { return groupId_; }
  bool autoCommitEnabled() const { return autoCommitEnabled_; }
  int64_t autoCommitIntervalMS() const { return autoCommitIntervalMS_; }
  int32_t fetchMsgMaxBytesPerPartition() const { return fetchMsgMaxBytesPerPartition_; }
  int32_t fetchMinBytes() const { return fetchMinBytes_; }
  int32_t fetchMaxWaitMs() const { return fetchMaxWaitMs_; }
  AutoResetOffset autoOffsetReset() const { return autoOffsetReset_; }
  StringRef consumerDefaultStreamName() const { return consumerDefaultStreamName_; }
  bool zeroOffsetOnEof() const { return zeroOffsetOnEof_; }
  // max(metadata age / 10, 10 s), in milliseconds.
  int64_t unknownTopicsScanInterval() const { return unknownTopicsScanInterval_; }

  // For the Java entry points. The numeric setters refuse, with EINVAL and the setting unchanged,
  // a size or a time that is negative, as the C keys, which take no sign, do; a time longer than
  // the clock can count is held to kLongestSettingMillis, which is never in effect.
  void SetClientId(StringRef id) { clientId_ = id; }
  [[nodiscard]] int SetRpcTimeout(int32_t seconds);
  void SetHardMount(bool hardMount) { hardMount_ = hardMount; }
  void SetParallelFlushers(bool parallel) { parallelFlushersPerPartition_ = parallel; }
  [[nodiscard]] int SetBufferMaxSize(int64_t bytes);
  [[nodiscard]] int SetBufferMaxMillis(int64_t ms);
  [[nodiscard]] int SetMetadataMaxAgeMillis(int64_t ms);
  void SetProducerStream(StringRef stream) { producerDefaultStreamName_ = stream; }
  void SetGroupId(StringRef group) { groupId_ = group; }
  void SetAutoCommitEnabled(bool enabled) { autoCommitEnabled_ = enabled; }
  [[nodiscard]] int SetAutoCommitIntervalMillis(int64_t ms);
  [[nodiscard]] int SetFetchMsgMaxBytesPerPartition(int32_t bytes);
  [[nodiscard]] int SetFetchMsgMinBytes(int32_t bytes);
  [[nodiscard]] int SetFetchMaxWaitMs(int32_t ms);
  // "latest", "earliest" or "none"; EINVAL, with a line on standard error, for any other text.
  [[nodiscard]] int SetAutoOffsetReset(StringRef policy);
  void SetConsumerStream(StringRef stream) { consumerDefaultStreamName_ = stream; }
  void SetZeroOffsetOnEof(bool zeroOffset) { zeroOffsetOnEof_ = zeroOffset; }

  // One setting by its key, from text. 0, or EINVAL with the setting unchanged; most refusals
  // explain themselves on standard error.
  [[nodiscard]] int SetConfigParam(const char* param_name, const char* value);

  // The value parsers of SetConfigParam: 0 or EINVAL.
  [[nodiscard]] static int GetBool(StringRef value, bool* retBool);
  [[nodiscard]] static int GetInt64(StringRef value, int64_t* retLong);
  [[nodiscard]] static int GetInt32(StringRef value, int32_t* retInt);

  // One line for each setting a caller may give by key.
  void Print(FILE* out = stdout) const;

 private:
  void RefreshUnknownTopicsScanInterval();

  std::string clientId_;
  int32_t rpcTimeout_ = 300;
  bool hardMount_ = true;
  bool parallelFlushersPerPartition_ = true;
  int64_t bufferMaxSize_ = 32 << 20;
  int64_t bufferMaxMillis_ = 3000;
  int64_t metadataMaxAgeMillis_ = 300000;
  std::string producerDefaultStreamName_;
  std::string groupId_;
  bool autoCommitEnabled_ = true;
  int64_t autoCommitIntervalMS_ = 1000;
  int32_t fetchMsgMaxBytesPerPartition_ = 1 << 20;
  int32_t fetchMinBytes_ = 1;
  int32_t fetchMaxWaitMs_ = 500;
  AutoResetOffset autoOffsetReset_ = RESET_LATEST_OFFSET;
  std::string consumerDefaultStreamName_;
  int64_t unknownTopicsScanInterval_ = 30000;
  bool zeroOffsetOnEof_ = true;
};

// Writes a line that says why a streams call or setting is refused, at once: an ERROR of the
// StreamsClient trace, so that fs.vesk.trace decides whether it shows. Until the library has
// started (a first connect or streams client), no setting has been read, and it goes to standard
// error. Every refusal of the streams C functions and settings is told here.
void TellStreamsRefusal(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vesk::fs

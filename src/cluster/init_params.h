#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::fs {

// How many threads send writes when no option says.
inline constexpr int kWritersWithAggregation = 8;
inline constexpr int kWritersWithoutAggregation = 64;

inline constexpr int kMinRpcTimeout = 30;  // In seconds.

// What a caller asks of the library at start-up. The first client's record becomes the settings of
// the process (client/settings.h). Unless said otherwise, a number of 0 leaves a setting alone.
struct TulmClientInitParams {
  std::optional<std::string> allTrace;  // The name of a trace level.
  bool aggregateWrites = true;
  int dbPutBufSize = 0;  // In bytes.
  int dbPutThresholdMB = 0;
  int dbPutThresholdSec = 0;
  bool disableLocalIO = false;
  int memPoolSize = 2560;  // In pages of 8 KiB; 0 for no page pool.
  int numWriters = kWritersWithAggregation;
  int tabletLruLimitKB = 0;
  bool readBuffering = true;
  int rpcTimeout = 0;        // In seconds, for all attempts of a call.
  int slowOpsThreshold = 0;  // In milliseconds.

  // Who the C front ends claim to be when they are told to spoof a user.
  std::string spoofedGroup = "root";
  int spoofedGid = 0;
  int spoofedUid = 0;
  std::string spoofedUser = "root";

  int blQueueSizeMB = 0;
  int blFlags = 0;
  int numThreadPoolThreads = 10;
  int maxThreadPoolQueueSize = 10000;
  int tableOpenThresholdSec = 3600;
  int affinityIndex = -1;
  int maxThreadPoolBatchSize = 128;
  uint32_t highPriThreadPoolThreads = 2;
  bool idleFlusherEnabled = true;
  int idleFlusherTimeout = 3;  // In seconds.
  bool flushUnaligned = false;
  uint64_t fuseChunkSize = 2 << 20;
  bool hardMount = true;
  int maxRAThreads = 0;
  bool setSeperateAuditPath = false;
  bool resolveUserAtServer = false;
  int connectTimeout = 0;  // In milliseconds.
  bool bindRetries = false;
  bool bailOutOnLibMismatch = true;

  // The caller gave the value itself, so the options file no longer changes it.
  bool rpcTimeoutOverridden = false;
  bool hardMountOverridden = false;

  uint32_t monitorThreadInterval = 0;
};

}  // namespace vesk::fs

#pragma once

#include <atomic>
#include <cstdint>

#include "client/jni_types.h"

namespace vesk::fs {

// What holds for every client of the process. The first client's parameters decide most of it.
//
// The plain members are written before the first client exists and only read afterwards.
struct ProcessSettings {
  // Name this process to the servers' read-ahead and scan-ahead.
  uint64_t ReadaheadClientId = 0;
  uint64_t ScanaheadClientId = 0;

  // Known from the first call that brings a JNI environment.
  std::atomic<JavaVM*> jvm = nullptr;

  // Set when clients without users are cleaned up; see TulmClient::IsMarkedForDisconnect.
  std::atomic<bool> g_honorDisconnect = false;

  // What the tries of a soft mount's call and the pauses between them may take together, in
  // seconds: the time-out set with SetRpcTimeout. 0 before start-up.
  std::atomic<int> rpcTimeoutSeconds = 0;

  // A call that takes this many milliseconds is logged; 0 for none.
  int slowOpsTraceThreshold = 0;

  // The RADI, not this host, resolves user names.
  bool resolveUserAtServer = false;

  // File data.
  std::atomic<bool> configuredLocalIO = true;  // Shared memory to a file server on this node.
  bool aggregateWrites = true;
  std::atomic<bool> idleFlusherEnabled = true;
  int idleFlusherTimeout = 3;  // In seconds.
  bool flushUnaligned = false;
  std::atomic<bool> confFlushInline = false;        // Every write is sent on its caller's thread.
  std::atomic<bool> confFastLocalDirectIO = false;  // Such a write is copied to pool pages too.
  int NumWBufToWaitBehind = 160;  // A writer waits while its file has more buffers in flight.
  bool restrictFlushThreadStackSize = true;

  // Tables.
  int TabletLRUlimit = 4099;
  uint64_t PUT_BUFFER_MEMORY_THRESHOLD = 32 << 20;
  int PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = 3;  // In seconds.
  uint64_t TARGET_PUTBUFFER_SIZE = 128 << 10;
  int64_t BLQueueSize = 128 << 20;
  int BLflags = 0;

  // The worker pools of the row API.
  int numThreadPoolThreads = 0;
  int maxThreadPoolQueueSize = 0;
  int numHighPriThreadPoolThreads = 0;
  int maxThreadPoolBatchSize = 0;
};

inline ProcessSettings& Settings() {
  static constinit ProcessSettings settings;
  return settings;
}

}  // namespace vesk::fs

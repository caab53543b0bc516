// The transport's own trace lines, which do not pass through the library's tracer. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string_view>

// Writes a time-stamped line when the trace level is at least `level`, and otherwise evaluates
// nothing. Level 0 always writes.
#define RPC_TRACE(level, ...)                                \
  do {                                                       \
    if (::vesk::fs::RpcTrace::Enabled(level)) [[unlikely]] { \
      ::vesk::fs::RpcTrace::Stamped(__VA_ARGS__);            \
    }                                                        \
  } while (false)

namespace vesk::fs {

// Each RPC server has a level; a thread goes by that of the server it runs, or else of its
// instance's first. An instance's lines all go to the stream of its first server.
class RpcTrace {
 public:
  static constexpr int kLevelMask = 0x3fff;

  RpcTrace() = delete;

  static int Level(int iid, int serverId);
  static void SetLevel(int iid, int serverId, int level);
  static bool Enabled(int level) {
    return level <= highestLevel_.load(std::memory_order_relaxed) && level <= MyLevel();
  }
  // For the lines that follow single calls: from level 1 on, but never for the servers' heartbeats.
  static bool EnabledForCall(uint16_t programId, uint16_t procedureId) {
    return Enabled(1) && !IsHeartbeat(programId, procedureId);
  }
  // Null stands for standard error.
  static void SetStream(int iid, FILE* stream);

  [[gnu::format(printf, 1, 2)]] static void Stamped(const char* format, ...);
  [[gnu::format(printf, 1, 2)]] static void Plain(const char* format, ...);
  static void Write(std::string_view text);
  // "operation: text of err", without a time stamp.
  static void SystemError(const char* operation, int err);

 private:
  static int MyLevel();
  static bool IsHeartbeat(uint16_t programId, uint16_t procedureId);

  // Of any server at any time: spares the untraced process the search for its level.
  static inline std::atomic<int> highestLevel_ = 0;
};

}  // namespace vesk::fs

// Setting up and steering the process tracer. To write trace lines, trace/trace.h is enough.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/dispatch.h"
#include "base/stop_signal.h"
#include "trace/level_control.h"
#include "trace/trace.h"
#include "trace/trace_buffer.h"

namespace vesk::fs {

// The module levels and the buffers that trace statements write to: one for the whole process, or
// one for each dispatch queue of each instance.
//
// Thread-safe once Initialize has returned. The process tracer is never destroyed.
class GTrace {
 public:
  // Every module starts at its default level.
  explicit GTrace(uint8_t numInstances = 1);
  ~GTrace();

  // Makes `thrCount` buffers for instance `iid`; unless there is but one in all, buffer i logs to
  // "<logFile>-i". A file client also gets the trace-control segment, and the thread that serves it
  // and writes the buffers out every minute. Returns 0, or EINVAL when a log cannot be created.
  [[nodiscard]] int Initialize(uint32_t size, GTraceMode mode, bool isFileClient,
                               const char* logFile, uint32_t maxLogSize, uint8_t thrCount,
                               uint8_t iid, uint32_t maxstrlen);

  const trace::ModuleLevels& levels() const { return traceLevel_; }
  uint8_t GetModuleLevel(Module module) const { return traceLevel_.Get(module); }
  // TraceLevel::Total lets every record through, as Debug does.
  void SetLevel(Module module, TraceLevel level) { traceLevel_.Set(module, level); }
  // For numbers from outside: reports 0 or -EINVAL through the callback, before it returns.
  void SetTraceLevel(int module, int level, CallbackFunc* cb, void* cbarg);
  // Whether SetTraceLevel has set a module to DEBUG since a tracer was last initialised.
  static bool debugTraceEnabled() { return debugTraceEnabled_; }

  // The id of the trace-control segment; -1 when there is none.
  int shmid() const { return control_.shmid(); }

  // Records a line, if the module's level allows it, with `uid` as its identity.
  template <typename... Args>
  void Gtrace(FileId fileId, uint16_t line, Module module, TraceLevel level, uint64_t uid,
              trace::CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    const trace::Argument arguments[] = {trace::Argument::Of(args)..., {}};
    Write({.level = level,
           .module = module,
           .source = {fileId, line},
           .userDefID = uid,
           .fmt = format.text},
          format.signature, arguments);
  }
  // `anyLevel` writes the line whatever the module's level.
  void Write(const trace::Entry& entry, trace::Signature signature,
             const trace::Argument* arguments, bool anyLevel = false);
  // Switches to CONTINUOUS and prints the text as a line without a prefix.
  void Gtrace(const char* text);

  // The calling thread's buffer. A thread without one of its own shares the first; null before
  // Initialize, and in the child of a fork, which so writes no trace.
  GTraceSingleThread* GetMyGT();

  // These apply to every buffer.
  void SetHeader(const trace::Header& header);
  void SetMode(GTraceMode mode);
  void SetFile(FILE* stream, bool changePerms);
  // The buffers are locked whatever the argument.
  void Dump(bool shouldLock = true);

  // There is no information to give: calls back at once with 0.
  static void GetTracingInfo(void* resp, CallbackFunc* cb, void* cbarg);

 private:
  template <typename Action>
  void ForEachBuffer(Action action);
  void StartFileClient();
  void FlusherThread();

  static inline std::atomic<bool> debugTraceEnabled_ = false;

  trace::ModuleLevels traceLevel_;
  const uint8_t numInstances_;
  uint8_t thrCount_ = 1;
  std::array<std::vector<GTraceSingleThread>, MAX_INSTANCES> GTArray_;
  trace::LevelControl control_;
  StopSignal shutdown_;
  std::thread flusher_;
};

// The process tracer: null until InitGT has succeeded, and the same ever after.
extern constinit std::atomic<GTrace*> GT;

// Makes sure that there is a process tracer; the first call to succeed decides what it is. `gt`, if
// given, is adopted as it is and must last as long as the process. Otherwise the tracer is a file
// client's, with a buffer of 2 MiB, logging to `logFile` or standard error. Returns 0 or the error
// of GTrace::Initialize. Thread-safe.
int InitGT(GTrace* gt = nullptr, const char* logFile = nullptr,
           uint32_t maxstrlen = GTraceSingleThread::kDefaultSlotSize);

}  // namespace vesk::fs

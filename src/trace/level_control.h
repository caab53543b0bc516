// Lets an outside tool read and change the module levels of a running process.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/shared_segment.h"
#include "trace/trace.h"

namespace vesk::fs {

// The start of the trace-control segment. The tool fills in `setLevel`, sets `isPut` and then
// `modifyDebug`; with `modifyDebug` alone it asks for a fresh `traceLevel`.
struct debuglevel_t {
  static constexpr int32_t kNoRequest = -1;
  static constexpr int32_t kDefaultLevel = 5;
  static constexpr size_t kAllModules = kModuleCount;

  std::atomic<uint8_t> modifyDebug;
  std::atomic<uint8_t> isPut;
  std::atomic<int32_t> setLevel[kModuleCount + 1];
  std::atomic<int32_t> traceLevel[kModuleCount];
};

static_assert(sizeof(debuglevel_t) == 632);

namespace trace {

// The library's end of the segment. Without a segment it does nothing. After set-up only the
// flusher thread uses it.
class LevelControl {
 public:
  // Makes the segment under `key`, or a private one when that is taken. Failures are described on
  // standard error.
  void createFileClientShm(int key);

  // -1 without a segment.
  int shmid() const { return segment_.id(); }

  void Publish(const ModuleLevels& levels);
  // Carries out the pending request, if there is one.
  void Serve(ModuleLevels& levels);

 private:
  debuglevel_t* debugShm() const { return reinterpret_cast<debuglevel_t*>(segment_.data()); }

  SharedSegment segment_;
};

}  // namespace trace
}  // namespace vesk::fs

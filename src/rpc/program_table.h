#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "base/mutex.h"

namespace vesk::fs {

class RpcProgram;

// The programs that one RPC server exports. Thread-safe; nothing is ever removed, so lookups take
// no lock.
class ProgramTable {
 public:
  // Hides an older program of the same id. False for the reserved id.
  bool Export(RpcProgram* program, int cpuQ) EXCLUDES(mutex_);
  RpcProgram* Lookup(uint32_t programId) const;

 private:
  static constexpr size_t ProgramTabSize = 11;

  Mutex mutex_;
  std::array<std::atomic<RpcProgram*>, ProgramTabSize> programs_ = {};
};

}  // namespace vesk::fs

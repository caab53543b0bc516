// What trace lines call the levels and modules.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "trace/modules.h"

namespace vesk::fs {

inline constexpr std::array LevelInfo = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"};

// The ways to show a record's identity. Each writes and returns what snprintf would.
int FCPrintID(char* out, size_t size, uint64_t id);    // A kernel thread id.
int VKFSPrintID(char* out, size_t size, uint64_t id);  // A peer's address and port, or nothing.
int NFSPrintID(char* out, size_t size, uint64_t id);   // A client's address and its request.

struct ModuleDescription {
  const char* name;
  TraceLevel defaultLevel;
  int (*printIDBuf)(char* out, size_t size, uint64_t id);

  void printID(FILE* stream, uint64_t id) const;
};

// Indexed by module number.
extern const std::array<ModuleDescription, kModuleCount> ModuleInfo;

inline const ModuleDescription& Describe(Module module) {
  return ModuleInfo[static_cast<size_t>(module)];
}

}  // namespace vesk::fs

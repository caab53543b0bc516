#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace vesk::fs::test {

// The bytes of this process that are resident now.
inline uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace vesk::fs::test

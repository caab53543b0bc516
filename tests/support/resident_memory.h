#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace vesk::fs::test {

// Under AddressSanitizer freed memory waits in quarantine, up to 256 MiB, before it is used again:
// what resident memory may hold beyond what is in use.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr uint64_t kQuarantineBytes = 256ULL << 20;
#else
inline constexpr uint64_t kQuarantineBytes = 0;
#endif

// The bytes of this process that are resident now.
inline uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace vesk::fs::test

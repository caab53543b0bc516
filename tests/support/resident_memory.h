#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace vesk::fs::test {

// What resident memory may hold for `bytes` in use. Under AddressSanitizer freed memory waits in
// quarantine, up to 256 MiB, before it is used again; under ThreadSanitizer every byte touched has
// four bytes of shadow and more of metadata beside it.
inline constexpr uint64_t ResidentBound(uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  return bytes + (256ULL << 20);
#elif defined(__SANITIZE_THREAD__)
  return bytes * 6;
#else
  return bytes;
#endif
}

// The bytes of this process that are resident now.
inline uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace vesk::fs::test

#pragma once

#include <cstdint>
#include <string>

namespace vesk::fs::soak {

// What the process holds.
struct Resources {
  static Resources Now();

  // Whether these are no more than `earlier`, but for what comes and goes with connections.
  bool AreFlatSince(const Resources& earlier) const;
  std::string ToString() const;

  int64_t descriptors = 0;
  int64_t threads = 0;
  int64_t heapKiB = 0;
  int64_t poolPages = 0;  // Of the shared memory, in use.
};

}  // namespace vesk::fs::soak

#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vesk::fs::soak {

// What the process holds.
struct Resources {
  static Resources Now();

  // The threads that open stream consumers keep, which come and go with them.
  struct ConsumerThreads {
    int64_t mostFetchers = 0;
    int64_t committers = 0;
  };

  // Whether these are no more than `earlier`, but for what comes and goes with connections, and
  // for the consumers' threads, which are no more than `consumers` allows; the heap only if
  // `heapToo`.
  bool AreFlatSince(const Resources& earlier, const ConsumerThreads& consumers, bool heapToo) const;
  std::string ToString() const;
  // The names of threads that are more than `earlier` had, with how many more.
  std::string MoreThreadsThan(const Resources& earlier) const;

  int64_t descriptors = 0;
  int64_t threads = 0;  // Fetchers and committers among them.
  // A consumer keeps a fetcher thread for each set of servers that its partitions have been on,
  // until it closes.
  int64_t fetchers = 0;
  int64_t committers = 0;  // Of consumers that commit on their own.
  int64_t heapKiB = 0;
  int64_t poolPages = 0;  // Of the shared memory, in use.
  // Of those, the pages that the library has given up for good, since a file server may still have
  // been reading them when their write's try was given up.
  int64_t abandonedPoolPages = 0;
  std::map<std::string, int64_t> threadsByName;
};

}  // namespace vesk::fs::soak

#include "soak/resources.h"

#include <malloc.h>

#include <filesystem>
#include <fstream>

#include "base/string_printf.h"
#include "client/shmem.h"

// Defined by a sanitizer that has replaced the allocator.
extern "C" [[gnu::weak]] size_t __sanitizer_get_current_allocated_bytes();

namespace vesk::fs::soak {
namespace {

// A fault may have closed any connection: a socket for each of the six servers, and for each file
// server the two ends of the pipe that data is spliced through.
constexpr int64_t kDescriptorSlack = 6 + 3 * 2;
constexpr int64_t kHeapSlackKiB = 2048;
constexpr char kFetcher[] = "vesk-fetcher";
constexpr char kCommitter[] = "vesk-commit";

int64_t EntriesOf(const char* directory) {
  return std::distance(std::filesystem::directory_iterator(directory), {});
}

std::map<std::string, int64_t> ThreadsByName() {
  std::map<std::string, int64_t> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++threads[name];
  }
  return threads;
}

size_t HeapBytes() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
}

}  // namespace

Resources Resources::Now() {
  Resources now{.descriptors = EntriesOf("/proc/self/fd"),
                .heapKiB = static_cast<int64_t>(HeapBytes() / 1024),
                .poolPages = shmem().TotalPages() - shmem().GetNumAvailPages(),
                .abandonedPoolPages = shmem().GetNumAbandonedPages(),
                .threadsByName = ThreadsByName()};
  // Counted from the same listing as their names: threads start and end between two listings, and
  // a count that missed two which the names have would make them look new the next time.
  for (const auto& [name, count] : now.threadsByName) now.threads += count;
  now.fetchers = now.threadsByName[kFetcher];
  now.committers = now.threadsByName[kCommitter];
  return now;
}

bool Resources::AreFlatSince(const Resources& earlier, const ConsumerThreads& consumers,
                             bool heapToo) const {
  const auto others = [](const Resources& r) { return r.threads - r.fetchers - r.committers; };
  return descriptors <= earlier.descriptors + kDescriptorSlack &&
         others(*this) <= others(earlier) && fetchers <= consumers.mostFetchers &&
         committers <= consumers.committers &&
         (!heapToo || heapKiB <= earlier.heapKiB + kHeapSlackKiB) &&
         poolPages == abandonedPoolPages;
}

std::string Resources::MoreThreadsThan(const Resources& earlier) const {
  std::string more;
  for (const auto& [name, count] : threadsByName) {
    const auto before = earlier.threadsByName.find(name);
    const int64_t added = count - (before == earlier.threadsByName.end() ? 0 : before->second);
    if (added > 0) more += StringPrintf("%s%ld %s", more.empty() ? "" : ", ", added, name.c_str());
  }
  return more;
}

std::string Resources::ToString() const {
  return StringPrintf(
      "%ld descriptors, %ld threads (%ld fetchers, %ld committers), %ld KiB of heap, %ld pool "
      "pages (%ld given up)",
      descriptors, threads, fetchers, committers, heapKiB, poolPages, abandonedPoolPages);
}

}  // namespace vesk::fs::soak

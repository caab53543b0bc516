#include "soak/resources.h"

#include <malloc.h>

#include <filesystem>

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

int64_t EntriesOf(const char* directory) {
  return std::distance(std::filesystem::directory_iterator(directory), {});
}

size_t HeapBytes() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
}

}  // namespace

Resources Resources::Now() {
  return {.descriptors = EntriesOf("/proc/self/fd"),
          .threads = EntriesOf("/proc/self/task"),
          .heapKiB = static_cast<int64_t>(HeapBytes() / 1024),
          .poolPages = shmem().TotalPages() - shmem().GetNumAvailPages()};
}

bool Resources::AreFlatSince(const Resources& earlier) const {
  return descriptors <= earlier.descriptors + kDescriptorSlack && threads <= earlier.threads &&
         heapKiB <= earlier.heapKiB + kHeapSlackKiB && poolPages == 0;
}

std::string Resources::ToString() const {
  return StringPrintf("%ld descriptors, %ld threads, %ld KiB of heap, %ld pool pages", descriptors,
                      threads, heapKiB, poolPages);
}

}  // namespace vesk::fs::soak

// Whether work touches the heap. A program that uses this replaces operator new, to count.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vesk::fs::bench {

// The allocations so far of the whole program.
uint64_t HeapAllocations();

// Runs `work`, and says on stderr that `what` allocates if it did.
template <typename Work>
bool StaysOffTheHeap(const char* what, Work&& work) {
  const uint64_t before = HeapAllocations();
  work();
  const bool allocated = HeapAllocations() != before;
  if (allocated) std::fprintf(stderr, "%s allocates.\n", what);
  return !allocated;
}

}  // namespace vesk::fs::bench

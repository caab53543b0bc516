#include "support/heap_use.h"

#include <cstdlib>
#include <new>

namespace {

// Without a lock, as the standard library's own allocations are: a figure compares counts taken
// on its own thread while no other thread allocates.
uint64_t allocations = 0;

}  // namespace

[[gnu::noinline]] void* operator new(size_t size) {
  ++allocations;
  if (void* memory = std::malloc(size)) return memory;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace vesk::fs::bench {

uint64_t HeapAllocations() { return allocations; }

}  // namespace vesk::fs::bench

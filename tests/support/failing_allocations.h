// Replaces operator new, so that the allocation that a test chooses fails. Include it in one file
// of a program of its own.
#pragma once

#include <cstdlib>
#include <new>

namespace vesk::fs::test {
// Counts this thread's allocations down to the one that fails; 0 for none.
inline thread_local int allocationsLeft = 0;
}  // namespace vesk::fs::test

void* operator new(size_t size) {
  int& left = vesk::fs::test::allocationsLeft;
  const bool fails = left > 0 && --left == 0;
  if (void* memory = fails ? nullptr : std::malloc(size)) return memory;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }

// A repeated field of protobuf loses its new element when it cannot grow.
extern "C" int __lsan_is_turned_off() { return 1; }

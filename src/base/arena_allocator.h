#pragma once

#include <cstddef>
#include <memory>

#include "base/arena.h"

namespace vesk::fs {

// A standard allocator that takes from an arena and never gives back, or without one uses the heap.
template <typename T>
class ArenaAllocator {
 public:
  using value_type = T;

  explicit ArenaAllocator(Arena* arena) : arena_(arena) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena_(other.arena()) {}

  Arena* arena() const { return arena_; }

  T* allocate(size_t count) const {
    static_assert(alignof(T) <= Arena::kAlignment);
    if (!arena_) return std::allocator<T>().allocate(count);
    const size_t bytes = count * sizeof(T);
    return reinterpret_cast<T*>(alignof(T) == 1 ? arena_->Allocate(bytes)
                                                : arena_->AllocateAligned(bytes));
  }

  void deallocate(T* memory, size_t count) const {
    if (!arena_) std::allocator<T>().deallocate(memory, count);
  }

  bool operator==(const ArenaAllocator&) const = default;

 private:
  Arena* arena_;
};

}  // namespace vesk::fs

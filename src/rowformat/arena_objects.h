// Placing objects and copies in an arena. No destructor is ever run on them.
#pragma once

#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "base/arena_allocator.h"
#include "rowformat/byte_streams.h"

namespace vesk::fs {

template <typename T, typename... Args>
T* NewInArena(Arena* arena, Args&&... args) {
  static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= Arena::kAlignment);
  return ::new (static_cast<void*>(arena->AllocateAligned(sizeof(T))))
      T(std::forward<Args>(args)...);
}

// `count` value-initialized elements.
template <typename T>
std::span<T> NewArrayInArena(Arena* arena, size_t count) {
  static_assert(std::is_trivially_destructible_v<T>);
  T* elements = ArenaAllocator<T>(arena).allocate(count);
  std::uninitialized_value_construct_n(elements, count);
  return {elements, count};
}

// The copy of no bytes has null data.
inline StringRef AllocAndCopy(Arena* arena, StringRef source) {
  char* copy = arena->Allocate(source.size());
  CopyBytes(source, copy);
  return {copy, source.size()};
}

// A copy that is followed by a NUL, unless it is empty. Without an arena it is on the heap, and the
// caller's to delete[].
inline StringRef CopyMem(StringRef source, Arena* arena) {
  if (source.empty()) return {};
  char* copy = arena ? arena->Allocate(source.size() + 1) : new char[source.size() + 1];
  *CopyBytes(source, copy) = '\0';
  return {copy, source.size()};
}

}  // namespace vesk::fs

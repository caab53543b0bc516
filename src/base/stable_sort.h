#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace vesk::fs {

// Sorts by `less` and keeps equal items in the order they had. A bottom-up merge sort: it never
// leaves the range whatever `less` answers, so an order that is not strict and weak (one under
// which some item is neither less nor greater than items that differ) mixes the order up but stays
// in bounds. The standard library's stable sort takes its buffer through a deprecated call.
template <typename T, typename Less>
void StableSort(std::vector<T>& items, Less less) {
  const size_t n = items.size();
  std::vector<T> merged;
  merged.reserve(n);
  for (size_t width = 1; width < n; width *= 2) {
    merged.clear();
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t a = lo;
      size_t b = mid;
      // The left run wins ties: that keeps equal items in order.
      while (a < mid && b < hi)
        merged.push_back(std::move(less(items[b], items[a]) ? items[b++] : items[a++]));
      while (a < mid) merged.push_back(std::move(items[a++]));
      while (b < hi) merged.push_back(std::move(items[b++]));
    }
    items.swap(merged);
  }
}

}  // namespace vesk::fs

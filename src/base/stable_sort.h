#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace vesk::fs {

// Sorts by `less` and keeps equal items in the order they had: their position breaks the tie.
// The standard library's stable sort takes a temporary buffer through a deprecated call.
template <typename T, typename Less>
void StableSort(std::vector<T>& items, Less less) {
  std::vector<std::pair<T, size_t>> order;
  order.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) order.emplace_back(std::move(items[i]), i);
  std::sort(order.begin(), order.end(), [&less](const auto& a, const auto& b) {
    if (less(a.first, b.first)) return true;
    if (less(b.first, a.first)) return false;
    return a.second < b.second;
  });
  for (size_t i = 0; i < items.size(); ++i) items[i] = std::move(order[i].first);
}

}  // namespace vesk::fs

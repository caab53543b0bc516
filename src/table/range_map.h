// Key ranges of a table, each mapped to what serves it: the cached tablets of a table, the put
// buffers of an open table.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "base/string_ref.h"

namespace vesk::fs {

// Ranges [start, end) that do not overlap, by start key. An empty start key is the smallest key,
// an empty end key lies past every key. Keys compare as unsigned bytes, a prefix first.
//
// Not thread-safe. `V` owns the bytes of the end key, which must live as long as its range.
template <typename V>
class RangeMap {
  struct Range {
    StringRef end;
    V value;
  };
  using Tree = std::map<std::string, Range, std::less<>>;

 public:
  // Null when no range covers `key`.
  const V* EntryLookup(StringRef key) const {
    const auto found = Covering(key);
    return found != tree_.end() ? &found->second.value : nullptr;
  }

  // The first range, in key order, that meets [st, en): any overlap counts. With `st` equal to
  // `en`, the range that covers that key.
  const V* FindFirstInRange(StringRef st, StringRef en) const {
    const auto found = FirstMeeting(st, en);
    return found != tree_.end() ? &found->second.value : nullptr;
  }

  // False when a range starts at `start` already; the map is then unchanged.
  bool Insert(StringRef start, StringRef end, V value) {
    return tree_.try_emplace(std::string(start), Range{end, value}).second;
  }

  // Removes the range that covers `start` only when it also ends at `end`.
  bool Remove(StringRef start, StringRef end) {
    auto found = AtOrBefore(start);
    if (found == tree_.end() || found->second.end != end) return false;
    tree_.erase(found);
    return true;
  }

  // Calls `visit(value)` for each range from the first that meets [st, en) on, in key order, until
  // it returns false. It may not change the map.
  template <typename Visit>
  void ForEachFrom(StringRef st, StringRef en, Visit visit) const {
    for (auto it = FirstMeeting(st, en); it != tree_.end(); ++it) {
      if (!visit(it->second.value)) return;
    }
  }

  // Calls `visit(value)` for every range, in key order, until it returns false. It may not change
  // the map.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const auto& [start, range] : tree_) {
      if (!visit(range.value)) return;
    }
  }

  // The value of the range with the smallest start key; null when the map is empty.
  const V* First() const { return tree_.empty() ? nullptr : &tree_.begin()->second.value; }

  size_t size() const { return tree_.size(); }
  bool empty() const { return tree_.empty(); }
  void Clear() { tree_.clear(); }

 private:
  // The range with the greatest start key not above `key`.
  typename Tree::const_iterator AtOrBefore(StringRef key) const {
    auto it = tree_.upper_bound(key);
    return it == tree_.begin() ? tree_.end() : std::prev(it);
  }

  typename Tree::const_iterator Covering(StringRef key) const {
    const auto it = AtOrBefore(key);
    if (it == tree_.end() || (!it->second.end.empty() && key >= it->second.end)) return tree_.end();
    return it;
  }

  typename Tree::const_iterator FirstMeeting(StringRef st, StringRef en) const {
    if (const auto covering = Covering(st); covering != tree_.end() || st == en) return covering;
    // No range covers `st`, so the first one that starts above it is the only candidate.
    const auto next = tree_.upper_bound(st);
    if (next == tree_.end() || (!en.empty() && StringRef(next->first) >= en)) return tree_.end();
    return next;
  }

  Tree tree_;
};

}  // namespace vesk::fs

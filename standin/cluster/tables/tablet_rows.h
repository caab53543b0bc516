// The rows that one tablet holds, ordered by their key bytes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace vesk::fs::standin::tables {

// Guarded by the cluster's mutex, as the tablet that owns it.
class TabletRows {
 public:
  bool empty() const { return rows_.empty(); }
  size_t count() const { return rows_.size(); }

  // Moves the rows at and after `key` out.
  TabletRows SplitAt(std::string_view key);
  // Takes the rows of the tablet that follows this one.
  void Absorb(TabletRows&& after);

 private:
  std::map<std::string, std::string, std::less<>> rows_;  // By key.
};

}  // namespace vesk::fs::standin::tables

// The rows that one tablet holds, ordered by their key bytes.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "standin/cluster/control_socket.h"

namespace vesk::fs::standin::tables {

// Guarded by the cluster's mutex, as the tablet that owns it.
class TabletRows {
 public:
  bool empty() const { return rows_.empty(); }
  size_t count() const { return rows_.size(); }
  // What the rows take as stored.
  size_t bytes() const;
  // The key of the row in the middle, where a split leaves half the rows on each side.
  std::optional<std::string> MiddleKey() const;

  // Moves the rows at and after `key` out.
  TabletRows SplitAt(std::string_view key);
  // Takes the rows of the tablet that follows this one.
  void Absorb(TabletRows&& after);

  // Appends a row for each row held: its key, then its cells.
  void Describe(standin::Table& out, bool isJson) const;

 private:
  std::map<std::string, std::string, std::less<>> rows_;  // By key.
};

}  // namespace vesk::fs::standin::tables

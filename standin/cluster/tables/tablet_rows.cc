#include "standin/cluster/tables/tablet_rows.h"

#include <iterator>

#include "standin/cluster/tables/table_commands.h"

namespace vesk::fs::standin::tables {

size_t TabletRows::bytes() const {
  size_t total = 0;
  for (const auto& [key, row] : rows_) total += key.size() + row.size();
  return total;
}

std::optional<std::string> TabletRows::MiddleKey() const {
  if (rows_.empty()) return std::nullopt;
  return std::next(rows_.begin(), static_cast<std::ptrdiff_t>(rows_.size() / 2))->first;
}

TabletRows TabletRows::SplitAt(std::string_view key) {
  TabletRows after;
  for (auto at = rows_.lower_bound(key); at != rows_.end();) {
    after.rows_.insert(after.rows_.end(), rows_.extract(at++));
  }
  return after;
}

void TabletRows::Describe(standin::Table& out, bool) const {
  for (const auto& [key, row] : rows_) out.push_back({EscapedKey(key)});
}

void TabletRows::Absorb(TabletRows&& after) { rows_.merge(after.rows_); }

}  // namespace vesk::fs::standin::tables

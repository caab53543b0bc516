#include "standin/cluster/tables/tablet_rows.h"

namespace vesk::fs::standin::tables {

TabletRows TabletRows::SplitAt(std::string_view key) {
  TabletRows after;
  for (auto at = rows_.lower_bound(key); at != rows_.end();) {
    after.rows_.insert(after.rows_.end(), rows_.extract(at++));
  }
  return after;
}

void TabletRows::Absorb(TabletRows&& after) { rows_.merge(after.rows_); }

}  // namespace vesk::fs::standin::tables

/*
 * Keeps what a table should hold and checks what is read from it. TableRows models rows as sorted
 * cells with value, time and number of versions; puts and deletes update it, Compare sets it
 * against a row that was read, and Adopt takes such a row over as the truth. ChangeOrder follows
 * numbered changes for each cell: Change opens one, then Acknowledge, Fail or Withdraw gives its
 * outcome, and Check decides whether the state seen can be the result. Compare and Check both
 * return an empty string for a match and a description otherwise.
 */
#include "soak/table_rows.h"

#include <iterator>

#include "base/string_printf.h"

namespace vesk::fs::soak {

const TableRows::Row* TableRows::Find(const std::string& key) const {
  const auto found = rows_.find(key);
  return found != rows_.end() ? &found->second : nullptr;
}

void TableRows::Put(const std::string& key, const std::vector<TableCell>& cells) {
  Row& row = rows_[key];
  for (const TableCell& cell : cells) {
    if (cell.column.starts_with("o:")) continue;  // ChangeOrder's.
    Cell& held = row[cell.column];
    // The newest version is the one with the latest time, whichever came first; a cell without a
    // time of its own takes the server's, the latest.
    if (held.versions == 0 || cell.ts == 0 || cell.ts >= held.ts) {
      held.value = cell.value;
      held.ts = cell.ts;
    }
    // Counted even when the value was not taken, since the older version is in the table all the
    // same.
    ++held.versions;
  }
}

void TableRows::Delete(const std::string& key, const std::string& column) {
  const auto row = rows_.find(key);
  if (row == rows_.end()) return;
  // An empty `column` deletes the row, one ending in a colon a whole family ("f:" takes "f:a" and
  // "f:b"), and any other a single cell.
  if (column.empty()) {
    rows_.erase(row);
    return;
  }
  if (column.back() == ':') {
    std::erase_if(row->second, [&](const auto& cell) { return cell.first.starts_with(column); });
  } else {
    row->second.erase(column);
  }
  // A row without cells is dropped, so that Find answers as for one never written.
  if (row->second.empty()) rows_.erase(row);
}

void TableRows::Set(const std::string& key, const std::string& column, const std::string& value) {
  // Replaces the cell outright, forgetting the time and the versions it had.
  rows_[key][column] = {.value = value, .versions = 1};
}

void TableRows::Clear() {
  rows_.clear();
  unknown_.clear();
}

void TableRows::Adopt(const std::string& key, const Row& seen) {
  unknown_.erase(key);
  if (seen.empty()) {
    rows_.erase(key);
    return;
  }
  Row& row = rows_[key] = seen;
  for (auto& [column, cell] : row) cell.versions = 2;  // Not to be deleted by its time alone.
}

std::string TableRows::Compare(const std::string& key, const Row& seen) const {
  static const Row kNone;
  const Row* expected = Find(key);
  if (expected == nullptr) expected = &kNone;
  auto want = expected->begin();
  auto got = seen.begin();
  // Walks both rows in column order and stops at the first difference. With a and c expected and
  // a, b and c seen, b sorts before c and is reported as not to be there.
  while (want != expected->end() || got != seen.end()) {
    if (got == seen.end() || (want != expected->end() && want->first < got->first)) {
      return "no " + want->first;
    }
    if (want == expected->end() || got->first < want->first) {
      return StringPrintf("%s of %zu bytes, at %ld, which is not to be there", got->first.c_str(),
                          got->second.value.size(), got->second.ts);
    }
    // Times are compared in the "f:" family alone; elsewhere only the value counts.
    const bool timed = want->first.starts_with("f:");
    if (got->second.value != want->second.value || (timed && got->second.ts != want->second.ts)) {
      return StringPrintf("%s holds %zu bytes at %ld, and not %zu at %ld", got->first.c_str(),
                          got->second.value.size(), got->second.ts, want->second.value.size(),
                          want->second.ts);
    }
    ++want;
    ++got;
  }
  return {};
}

namespace {
constexpr size_t kChangesKept = 12;

std::string StateName(int state) {
  return state == 0 ? std::string("nothing") : StringPrintf("step %d", state);
}
}  // namespace

void ChangeOrder::Change(const std::string& key, const std::string& column, int number, int state) {
  // A number may stand in several columns of a row, but once in each: a second state for it
  // replaces the first.
  cells_[key][column].open[number] = state;
}

void ChangeOrder::Describe(const std::string& key, int number, std::string what) {
  std::deque<Entry>& entries = history_[key];
  if (entries.size() == kChangesKept) entries.pop_front();
  entries.push_back({number, std::move(what), "in flight"});
}

// Numbers decide, not the order in which answers arrive. With 6, 7 and 8 open, acknowledging 7
// sets the state that 7 left and drops 6 and 7, while 8 stays open. A late answer for 6 then finds
// nothing to change.
void ChangeOrder::Acknowledge(const std::string& key, int number) {
  Outcome(key, number, "acknowledged");
  const auto row = cells_.find(key);
  if (row == cells_.end()) return;
  for (auto& [column, cell] : row->second) {
    const auto change = cell.open.find(number);
    if (change == cell.open.end()) continue;
    if (number > cell.acknowledged) {
      cell.acknowledged = number;
      cell.state = change->second;
    }
    cell.open.erase(cell.open.begin(), cell.open.upper_bound(cell.acknowledged));
  }
}

// The change stays open, as it may have been carried out all the same; Check finds out. Withdraw
// is for those known not to have been, and removes them.
void ChangeOrder::Fail(const std::string& key, int number) { Outcome(key, number, "failed"); }

void ChangeOrder::Withdraw(const std::string& key, int number) {
  Outcome(key, number, "not carried out");
  const auto row = cells_.find(key);
  if (row == cells_.end()) return;
  for (auto& [column, cell] : row->second) cell.open.erase(number);
}

void ChangeOrder::Outcome(const std::string& key, int number, const char* outcome) {
  for (Entry& entry : history_[key]) {
    if (entry.number == number) entry.outcome = outcome;
  }
}

// Call it with no change to the cell in flight, as a match forgets all open ones. With step 4
// acknowledged and failed steps 5 and 6 open, where 6 left nothing, seeing nothing settles the
// cell on 6. A mismatch changes neither the state nor the open changes.
std::string ChangeOrder::Check(const std::string& key, const std::string& column, int seen) {
  Cell& cell = cells_[key][column];
  if (seen == cell.state) {
    cell.open.clear();
    return {};
  }
  // The latest failed change that left what is seen took effect.
  for (auto change = cell.open.rbegin(); change != cell.open.rend(); ++change) {
    if (change->second != seen) continue;
    cell.acknowledged = change->first;
    cell.state = seen;
    cell.open.clear();
    return {};
  }
  std::string wrong =
      StringPrintf("%s%s%s holds %s, not %s", key.c_str(), column.empty() ? "" : ": ",
                   column.c_str(), StateName(seen).c_str(), StateName(cell.state).c_str());
  for (const auto& [number, state] : cell.open) {
    wrong += StringPrintf(" or %s (of failed step %d)", StateName(state).c_str(), number);
  }
  return wrong;
}

std::vector<std::string> ChangeOrder::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, columns] : cells_) {
    for (const auto& [column, cell] : columns) {
      // A failed change may have left something in a cell whose state is nothing, so its row is
      // listed too.
      if (cell.state != 0 || !cell.open.empty()) {
        keys.push_back(key);
        break;
      }
    }
  }
  return keys;
}

std::vector<std::string> ChangeOrder::History(const std::string& key) const {
  std::vector<std::string> lines;
  const auto entries = history_.find(key);
  if (entries == history_.end()) return lines;
  for (const Entry& entry : entries->second) {
    lines.push_back(
        StringPrintf("step %d: %s, %s", entry.number, entry.what.c_str(), entry.outcome.c_str()));
  }
  return lines;
}

void ChangeOrder::Clear() {
  cells_.clear();
  history_.clear();
}

}  // namespace vesk::fs::soak

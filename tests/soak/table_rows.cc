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
    Cell& held = row[cell.column];
    // The newest version is the one with the latest time, whichever came first.
    if (held.versions == 0 || cell.ts >= held.ts) {
      held.value = cell.value;
      held.ts = cell.ts;
    }
    ++held.versions;
  }
}

void TableRows::Delete(const std::string& key, const std::string& column) {
  const auto row = rows_.find(key);
  if (row == rows_.end()) return;
  if (column.empty()) {
    rows_.erase(row);
    return;
  }
  if (column.back() == ':') {
    std::erase_if(row->second, [&](const auto& cell) { return cell.first.starts_with(column); });
  } else {
    row->second.erase(column);
  }
  if (row->second.empty()) rows_.erase(row);
}

void TableRows::Set(const std::string& key, const std::string& column, const std::string& value) {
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
  while (want != expected->end() || got != seen.end()) {
    if (got == seen.end() || (want != expected->end() && want->first < got->first)) {
      return "no " + want->first;
    }
    if (want == expected->end() || got->first < want->first) {
      return StringPrintf("%s of %zu bytes, at %ld, which is not to be there", got->first.c_str(),
                          got->second.value.size(), got->second.ts);
    }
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

}  // namespace vesk::fs::soak

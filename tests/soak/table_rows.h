// What the rows of one worker's binary table have to be. Not thread-safe.
//
// The table has three families: "f" of put cells, which carry the worker's own times, "c" of
// counters and "a" of appended values, which the server times. Every delete carries the server's
// time, so that it hides whatever was written before it, and nothing after it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vesk::fs::soak {

struct TableCell {
  std::string column;  // "family:qualifier"
  std::string value;
  int64_t ts = 0;  // Of "f" cells alone.
};

class TableRows {
 public:
  struct Cell {
    std::string value;
    int64_t ts = 0;
    int versions = 0;  // Since the cell was last deleted.
  };
  using Row = std::map<std::string, Cell>;  // By column.

  const std::map<std::string, Row>& rows() const { return rows_; }
  const Row* Find(const std::string& key) const;

  void Put(const std::string& key, const std::vector<TableCell>& cells);
  // `column` "family:qualifier", "family:" for all of a family, "" for the row.
  void Delete(const std::string& key, const std::string& column);
  // Counters and appended values: the server's new value.
  void Set(const std::string& key, const std::string& column, const std::string& value);
  void Clear();

  // A row whose update failed: it is what the servers show next.
  void Forget(const std::string& key) { unknown_.insert(key); }
  bool IsKnown(const std::string& key) const { return !unknown_.contains(key); }
  // What the servers show of a row that is not known; it is known again.
  void Adopt(const std::string& key, const Row& seen);

  // Empty when `seen` is what the row has to hold, or else what differs.
  std::string Compare(const std::string& key, const Row& seen) const;

 private:
  std::map<std::string, Row> rows_;
  std::set<std::string> unknown_;
};

}  // namespace vesk::fs::soak

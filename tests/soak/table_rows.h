// What the rows of one worker's binary table have to be. Not thread-safe.
//
// The table has four families: "f" of put cells, which carry the worker's own times, "c" of
// counters and "a" of appended values, which the server times, and "o" of put cells that the
// server times too, so that the order in which the worker's changes arrive decides what they hold
// (ChangeOrder). Every delete carries the server's time, so that it hides whatever was written
// before it, and nothing after it.
#pragma once

#include <cstdint>
#include <deque>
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

  // Cells of "o" are left to ChangeOrder.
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

// The state of cells after each of one writer's changes, numbered in the order made. A change
// leaves a cell holding the value of a put (its number), or empty (0) after a delete. A read of a
// cell must show the state after the writer's last acknowledged change of it, or after one of the
// changes made later that failed: never an older state, whatever the faults. Not thread-safe.
class ChangeOrder {
 public:
  // Change `number` of the key, acknowledged or failed later, leaves `state` in the cell.
  void Change(const std::string& key, const std::string& column, int number, int state);
  // `what` describes the change for History.
  void Describe(const std::string& key, int number, std::string what);
  void Acknowledge(const std::string& key, int number);
  void Fail(const std::string& key, int number);
  // Its outcome, either way; a change that failed may or may not have taken effect.
  void Settle(const std::string& key, int number, bool failed) {
    if (failed) {
      Fail(key, number);
    } else {
      Acknowledge(key, number);
    }
  }
  // A change that the servers are known to have left undone, such as a conditional put whose
  // condition did not hold: no read may show it.
  void Withdraw(const std::string& key, int number);

  // Empty when the cell may show `seen` now, or else what is wrong. The cell is taken to hold it.
  std::string Check(const std::string& key, const std::string& column, int seen);
  // The keys that have a cell that is not empty, or may not be.
  std::vector<std::string> Keys() const;
  // The key's last changes, oldest first, with their outcomes.
  std::vector<std::string> History(const std::string& key) const;
  void Clear();

 private:
  struct Cell {
    int acknowledged = 0;     // The number of the last acknowledged change.
    int state = 0;            // What that change left.
    std::map<int, int> open;  // Later changes not acknowledged, to what they leave.
  };
  struct Entry {
    int number;
    std::string what;
    std::string outcome;
  };

  void Outcome(const std::string& key, int number, const char* outcome);

  std::map<std::string, std::map<std::string, Cell>> cells_;  // By key and column.
  std::map<std::string, std::deque<Entry>> history_;
};

}  // namespace vesk::fs::soak

#pragma once

// How the cells of one column family of a put become its columns of row tokens, for every binding
// that holds cells of its own (the C row objects and the Java put adapter): each binding reads its
// cells its own way and leaves the rules to these.
//
// Not thread-safe; each writer serves one row of one thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/string_ref.h"

namespace vesk::fs {

class RowColEncoder;

// Writes a family's values, cell by cell, as the family orders them: the cells of one column in one
// run, newest first, each marked as the first and the last of its column.
class FamilyValueWriter {
 public:
  explicit FamilyValueWriter(RowColEncoder* enc) : enc_(enc) {}

  // Whether a cell is not written at all. Of the values that one column holds at one version the
  // one added last is the one meant, and cells of one version keep the order they were added in:
  // a cell is passed over when the next cell of its column has its version. `nextTs` is read only
  // when the cell is not the last of its column.
  template <typename NextTs>
  static bool Superseded(bool lastCell, int64_t ts, NextTs nextTs) {
    return !lastCell && nextTs() == ts;
  }

  // Writes one value that is not superseded, opening its column unless the column is open. 0 or
  // the encoder's refusal.
  [[nodiscard]] int Write(StringRef qualifier, bool firstCell, bool lastCell, int64_t ts,
                          StringRef value);
  // The same for an encoder that only counts what it writes, from the lengths of the qualifier
  // and the value.
  [[nodiscard]] int WriteLengths(size_t qualifierLength, bool firstCell, bool lastCell, int64_t ts,
                                 size_t valueLength);

 private:
  template <typename Column, typename Binary>
  int WriteWith(bool firstCell, bool lastCell, int64_t ts, Column column, Binary binary);

  RowColEncoder* const enc_;
  bool columnOpen_ = false;
};

// Whether a cell goes before another in its family: columns by name, bytewise and unsigned with
// the shorter name first on a tie, and a column's versions newest first.
inline bool CellGoesBefore(StringRef qualifier, int64_t ts, StringRef otherQualifier,
                           int64_t otherTs) {
  if (const int c = qualifier.compare(otherQualifier); c != 0) return c < 0;
  return ts > otherTs;
}

// One value cell of a family as a binding reads it, in whatever order the caller gave it.
struct FamilyCell {
  StringRef qualifier;
  int64_t ts;
  size_t cell;             // The binding's own number for the cell.
  bool firstCell = false;  // Of its column; set by OrderFamilyCells, as is lastCell.
  bool lastCell = false;
};

// Puts a family's cells in the order the row is stored in (CellGoesBefore), cells of one column and
// version in the order they were given, and marks where each column begins and ends. Whatever the
// caller's order or marks, the row then holds each column once, newest first.
void OrderFamilyCells(std::vector<FamilyCell>& cells);

// One deletion of a delete's family.
struct FamilyDeletion {
  enum Kind : uint8_t {
    kFamily,  // Every version of every column of the family up to `ts`.
    kUpTo,    // Every version of the column up to `ts`.
    kExact,   // The version `ts` of the column.
  };
  Kind kind;
  int64_t ts;
  StringRef qualifier;  // Of a column; empty for the family.
  size_t cell;          // The caller's own number for the cell, given back on a failure.
};

// Writes a family's deletions. The family's own deletes head it; then comes one column for each
// qualifier, in byte order, holding every deletion of that column: first those up to a time, then
// the exact ones, each kind newest first. Reorders `deletions`, in any order on entry. 0, or the
// encoder's refusal with `*failed` set to the `cell` of the deletion it refused.
[[nodiscard]] int WriteFamilyDeletions(RowColEncoder* enc, std::vector<FamilyDeletion>& deletions,
                                       size_t* failed);

}  // namespace vesk::fs

#include "table/family_columns.h"

#include <vector>

#include "base/stable_sort.h"
#include "rowformat/row_encoder.h"

namespace vesk::fs {
namespace {

// The family's deletes first; then by column, in byte order, a column's deletes up to a time before
// its exact ones, newest first within each kind.
bool DeletedBefore(const FamilyDeletion& a, const FamilyDeletion& b) {
  const bool aFamily = a.kind == FamilyDeletion::kFamily;
  const bool bFamily = b.kind == FamilyDeletion::kFamily;
  if (aFamily != bFamily) return aFamily;
  if (!aFamily) {
    // A view's comparison is bytewise and unsigned, the shorter name first on a tie.
    if (const int c = a.qualifier.compare(b.qualifier); c != 0) return c < 0;
    if (a.kind != b.kind) return a.kind == FamilyDeletion::kUpTo;
  }
  return a.ts > b.ts;
}

}  // namespace

template <typename Column, typename Binary>
int FamilyValueWriter::WriteWith(bool firstCell, bool lastCell, int64_t ts, Column column,
                                 Binary binary) {
  // A column whose earlier cells were all superseded is opened by the first cell written.
  int err = firstCell || !columnOpen_ ? column() : 0;
  if (err == 0) err = enc_->PutValue(ts, lastCell);
  if (err == 0) err = binary();
  columnOpen_ = !lastCell;
  return err;
}

int FamilyValueWriter::Write(StringRef qualifier, bool firstCell, bool lastCell, int64_t ts,
                             StringRef value) {
  return WriteWith(
      firstCell, lastCell, ts, [&] { return enc_->PutColumn(qualifier); },
      [&] { return enc_->PutBinary(value); });
}

int FamilyValueWriter::WriteLengths(size_t qualifierLength, bool firstCell, bool lastCell,
                                    int64_t ts, size_t valueLength) {
  return WriteWith(
      firstCell, lastCell, ts, [&] { return enc_->PutColumnOfLength(qualifierLength); },
      [&] { return enc_->PutBinaryOfLength(valueLength); });
}

void OrderFamilyCells(std::vector<FamilyCell>& cells) {
  StableSort(cells, [](const FamilyCell& a, const FamilyCell& b) {
    return CellGoesBefore(a.qualifier, a.ts, b.qualifier, b.ts);
  });
  for (size_t i = 0; i < cells.size(); ++i) {
    cells[i].firstCell = i == 0 || cells[i - 1].qualifier != cells[i].qualifier;
    cells[i].lastCell = i + 1 == cells.size() || cells[i + 1].qualifier != cells[i].qualifier;
  }
}

int WriteFamilyDeletions(RowColEncoder* enc, std::vector<FamilyDeletion>& deletions,
                         size_t* failed) {
  StableSort(deletions, DeletedBefore);

  const size_t n = deletions.size();
  size_t i = 0;
  for (; i < n && deletions[i].kind == FamilyDeletion::kFamily; ++i) {
    // The last of them ends the row unless columns follow, whose map token then ends the run.
    const bool last = i + 1 == n;
    if (int err = enc->BuildRowDelete(deletions[i].ts, last)) {
      *failed = deletions[i].cell;
      return err;
    }
  }
  while (i < n) {
    const StringRef qualifier = deletions[i].qualifier;
    size_t end = i + 1;
    while (end < n && deletions[end].qualifier == qualifier) ++end;
    if (int err = enc->PutColumn(qualifier)) {
      *failed = deletions[i].cell;
      return err;
    }
    for (; i < end; ++i) {
      const FamilyDeletion& d = deletions[i];
      int err = enc->PutValue(d.ts, i + 1 == end);
      if (err == 0)
        err = d.kind == FamilyDeletion::kExact ? enc->PutDeleteExact() : enc->PutDelete();
      if (err != 0) {
        *failed = d.cell;
        return err;
      }
    }
  }
  return 0;
}

}  // namespace vesk::fs

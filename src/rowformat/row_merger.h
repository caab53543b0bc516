#pragma once

#include <span>

#include "rowformat/reduce_emitter.h"
#include "rowformat/small_vector.h"

namespace vesk::fs {

// One run of RowColReducer over rows of tokens. Every step returns 0 or the parser's -1.
class RowMerger {
 public:
  RowMerger(const RowColReducer& reducer, RowMeta* meta, PrinterCB cb, void* cbarg);

  [[nodiscard]] int Reduce(std::span<const StringRef> rows, std::span<const RowColTime> defTS);

 private:
  static constexpr size_t kUsualInputs = 8;
  using Input = RowColParseCtx;

  int ReduceRowDeletes(Input& input);
  int64_t ChooseBaseTS() const;

  // All columns, or the projected ones.
  int ReduceMap();
  // The column of that name, in the inputs that stand at it.
  int ReduceValues(StringRef column);
  int ReduceCellDeletes(Input& input);
  void EmitCellDeletes();
  // The input at the column's newest surviving version; null when there is none.
  int FindNewestVersion(Input** best);
  int SkipToSurvivor(Input& input);
  // Whether a version counts towards the column's limits, of which `counted` are used.
  bool Counts(const Input& version, StringRef column, int counted) const;

  void UpdateMaxEntryTm(const RowColTime& time) const;

  const RowColReducer& reducer_;
  const ReducerOptions& options_;
  ReduceEmitter emitter_;
  SmallVector<Input, kUsualInputs> inputs_;
  RowColDeleteList rowDeletes_;

  // Of the column being merged.
  SmallVector<Input*, kUsualInputs> matches_;
  RowColDeleteList cellDeletes_;
  RowColDeleteList foldedCellDeletes_;
};

}  // namespace vesk::fs

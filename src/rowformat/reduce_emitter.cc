/*
 * Writes a merged row one value late: AddValue writes the value held before and keeps the new one,
 * which EndColumn then writes with the last flag. The row's head goes out with the first value, or
 * from EndRow if there are only row deletes. UseCompactTimes must come before that, since the head
 * carries the base time.
 */
#include "rowformat/reduce_emitter.h"

namespace vesk::fs {

void ReduceEmitter::UseCompactTimes(int64_t baseTS) {
  out_.compressTime = true;
  out_.baseTS = baseTS;
}

void ReduceEmitter::AddValue(RowColValType type, const RowColTime& time, StringRef data) {
  WriteHeldValue(/*isLast=*/false);
  held_ = {type, time, data};
}

void ReduceEmitter::EndRow() {
  if (!wroteRowHead_ && !rowDelFoldedList_.IsEmpty(DeleteTypeAll)) {
    WriteRowHead(/*columnsFollow=*/false);
  }
}

void ReduceEmitter::WriteRowHead(bool columnsFollow) {
  wroteRowHead_ = true;
  if (out_.compressTime) out_.WriteBaseTS();
  const auto deletes = rowDelFoldedList_.DelList(DeleteTypeAll);
  for (const RowColTime& time : deletes) {
    // Comparing addresses finds the final delete, which gets the last flag only if no column
    // follows.
    WriteValue({kRowColDeleteAll, time}, !columnsFollow && &time == &deletes.back());
  }
  if (columnsFollow) out_.WriteMap();
}

void ReduceEmitter::WriteHeldValue(bool isLast) {
  if (!held_) return;
  if (!wroteRowHead_) WriteRowHead(/*columnsFollow=*/true);
  if (unwrittenName_) out_.WriteColumnName(*unwrittenName_);
  // Cleared so that the column's later values go out without the name.
  unwrittenName_.reset();
  WriteValue(*held_, isLast);
  held_.reset();
}

void ReduceEmitter::WriteValue(const Value& value, bool isLast) {
  out_.WriteTokenHead(value.type, isLast, value.rctime);
  out_.WriteBytes(value.data);
  if (cellTSRange_) cellTSRange_->Widen(value.rctime.CellTS());
  if (rowMeta_ && IsRowColDelete(value.type)) rowMeta_->SetDeletes();
}

}  // namespace vesk::fs

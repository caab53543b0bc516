#pragma once

#include <optional>

#include "rowformat/delete_list.h"
#include "rowformat/reducer.h"
#include "rowformat/row_tokens.h"

namespace vesk::fs {

// Writes the output of a row merge. It holds one value back, so that a column's final value gets
// the last flag, and writes what heads a row or a column only once there is something to follow it.
class ReduceEmitter {
 public:
  ReduceEmitter(PrinterCB cb, void* cbarg, DBTimeRange* cellTSRange, RowMeta* rowMeta)
      : out_{.cb = cb, .cbarg = cbarg}, cellTSRange_(cellTSRange), rowMeta_(rowMeta) {}

  void UseCompactTimes(int64_t baseTS);
  // The row's own deletes, to be filled in before the first column.
  RowColDeleteList* rowDelFoldedList() { return &rowDelFoldedList_; }

  void StartColumn(StringRef name) { unwrittenName_ = name; }
  // `data` is the payload with its length prefix, and stays valid until the column ends.
  void AddValue(RowColValType type, const RowColTime& time, StringRef data = {});
  void EndColumn() { WriteHeldValue(/*isLast=*/true); }
  void EndRow();

 private:
  struct Value {
    RowColValType type;
    RowColTime rctime;
    StringRef data;
  };

  void WriteRowHead(bool columnsFollow);
  void WriteHeldValue(bool isLast);
  void WriteValue(const Value& value, bool isLast);

  RowColTokenWriter out_;
  DBTimeRange* const cellTSRange_;
  RowMeta* const rowMeta_;
  RowColDeleteList rowDelFoldedList_;
  bool wroteRowHead_ = false;
  std::optional<StringRef> unwrittenName_;
  std::optional<Value> held_;
};

}  // namespace vesk::fs

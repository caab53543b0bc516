#pragma once

#include <cstdint>
#include <vector>

#include "rowformat/row_decoder.h"

namespace vesk::fs {

// The flat index of a decoded row, as offsets from `baseAddr`. Several families may be decoded into
// it, one after the other. It owns nothing of the row's bytes.
struct ParsedRow {
  void Clear(const char* base);

  const char* baseAddr = nullptr;

  // One entry for each column. The row's own deletes count as a column at offset 0 with no name.
  std::vector<uint32_t> coff;
  std::vector<uint32_t> clen;
  std::vector<int32_t> versions;  // How many of the values, taken in order, are the column's.

  // One entry for each value; a delete has offset 0 and length 0.
  std::vector<uint32_t> valoff;
  std::vector<uint32_t> vallen;
  std::vector<uint32_t> isDelete;
  std::vector<uint32_t> isDeleteExact;
  std::vector<int64_t> ts;

  // The decoder's state.
  int32_t currentVersions = 0;     // The values seen of a run that has not ended.
  bool parseColumnCalled = false;  // A column has started and has no value yet.
};

// Fills the ParsedRow that is its argument. Takes neither external files nor documents.
extern const TokenCallbacks RowColToParsedRow;

}  // namespace vesk::fs

// The cells of a C result as text, for tests to compare whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "table/c_row_cells.h"
#include "table/c_row_result.h"

namespace vesk::fs::test {

// "key/family/qualifier@ts=value" for each cell, in the result's order.
inline std::vector<std::string> CellsOf(VeskCResult& result) {
  std::vector<std::string> cells;
  VeskCCell cell;
  for (uint32_t i = 0; result.getCellAt(i, &cell) == 0; ++i) {
    cells.push_back(
        std::string(reinterpret_cast<const char*>(cell.getRow()), cell.getRowLen()) + "/" +
        std::to_string(cell.getFamilyId()) + "/" +
        std::string(reinterpret_cast<const char*>(cell.getQualifier()), cell.getQualLen()) + "@" +
        std::to_string(cell.getTs()) + "=" +
        std::string(reinterpret_cast<const char*>(cell.getValue()), cell.getValLen()));
  }
  return cells;
}

}  // namespace vesk::fs::test

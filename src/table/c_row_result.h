// The C result of one row: its key, the table it came from, and its families with their cells,
// handed out cell by cell. Filled once, by one of:
//   - parseScannedRow: a scanned row, copied once and described by offsets into the copy;
//   - extractResult(data, row): a row of a get reply, its family data copied once and described
//     by offsets into the copy as a scanned row is (or, for a JSON table, its families only located
//     in the reply);
//   - populateFamilyQualifierNames and then extractResult(answer): an append's or an increment's
//     new values, in the cells of the mutation.
// then named by populateFamilyNames, and only read afterwards.
//
// A result owns its key (a copy, or the start of its row copy), its families and the cell records
// handed out; the table and namespace stay the operation's. A JSON get's row buffer stays in the
// reply's arena. One thread fills a result, another may read it later; it holds no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/string_ref.h"
#include "dbserver.pb.h"
#include "rowformat/parsed_row.h"
#include "table/c_row_cells.h"
#include "table/row_interfaces.h"

struct hb_cell_type;
using hb_cell_t = hb_cell_type;

namespace vesk::fs {

class Inode;
class TulmClient;

class VeskCResult final : public ApiCommonResult {
 public:
  // The names are referenced; the key (absent for a scanned row) is copied.
  VeskCResult(const char* nsName, size_t nsLen, const char* tableName, size_t tableLen,
              const uint8_t* rowKey, size_t rowKeyLen, bool isRowcolCF, bool isJson);
  ~VeskCResult() override;
  VeskCResult(const VeskCResult&) = delete;
  VeskCResult& operator=(const VeskCResult&) = delete;

  // Copies the scanned row and describes its cells; 0, or -22 when a family does not decode.
  int parseScannedRow(ScannedRow& srow, ParsedRow& prow, bool isJson) override;
  // C results are filled from get replies and scanned rows only: this form does nothing.
  int extractResult(const char* rowBase, const CompressedRow* crow) override;
  // A row of a get reply whose bytes are `data`; 0, or -22 when the row's offset or lengths lie
  // outside `data` or a family does not decode.
  int extractResult(StringRef data, const GetResponse_Row& row);
  // The new values of an append, one per cell; 0.
  int extractResult(const AppendResponse* resp);
  // The counters after an increment, one per cell; 0, the status of the last failing cell, or -22
  // when the answer has another number of cells.
  int extractResult(const IncrementResponse* resp);

  // Gives each family its name by id: from `familyIdMap` when it knows the id (and then into it),
  // else from the table's schema. 0, or 12 (ENOMEM) when the schema has no such family.
  int32_t populateFamilyNames(TulmClient* client, Inode* inode,
                              std::map<int, SharedStringRef*>* familyIdMap);
  // The mutation's families and qualifiers, each with copies of their names, and no values yet.
  void populateFamilyQualifierNames(VeskCRowConstraint* rc);

  // The row is filled in; 0, 2 (ENOENT) when there is no such cell.
  int getCell(int familyId, const uint8_t* qualifier, size_t qualLen, VeskCCell* cell);
  // Cells are numbered across families in family order; 0, 34 (ERANGE) past the last.
  int getCellAt(uint32_t index, VeskCCell* cell);

  void getKey(const uint8_t** key, size_t* len) const {
    *key = rowKey;
    *len = rowKeyLen;
  }
  void getTable(const char** name, size_t* len) const {
    *name = tableName;
    *len = tableLen;
  }
  void getNameSpace(const char** name, size_t* len) const {
    *name = nsName;
    *len = nsLen;
  }
  void setRowKeyLen(size_t len) { rowKeyLen = len; }
  uint32_t getCellCount() const;
  int getNumFam() const { return static_cast<int>(columnFamilies.size()); }
  int getCfId(int i) const { return columnFamilies.at(i)->rawFamilyId(); }
  int getJsonCFOffset(int i) const;
  // Only for a JSON result.
  void getRowBuffer(StringRef& out) const;
  // Only for a JSON result without a buffer.
  void setRowBuffer(const uint8_t* buffer, size_t len);
  // Records a cell handed out by the C API: made with calloc or malloc, released with free.
  void addCellsInUse(const hb_cell_t* cell) { cellsInUse.push_back(cell); }

 private:
  void copyRowBuffer(const char* data, size_t len);
  void setResult(const char* startRow, const ParsedRow& prow, int lastCells, int* lastVals, int id,
                 int cells);
  void setResultForGet(const char* startRow, const ParsedRow& prow, int lastCells, int* lastVals,
                       int id, int cells);
  // One family of the decoded row, described by offsets into `rowBuffer`.
  void addOffsetFamily(const ParsedRow& prow, int lastCells, int* lastVals, int id, int cells);
  void setCFInfoForJsonGet(int id, int32_t offset);
  // Decodes families laid out one after another at `rowBase`.
  int decodeGetFamilies(const char* rowBase,
                        const google::protobuf::RepeatedPtrField<FamilyValueIndex>& values);
  void fillRow(VeskCCell* cell) const;

  const char* nsName;
  size_t nsLen;
  const char* tableName;
  size_t tableLen;
  const uint8_t* rowKey = nullptr;
  size_t rowKeyLen = 0;
  std::unique_ptr<uint8_t[]> keyCopy;
  const uint8_t* rowBuffer = nullptr;
  size_t rowBufferLen = 0;
  std::vector<VeskColumnFamily*> columnFamilies;
  std::vector<const hb_cell_t*> cellsInUse;
  bool isRowcolCF;
  bool isJson;
};

}  // namespace vesk::fs

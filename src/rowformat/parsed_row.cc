/*
 * Turns the decoder's callbacks into parallel vectors. A column start adds a column entry, a value
 * start adds a time, and the payload or delete that follows adds the value entry, so the times
 * line up with the values only in that order. Clear has to come before the first family, since
 * offsets are taken from its base address, and not between families, since it drops the entries.
 */
#include "rowformat/parsed_row.h"

namespace vesk::fs {
namespace {

constexpr size_t kUsualEntries = 10;

// Clearing keeps the capacity, so a row that is used again allocates only when it outgrows what it
// has.
template <typename... Vectors>
void ClearAndReserve(Vectors&... vectors) {
  ((vectors.clear(), vectors.reserve(kUsualEntries)), ...);
}

ParsedRow& RowOf(void* arg) { return *static_cast<ParsedRow*>(arg); }

void AddColumn(ParsedRow& row, uint32_t offset, uint32_t length) {
  row.coff.push_back(offset);
  row.clen.push_back(length);
  row.versions.push_back(0);
}

void AddValue(ParsedRow& row, RowColValType type, uint32_t offset = 0, uint32_t length = 0) {
  row.valoff.push_back(offset);
  row.vallen.push_back(length);
  row.isDelete.push_back(type == kRowColDeleteAll);
  row.isDeleteExact.push_back(type == kRowColDeleteExact);
}

// Serves as EndRow too, so the next family starts a new run even if no value had the last flag.
void EndRun(void* arg) {
  RowOf(arg).currentVersions = 0;
  RowOf(arg).parseColumnCalled = false;
}

void RowColToParsedColumn(void* arg, StringRef name) {
  ParsedRow& row = RowOf(arg);
  AddColumn(row, name.data() - row.baseAddr, name.size());
  row.currentVersions = 0;
  row.parseColumnCalled = true;
}

void RowColToParsedVal(void* arg, const RowColTime* time, bool isLast) {
  ParsedRow& row = RowOf(arg);
  // A value with no column start and no open run belongs to the row itself. Two row deletes and
  // then a column with one value give versions {2, 1}: the first delete adds the nameless column,
  // and the second finds a count of 1 and joins it.
  if (!row.parseColumnCalled && row.currentVersions == 0) AddColumn(row, 0, 0);
  row.parseColumnCalled = false;
  row.ts.push_back(time->CellTS());
  // Stored with every value, so the count is right even if the run never sees a last flag.
  row.versions.back() = ++row.currentVersions;
  if (isLast) EndRun(arg);
}

void RowColToParsedBin(void* arg, StringRef data) {
  ParsedRow& row = RowOf(arg);
  AddValue(row, kRowColBinary32, data.data() - row.baseAddr, data.size());
}

void RowColToParsedDel(void* arg) { AddValue(RowOf(arg), kRowColDeleteAll); }

void RowColToParsedDelExact(void* arg) { AddValue(RowOf(arg), kRowColDeleteExact); }

}  // namespace

constinit const TokenCallbacks RowColToParsedRow = {
    .StartColumn = RowColToParsedColumn,
    .StartValue = RowColToParsedVal,
    .GetDelete = RowColToParsedDel,
    .GetBinary = RowColToParsedBin,
    .GetDeleteExact = RowColToParsedDelExact,
    .EndRow = EndRun,
};

void ParsedRow::Clear(const char* base) {
  ClearAndReserve(coff, clen, versions, valoff, vallen, isDelete, isDeleteExact, ts);
  baseAddr = base;
  EndRun(this);
}

}  // namespace vesk::fs

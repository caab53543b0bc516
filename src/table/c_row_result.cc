/*
 * Builds the result of one row from a scanned row, a get reply, or the answer to an append or
 * increment, then serves its cells by qualifier or by number. Scanned rows and non-JSON get rows
 * share a path: the bytes are copied once, the decoder appends each family's columns to a
 * ParsedRow, and addOffsetFamily turns the newly added part into a family that points into the
 * copy. Append and increment answers instead fill cells set up beforehand from the mutation,
 * matched by position. Family names come last, looked up by id.
 */
#include "table/c_row_result.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/check.h"
#include "base/errors.h"
#include "client/inode.h"
#include "table/api_common.h"
#include "table/scanner.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr int kErrNotFound = 2;     // ENOENT
constexpr int kErrNoMemory = 12;    // ENOMEM
constexpr int kErrOutOfRange = 34;  // ERANGE
constexpr int kErrBadRow = -22;     // -EINVAL

const uint8_t* Bytes(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

// The sum of the values' lengths, which fits 64 bits whatever the reply claims.
uint64_t TotalLength(const google::protobuf::RepeatedPtrField<FamilyValueIndex>& values) {
  uint64_t total = 0;
  for (const FamilyValueIndex& v : values) total += v.length();
  return total;
}

// A name of its own, held by one reference, that the family can keep after the caller's goes.
SharedStringRef* CopiedName(const char* name, size_t len) {
  auto* shared = new SharedStringRef(StringRef(duplicateString(name, len), len),
                                     /*stringCopied=*/true, /*freeStringOnDestroy=*/false);
  shared->ref0();
  return shared;
}

}  // namespace

VeskCResult::VeskCResult(const char* nsName, size_t nsLen, const char* tableName, size_t tableLen,
                         const uint8_t* key, size_t keyLen, bool isRowcolCF, bool isJson)
    : nsName(nsName),
      nsLen(nsLen),
      tableName(tableName),
      tableLen(tableLen),
      isRowcolCF(isRowcolCF),
      isJson(isJson) {
  decoder.Init(&RowColToParsedRow, false);
  // The operation's key is the caller's and may go before the result does.
  if (key != nullptr) {
    // An empty key still gets a non-null pointer, so a null rowKey goes on meaning that no key was
    // given. A scanned row comes without one, and parseScannedRow later points rowKey and
    // rowKeyLen at the start of its row copy.
    keyCopy = std::make_unique<uint8_t[]>(keyLen);
    if (keyLen > 0) std::memcpy(keyCopy.get(), key, keyLen);
    rowKey = keyCopy.get();
  }
  rowKeyLen = keyLen;
}

VeskCResult::~VeskCResult() {
  nsName = tableName = nullptr;
  nsLen = tableLen = 0;
  rowKey = nullptr;
  rowKeyLen = 0;
  if (!isJson) delete[] rowBuffer;
  for (VeskColumnFamily* family : columnFamilies) delete family;
  for (const hb_cell_t* cell : cellsInUse) std::free(const_cast<hb_cell_t*>(cell));
}

// ---- Scanned rows -------------------------------------------------------------------------------

void VeskCResult::copyRowBuffer(const char* data, size_t len) {
  // Overwrites rowBuffer without freeing it: parseScannedRow checks that it is null, and
  // extractResult deletes the old copy before coming here. The length test keeps memcpy from being
  // given a null source for an empty row.
  auto* copy = new uint8_t[len];
  if (len > 0) std::memcpy(copy, data, len);
  rowBuffer = copy;
  rowBufferLen = len;
}

// Works with two base addresses: the decoder reads the scanner's bytes, while the key and the
// families point into the copy, which therefore has to be made before the first family is. After
// -22 the families decoded so far are still in the result, so it holds only part of the row.
int VeskCResult::parseScannedRow(ScannedRow& srow, ParsedRow& prow, bool) {
  VESK_CHECK(isRowcolCF);
  VESK_CHECK(rowBuffer == nullptr);
  const size_t rowLen = srow.keyLength + srow.rowLength;
  copyRowBuffer(srow.data, rowLen);
  rowKey = rowBuffer;
  rowKeyLen = srow.keyLength;

  // The offsets count from the start of the row, so they hold for the copy too.
  prow.Clear(srow.data);
  size_t offset = srow.keyLength;
  int lastCells = 0;
  int lastVals = 0;
  for (int32_t i = 0; i < srow.families; ++i) {
    // A negative length becomes a large positive one here, -1 turning into 4294967295, and so
    // meets the bounds test below like an oversized family. That test subtracts instead of adding:
    // offset stays at or below rowLen, so the difference cannot wrap.
    const auto famLen = static_cast<size_t>(static_cast<uint32_t>(srow.fLengths[i]));
    if (famLen > rowLen - offset ||
        decoder.Decode(StringRef(srow.data + offset, famLen), &prow) != 0) {
      TRACE(LibHdfsApi, Err, "Decoder failed");
      prow.Clear(nullptr);
      return kErrBadRow;
    }
    // The ParsedRow keeps growing from family to family, so the family just decoded owns the
    // columns from lastCells up to the new size. After sizes of 2 and then 5, the second family
    // has columns 2, 3 and 4.
    const int columns = static_cast<int>(prow.coff.size());
    setResult(srow.data, prow, lastCells, &lastVals, srow.fIds[i], columns - lastCells);
    lastCells = columns;
    offset += famLen;
  }
  TRACE(LibHdfsApi, Debug, "ExtractResult: Got row with #cells %lld, #columns %lld",
        prow.valoff.size(), prow.coff.size());
  TRACE(LibHdfsApi, Debug, "cells: %d, columns: %d", prow.valoff.size(), prow.coff.size());
  prow.Clear(nullptr);
  return 0;
}

void VeskCResult::setResult(const char*, const ParsedRow& prow, int lastCells, int* lastVals,
                            int id, int cells) {
  VESK_CHECK(isRowcolCF);
  addOffsetFamily(prow, lastCells, lastVals, id, cells);
}

void VeskCResult::addOffsetFamily(const ParsedRow& prow, int lastCells, int* lastVals, int id,
                                  int cells) {
  // A column has versions[c] values, which lie one after another in valoff, vallen and ts. Columns
  // are therefore indexed by c and values by the running *lastVals, which the next family takes
  // up. Two columns with 1 and 3 versions give n = 4 and move *lastVals from 0 to 4.
  uint32_t n = 0;
  for (int c = lastCells; c < lastCells + cells; ++c) n += prow.versions[c];
  auto* family = new VeskCRowcolColumnFamily(rowBuffer, n);
  family->setFamilyId(id);
  for (int c = lastCells; c < lastCells + cells; ++c) {
    for (int32_t k = 0; k < prow.versions[c]; ++k, ++*lastVals) {
      const int v = *lastVals;
      family->addOffset(prow.coff[c], prow.clen[c], prow.valoff[v], prow.vallen[v], prow.ts[v]);
    }
  }
  columnFamilies.push_back(family);
}

// ---- Get rows -----------------------------------------------------------------------------------

int VeskCResult::extractResult(StringRef data, const GetResponse_Row& row) {
  VESK_CHECK(!isRowcolCF);
  for (VeskColumnFamily* family : columnFamilies) delete family;
  columnFamilies.clear();

  // The row's offset and lengths are checked against the reply here. Past this point
  // decodeGetFamilies and the JSON offsets use the lengths without testing them again.
  const std::optional<StringRef> bytes = RowInReply(data, row);
  if (!bytes) {
    TRACE(ApiCommon, Err, "Get row of %lld bytes at %lld lies outside the reply of %lld bytes",
          TotalLength(row.values()), row.offset(), data.size());
    return kErrBadRow;
  }
  const char* rowStart = bytes->data();
  const uint64_t total = bytes->size();
  if (!isJson) {
    // One copy of the row's family data, which its cells point into: the result needs the reply
    // no longer, and copies nothing per cell.
    delete[] rowBuffer;
    rowBuffer = nullptr;
    rowBufferLen = 0;
    if (row.values_size() == 0) return 0;
    copyRowBuffer(rowStart, total);
    return decodeGetFamilies(reinterpret_cast<const char*>(rowBuffer), row.values());
  }

  // Family offsets count from the first byte of the row's data: lengths of 10, 20 and 5 give
  // offsets 0, 10 and 30. The bytes are not copied, so the reply has to outlive the reading of
  // this result.
  int32_t offset = 0;
  for (const FamilyValueIndex& v : row.values()) {
    setCFInfoForJsonGet(v.id(), offset);
    offset += static_cast<int32_t>(v.length());
  }
  setRowBuffer(Bytes(rowStart), total);
  return 0;
}

int VeskCResult::extractResult(const char*, const CompressedRow*) { return 0; }

int VeskCResult::decodeGetFamilies(
    const char* rowBase, const google::protobuf::RepeatedPtrField<FamilyValueIndex>& values) {
  // One per thread, so that its vectors keep their room from row to row.
  thread_local ParsedRow prow;
  // The base set here is the result's own buffer, which may be gone before this thread decodes its
  // next row. That is why both ways out clear the ParsedRow again.
  prow.Clear(rowBase);
  size_t offset = 0;
  int lastCells = 0;
  int lastVals = 0;
  for (const FamilyValueIndex& v : values) {
    if (decoder.Decode(StringRef(rowBase + offset, v.length()), &prow) != 0) {
      TRACE(ApiCommon, Err, "Decoder failed");
      prow.Clear(nullptr);
      return kErrBadRow;
    }
    offset += v.length();
    TRACE(ApiCommon, Debug, "COff size: %d, VOff size: %d\n", prow.coff.size(), prow.valoff.size());
    const int columns = static_cast<int>(prow.coff.size());
    setResultForGet(rowBase, prow, lastCells, &lastVals, v.id(), columns - lastCells);
    lastCells = columns;
  }
  TRACE(ApiCommon, Debug, "ExtractResult: Got row with #cells %lld, #columns %lld",
        prow.valoff.size(), prow.coff.size());
  TRACE(ApiCommon, Debug, "cells: %d, columns: %d", prow.valoff.size(), prow.coff.size());
  prow.Clear(nullptr);
  return 0;
}

void VeskCResult::setResultForGet(const char*, const ParsedRow& prow, int lastCells, int* lastVals,
                                  int id, int cells) {
  VESK_CHECK(!isRowcolCF);
  // The offsets count from the start of the result's own copy of the row, as a scanned row's do.
  addOffsetFamily(prow, lastCells, lastVals, id, cells);
}

void VeskCResult::setCFInfoForJsonGet(int id, int32_t offset) {
  VESK_CHECK(!isRowcolCF);
  auto* family = new VeskCColumnFamily(/*copyValues=*/false);
  family->setFamilyId(id);
  family->jsonOffset = offset;
  columnFamilies.push_back(family);
}

void VeskCResult::setRowBuffer(const uint8_t* buffer, size_t len) {
  VESK_CHECK(isJson);
  VESK_CHECK(rowBuffer == nullptr);
  rowBuffer = buffer;
  rowBufferLen = len;
}

void VeskCResult::getRowBuffer(StringRef& out) const {
  VESK_CHECK(isJson);
  out = StringRef(reinterpret_cast<const char*>(rowBuffer), rowBufferLen);
}

int VeskCResult::getJsonCFOffset(int i) const {
  VESK_CHECK(!isRowcolCF);
  const VeskColumnFamily* family = columnFamilies.at(i);
  // Only a JSON row's families are located by offset; the others have none.
  if (!isJson) return -1;
  return static_cast<const VeskCColumnFamily*>(family)->jsonOffset;
}

// ---- Appends and increments ---------------------------------------------------------------------

void VeskCResult::populateFamilyQualifierNames(VeskCRowConstraint* rc) {
  // Sets up the cells that the answer to an append or increment is written to. Families and cells
  // keep the order of the mutation, and that order is the sole link to the answer, which brings
  // its values by position.
  VESK_CHECK(!isRowcolCF);
  VESK_CHECK(columnFamilies.empty());
  for (VeskCColumnFamily* source : rc->columnFamilies) {
    auto* family = new VeskCColumnFamily(/*copyValues=*/true);
    family->setFamilyId(source->getFamilyId());
    // The mutation's name is the caller's, which may go before the result does.
    if (source->getFamily() != nullptr) {
      SharedStringRef* name = CopiedName(source->getFamily(), source->getFamilyLen());
      family->setFamily(name);
      name->unRef();
    }
    for (const VeskCKeyValue* kv : source->kvs) family->kvs.push_back(new VeskCKeyValue(*kv, true));
    columnFamilies.push_back(family);
  }
}

int VeskCResult::extractResult(const AppendResponse* resp) {
  VESK_CHECK(!isRowcolCF);
  VESK_CHECK(!isJson);
  // A different count is refused before the first cell is touched, which also keeps i within the
  // answer's values.
  if (static_cast<uint64_t>(resp->newvalues_size()) != getCellCount()) return kErrBadRow;
  int i = 0;
  for (VeskColumnFamily* f : columnFamilies) {
    for (VeskCKeyValue* kv : static_cast<VeskCColumnFamily*>(f)->kvs) {
      kv->updateValue(resp->newvalues(i++));
      kv->ts = resp->timestamp();
    }
  }
  return 0;
}

int VeskCResult::extractResult(const IncrementResponse* resp) {
  VESK_CHECK(!isRowcolCF);
  VESK_CHECK(!isJson);
  if (static_cast<uint64_t>(resp->cells_size()) != getCellCount()) return kErrBadRow;
  // A failing cell does not stop the walk: its value and timestamp are still stored, and later
  // cells are read too. The last nonzero status is returned: statuses 0 and 22 in the first
  // family, then 5 and 0 in the second, give 5.
  int err = 0;
  int i = 0;
  for (size_t fi = 0; fi < columnFamilies.size(); ++fi) {
    int familyErr = 0;
    for (VeskCKeyValue* kv : static_cast<VeskCColumnFamily*>(columnFamilies[fi])->kvs) {
      const IncrementResponse::Cell& cell = resp->cells(i);
      if (cell.status() != 0) {
        TRACE(LibHdfsApi, Err, "Error in increment operation for cell %lld", i);
        if (cell.status() == EINVAL) {
          TRACE(LibHdfsApi, Err,
                "Cell %lld may hold no counter: a counter is 8 bytes, an int64_t as it lies in "
                "memory, and a value such as the text \"1\" is none",
                i);
        }
        familyErr = cell.status();
      }
      kv->longValue = cell.newvalue();
      kv->longValueSet = true;
      kv->ts = resp->timestamp();
      ++i;
    }
    if (familyErr != 0) {
      TRACE(LibHdfsApi, Err, "Error in increment operation for column family: %lld", fi);
      err = familyErr;
    }
  }
  return err;
}

// ---- Names and cells ----------------------------------------------------------------------------

int32_t VeskCResult::populateFamilyNames(TulmClient* client, Inode* inode,
                                         std::map<int, SharedStringRef*>* familyIdMap) {
  for (VeskColumnFamily* family : columnFamilies) {
    const int id = family->getFamilyId();
    if (familyIdMap != nullptr) {
      if (auto known = familyIdMap->find(id); known != familyIdMap->end()) {
        family->setFamily(known->second);
        continue;
      }
    }
    std::optional<std::string> name = inode->GetFamilyName(*client, static_cast<uint32_t>(id));
    if (!name) return kErrNoMemory;
    auto* shared =
        new SharedStringRef(StringRef(duplicateString(name->data(), name->size()), name->size()),
                            /*stringCopied=*/false, /*freeStringOnDestroy=*/true);
    // ref0 takes this function's own reference. With a map, that reference passes to the map
    // entry, and later results using the same map share the string; without one it is dropped
    // below, and the name lives on through the family.
    shared->ref0();
    family->setFamily(shared);
    if (familyIdMap != nullptr) {
      familyIdMap->emplace(id, shared);
    } else {
      shared->unRef();
    }
  }
  return 0;
}

void VeskCResult::fillRow(VeskCCell* cell) const { cell->setRow(rowKey, rowKeyLen); }

int VeskCResult::getCell(int familyId, const uint8_t* qualifier, size_t qualLen, VeskCCell* cell) {
  for (VeskColumnFamily* family : columnFamilies) {
    // The first family with this id decides: if it lacks the qualifier, the search ends with its
    // error.
    if (family->rawFamilyId() != familyId) continue;
    const int err = family->getCell(qualifier, qualLen, cell);
    if (err != 0) {
      TRACE(LibHdfsApi, Err, "Could not find cell with qualifier %s",
            qualifier != nullptr ? StringRef(reinterpret_cast<const char*>(qualifier), qualLen)
                                 : StringRef("(nil)"));
      return err;
    }
    fillRow(cell);
    return 0;
  }
  return kErrNotFound;
}

int VeskCResult::getCellAt(uint32_t index, VeskCCell* cell) {
  for (VeskColumnFamily* family : columnFamilies) {
    const uint32_t count = family->getCellCount();
    // The index is reduced to a position within one family. With families of 3, 0 and 2 cells,
    // index 3 becomes 0 after the first, passes the empty one because 0 >= 0, and finds the first
    // cell of the third. Index 5 runs out of families and gives 34.
    if (index >= count) {
      index -= count;
      continue;
    }
    const int err = family->getCellAt(index, cell);
    if (err != 0) {
      TRACE(LibHdfsApi, Err, "Could not find cell: %s(%d)", STRERROR(err), err);
      return err;
    }
    fillRow(cell);
    return 0;
  }
  return kErrOutOfRange;
}

uint32_t VeskCResult::getCellCount() const {
  uint32_t n = 0;
  for (VeskColumnFamily* family : columnFamilies) n += family->getCellCount();
  return n;
}

}  // namespace vesk::fs

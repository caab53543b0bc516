// Reading a result: its key, table names, and cells by column, by position or all at once.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/hbase/client.h"
#include "api/hbase/connection.h"
#include "api/hbase/result_handle.h"
#include "api/hbase/row_calls.h"
#include "api/hbase/table_cache.h"
#include "base/errors.h"
#include "table/api_common.h"
#include "table/c_row_cells.h"
#include "trace/trace.h"

namespace vesk::db {

using fs::STRERROR;

using fs::VeskCCell;

namespace {

// Both are positive errno values, like the other errors of these calls: ERANGE for an index past
// the last cell, ENOENT for a column the row does not have.
constexpr int kErrOutOfRange = ERANGE;
constexpr int kErrNotFound = ENOENT;

// Records a new cell record of `cell` with the result, which frees it.
const hb_cell_t* HandOut(VeskCResult* result, VeskCCell* cell) {
  // The record must be registered before it is returned. Callers get a const pointer and do not
  // free it; it lasts as long as the result does.
  const hb_cell_t* made = nullptr;
  create_hb_cell(cell, &made);
  result->addCellsInUse(made);
  return made;
}

}  // namespace

// For a result that stands alone. The constructor takes one reference on the entry, which the
// destructor gives back because `sharedHold` is null. The handle is entered last, when every field
// is in place.
VeskDBResultHandle::VeskDBResultHandle(VeskDBClientHandle* client, VeskDBTableInode* entry,
                                       VeskCResult* row)
    : VeskDBHandle(RESULT),
      vkdbConn(client->getConnection()),
      vkdbInode(entry),
      result(row),
      sharedHold(nullptr) {
  vkdbClient = client;
  vkdbConn->holdForResults(entry, 1);
  fs::EnterHandle(HandedOut(this), kResultHandle);
}

// For one result of a scanner batch. It takes no reference, since `hold` already counts it; taking
// another here would leave the table entry held after the whole batch was gone.
VeskDBResultHandle::VeskDBResultHandle(VeskDBClientHandle* client, SharedTableHold* hold,
                                       VeskCResult* row)
    : VeskDBHandle(RESULT),
      vkdbConn(client->getConnection()),
      vkdbInode(hold->entry),
      result(row),
      sharedHold(hold) {
  vkdbClient = client;
  fs::EnterHandle(HandedOut(this), kResultHandle);
}

VeskDBResultHandle::~VeskDBResultHandle() {
  // fetch_sub returns the count before the subtraction. With three holders the destructors see 3,
  // 2 and 1, and only the one that sees 1 releases the entry and deletes the hold. The
  // acquire-release order makes the work of the other threads visible to that last one before it
  // frees anything.
  if (sharedHold == nullptr || sharedHold->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    vkdbConn->releaseForResults(vkdbInode);
    // For a result that holds its table alone this deletes a null pointer, which does nothing.
    delete sharedHold;
  }
  vkdbInode = nullptr;
  vkdbClient = nullptr;
  // Last: the connection may be destroyed from here on.
  vkdbConn->resultGone();
}

// Copies pointers and lengths, not bytes. The record therefore points at whatever memory `cell`
// pointed at, and that memory must outlive the record. calloc leaves any field not set here at
// zero. The casts drop const only because the C struct's fields are not const; the record itself
// is handed out as const.
int create_hb_cell(VeskCCell* cell, const hb_cell_t** out) {
  auto* made = static_cast<hb_cell_t*>(std::calloc(1, sizeof(hb_cell_t)));
  made->row = const_cast<byte_t*>(cell->getRow());
  made->row_len = cell->getRowLen();
  made->family = reinterpret_cast<byte_t*>(const_cast<char*>(cell->getFamily()));
  made->family_len = cell->getFamilyLen();
  made->qualifier = const_cast<byte_t*>(cell->getQualifier());
  made->qualifier_len = cell->getQualLen();
  made->value = const_cast<byte_t*>(cell->getValue());
  made->value_len = cell->getValLen();
  made->ts = cell->getTs();
  *out = made;
  return 0;
}

// Turns the family id that the cell carries into a name, by asking for it through the open table.
// The looked-up name is a temporary buffer, freed on return. A cell that does not own its bytes is
// left unchanged and the result is still 0, so success does not prove that the name was set.
int populate_family_name(TulmClient* client, Inode* inode, VeskCCell* cell) {
  std::unique_ptr<char[]> name(fs::apiCommonGetFamilyName(client, inode, cell->getFamilyId()));
  if (name == nullptr) return ENOMEM;
  // setFamily copies the name into a cell that owns its bytes; any other cell would be left
  // pointing at the name freed below.
  if (cell->getDoesCopyMem())
    cell->setFamily(name.get(), std::char_traits<char>::length(name.get()));
  return 0;
}

extern "C" {

int32_t vkdb_result_get_key(hb_result_t result, const byte_t** rk, size_t* rk_len) {
  const HandleUse<VeskDBResultHandle> handle("hb_result_get_key", result, kResultHandle);
  if (!handle) return handle.error();
  if (rk == nullptr) return REFUSE_ARGUMENT("row key pointer is NULL");
  if (rk_len == nullptr) return REFUSE_ARGUMENT("row key len pointer is NULL");
  // Passes out a pointer into the row the handle owns, so the caller must not free it or use it
  // after destroying the result.
  handle->result->getKey(rk, rk_len);
  return 0;
}

int32_t vkdb_result_get_table(hb_result_t result, const char** tableName, size_t* tableLen) {
  const HandleUse<VeskDBResultHandle> handle("hb_result_get_table", result, kResultHandle);
  if (!handle) return handle.error();
  if (tableName == nullptr) return REFUSE_ARGUMENT("table name pointer is NULL");
  if (tableLen == nullptr) return REFUSE_ARGUMENT("table name len pointer is NULL");
  handle->result->getTable(tableName, tableLen);
  return 0;
}

int32_t vkdb_result_get_namespace(hb_result_t result, const char** nameSpace,
                                  size_t* nameSpaceLen) {
  const HandleUse<VeskDBResultHandle> handle("hb_result_get_namespace", result, kResultHandle);
  if (!handle) return handle.error();
  if (nameSpace == nullptr) return REFUSE_ARGUMENT("namespace pointer is NULL");
  if (nameSpaceLen == nullptr) return REFUSE_ARGUMENT("namespace len pointer is NULL");
  handle->result->getNameSpace(nameSpace, nameSpaceLen);
  return 0;
}

int32_t vkdb_result_get_cell_count(hb_result_t result, size_t* cellCount) {
  const HandleUse<VeskDBResultHandle> handle("hb_result_get_cell_count", result, kResultHandle);
  if (!handle) return handle.error();
  if (cellCount == nullptr) return REFUSE_ARGUMENT("cell count pointer is NULL");
  *cellCount = handle->result->getCellCount();
  return 0;
}

// Finds a cell by family name and qualifier. The row is searched by family id, so the name is
// first resolved through the table entry that the result keeps open. After a refused argument or a
// failed family lookup `*cell_ptr` is untouched; after a missing cell it is NULL.
int32_t vkdb_result_get_cell(hb_result_t result, const byte_t* family, size_t familyLen,
                             const byte_t* qualifier, size_t qualLen, const hb_cell_t** cell_ptr) {
  const HandleUse<VeskDBResultHandle> handle("hb_result_get_cell", result, kResultHandle);
  if (!handle) return handle.error();
  if (family == nullptr) return REFUSE_ARGUMENT("family name is NULL");
  if (familyLen == 0) return REFUSE_ARGUMENT("family name len is 0");
  if (qualifier == nullptr) return REFUSE_ARGUMENT("qualifier is NULL");
  if (qualLen == 0) return REFUSE_ARGUMENT("qualifier name len is 0");
  if (cell_ptr == nullptr) return REFUSE_ARGUMENT("cell handle pointer is NULL");
  if (TooLong(familyLen)) return REFUSE_LENGTH("family name");
  if (TooLong(qualLen)) return REFUSE_LENGTH("qualifier name");

  // The lookup reads a terminated name; the caller's bytes need not be.
  const std::string name(reinterpret_cast<const char*>(family), familyLen);
  int id = 0;
  // Goes through `vkdbConn` and not `vkdbClient`, since the result may rely on its connection
  // alone.
  if (int err = fs::apiCommonGetFamilyId(handle->vkdbConn->getTulmClient(),
                                         handle->vkdbInode->getInode(), name.c_str(), &id)) {
    TRACE(LibHdfsApi, Err, "Invalid column family name %s. err=%d(%lld)", std::string_view(name),
          err, err);
    return err;
  }
  *cell_ptr = nullptr;
  VeskCCell cell;
  // Whatever error the row gives is reported as ENOENT, so callers have a single code for a
  // missing cell.
  if (handle->result->getCell(id, qualifier, qualLen, &cell) != 0) {
    TRACE(LibHdfsApi, Err, "Could not find cell with family %s, qualifier %s",
          std::string_view(name), TextOf(qualifier, qualLen));
    return kErrNotFound;
  }
  *cell_ptr = HandOut(handle->result.get(), &cell);
  return 0;
}

// Positions start at 0 and run to the cell count less one. On failure `*cell_ptr` keeps its old
// value, so the return code must be checked first.
int32_t vkdb_result_get_cell_at(hb_result_t result, size_t index, const hb_cell_t** cell_ptr) {
  const HandleUse<VeskDBResultHandle> handle("hb_result_get_cell_at", result, kResultHandle);
  if (!handle) return handle.error();
  if (cell_ptr == nullptr) return REFUSE_ARGUMENT("cell handle pointer is NULL");
  VeskCCell cell;
  // Cells are counted in 32 bits: a larger index lies past the last.
  const int err = index > UINT32_MAX
                      ? kErrOutOfRange
                      : handle->result->getCellAt(static_cast<uint32_t>(index), &cell);
  if (err != 0) {
    TRACE(LibHdfsApi, Err, "Could not retrieve cell at %d: %d(%s)", index, err, STRERROR(err));
    return err;
  }
  *cell_ptr = HandOut(handle->result.get(), &cell);
  return 0;
}

// Hands out all cells at once, with two owners: the array belongs to the caller, while the records
// in it belong to the result. Freeing the array leaves the records valid, and destroying the
// result leaves the array full of dangling pointers.
int32_t vkdb_result_get_cells(hb_result_t result, const hb_cell_t*** cells_ptr, size_t* numCells) {
  const HandleUse<VeskDBResultHandle> handle("hb_result_get_cells", result, kResultHandle);
  if (!handle) return handle.error();
  if (cells_ptr == nullptr) return REFUSE_ARGUMENT("cells pointer is NULL");
  if (numCells == nullptr) return REFUSE_ARGUMENT("number of cells pointer is NULL");
  *numCells = 0;
  // `*numCells` was zeroed first and is set to the real count only at the end, so a caller that
  // loops over it after a failure does nothing.
  VeskCResult* row = handle->result.get();
  const uint32_t count = row->getCellCount();
  // The caller frees the array with free; malloc(0) may answer NULL, so an empty one has a slot.
  auto** cells =
      static_cast<const hb_cell_t**>(std::malloc(sizeof(hb_cell_t*) * (count == 0 ? 1 : count)));
  for (uint32_t i = 0; i < count; ++i) {
    VeskCCell cell;
    if (int err = row->getCellAt(i, &cell)) {
      TRACE(LibHdfsApi, Err, "Could not retrieve cell at position %d: %d(%s)", i, err,
            STRERROR(err));
      // Only the array is freed. The records made for earlier positions are already registered
      // with the result and go with it; freeing them here would free them twice.
      std::free(cells);
      *cells_ptr = nullptr;
      return err;
    }
    cells[i] = HandOut(row, &cell);
  }
  *cells_ptr = cells;
  *numCells = count;
  return 0;
}

int32_t vkdb_result_destroy(hb_result_t result) {
  // The handle is closed before the object is deleted, and a refusal returns with the object
  // untouched. Once deleted, the cell records and the row pointers given out by the calls above
  // are no longer valid.
  if (int err = CloseHandleOf("hb_result_destroy", result, kResultHandle)) return err;
  delete HandleObject<VeskDBResultHandle>(result);
  return 0;
}

}  // extern "C"

}  // namespace vesk::db

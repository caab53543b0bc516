// Building mutations: the four kinds, their table, row and flags, and their cells.

#include <cerrno>
#include <memory>

#include "api/hbase/mutation_handle.h"
#include "api/hbase/row_calls.h"
#include "table/c_row_cells.h"
#include "trace/trace.h"

namespace vesk::db {

using fs::VeskCCell;
using fs::VeskCIncrement;
using fs::VeskCPut;

namespace {

// The type codes the row encoders read.
constexpr char kPutType = 1;
constexpr char kAppendType = 0;
constexpr char kIncrementType = 0;
constexpr char kRowDeleteType = 18;
constexpr char kUpToDeleteType = 24;
constexpr char kExactDeleteType = 28;

std::unique_ptr<VeskCMutation> MakeRow(VKDB_MUTATION_TYPE type, const byte_t* rk, size_t rkLen) {
  switch (type) {
    case PUT:
      return std::make_unique<VeskCPut>(kPutType, rk, rkLen, false);
    case APPEND:
      return std::make_unique<VeskCPut>(kAppendType, rk, rkLen, false);
    case DELETEX:
      return std::make_unique<VeskCPut>(kRowDeleteType, rk, rkLen, false);
    case INCREMENT:
    case INVAL_MUT:
      break;
  }
  return std::make_unique<VeskCIncrement>(kIncrementType, rk, rkLen);
}

int32_t Create(const byte_t* rk, size_t rkLen, hb_mutation_t* out, VKDB_MUTATION_TYPE type,
               const char* noPointer) {
  if (rk == nullptr) return REFUSE_ARGUMENT("row key is NULL");
  if (rkLen == 0) return REFUSE_ARGUMENT("row key len is 0");
  if (out == nullptr) return REFUSE_ARGUMENT(noPointer);
  *out = new VeskDBMutationHandle(rk, rkLen, type);
  return 0;
}

// The mutation behind `handle` when it is of `kind`; else null, with the refusal in `*err`.
VeskDBMutationHandle* OfKind(void* handle, VKDB_MUTATION_TYPE kind, const char* noHandle,
                             int32_t* err) {
  auto* mutation = handle_cast<VeskDBMutationHandle>(handle);
  if (mutation == nullptr) {
    *err = REFUSE_ARGUMENT(noHandle);
    return nullptr;
  }
  if (mutation->mutType != kind) {
    *err = REFUSE_ARGUMENT("the handle is a mutation of another kind");
    return nullptr;
  }
  return mutation;
}

// A C cell's bytes, which the mutation references, or the refusal of a cell that names no family
// or has a NULL qualifier or value with a length.
int32_t CellOf(const hb_cell_t* cell, VeskCCell* out) {
  if (cell->family == nullptr) return REFUSE_ARGUMENT("cell family is NULL");
  if (cell->qualifier == nullptr && cell->qualifier_len != 0) {
    return REFUSE_ARGUMENT("cell qualifier is NULL");
  }
  if (cell->value == nullptr && cell->value_len != 0) return REFUSE_ARGUMENT("cell value is NULL");
  out->setRow(cell->row, cell->row_len);
  out->setFamily(reinterpret_cast<const char*>(cell->family), cell->family_len);
  out->setQualifier(cell->qualifier, cell->qualifier_len);
  out->setValue(cell->value, cell->value_len);
  out->setTs(cell->ts);
  return 0;
}

int32_t AddColumn(hb_put_t put, const char* family, size_t familyLen, const byte_t* qualifier,
                  size_t qualLen, const byte_t* value, size_t valLen, int64_t timestamp,
                  bool checkTimestamp) {
  int32_t err = 0;
  VeskDBMutationHandle* mutation = OfKind(put, PUT, "put handle is NULL", &err);
  if (mutation == nullptr) return err;
  if (family == nullptr) return REFUSE_ARGUMENT("family name is NULL");
  if (familyLen == 0) return REFUSE_ARGUMENT("family name len is 0");
  if (qualifier == nullptr) return REFUSE_ARGUMENT("qualifier name is NULL");
  if (qualLen == 0) return REFUSE_ARGUMENT("qualifier name len is 0");
  if (value == nullptr) return REFUSE_ARGUMENT("value is NULL");
  if (valLen == 0) return REFUSE_ARGUMENT("value len is 0");
  if (checkTimestamp && timestamp < 0) return REFUSE_ARGUMENT("timestamp cannot be negative");
  mutation->put()->addCell(family, familyLen, qualifier, qualLen, value, valLen, timestamp, false);
  return 0;
}

// A cell of a put or append, given as a C cell.
int32_t AddCell(void* handle, VKDB_MUTATION_TYPE kind, const char* noHandle,
                const hb_cell_t* cell) {
  int32_t err = 0;
  VeskDBMutationHandle* mutation = OfKind(handle, kind, noHandle, &err);
  if (mutation == nullptr) return err;
  if (cell == nullptr) return REFUSE_ARGUMENT("cell handle is NULL");
  if (cell->ts < 0) return REFUSE_ARGUMENT("cell timestamp cannot be negative");
  VeskCCell row;
  if (int32_t bad = CellOf(cell, &row)) return bad;
  mutation->veskMut->getRowConstraint()->addCell(&row);
  return 0;
}

}  // namespace

VeskDBMutationHandle::VeskDBMutationHandle(const byte_t* rk, size_t rkLen, VKDB_MUTATION_TYPE type)
    : VeskDBOpHandle(MUTATION), mutType(type), veskMut(MakeRow(type, rk, rkLen)) {}

VeskDBMutationHandle::~VeskDBMutationHandle() = default;

void VeskDBMutationHandle::prepareRow() {
  if (mutType != INCREMENT) put()->prepareForEnqueue();
}

extern "C" {

int32_t vkdb_put_create(const byte_t* rk, size_t rkLen, hb_put_t* put) {
  return Create(rk, rkLen, put, PUT, "put pointer is NULL");
}

int32_t vkdb_delete_create(const byte_t* rk, size_t rkLen, hb_delete_t* del) {
  return Create(rk, rkLen, del, DELETEX, "delete pointer is NULL");
}

int32_t vkdb_increment_create(const byte_t* rk, size_t rkLen, hb_increment_t* inc) {
  return Create(rk, rkLen, inc, INCREMENT, "increment pointer is NULL");
}

int32_t vkdb_append_create(const byte_t* rk, size_t rkLen, hb_append_t* append) {
  return Create(rk, rkLen, append, APPEND, "append pointer is NULL");
}

int32_t vkdb_mutation_set_table(hb_mutation_t mutation, const char* table, size_t tLen) {
  auto* handle = handle_cast<VeskDBMutationHandle>(mutation);
  if (handle == nullptr) return REFUSE_ARGUMENT("mutation handle is NULL");
  if (table == nullptr) return REFUSE_ARGUMENT("table name is NULL");
  if (tLen == 0) return REFUSE_ARGUMENT("table name len is 0");
  if (HoldsNul(table, tLen)) return REFUSE_ARGUMENT("table name holds a NUL byte");
  handle->veskMut->setTable(table, tLen);
  return 0;
}

int32_t vkdb_mutation_set_namespace(hb_mutation_t mutation, const char* ns, size_t nsLen) {
  auto* handle = handle_cast<VeskDBMutationHandle>(mutation);
  if (handle == nullptr) return REFUSE_ARGUMENT("mutation handle is NULL");
  if (ns == nullptr) return REFUSE_ARGUMENT("namespace name is NULL");
  if (nsLen == 0) return REFUSE_ARGUMENT("namespace name len is 0");
  handle->veskMut->setNameSpace(ns, nsLen);
  return 0;
}

int32_t vkdb_mutation_set_row(hb_mutation_t mutation, const byte_t* rk, size_t rkLen) {
  auto* handle = handle_cast<VeskDBMutationHandle>(mutation);
  if (handle == nullptr) return REFUSE_ARGUMENT("mutation handle is NULL");
  if (rk == nullptr) return REFUSE_ARGUMENT("row key is NULL");
  if (rkLen == 0) return REFUSE_ARGUMENT("row key len is 0");
  return handle->veskMut->setRow(rk, rkLen);
}

int32_t vkdb_mutation_set_bufferable(hb_mutation_t mutation, bool bufferable) {
  auto* handle = handle_cast<VeskDBMutationHandle>(mutation);
  if (handle == nullptr) return REFUSE_ARGUMENT("mutation handle is NULL");
  if (!handle->isPutOrDelete()) {
    return REFUSE_ARGUMENT("Cannot set bufferable property on this mutation type");
  }
  handle->bufferable = bufferable;
  return 0;
}

int32_t vkdb_mutation_set_durability(hb_mutation_t, bool) { return EOPNOTSUPP; }

int32_t vkdb_mutation_destroy(hb_mutation_t mutation) {
  auto* handle = handle_cast<VeskDBMutationHandle>(mutation);
  if (handle == nullptr) return REFUSE_ARGUMENT("mutation handle is NULL");
  if (handle->sending()) {
    TRACE(LibHdfsApi, Err, "A mutation cannot be destroyed before its send has called back.");
    return EBUSY;
  }
  delete handle;
  return 0;
}

int32_t vkdb_put_add_column(hb_put_t put, const char* family, size_t familyLen,
                            const byte_t* qualifier, size_t qualLen, const byte_t* value,
                            size_t valLen) {
  return AddColumn(put, family, familyLen, qualifier, qualLen, value, valLen, VeskCPut::kLatest,
                   false);
}

int32_t vkdb_put_add_ts_column(hb_put_t put, const char* family, size_t familyLen,
                               const byte_t* qualifier, size_t qualLen, const byte_t* value,
                               size_t valLen, int64_t timestamp) {
  return AddColumn(put, family, familyLen, qualifier, qualLen, value, valLen, timestamp, true);
}

int32_t vkdb_put_add_cell(hb_put_t put, const hb_cell_t* cell) {
  return AddCell(put, PUT, "put handle is NULL", cell);
}

int32_t vkdb_append_add_column(hb_append_t append, const hb_cell_t* cell) {
  return AddCell(append, APPEND, "append handle is NULL", cell);
}

int32_t vkdb_increment_add_column(hb_increment_t inc, const hb_cell_t* cell, int64_t amt) {
  int32_t err = 0;
  VeskDBMutationHandle* mutation = OfKind(inc, INCREMENT, "increment handle is NULL", &err);
  if (mutation == nullptr) return err;
  if (cell == nullptr) return REFUSE_ARGUMENT("cell handle is NULL");
  if (cell->ts < 0) return REFUSE_ARGUMENT("cell timestamp cannot be negative");
  VeskCCell row;
  if (int32_t bad = CellOf(cell, &row)) return bad;
  static_cast<VeskCIncrement*>(mutation->veskMut.get())->addCell(&row, amt);
  return 0;
}

int32_t vkdb_delete_add_column(hb_delete_t del, const char* family, size_t familyLen,
                               const byte_t* qualifier, size_t qualLen, int64_t timestamp) {
  int32_t err = 0;
  VeskDBMutationHandle* mutation = OfKind(del, DELETEX, "delete handle is NULL", &err);
  if (mutation == nullptr) return err;
  if (family == nullptr) return REFUSE_ARGUMENT("family name is NULL");
  if (familyLen == 0) return REFUSE_ARGUMENT("family name len is 0");
  if (timestamp < 0) return REFUSE_ARGUMENT("timestamp cannot be negative");
  VeskCPut* put = mutation->put();
  if (put->getType() == kExactDeleteType) {
    return REFUSE_ARGUMENT("delete handle has cells with specific timestamp marked for deletion");
  }
  // Without a qualifier the whole family goes, whatever length came with the NULL.
  put->addCell(family, familyLen, qualifier, qualifier == nullptr ? 0 : qualLen, nullptr, 0,
               timestamp, true);
  put->setType(kUpToDeleteType);
  return 0;
}

int32_t vkdb_delete_add_column_exact(hb_delete_t del, const char* family, size_t familyLen,
                                     const byte_t* qualifier, size_t qualLen, int64_t timestamp) {
  int32_t err = 0;
  VeskDBMutationHandle* mutation = OfKind(del, DELETEX, "delete handle is NULL", &err);
  if (mutation == nullptr) return err;
  if (family == nullptr) return REFUSE_ARGUMENT("family name is NULL");
  if (familyLen == 0) return REFUSE_ARGUMENT("family name len is 0");
  if (qualifier == nullptr) return REFUSE_ARGUMENT("qualifier name is NULL");
  if (qualLen == 0) return REFUSE_ARGUMENT("qualifier name len is 0");
  VeskCPut* put = mutation->put();
  if (put->getType() == kUpToDeleteType) {
    return REFUSE_ARGUMENT("delete handle has cells <= specific timestamp marked for deletion");
  }
  put->addCell(family, familyLen, qualifier, qualLen, nullptr, 0, timestamp, true);
  put->setType(kExactDeleteType);
  return 0;
}

int32_t vkdb_delete_set_timestamp(hb_delete_t del, int64_t timestamp) {
  int32_t err = 0;
  VeskDBMutationHandle* mutation = OfKind(del, DELETEX, "delete handle is NULL", &err);
  if (mutation == nullptr) return err;
  if (timestamp < 0) return REFUSE_ARGUMENT("timestamp cannot be negative");
  mutation->put()->setTimeStamp(timestamp);
  return 0;
}

}  // extern "C"

}  // namespace vesk::db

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
// Append and increment share the code 0. They are told apart by the class of the row, VeskCPut
// against VeskCIncrement, and by the handle's `mutType`, so this code alone does not identify a
// kind.
constexpr char kAppendType = 0;
constexpr char kIncrementType = 0;
// A new delete starts with this code and covers the whole row. The first column added moves it to
// 24 or 28. A row carries a single type code, so the two sorts of column delete cannot be mixed in
// one handle.
constexpr char kRowDeleteType = 18;
constexpr char kUpToDeleteType = 24;
constexpr char kExactDeleteType = 28;

// Builds the row object for a kind. Put, append and delete share VeskCPut and differ only in the
// type code; an increment gets VeskCIncrement, whose cells carry an amount.
// vkdb_increment_add_column casts the row back on the strength of `mutType`, so this pairing must
// hold. The switch has no default, which lets a compiler that checks enum switches point out a new
// kind.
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

// Serves trace messages only. A value outside the four kinds falls through to the neutral word at
// the end, so the result is never null and can go straight into a format.
const char* KindName(VKDB_MUTATION_TYPE kind) {
  switch (kind) {
    case PUT:
      return "put";
    case APPEND:
      return "append";
    case INCREMENT:
      return "increment";
    case DELETEX:
      return "delete";
    case INVAL_MUT:
      break;
  }
  return "mutation";
}

// The shared body of the four create calls. The tests run in order and the first failure is
// returned with `*out` unwritten, so a caller must not read the handle after an error. `noPointer`
// is passed in because each kind words that refusal differently.
int32_t Create(const char* call, const byte_t* rk, size_t rkLen, hb_mutation_t* out,
               VKDB_MUTATION_TYPE type, const char* noPointer) {
  if (const int err = fs::CreateRefused(call)) return err;
  if (rk == nullptr) return REFUSE_ARGUMENT("row key is NULL");
  if (rkLen == 0) return REFUSE_ARGUMENT("row key len is 0");
  if (TooLong(rkLen)) return REFUSE_LENGTH("row key");
  if (out == nullptr) return REFUSE_ARGUMENT(noPointer);
  *out = HandedOut(new VeskDBMutationHandle(rk, rkLen, type));
  return 0;
}

// A call on a put, delete, increment or append alone: the mutation behind the handle while it is
// live and of `kind`, for the life of this object; else null, with the refusal in `error()`.
class MutationOf {
 public:
  // Two tests in turn: the handle must be accepted by `use_`, and only then is its `mutType` read.
  // Passing a delete handle to a put call, for example, passes the first test and fails the
  // second: the trace names "put" and "delete" and the error is EINVAL.
  MutationOf(const char* call, void* handle, VKDB_MUTATION_TYPE kind)
      : use_(call, handle, kMutationHandle) {
    if (!use_) {
      error_ = use_.error();
    } else if (use_->mutType != kind) {
      TRACE(LibHdfsApi, Err, "%s: the %s handle is a mutation of another kind, a %s", call,
            KindName(kind), KindName(use_->mutType));
      error_ = EINVAL;
    }
  }
  // Callers test this for null and then return `error()`, so the two must agree. A live handle of
  // the wrong kind therefore yields null here, although `use_` still holds it.
  VeskDBMutationHandle* get() const { return error_ == 0 ? use_.get() : nullptr; }
  int32_t error() const { return error_; }

 private:
  // Callers keep the MutationOf as a named local for the whole call, because a temporary would end
  // this use before the row had been changed.
  const HandleUse<VeskDBMutationHandle> use_;
  int32_t error_ = 0;
};

// A C cell's bytes, which the mutation references, or the refusal of a cell that names no family,
// has a NULL qualifier or value with a length, or a length beyond kLongestBytes.
int32_t CellOf(const hb_cell_t* cell, VeskCCell* out) {
  // Every test comes before the first setter, so a refused cell leaves `out` as it was. An empty
  // qualifier or value may be NULL with length 0, while NULL with length 5 is refused. The
  // timestamp is not tested here: both callers do that before they call.
  if (cell->family == nullptr) return REFUSE_ARGUMENT("cell family is NULL");
  if (cell->qualifier == nullptr && cell->qualifier_len != 0) {
    return REFUSE_ARGUMENT("cell qualifier is NULL");
  }
  if (cell->value == nullptr && cell->value_len != 0) return REFUSE_ARGUMENT("cell value is NULL");
  if (TooLong(cell->family_len)) return REFUSE_LENGTH("cell family");
  if (TooLong(cell->qualifier_len)) return REFUSE_LENGTH("cell qualifier");
  if (TooLong(cell->value_len)) return REFUSE_LENGTH("cell value");
  out->setRow(cell->row, cell->row_len);
  out->setFamily(reinterpret_cast<const char*>(cell->family), cell->family_len);
  out->setQualifier(cell->qualifier, cell->qualifier_len);
  out->setValue(cell->value, cell->value_len);
  out->setTs(cell->ts);
  return 0;
}

// The shared body of the two put calls that take separate arguments. It is stricter than CellOf:
// qualifier and value must both be present and non-empty, where a C cell may leave them out.
// Nothing is added to the row until every test has passed.
int32_t AddColumn(const char* call, hb_put_t put, const char* family, size_t familyLen,
                  const byte_t* qualifier, size_t qualLen, const byte_t* value, size_t valLen,
                  int64_t timestamp, bool checkTimestamp) {
  const MutationOf use(call, put, PUT);
  VeskDBMutationHandle* mutation = use.get();
  if (mutation == nullptr) return use.error();
  if (family == nullptr) return REFUSE_ARGUMENT("family name is NULL");
  if (familyLen == 0) return REFUSE_ARGUMENT("family name len is 0");
  if (qualifier == nullptr) return REFUSE_ARGUMENT("qualifier name is NULL");
  if (qualLen == 0) return REFUSE_ARGUMENT("qualifier name len is 0");
  if (value == nullptr) return REFUSE_ARGUMENT("value is NULL");
  if (valLen == 0) return REFUSE_ARGUMENT("value len is 0");
  if (TooLong(familyLen)) return REFUSE_LENGTH("family name");
  if (TooLong(qualLen)) return REFUSE_LENGTH("qualifier name");
  if (TooLong(valLen)) return REFUSE_LENGTH("value");
  // The flag is false where the caller gave no timestamp and kLatest is passed in its place, so
  // that constant is not put to the test meant for caller values. With the flag set, 0 passes and
  // -1 is refused.
  if (checkTimestamp && timestamp < 0) return REFUSE_ARGUMENT("timestamp cannot be negative");
  mutation->put()->addCell(family, familyLen, qualifier, qualLen, value, valLen, timestamp, false);
  return 0;
}

// A cell of a put or append, given as a C cell.
int32_t AddCell(const char* call, void* handle, VKDB_MUTATION_TYPE kind, const hb_cell_t* cell) {
  const MutationOf use(call, handle, kind);
  VeskDBMutationHandle* mutation = use.get();
  if (mutation == nullptr) return use.error();
  if (cell == nullptr) return REFUSE_ARGUMENT("cell handle is NULL");
  if (cell->ts < 0) return REFUSE_ARGUMENT("cell timestamp cannot be negative");
  VeskCCell row;
  if (int32_t bad = CellOf(cell, &row)) return bad;
  // Put and append rows are both filled through their row constraint, so one body serves the two.
  // An increment does not come this way, since its cell needs an amount as well.
  mutation->veskMut->getRowConstraint()->addCell(&row);
  return 0;
}

}  // namespace

// MakeRow runs in the initializer list, so the row exists before the body enters the handle for
// callers to use. Entering it earlier would expose a handle without a row.
VeskDBMutationHandle::VeskDBMutationHandle(const byte_t* rk, size_t rkLen, VKDB_MUTATION_TYPE type)
    : VeskDBOpHandle(MUTATION), mutType(type), veskMut(MakeRow(type, rk, rkLen)) {
  fs::EnterHandle(HandedOut(this), kMutationHandle);
}

// The members go first, the row among them; then the base destructor releases the table entry, if
// the mutation still holds one.
VeskDBMutationHandle::~VeskDBMutationHandle() = default;

// Called by prepareForEnqueue for each send, and again when a stale table is reopened. An
// increment's row is not a VeskCPut, so `put()` must not be used on it, and it is skipped here.
void VeskDBMutationHandle::prepareRow() {
  if (mutType != INCREMENT) put()->prepareForEnqueue();
}

extern "C" {

int32_t vkdb_put_create(const byte_t* rk, size_t rkLen, hb_put_t* put) {
  return Create("hb_put_create", rk, rkLen, put, PUT, "put pointer is NULL");
}

int32_t vkdb_delete_create(const byte_t* rk, size_t rkLen, hb_delete_t* del) {
  return Create("hb_delete_create", rk, rkLen, del, DELETEX, "delete pointer is NULL");
}

int32_t vkdb_increment_create(const byte_t* rk, size_t rkLen, hb_increment_t* inc) {
  return Create("hb_increment_create", rk, rkLen, inc, INCREMENT, "increment pointer is NULL");
}

int32_t vkdb_append_create(const byte_t* rk, size_t rkLen, hb_append_t* append) {
  return Create("hb_append_create", rk, rkLen, append, APPEND, "append pointer is NULL");
}

int32_t vkdb_mutation_set_table(hb_mutation_t mutation, const char* table, size_t tLen) {
  const HandleUse<VeskDBMutationHandle> handle("hb_mutation_set_table", mutation, kMutationHandle);
  if (!handle) return handle.error();
  if (table == nullptr) return REFUSE_ARGUMENT("table name is NULL");
  if (tLen == 0) return REFUSE_ARGUMENT("table name len is 0");
  if (TooLong(tLen)) return REFUSE_LENGTH("table name");
  // The path made from the table name is later handed on as a terminated string, where a NUL
  // inside the name would end it early and could name another table.
  if (HoldsNul(table, tLen)) return REFUSE_ARGUMENT("table name holds a NUL byte");
  handle->veskMut->setTable(table, tLen);
  return 0;
}

int32_t vkdb_mutation_set_namespace(hb_mutation_t mutation, const char* ns, size_t nsLen) {
  const HandleUse<VeskDBMutationHandle> handle("hb_mutation_set_namespace", mutation,
                                               kMutationHandle);
  if (!handle) return handle.error();
  if (ns == nullptr) return REFUSE_ARGUMENT("namespace name is NULL");
  if (nsLen == 0) return REFUSE_ARGUMENT("namespace name len is 0");
  if (TooLong(nsLen)) return REFUSE_LENGTH("namespace name");
  handle->veskMut->setNameSpace(ns, nsLen);
  return 0;
}

int32_t vkdb_mutation_set_row(hb_mutation_t mutation, const byte_t* rk, size_t rkLen) {
  const HandleUse<VeskDBMutationHandle> handle("hb_mutation_set_row", mutation, kMutationHandle);
  if (!handle) return handle.error();
  if (rk == nullptr) return REFUSE_ARGUMENT("row key is NULL");
  if (rkLen == 0) return REFUSE_ARGUMENT("row key len is 0");
  if (TooLong(rkLen)) return REFUSE_LENGTH("row key");
  // The row has its own verdict on the new key, so its result is passed on instead of a plain 0.
  // Callers must check it even when the arguments are valid.
  return handle->veskMut->setRow(rk, rkLen);
}

int32_t vkdb_mutation_set_bufferable(hb_mutation_t mutation, bool bufferable) {
  const HandleUse<VeskDBMutationHandle> handle("hb_mutation_set_bufferable", mutation,
                                               kMutationHandle);
  if (!handle) return handle.error();
  // Only puts and deletes have the choice. An append or increment is refused with its flag
  // unchanged, even when the caller asks for false.
  if (!handle->isPutOrDelete()) {
    return REFUSE_ARGUMENT("Cannot set bufferable property on this mutation type");
  }
  handle->bufferable = bufferable;
  return 0;
}

// The handle is still checked first, so a bad one gets its own error and a good one gets
// EOPNOTSUPP. The flag is ignored and the mutation stays as it was.
int32_t vkdb_mutation_set_durability(hb_mutation_t mutation, bool) {
  const HandleUse<VeskDBMutationHandle> handle("hb_mutation_set_durability", mutation,
                                               kMutationHandle);
  if (!handle) return handle.error();
  return EOPNOTSUPP;
}

int32_t vkdb_mutation_destroy(hb_mutation_t mutation) {
  // The send in flight still owns the row; the caller destroys it once it has called back.
  const int err = CloseHandleOf("hb_mutation_destroy", mutation, kMutationHandle, [&] {
    // The test is passed into the closing call, so that a mutation still being sent is refused
    // while its handle stays open. The caller can then try again after the callback.
    return HandleObject<VeskDBMutationHandle>(mutation)->sending() ? EBUSY : 0;
  });
  if (err == EBUSY) {
    TRACE(LibHdfsApi, Err, "A mutation cannot be destroyed before its send has called back.");
  }
  if (err != 0) return err;
  // Reached only once the handle has been closed without error. Deleting it on any refusal would
  // pull the row from under a worker or free something that is not a mutation.
  delete HandleObject<VeskDBMutationHandle>(mutation);
  return 0;
}

int32_t vkdb_put_add_column(hb_put_t put, const char* family, size_t familyLen,
                            const byte_t* qualifier, size_t qualLen, const byte_t* value,
                            size_t valLen) {
  // kLatest stands in for the timestamp the caller did not give, and the false turns off the test
  // for negative values.
  return AddColumn("hb_put_add_column", put, family, familyLen, qualifier, qualLen, value, valLen,
                   VeskCPut::kLatest, false);
}

int32_t vkdb_put_add_ts_column(hb_put_t put, const char* family, size_t familyLen,
                               const byte_t* qualifier, size_t qualLen, const byte_t* value,
                               size_t valLen, int64_t timestamp) {
  return AddColumn("hb_put_add_ts_column", put, family, familyLen, qualifier, qualLen, value,
                   valLen, timestamp, true);
}

int32_t vkdb_put_add_cell(hb_put_t put, const hb_cell_t* cell) {
  return AddCell("hb_put_add_cell", put, PUT, cell);
}

int32_t vkdb_append_add_column(hb_append_t append, const hb_cell_t* cell) {
  return AddCell("hb_append_add_column", append, APPEND, cell);
}

// Follows the same steps as AddCell, but `amt` has to go in with the cell, which only
// VeskCIncrement's own addCell takes. The amount is not limited here, so zero and negative values
// pass.
int32_t vkdb_increment_add_column(hb_increment_t inc, const hb_cell_t* cell, int64_t amt) {
  const MutationOf use("hb_increment_add_column", inc, INCREMENT);
  VeskDBMutationHandle* mutation = use.get();
  if (mutation == nullptr) return use.error();
  if (cell == nullptr) return REFUSE_ARGUMENT("cell handle is NULL");
  if (cell->ts < 0) return REFUSE_ARGUMENT("cell timestamp cannot be negative");
  VeskCCell row;
  if (int32_t bad = CellOf(cell, &row)) return bad;
  // This static cast has no check of its own. It holds because `use` has established the kind
  // INCREMENT, for which MakeRow builds a VeskCIncrement.
  static_cast<VeskCIncrement*>(mutation->veskMut.get())->addCell(&row, amt);
  return 0;
}

// Marks cells up to a timestamp for deletion. The qualifier is optional, unlike in the exact call:
// a NULL one widens the delete to the family.
int32_t vkdb_delete_add_column(hb_delete_t del, const char* family, size_t familyLen,
                               const byte_t* qualifier, size_t qualLen, int64_t timestamp) {
  const MutationOf use("hb_delete_add_column", del, DELETEX);
  VeskDBMutationHandle* mutation = use.get();
  if (mutation == nullptr) return use.error();
  if (family == nullptr) return REFUSE_ARGUMENT("family name is NULL");
  if (familyLen == 0) return REFUSE_ARGUMENT("family name len is 0");
  if (timestamp < 0) return REFUSE_ARGUMENT("timestamp cannot be negative");
  if (TooLong(familyLen)) return REFUSE_LENGTH("family name");
  // The length is judged only when there is a qualifier, since a length that came with NULL is
  // dropped below.
  if (qualifier != nullptr && TooLong(qualLen)) return REFUSE_LENGTH("qualifier name");
  VeskCPut* put = mutation->put();
  // Tested before the cell is added, so a refused call changes nothing. The codes 18 (no column
  // yet) and 24 (an earlier call of this sort) both pass; 28 does not.
  if (put->getType() == kExactDeleteType) {
    return REFUSE_ARGUMENT("delete handle has cells with specific timestamp marked for deletion");
  }
  // Without a qualifier the whole family goes, whatever length came with the NULL.
  put->addCell(family, familyLen, qualifier, qualifier == nullptr ? 0 : qualLen, nullptr, 0,
               timestamp, true);
  // From here on the handle is no longer a delete of the whole row. Setting 24 again on a later
  // call has no further effect.
  put->setType(kUpToDeleteType);
  return 0;
}

// Marks single cells at one exact timestamp. A qualifier is required, because this form names one
// column and has no meaning for a whole family.
int32_t vkdb_delete_add_column_exact(hb_delete_t del, const char* family, size_t familyLen,
                                     const byte_t* qualifier, size_t qualLen, int64_t timestamp) {
  const MutationOf use("hb_delete_add_column_exact", del, DELETEX);
  VeskDBMutationHandle* mutation = use.get();
  if (mutation == nullptr) return use.error();
  if (family == nullptr) return REFUSE_ARGUMENT("family name is NULL");
  if (familyLen == 0) return REFUSE_ARGUMENT("family name len is 0");
  if (qualifier == nullptr) return REFUSE_ARGUMENT("qualifier name is NULL");
  if (qualLen == 0) return REFUSE_ARGUMENT("qualifier name len is 0");
  if (TooLong(familyLen)) return REFUSE_LENGTH("family name");
  if (TooLong(qualLen)) return REFUSE_LENGTH("qualifier name");
  VeskCPut* put = mutation->put();
  // The mirror of the test in vkdb_delete_add_column: 18 and 28 pass and 24 is refused. The first
  // column call thus settles the sort for the rest of the handle's life.
  if (put->getType() == kUpToDeleteType) {
    return REFUSE_ARGUMENT("delete handle has cells <= specific timestamp marked for deletion");
  }
  put->addCell(family, familyLen, qualifier, qualLen, nullptr, 0, timestamp, true);
  put->setType(kExactDeleteType);
  return 0;
}

// Sets the timestamp of the row itself and leaves the type code alone, so a delete without columns
// still covers the whole row.
int32_t vkdb_delete_set_timestamp(hb_delete_t del, int64_t timestamp) {
  const MutationOf use("hb_delete_set_timestamp", del, DELETEX);
  VeskDBMutationHandle* mutation = use.get();
  if (mutation == nullptr) return use.error();
  if (timestamp < 0) return REFUSE_ARGUMENT("timestamp cannot be negative");
  mutation->put()->setTimeStamp(timestamp);
  return 0;
}

}  // extern "C"

}  // namespace vesk::db

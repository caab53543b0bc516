/*
 * Turns a row's counter cells into an increment request and checks the answer's cell count before
 * building a result from it; an update-and-get's answer is reduced to two statuses.
 */
#include "dbserver.pb.h"
#include "table/c_row_mutations.h"
#include "table/c_row_result.h"

namespace vesk::fs {
namespace {

constexpr int kErrBadAnswer = -22;  // -EINVAL

}  // namespace

// ---- VeskCIncrement -----------------------------------------------------------------------------

int VeskCIncrement::setRow(const uint8_t* k, size_t len) {
  rowKey = k;
  rowKeyLen = len;
  return 0;
}

void VeskCIncrement::encodeRowConstraintMsg(RowConstraint* msg, bool isJson, bool isStream) {
  numColumns = rc->getNumColumns();
  rc->encodeRowConstraintMsg(msg, isJson, isStream);
  // Set after the constraint has encoded itself, so that false stands whatever that call wrote.
  msg->set_readallcfs(false);
}

int VeskCIncrement::getNumColumns() {
  numColumns = rc->getNumColumns();
  return numColumns;
}

void VeskCIncrement::encodeIncDeltas(IncrementRequest* req) {
  numColumns = rc->getNumColumns();
  for (const VeskCColumnFamily* f : rc->columnFamilies) {
    // Amounts go out flat, with no family or qualifier: families of 2 and 1 cells fill positions
    // 0, 1 and 2.
    for (const VeskCKeyValue* kv : f->kvs) req->add_amount(kv->longValue);
  }
}

int VeskCIncrement::processResponse(IncrementResponse* resp) {
  // An answer for other counters than were asked for cannot be matched to them.
  if (resp->cells_size() != getNumColumns()) return kErrBadAnswer;
  // A result not yet detached by resetResult is filled again, not replaced.
  if (result == nullptr) result = makeResult(rowKey, rowKeyLen);
  return result->extractResult(resp);
}

// ---- VeskCUpdateAndGet --------------------------------------------------------------------------

int VeskCUpdateAndGet::processResponse(UpdateAndGetResponse* resp, int) {
  ApiCommonUpdateAndGet* sink = this;
  for (const UpdateAndGetResponse::Row& row : resp->rows()) {
    sink->setConditionStatus(row.condition_status());
    sink->setUpdateStatus(row.update_status());
  }
  // Failures show only in the recorded statuses; an answer without rows leaves those unchanged.
  return 0;
}

}  // namespace vesk::fs

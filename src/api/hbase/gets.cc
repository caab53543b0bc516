// Building and sending a read of one row.

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "api/hbase/callers_identity.h"
#include "api/hbase/client.h"
#include "api/hbase/connection.h"
#include "api/hbase/get_handle.h"
#include "api/hbase/result_handle.h"
#include "api/hbase/row_calls.h"
#include "base/errors.h"
#include "table/api_common.h"
#include "table/c_row_result.h"
#include "trace/trace.h"

namespace vesk::db {

using fs::STRERROR;

// The handle is entered last, when the get is fully built. The kind given here is the one that the
// setters, the send and the destroy below ask for.
VeskDBGetHandle::VeskDBGetHandle(const byte_t* rk, size_t rkLen)
    : VeskDBOpHandle(GET), veskGet(std::make_unique<VeskCGet>(rk, rkLen)) {
  fs::EnterHandle(HandedOut(this), kGetHandle);
}

// The first send turns `inFlight` from false to true and goes on. A second one finds true, leaves
// it so and returns EBUSY without touching `*refusal`.
int32_t VeskDBGetHandle::send(VeskDBClientHandle* client, hb_get_cb cb, void* context,
                              int32_t* refusal) {
  // Checked before anything of the handle changes: the earlier send still owns it. No callback
  // tells of it, since one that destroys its get would destroy the one in flight.
  if (inFlight.exchange(true, std::memory_order_acq_rel)) {
    TRACE(LibHdfsApi, Err, "An asynchronous operation is already in progress.");
    return EBUSY;
  }
  *refusal = queueSend(client, TextOf(veskGet->getTableName(), veskGet->getTableNameLen()),
                       &veskGet->rowConstraint(), false, cb, context, &getSendCb, &userContext);
  // 0 even when queueSend refused: the reason travels in `*refusal`, and sendRefused is what
  // clears `inFlight` on that path.
  return 0;
}

// Writes `*result` only when there is a row, so the caller must set it to null first. An error and
// a missing row both leave it alone.
int32_t VeskDBGetHandle::read(hb_result_t* result) {
  TulmClient* client = tulmClient();
  Inode* table = inode();
  const std::string_view name = TextOf(veskGet->getTableName(), veskGet->getTableNameLen());
  // Pool threads are shared between connections, so the thread may still carry another user's
  // identity. This must come before the first request below.
  if (int err = connection()->setThreadUser()) {
    return err;
  }
  // The common layer takes a batch, so this is a batch of one. The pointer is borrowed; `veskGet`
  // still owns the get.
  std::vector<fs::ApiCommonGet*> gets = {veskGet.get()};
  if (int err = fs::apiCommonGet(gets, /*shouldFlush=*/true, table, client, nullptr)) {
    TRACE(LibHdfsApi, Err, "Could not perform GET operation on table %s: err = %s(%lld)", name,
          STRERROR(err), err);
    return err;
  }
  // Ownership of the row moves here, and the get must then forget it, or a later send or destroy
  // of the get could meet the same row again. From here on an early return frees the row.
  std::unique_ptr<VeskCResult> row(veskGet->getResult());
  veskGet->resetResult();
  // No row is a success: the callback receives 0 with a null result.
  if (row == nullptr) return 0;
  // An ESTALE from this step is retried like one from the read itself, since doWork sees only the
  // code. The row already read is dropped and read again.
  if (int err = row->populateFamilyNames(client, table, nullptr)) {
    TRACE(LibHdfsApi, Err, "Could not populateFamilyNames during GET on table %s: err = %s(%lld)",
          name, STRERROR(err), err);
    return err;
  }
  *result = new VeskDBResultHandle(vkdbClient, vkdbInode, row.release());
  return 0;
}

// Runs on a pool worker and ends in one of two ways: the get is queued once more after a stale
// table handle, or it is finished and called back.
void VeskDBGetHandle::doWork() {
  hb_result_t result = nullptr;
  int32_t outcome = read(&result);
  // The result copies what it keeps of the reply.
  fs::apiCommonFreeArenas(veskGet->getAllocator());
  // The arenas are gone, so the get must not keep naming them: a retry or a later send uses the
  // same get.
  veskGet->setAllocator(0);
  // One retry only. The first ESTALE finds `retryCount` 0 and queues the get again; a second finds
  // 1 and goes to the callback as the outcome.
  if (outcome == ESTALE && retryCount == 0) {
    retryCount = 1;
    TRACE(LibHdfsApi, Debug, "First try for get failed with error: %s(%lld)", "Stale File handle",
          ESTALE);
    const int32_t err = reenqueueHandle(&veskGet->rowConstraint(), false);
    // The get is now back in the queue and another worker may already be running it, so nothing of
    // it may be touched here. `inFlight` stays true and the callback is still owed.
    if (err == 0) return;
    TRACE(LibHdfsApi, Err, "Could not re-enqueue get request. err = %s(%lld)", STRERROR(err), err);
    outcome = err;
  }
  // Copied to locals because the get may be resent or deleted as soon as `inFlight` is false.
  VeskDBClientHandle* client = vkdbClient;
  const hb_get_cb cb = getSendCb;
  void* context = userContext;
  getSendCb = nullptr;
  // Must come before the flag is cleared: a new send could otherwise set its own table entry and
  // have it released here.
  releaseEntry();
  // Pairs with the acquire in send() and sending(), so whoever sees false also sees the fields
  // cleared above.
  inFlight.store(false, std::memory_order_release);
  // The callback may destroy or resend the get.
  if (cb != nullptr) CallBack(cb, outcome, client, this, result, context);
  // Uses the local `client`, since the callback may have deleted this get.
  client->operationFlushed(false, UINT64_MAX);
}

extern "C" {

// `*get_ptr` is written only on success; each refusal leaves it as it was.
int32_t vkdb_get_create(const byte_t* rk, size_t rk_len, hb_get_t* get_ptr) {
  if (const int err = fs::CreateRefused("hb_get_create")) return err;
  if (get_ptr == nullptr) return REFUSE_ARGUMENT("get pointer is NULL");
  if (rk == nullptr) return REFUSE_ARGUMENT("row key is NULL");
  if (rk_len == 0) return REFUSE_ARGUMENT("row key len is 0");
  if (TooLong(rk_len)) return REFUSE_LENGTH("row key");
  *get_ptr = HandedOut(new VeskDBGetHandle(rk, rk_len));
  return 0;
}

// `handle` marks the get as in use until the return, and a destroy on another thread waits for
// that.
int32_t vkdb_get_set_table(hb_get_t get, const char* tableName, size_t tableLen) {
  const HandleUse<VeskDBGetHandle> handle("hb_get_set_table", get, kGetHandle);
  if (!handle) return handle.error();
  if (tableName == nullptr) return REFUSE_ARGUMENT("table name is NULL");
  if (tableLen == 0) return REFUSE_ARGUMENT("table name len is 0");
  if (TooLong(tableLen)) return REFUSE_LENGTH("table name");
  // The table cache looks tables up by a NUL-terminated path, so a name such as "a", NUL, "b"
  // would be cut to "a" and reach another table.
  if (HoldsNul(tableName, tableLen)) return REFUSE_ARGUMENT("table name holds a NUL byte");
  handle->veskGet->setTable(tableName, tableLen);
  return 0;
}

int32_t vkdb_get_set_namespace(hb_get_t get, const char* nameSpace, size_t nameSpaceLen) {
  const HandleUse<VeskDBGetHandle> handle("hb_get_set_namespace", get, kGetHandle);
  if (!handle) return handle.error();
  if (nameSpace == nullptr) return REFUSE_ARGUMENT("namespace is NULL");
  if (nameSpaceLen == 0) return REFUSE_ARGUMENT("namespace len is 0");
  if (TooLong(nameSpaceLen)) return REFUSE_LENGTH("namespace");
  handle->veskGet->setNameSpace(nameSpace, nameSpaceLen);
  return 0;
}

int32_t vkdb_get_set_row(hb_get_t get, const uint8_t* rowKey, size_t rowKeyLen) {
  const HandleUse<VeskDBGetHandle> handle("hb_get_set_row", get, kGetHandle);
  if (!handle) return handle.error();
  if (rowKey == nullptr) return REFUSE_ARGUMENT("row key is NULL");
  if (rowKeyLen == 0) return REFUSE_ARGUMENT("row key len is 0");
  if (TooLong(rowKeyLen)) return REFUSE_LENGTH("row key");
  handle->veskGet->setRow(rowKey, rowKeyLen);
  return 0;
}

int32_t vkdb_get_add_column(hb_get_t get, const char* family, size_t familyLen,
                            const uint8_t* qualifier, size_t qualLen) {
  const HandleUse<VeskDBGetHandle> handle("hb_get_add_column", get, kGetHandle);
  if (!handle) return handle.error();
  if (family == nullptr) return REFUSE_ARGUMENT("family is NULL");
  if (familyLen == 0) return REFUSE_ARGUMENT("family len is 0");
  if (TooLong(familyLen)) return REFUSE_LENGTH("family");
  // With a null qualifier `qualLen` is ignored and 0 is passed on, so a stray length does no harm.
  // A non-null qualifier of length 0 is accepted.
  if (qualifier != nullptr && TooLong(qualLen)) return REFUSE_LENGTH("qualifier");
  handle->veskGet->addColumn(family, familyLen, qualifier, qualifier == nullptr ? 0 : qualLen,
                             false, 0);
  return 0;
}

int32_t vkdb_get_set_filter(hb_get_t get, const byte_t* filter, int32_t filterLen) {
  const HandleUse<VeskDBGetHandle> handle("hb_get_set_filter", get, kGetHandle);
  if (!handle) return handle.error();
  // A negative length is refused like any unreadable filter, and clears the get's.
  const size_t len = filterLen < 0 ? SIZE_MAX : static_cast<size_t>(filterLen);
  // The filter's own verdict is returned, so unlike the other setters this one can fail after the
  // checks. A `filterLen` of -1 arrives as SIZE_MAX.
  return handle->veskGet->setFilter(reinterpret_cast<const char*>(filter), len);
}

int32_t vkdb_get_set_num_versions(hb_get_t get, int32_t numVersions) {
  const HandleUse<VeskDBGetHandle> handle("hb_get_set_num_versions", get, kGetHandle);
  if (!handle) return handle.error();
  handle->veskGet->setNumVersions(numVersions);
  return 0;
}

int32_t vkdb_get_set_timestamp(hb_get_t get, int64_t ts) {
  const HandleUse<VeskDBGetHandle> handle("hb_get_set_timestamp", get, kGetHandle);
  if (!handle) return handle.error();
  if (ts < 0) return REFUSE_ARGUMENT("timestamp cannot be negative");
  handle->veskGet->setTimeStamp(ts);
  return 0;
}

int32_t vkdb_get_set_timerange(hb_get_t get, int64_t min_ts, int64_t max_ts) {
  const HandleUse<VeskDBGetHandle> handle("hb_get_set_timerange", get, kGetHandle);
  if (!handle) return handle.error();
  // 0 is allowed for either bound. A refusal comes before the get changes, so an earlier range
  // stays in force.
  if (min_ts < 0 || max_ts < 0) return REFUSE_ARGUMENT("timestamp cannot be negative");
  handle->veskGet->setTimeRange(min_ts, max_ts);
  return 0;
}

int32_t vkdb_get_send(hb_client_t client, hb_get_t get, hb_get_cb cb, void* userContext) {
  // The outcome of a queued read is told only through the callback, so a send without one is
  // refused before anything is queued.
  if (cb == nullptr) return REFUSE_ARGUMENT("callback is NULL");
  return GatedSend<VeskDBGetHandle>("hb_get_send", client, get, kGetHandle, cb, userContext);
}

int32_t vkdb_get_destroy(hb_get_t get) {
  // The send in flight still owns the get; the caller destroys it once it has called back.
  const int err = CloseHandleOf("hb_get_destroy", get, kGetHandle, [&] {
    // False by the time the callback runs, so a callback may destroy its own get.
    return HandleObject<VeskDBGetHandle>(get)->sending() ? EBUSY : 0;
  });
  if (err == EBUSY) {
    TRACE(LibHdfsApi, Err, "A get cannot be destroyed before its send has called back.");
  }
  // After any refusal the get is still alive and still the caller's; it is deleted only once its
  // handle has been closed.
  if (err != 0) return err;
  delete HandleObject<VeskDBGetHandle>(get);
  return 0;
}

}  // extern "C"

}  // namespace vesk::db

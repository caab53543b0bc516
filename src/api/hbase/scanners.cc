// Building a scan, reading it batch by batch, and destroying it.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/hbase/callers_identity.h"
#include "api/hbase/client.h"
#include "api/hbase/connection.h"
#include "api/hbase/result_handle.h"
#include "api/hbase/row_calls.h"
#include "api/hbase/scan_handle.h"
#include "api/posix/registry.h"
#include "base/errors.h"
#include "table/api_common.h"
#include "table/c_row_result.h"
#include "table/scanner.h"
#include "trace/trace.h"

namespace vesk::db {

using fs::STRERROR;

namespace {

// Rows of one batch at most, whatever the scan's maximum.
constexpr uint32_t kMostBatchRows = 100;

}  // namespace

// Registers the handle as a scanner, under the pointer that the program is given, so that later
// calls can look it up by kind. Counting it on the client is left to vkdb_scanner_create.
VeskDBScanHandle::VeskDBScanHandle(VeskDBClientHandle* client) : VeskDBOpHandle(SCAN) {
  vkdbClient = client;
  fs::EnterHandle(HandedOut(this), kScannerHandle);
}

// Only frees: closing is up to destroy(), which runs before. `scanner` is null when the scan was
// never opened, and deleting null does nothing.
VeskDBScanHandle::~VeskDBScanHandle() { delete scanner; }

// Used for its trace alone; the value of REFUSE_ARGUMENT is dropped, and each setter returns
// EINVAL itself on true.
bool VeskDBScanHandle::refuseIfStarted() const {
  if (!scanStarted) return false;
  REFUSE_ARGUMENT("Cannot modify the scanner object after scan has started.");
  return true;
}

// Runs on the caller's thread for the first next, and on a worker when scanNext starts over. It
// overwrites `vkdbInode` and `scanner` without freeing what they held, so both must be empty on
// entry.
int32_t VeskDBScanHandle::open() {
  VeskDBConnectionHandle* conn = connection();
  if (int err = conn->setThreadUser()) {
    TRACE(LibHdfsApi, Err, "Unable to set the thread user: %s(%d)", STRERROR(err), err);
    return err;
  }
  const std::string_view table = TextOf(veskScan->getTableName(), veskScan->getTableNameLen());
  // TextOf gives a null data() when no table was set, so a scan without a table ends in the same
  // EINVAL as one whose name cannot be turned into a path.
  const std::optional<std::string> path =
      table.data() == nullptr ? std::nullopt : fs::posix::getTablePath(table.data(), table.size());
  if (!path) {
    TRACE(LibHdfsApi, Err, "Table %s could not be interpreted as a Vesk table", table);
    return EINVAL;
  }
  VeskDBTableInode* entry = nullptr;
  if (int err = conn->getVeskTableInode(path->c_str(), &entry)) {
    TRACE(LibHdfsApi, Err, "Could not open table %s.", table);
    return err;
  }
  // The columns were added by family name; their ids depend on the table and can be looked up only
  // now that it is open. This comes before the table scanner is made from the same scan.
  if (int err = populate_family_ids(tulmClient(), entry->getInode(), &veskScan->rowConstraint)) {
    TRACE(LibHdfsApi, Err, "Could not retrieve column family ids. err=%s(%lld)", STRERROR(err),
          err);
    // The entry is not yet in `vkdbInode`, so neither destroy() nor closeTableScan() would release
    // it.
    conn->releaseVeskTableInode(entry);
    return err;
  }
  // Stored only after every step that can fail: next() takes a non-null entry to mean that the
  // scan is open. The handle owns the table scanner made below and deletes it.
  vkdbInode = entry;
  scanner = fs::apiCommonGetScanner(veskScan.get(), entry->getInode(), tulmClient());
  return 0;
}

// Returns EINVAL while another operation is out, the error of open(), or ENOBUFS when the pool
// takes no more. Each failure after the claim gives the claim back, so the program can try again.
int32_t VeskDBScanHandle::next(hb_scanner_cb cb, void* context) {
  // Claimed before the open, so that first nexts on several threads open the scan once.
  if (outstanding.exchange(true, std::memory_order_acq_rel)) {
    TRACE(LibHdfsApi, Err, "An asynchronous operation is already in progress.");
    return EINVAL;
  }
  // Null on the first next, and again after a failed open. When only the queueing failed, the
  // table is still open and the retry goes straight to the queue.
  if (vkdbInode == nullptr) {
    if (int32_t err = open()) {
      outstanding.store(false, std::memory_order_release);
      return err;
    }
  }
  scanNextCb = cb;
  userContext = context;
  // Set before the queueing: the batch may call back before enqueueOperation returns.
  const bool wasStarted = scanStarted;
  scanStarted = true;
  // Once this succeeds the worker has the handle, and the batch may already be done. That is why
  // the success path reads no field afterwards.
  if (!vkdbClient->enqueueOperation(this, false)) {
    // doWork() tells a next from a destroy by this field alone. Left set, it would make a later
    // destroy run as another batch.
    scanNextCb = nullptr;
    scanStarted = wasStarted;
    outstanding.store(false, std::memory_order_release);
    return ENOBUFS;
  }
  return 0;
}

// The claim is not given back on success, because the handle is deleted at the end of the destroy.
// `scanNextCb` is null whenever the claim succeeds, and that is how doWork() recognises the
// destroy. `cb` may be null.
bool VeskDBScanHandle::claimDestroy(hb_scanner_destroy_cb cb, void* context) {
  if (outstanding.exchange(true, std::memory_order_acq_rel)) {
    TRACE(LibHdfsApi, Warn, "An asynchronous operation is already in progress.");
    return false;
  }
  scanDestroyCb = cb;
  userContext = context;
  return true;
}

// The direct destroy bypasses doWork(), so operationFlushed is not called for an operation that
// the queue refused. The handle may be gone when this returns.
void VeskDBScanHandle::queueDestroy() {
  if (!vkdbClient->enqueueOperation(this, false)) destroy(0);
}

// The table scanner goes first because it was made on the entry's inode. Setting `scanner` to null
// matters when the following open fails: destroy() would otherwise close a deleted object.
void VeskDBScanHandle::closeTableScan() {
  if (scanner != nullptr) scanner->Close();
  delete scanner;
  scanner = nullptr;
  releaseEntry();
}

// The callback gets this handle as an argument, so the delete comes after it. By then the registry
// has forgotten the scanner, so the program can no longer use the handle in another call.
void VeskDBScanHandle::destroy(int32_t err) {
  if (scanner != nullptr) scanner->Close();
  releaseEntry();
  const hb_scanner_destroy_cb cb = scanDestroyCb;
  void* context = userContext;
  scanDestroyCb = nullptr;
  if (cb != nullptr) CallBack(cb, err, this, context);
  delete this;
}

void VeskDBScanHandle::scanNext() {
  TRACE(LibHdfsApi, Debug, "Handling ScanNext");
  // Copied now because endOutstandingNext() clears the callback, and a destroy claimed right after
  // it may overwrite `userContext` before the callback below is made.
  const hb_scanner_cb cb = scanNextCb;
  void* context = userContext;
  TulmClient* client = tulmClient();
  Inode* table = inode();
  const uint32_t maxRows = veskScan->getNumMaxRows();
  // The smaller of the two: a maximum of 30 gives 30 result slots, 250 gives 100, and 0 gives
  // none.
  const uint32_t batch = maxRows < kMostBatchRows ? maxRows : kMostBatchRows;

  std::vector<std::unique_ptr<VeskCResult>> rows;
  std::vector<fs::ApiCommonResult*> sinks;
  rows.reserve(batch);
  sinks.reserve(batch);
  for (uint32_t i = 0; i < batch; ++i) {
    // The row key is left null and empty, since the row is not known before it is read. `rows`
    // owns the results, and `sinks` lists the same objects under the type that apiCommonScanNext
    // takes.
    rows.push_back(std::make_unique<VeskCResult>(
        veskScan->getNameSpace(), veskScan->getNameSpaceLen(), veskScan->getTableName(),
        veskScan->getTableNameLen(), nullptr, 0, /*isRowcolCF=*/true, /*isJson=*/false));
    sinks.push_back(rows.back().get());
  }
  int filled = 0;
  // With a batch of 0 the table is not read at all, and the callback gets error 0 and no rows.
  int err = batch == 0 ? 0 : nextRows(sinks, &filled);
  if (err == ESTALE) {
    forgetStaleTable();
    // The table was dropped, or dropped and made again. A scan that has handed out nothing starts
    // once more on the table that has the path now, as a get does; one that has handed out rows
    // ends here rather than go on with another table's.
    if (!rowsHandedOut && retryCount == 0) {
      // Set before the second try, and nothing in this class sets it back, so a scan starts over
      // at most once.
      retryCount = 1;
      TRACE(LibHdfsApi, Debug, "First try for scan failed with error: %s(%lld)",
            "Stale File handle", ESTALE);
      closeTableScan();
      err = open();
      if (err == 0) {
        // The inode fetched at the top belonged to the entry just released; the naming of families
        // below has to use the new one.
        table = inode();
        err = nextRows(sinks, &filled);
      }
    }
  }
  // Only the slots that were filled are named. The first failure ends the loop and fails the batch
  // as a whole: the program gets the error and none of the rows.
  for (int i = 0; err == 0 && i < filled; ++i) {
    // Unnamed families would hand out cells without a family.
    err = rows[i]->populateFamilyNames(client, table, veskScan->getFamilyIdMap());
    if (err != 0) {
      TRACE(LibHdfsApi, Err, "Could not name the families of a row of table %s. err=%s(%lld)",
            TextOf(veskScan->getTableName(), veskScan->getTableNameLen()), STRERROR(err), err);
    }
  }
  std::vector<hb_result_t> results;
  if (err == 0 && filled > 0) {
    // The batch's results hold the table with one reference: one lock for the batch, and one
    // more once its last result is destroyed.
    const auto count = static_cast<uint32_t>(filled);
    // Taken before the result handles exist, for exactly as many as are made below. With 3 rows,
    // the hold starts at 3 and is shared by 3 handles.
    connection()->holdForResults(vkdbInode, count);
    auto* hold = new SharedTableHold{vkdbInode, count};
    results.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      // The release moves the row from `rows` to its handle, which the program must destroy. Slots
      // past `filled` stay in `rows` and are freed on return.
      results[i] = new VeskDBResultHandle(vkdbClient, hold, rows[i].release());
    }
  }
  if (err == 0 && filled > 0) rowsHandedOut = true;
  // From here a destroy may run: nothing of the scanner is touched afterwards.
  endOutstandingNext();
  if (err != 0) {
    // The table scanner tells some refusals by a negative code; callbacks get positive ones.
    CallBack(cb, std::abs(err), this, nullptr, 0, context);
    return;
  }
  // `this` serves only as the handle's value here. A batch that found no rows also arrives with
  // error 0, and a count of 0.
  CallBack(cb, 0, this, results.data(), results.size(), context);
}

// Reads `scanner` and inode() afresh, so the same call works again after scanNext has reopened the
// table. The error is returned as it came and may be negative.
int VeskDBScanHandle::nextRows(std::vector<fs::ApiCommonResult*>& sinks, int* filled) {
  const int err = fs::apiCommonScanNext(sinks, inode(), scanner, filled);
  if (err != 0) {
    TRACE(LibHdfsApi, Err, "Failed to scan rows of table %s. err=%s(%lld)",
          TextOf(veskScan->getTableName(), veskScan->getTableNameLen()), STRERROR(err), err);
  }
  return err;
}

// The callback is cleared before the release store, which pairs with the exchange in next() and
// claimDestroy(): whoever claims the scanner next sees it as null.
void VeskDBScanHandle::endOutstandingNext() {
  scanNextCb = nullptr;
  outstanding.store(false, std::memory_order_release);
}

void VeskDBScanHandle::doWork() {
  // Kept on the stack because the handle may be deleted by the end: by destroy(), or by another
  // thread once the next is no longer outstanding.
  VeskDBClientHandle* client = vkdbClient;
  if (int err = connection()->setThreadUser()) {
    TRACE(LibHdfsApi, Err, "Unable to set the thread user: %s(%d)", STRERROR(err), err);
    // The scan stays open where it is, so that a later next goes on from there.
    if (scanNextCb != nullptr) {
      const hb_scanner_cb cb = scanNextCb;
      void* context = userContext;
      endOutstandingNext();
      CallBack(cb, err, this, nullptr, 0, context);
    } else {
      // The scanner goes even though the user could not be set; the error only reaches the destroy
      // callback.
      destroy(err);
    }
  } else if (scanNextCb != nullptr) {
    scanNext();
  } else {
    destroy(0);
  }
  // Reached once on each path through doWork(), after the program's callback has returned.
  client->operationFlushed(false, UINT64_MAX);
}

extern "C" {

int32_t vkdb_scanner_create(hb_client_t client, hb_scanner_t* scanner_ptr) {
  const HandleUse<VeskDBClientHandle> clientHandle("hb_scanner_create", client, kClientHandle);
  if (!clientHandle) return clientHandle.error();
  if (scanner_ptr == nullptr) return REFUSE_ARGUMENT("scanner pointer is NULL");
  // Counted only after the last check that can refuse, so a failed create leaves the count alone.
  // vkdb_scanner_destroy counts it out.
  ++clientHandle->liveScanners;
  *scanner_ptr = HandedOut(new VeskDBScanHandle(clientHandle.get()));
  return 0;
}

int32_t vkdb_scanner_set_table(hb_scanner_t scanner, const char* table, size_t tableLen) {
  const HandleUse<VeskDBScanHandle> handle("hb_scanner_set_table", scanner, kScannerHandle);
  if (!handle) return handle.error();
  if (table == nullptr) return REFUSE_ARGUMENT("table name is NULL");
  if (tableLen == 0) return REFUSE_ARGUMENT("table name len is 0");
  if (TooLong(tableLen)) return REFUSE_LENGTH("table name");
  // The search reads all tableLen bytes, so it must follow the null and length checks.
  if (HoldsNul(table, tableLen)) return REFUSE_ARGUMENT("table name holds a NUL byte");
  if (handle->refuseIfStarted()) return EINVAL;
  handle->veskScan->setTable(table, tableLen);
  return 0;
}

int32_t vkdb_scanner_set_namespace(hb_scanner_t scanner, const char* nameSpace,
                                   size_t nameSpaceLen) {
  const HandleUse<VeskDBScanHandle> handle("hb_scanner_set_namespace", scanner, kScannerHandle);
  if (!handle) return handle.error();
  if (nameSpace == nullptr) return REFUSE_ARGUMENT("namespace is NULL");
  if (nameSpaceLen == 0) return REFUSE_ARGUMENT("namespace name len is 0");
  if (TooLong(nameSpaceLen)) return REFUSE_LENGTH("namespace name");
  if (handle->refuseIfStarted()) return EINVAL;
  handle->veskScan->setNameSpace(nameSpace, nameSpaceLen);
  return 0;
}

int32_t vkdb_scanner_set_start_row(hb_scanner_t scanner, const byte_t* startRow,
                                   size_t startRowLen) {
  const HandleUse<VeskDBScanHandle> handle("hb_scanner_set_start_row", scanner, kScannerHandle);
  if (!handle) return handle.error();
  if (startRow == nullptr) return REFUSE_ARGUMENT("start row is NULL");
  // An empty key is an error, not a way to ask for an open start; a caller who wants no start row
  // leaves this call out.
  if (startRowLen == 0) return REFUSE_ARGUMENT("start row len is 0");
  if (TooLong(startRowLen)) return REFUSE_LENGTH("start row");
  if (handle->refuseIfStarted()) return EINVAL;
  handle->veskScan->setStartKey(startRow, startRowLen);
  return 0;
}

int32_t vkdb_scanner_set_end_row(hb_scanner_t scanner, const byte_t* stopRow, size_t stopRowLen) {
  const HandleUse<VeskDBScanHandle> handle("hb_scanner_set_end_row", scanner, kScannerHandle);
  if (!handle) return handle.error();
  if (stopRow == nullptr) return REFUSE_ARGUMENT("stop row is NULL");
  if (stopRowLen == 0) return REFUSE_ARGUMENT("stop row len is 0");
  if (TooLong(stopRowLen)) return REFUSE_LENGTH("stop row");
  if (handle->refuseIfStarted()) return EINVAL;
  handle->veskScan->setStopKey(stopRow, stopRowLen);
  return 0;
}

int32_t vkdb_scanner_set_num_versions(hb_scanner_t scanner, uint32_t numVersions) {
  const HandleUse<VeskDBScanHandle> handle("hb_scanner_set_num_versions", scanner, kScannerHandle);
  if (!handle) return handle.error();
  if (handle->refuseIfStarted()) return EINVAL;
  // The scan judges the count itself, and its verdict goes back to the caller. A -1 from the
  // exported call arrives here as 4294967295.
  return handle->veskScan->setNumVersions(numVersions);
}

int32_t vkdb_scanner_set_num_max_rows(hb_scanner_t scanner, uint32_t maxRows) {
  const HandleUse<VeskDBScanHandle> handle("hb_scanner_set_num_max_rows", scanner, kScannerHandle);
  if (!handle) return handle.error();
  if (handle->refuseIfStarted()) return EINVAL;
  handle->veskScan->setNumMaxRows(maxRows);
  return 0;
}

int32_t vkdb_scanner_set_filter(hb_scanner_t scanner, const byte_t* filter, int32_t filterLen) {
  const HandleUse<VeskDBScanHandle> handle("hb_scanner_set_filter", scanner, kScannerHandle);
  if (!handle) return handle.error();
  if (handle->refuseIfStarted()) return EINVAL;
  // A negative length is refused like any unreadable filter, and clears the scan's.
  const size_t len = filterLen < 0 ? SIZE_MAX : static_cast<size_t>(filterLen);
  // Both -1 and -20 become SIZE_MAX, while 0 stays 0. A null filter is not refused here but passed
  // on with its length.
  return handle->veskScan->setFilter(reinterpret_cast<const char*>(filter), len);
}

int32_t vkdb_scanner_set_timestamp(hb_scanner_t scanner, int64_t ts) {
  const HandleUse<VeskDBScanHandle> handle("hb_scanner_set_timestamp", scanner, kScannerHandle);
  if (!handle) return handle.error();
  if (ts < 0) return REFUSE_ARGUMENT("timestamp cannot be negative");
  if (handle->refuseIfStarted()) return EINVAL;
  handle->veskScan->setTimeStamp(ts);
  return 0;
}

int32_t vkdb_scanner_set_timerange(hb_scanner_t scanner, int64_t min_ts, int64_t max_ts) {
  const HandleUse<VeskDBScanHandle> handle("hb_scanner_set_timerange", scanner, kScannerHandle);
  if (!handle) return handle.error();
  if (min_ts < 0) return REFUSE_ARGUMENT("min timestamp cannot be negative");
  if (max_ts < 0) return REFUSE_ARGUMENT("max timestamp cannot be negative");
  // Equal bounds are refused too: 5 and 5 fail, 5 and 6 pass. As neither may be negative, the
  // smallest range is 0 to 1.
  if (min_ts >= max_ts) return REFUSE_ARGUMENT("max timestamp cannot be <= min timestamp");
  if (handle->refuseIfStarted()) return EINVAL;
  handle->veskScan->setTimeRange(min_ts, max_ts);
  return 0;
}

int32_t vkdb_scanner_add_column(hb_scanner_t scanner, const byte_t* family, size_t familyLen,
                                const byte_t* qualifier, size_t qualLen) {
  const HandleUse<VeskDBScanHandle> handle("hb_scanner_add_column", scanner, kScannerHandle);
  if (!handle) return handle.error();
  if (family == nullptr) return REFUSE_ARGUMENT("family is NULL");
  // As for gets and puts: a family has a name.
  if (familyLen == 0) return REFUSE_ARGUMENT("family len is 0");
  if (TooLong(familyLen)) return REFUSE_LENGTH("family");
  if (qualifier != nullptr && TooLong(qualLen)) return REFUSE_LENGTH("qualifier");
  if (handle->refuseIfStarted()) return EINVAL;
  return handle->veskScan->addColumn(reinterpret_cast<const char*>(family), familyLen, qualifier,
                                     qualifier == nullptr ? 0 : qualLen);
}

// Only a null callback and an unusable non-null scanner are reported by the return value. A null
// scanner and whatever next() refuses go to the callback, on this thread, and the call returns 0.
int32_t vkdb_scanner_next(hb_scanner_t scanner, hb_scanner_cb cb, void* userContext) {
  if (cb == nullptr) return REFUSE_ARGUMENT("callback is NULL");
  int32_t refusal = EINVAL;
  {
    const HandleUse<VeskDBScanHandle> handle("hb_scanner_next", scanner, kScannerHandle);
    if (!handle && !handle.isNull()) return handle.error();
    if (handle) refusal = handle->next(cb, userContext);
  }
  // Outside the gate: the callback may destroy the scanner.
  if (refusal != 0) CallBack(cb, refusal, scanner, nullptr, 0, userContext);
  return 0;
}

int32_t vkdb_scanner_destroy(hb_scanner_t scanner, hb_scanner_destroy_cb cb, void* userContext) {
  // A next or a destroy that is out keeps the scanner: the destroy is refused through its callback.
  const int err = CloseHandleOf("hb_scanner_destroy", scanner, kScannerHandle, [&] {
    // EBUSY marks a scanner that is still at work, so that the code below can tell it from other
    // refusals. The program never sees it: its callback gets EINVAL.
    return HandleObject<VeskDBScanHandle>(scanner)->claimDestroy(cb, userContext) ? 0 : EBUSY;
  });
  if (err == 0) {
    // Counted out once the destroy is queued on the client, so that the client stays for it.
    VeskDBClientHandle* client = HandleObject<VeskDBScanHandle>(scanner)->vkdbClient;
    // A worker may delete the scanner as soon as it is queued, which is why the client was read
    // from it first.
    HandleObject<VeskDBScanHandle>(scanner)->queueDestroy();
    --client->liveScanners;
  } else if (err == EBUSY || (scanner == nullptr && err == EINVAL)) {
    if (cb != nullptr) CallBack(cb, EINVAL, scanner, userContext);
  } else {
    return err;
  }
  return 0;
}

}  // extern "C"

}  // namespace vesk::db

// Puts and deletes of the row API: rows into the table's put buffers, one by one or as one row
// mutation, and the flush of the buffers that took them.

#include <cerrno>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/errors.h"
#include "client/inode.h"
#include "table/api_common.h"
#include "table/put_buffer.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// What a put buffer reserves for the row.
uint64_t RowSize(ApiCommonPut* row, int numCells) {
  return static_cast<uint64_t>(row->getNumFamilies()) + 7 * static_cast<uint64_t>(numCells) +
         static_cast<uint64_t>(row->getRowSize());
}

// Ends this call's claim on a row.
void LeaveCall(ApiCommonPut* row) {
  row->releaseRow();
  row->leaveCall();
}

// A row that reached no buffer is the binding's again: it leaves the call, gets back the reference
// it holds, and is deleted when nobody else frees it.
void GiveBack(ApiCommonPut* row) {
  LeaveCall(row);
  row->releaseInternalReference();
  if (row->shouldBeFreedDuringFlush()) delete row;
}

// A row whose cells change nothing is done, as if stored, on the caller's thread: an asynchronous
// one is called back with 0, since its caller may wait for that.
void CompleteUnsent(ApiCommonPut* row) {
  if (IsAsyncPutType(row->getType()) || IsBufferedPutType(row->getType())) row->callBack(0);
  GiveBack(row);
}

// Claims every row for this call, or none. A row already in a call (another one, or earlier in
// this one) refuses the whole call with EBUSY: the rows of this call are given back, and the row
// that the other call holds is not touched, for that call still owns it.
int ClaimRows(std::vector<ApiCommonPut*>& rows, const std::string& name) {
  enum Claim : uint8_t { kNotOurs, kObjectOnly, kClaimed };
  std::vector<Claim> claims(rows.size(), kNotOurs);
  size_t busy = rows.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i]->enterCall()) {
      if (busy == rows.size()) busy = i;
      continue;
    }
    claims[i] = kObjectOnly;
    if (!rows[i]->claimRow()) {
      if (busy == rows.size()) busy = i;
      continue;
    }
    claims[i] = kClaimed;
  }
  if (busy == rows.size()) return 0;
  TRACE(ApiCommon, Err,
        "PutOrDelete for table %s refused: row# %lld is already being put, by this call or another",
        name, static_cast<long long>(busy));
  for (size_t i = 0; i < rows.size(); ++i) {
    ApiCommonPut* row = rows[i];
    if (claims[i] == kNotOurs) continue;
    if (claims[i] == kObjectOnly) row->leaveCall();
    if (claims[i] == kClaimed) LeaveCall(row);
    row->releaseInternalReference();
    if (row->shouldBeFreedDuringFlush()) delete row;
  }
  return EBUSY;
}

// Row by row: each row that has anything to write goes to the buffer of its key. The first refusal
// ends the loop.
int PutRows(std::vector<ApiCommonPut*>& rows, Inode& inode, TulmClient& client,
            DbClntPutBufferWaiter* waiter, std::vector<DbClntPutBuffer*>* pbufs) {
  const std::string name = inode.name();
  for (size_t i = 0; i < rows.size(); ++i) {
    ApiCommonPut* row = rows[i];
    const int numCells = row->getNumCells();
    const char type = row->getType();
    TRACE(ApiCommon, Debug, " PutOrDeleteRPC numCells = %lld, iter=%lld, typ=%lld", numCells, i,
          type);
    if (row->changesNothing()) {
      CompleteUnsent(row);
      continue;
    }
    if (PutHasNothingToWrite(numCells, type)) {
      TRACE(ApiCommon, Debug,
            "PutOrDeleteRPC: Ignoring put request with no data for table %s, row# %lld", name, i);
      GiveBack(row);
      continue;
    }
    const uint64_t size = RowSize(row, numCells);
    row->acquireGlobalReference();
    if (int err = inode.PutRow(client, row, size, false, waiter, pbufs)) {
      TRACE(ApiCommon, Err, "PutRow failed for table %s, error: %s (%lld), row# %lld", name,
            STRERROR(err), err, i);
      GiveBack(row);
      for (size_t j = i + 1; j < rows.size(); ++j) GiveBack(rows[j]);
      return err;
    }
  }
  return 0;
}

// One mutation of the first row's key, in one buffer, in order. *refused is set when the total is
// too large for a request.
int PutMutation(std::vector<ApiCommonPut*>& rows, Inode& inode, TulmClient& client,
                DbClntPutBufferWaiter* waiter, std::vector<DbClntPutBuffer*>* pbufs,
                bool* refused) {
  constexpr int64_t kMostBytes = 0x7ffffffe;
  const std::string name = inode.name();
  StringRef key;
  rows.front()->getKey(&key);
  std::deque<ApiCommonPut*> queued;
  std::deque<int> sizes;
  int64_t total = 0;
  int err = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    ApiCommonPut* row = rows[i];
    const int numCells = row->getNumCells();
    const char type = row->getType();
    const int numFamilies = row->getNumFamilies();
    const int rowSize = row->getRowSize();
    TRACE(ApiCommon, Debug, " RowMut numCells = %lld, iter=%lld, typ=%lld, nf=%lld, rs=%lld",
          numCells, i, type, numFamilies, rowSize);
    if (row->changesNothing()) {
      CompleteUnsent(row);
      continue;
    }
    if (PutHasNothingToWrite(numCells, type)) {
      TRACE(ApiCommon, Debug,
            "PutRowMut: Ignoring put request with no data for table %s, row# %lld", name, i);
      GiveBack(row);
      continue;
    }
    const uint64_t size = RowSize(row, numCells);
    total += static_cast<int64_t>(size);
    if (total > kMostBytes) {
      char printable[64];
      TRACE(ApiCommon, Err,
            "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld, iter=%lld",
            name, DumpPrintableString(key.data(), key.size(), printable, sizeof printable), total,
            kMostBytes + 1, i);
      // Neither the queued rows nor the rest reach a buffer.
      for (ApiCommonPut* taken : queued) GiveBack(taken);
      for (size_t j = i; j < rows.size(); ++j) GiveBack(rows[j]);
      delete[] key.data();
      *refused = true;
      return E2BIG;
    }
    row->acquireGlobalReference();
    queued.push_back(row);
    sizes.push_back(static_cast<int>(size));
    row->getTableUuid();
  }
  const size_t numRows = queued.size();
  if (!queued.empty()) {
    // Kept for the case that the buffers refuse them all.
    const std::deque<ApiCommonPut*> handed = queued;
    err = inode.PutRowMut(client, key, std::move(queued), std::move(sizes), waiter, pbufs,
                          static_cast<int32_t>(total));
    if (err != 0) {
      TRACE(ApiCommon, Err, "PutRowMut failed for table %s, error: %s (%lld), row# %lld", name,
            STRERROR(err), err, numRows);
      for (ApiCommonPut* row : handed) GiveBack(row);
    }
  }
  delete[] key.data();
  return err;
}

}  // namespace

int apiCommonPutOrDelete(std::vector<ApiCommonPut*>& veskPuts, Inode* inode, TulmClient* tulmClient,
                         bool shouldFlush, bool shouldBlock, bool isRowMut) {
  const std::string name = inode->name();
  TRACE(ApiCommon, Debug, " -- Enter API PutOrDeleteRPC -- table %s", name);
  if (veskPuts.empty()) return 0;
  if (int err = ClaimRows(veskPuts, name)) return err;
  // A put that waits for its flush from a row callback would wait behind the buffer calling back.
  if (shouldBlock) {
    if (int err = RefuseWaitFromRowCallback(*inode, "PutOrDelete")) {
      for (ApiCommonPut* row : veskPuts) GiveBack(row);
      return err;
    }
  }
  std::vector<DbClntPutBuffer*> pbufs;
  DbClntPutBufferWaiter waiter;
  DbClntPutBufferWaiter* waiterIfAny = shouldBlock ? &waiter : nullptr;
  std::vector<DbClntPutBuffer*>* pbufsIfAny = shouldFlush ? &pbufs : nullptr;

  bool refused = false;
  int err = isRowMut ? PutMutation(veskPuts, *inode, *tulmClient, waiterIfAny, pbufsIfAny, &refused)
                     : PutRows(veskPuts, *inode, *tulmClient, waiterIfAny, pbufsIfAny);
  TRACE(ApiCommon, Debug, " -- Done PutOrDeleteRPC -- table %s, error=%lld, suc=%lld", name, err,
        refused ? 0 : 1);
  if (shouldFlush && !pbufs.empty()) {
    TRACE(ApiCommon, Debug, "PutOrDeleteRPC: Flushing %lld", pbufs.size());
    const int flushErr =
        inode->FlushSpecificPutBuffers(*tulmClient, &pbufs, waiterIfAny, shouldBlock);
    if (err == 0) err = flushErr;
  }
  TRACE(ApiCommon, Debug, " -- Exit API PutOrDeleteRPC -- table %s, error = %lld", name, err);
  return err;
}

}  // namespace vesk::fs

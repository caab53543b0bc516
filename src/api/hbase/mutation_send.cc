// Sending a mutation, and the two facts that complete it: the worker's hand-over and the answer.

#include <cerrno>
#include <vector>

#include "api/hbase/callers_identity.h"
#include "api/hbase/client.h"
#include "api/hbase/connection.h"
#include "api/hbase/mutation_handle.h"
#include "api/hbase/result_handle.h"
#include "api/hbase/row_calls.h"
#include "api/hbase/table_cache.h"
#include "base/errors.h"
#include "client/api_identity.h"
#include "client/fid.h"
#include "client/identity.h"
#include "client/inode.h"
#include "table/api_common.h"
#include "table/worker_pool.h"
#include "trace/trace.h"

namespace vesk::db {

using fs::STRERROR;

using fs::MutexLock;
using fs::VeskCIncrement;
using fs::VeskCPut;

namespace {

constexpr uint32_t kBothStates = VKDB_DEQUEUE_DONE | RPC_FLUSH_DONE;

}  // namespace

int32_t VeskDBMutationHandle::send(VeskDBClientHandle* client, hb_mutation_cb cb, void* context,
                                   int32_t* refusal) {
  // Checked before anything of the handle changes: the earlier send still owns its row. No
  // callback tells of it, since one that destroys its mutation would destroy the one in flight.
  if (inFlight.exchange(true, std::memory_order_acq_rel)) {
    TRACE(LibHdfsApi, Err, "An asynchronous operation is already in progress.");
    return EBUSY;
  }
  if (veskMut->getTableName() == nullptr) {
    TRACE(LibHdfsApi, Err, "table name not set for the mutation handle");
    sendRefused();
    *refusal = EINVAL;
    return 0;
  }
  *refusal = queueSend(client, TextOf(veskMut->getTableName(), veskMut->getTableNameLen()),
                       veskMut->getRowConstraint(), true, cb, context, &mutCb, &userContext);
  return 0;
}

void VeskDBMutationHandle::resetForSend() {
  MutexLock lock(mutMtx);
  mutState = INIT_STATE;
  flushErr = 0;
  flushDone = false;
  turns = 1;
}

std::string VeskDBMutationHandle::rowOfSend() const {
  std::string row = vkdbInode != nullptr ? vkdbInode->getNameText() : "";
  row.push_back('\0');  // A path holds none.
  if (mutType == INCREMENT) {
    auto* increment = static_cast<VeskCIncrement*>(veskMut.get());
    fs::StringRef* key = increment->getKey();
    row.append(key->data(), key->size());
    increment->releaseKey(key);
  } else {
    const fs::StringRef* key = put()->getKey();
    row.append(key->data(), key->size());
  }
  return row;
}

bool VeskDBMutationHandle::claimRetry() {
  MutexLock lock(mutMtx);
  if (retryCount != 0) return false;
  retryCount = 1;
  return true;
}

int32_t VeskDBMutationHandle::retry() {
  const fs::Fid stale = inode()->primaryFid();
  const int32_t reopenErr = reopenTable(veskMut->getRowConstraint(), true);
  const bool sameCopy = reopenErr == 0 && inode()->primaryFid() == stale;
  const int32_t err = vkdbClient->retryReopened(this, reopenErr, sameCopy);
  if (err == ESTALE && reopenErr == 0) {
    TRACE(
        LibHdfsApi, Err,
        "Mutation not sent again after a stale answer: a later mutation of its row is on its way");
  } else if (err != 0) {
    TRACE(LibHdfsApi, Err, "Could not re-enqueue mutation request. err = %s(%lld)", STRERROR(err),
          err);
  }
  return err;
}

bool VeskDBMutationHandle::failsAlongside(const VeskDBHandle& later) const {
  // Only puts and deletes are handed to buffers, and only they have a chain.
  if (!isPutOrDelete()) return false;
  const fs::VeskCPut* theirs = static_cast<const VeskDBMutationHandle&>(later).put();
  for (const fs::VeskCPut* row = put()->nextOfFlush(); row != nullptr; row = row->nextOfFlush()) {
    // A row stored before the buffer failed is told so, and stays stored.
    if (row == theirs) return row->flushRowStatusOr(ESTALE) == ESTALE;
  }
  return false;
}

bool VeskDBMutationHandle::hasRetried() {
  MutexLock lock(mutMtx);
  return retryCount > 0;
}

int VeskDBMutationHandle::handOn(bool* awaitFlush) {
  Inode* table = inode();
  TulmClient* client = tulmClient();
  // An increment or append is a call of its own, made now: the row's puts still in buffers are
  // written first, so that it applies to them rather than being overwritten by them.
  const bool shouldFlush = !bufferable || (mutType != PUT && mutType != DELETEX);
  *awaitFlush = false;
  switch (mutType) {
    case PUT:
    case DELETEX: {
      VeskCPut* row = put();
      row->setCallBackMethod(&PutOrDeleteCallBack);
      row->setCallBackParam(this);
      row->setNext(nullptr);
      // The layer skips a row with nothing to write and never calls it back.
      const bool writesNothing = fs::PutHasNothingToWrite(row->getNumCells(), row->getType());
      std::vector<fs::ApiCommonPut*> rows = {row};
      // An error means the row reached no buffer (a flush that does not wait fails for no row),
      // so no completion of it will follow.
      const int err = fs::apiCommonPutOrDelete(rows, table, client, shouldFlush,
                                               /*shouldBlock=*/false, /*isRowMut=*/false);
      *awaitFlush = err == 0 && !writesNothing;
      return err;
    }
    case APPEND:
      put()->setNeedResult(true);
      return fs::apiCommonAppend(put(), table, client, shouldFlush, /*needResult=*/true);
    case INCREMENT:
    case INVAL_MUT:
      break;
  }
  return fs::apiCommonIncrement(static_cast<VeskCIncrement*>(veskMut.get()), table, client,
                                shouldFlush);
}

bool VeskDBMutationHandle::takeTurn() {
  VeskDBClientHandle* client = vkdbClient;
  // A put or delete counts as handed from here on: its answer may come before handOn returns.
  switch (client->takeTurn(this, tableCopy(), isPutOrDelete(), /*mayFlush=*/true)) {
    case VeskDBClientHandle::Turn::kGo:
      return true;
    case VeskDBClientHandle::Turn::kParked:
      return false;
    case VeskDBClientHandle::Turn::kFlushFirst:
      break;
  }
  // An earlier mutation of the row waits in a buffer of another copy of the table, which may
  // fail it and send it again: its answer comes first. The buffers go now rather than by age,
  // so that a flush waiting for this mutation ends.
  connection()->flushInodes(tulmClient());
  return client->takeTurn(this, tableCopy(), isPutOrDelete(), /*mayFlush=*/false) ==
         VeskDBClientHandle::Turn::kGo;
}

void VeskDBMutationHandle::doWork() {
  bool flushed = false;
  int32_t outcome = 0;
  {
    MutexLock lock(mutMtx);
    flushed = flushDone;
    outcome = flushErr;
  }
  if (flushed) {
    setMutationState(RPC_FLUSH_DONE, outcome);
    return;
  }
  VeskDBClientHandle* client = vkdbClient;
  if (int err = connection()->setThreadUser()) {
    client->turnEnded(this, /*handed=*/false);
    setMutationState(kBothStates, err);
    return;
  }
  // Parked, it runs again once its row lets it; its turn of the send stays counted meanwhile.
  if (!takeTurn()) return;
  bool awaitFlush = false;
  int32_t err = handOn(&awaitFlush);
  if (err == ESTALE && claimRetry()) {
    TRACE(LibHdfsApi, Debug, "First try for flush failed with error: %s(%lld)", "Stale File handle",
          ESTALE);
    client->retryFromTurn(this);
    // The retry inherits this turn: once back in its row the handle may run on another worker.
    err = retry();
    if (err == 0) return;
  } else {
    client->turnEnded(this, /*handed=*/err == 0 && awaitFlush);
  }
  // A retry's hand-over no longer moves the count that a flush waits for: it flushes itself.
  if (hasRetried()) connection()->flushInodes(tulmClient());
  setMutationState(err != 0 || !awaitFlush ? kBothStates : VKDB_DEQUEUE_DONE, err);
}

void VeskDBMutationHandle::PutOrDeleteCallBack(int err, void* param) {
  auto* self = static_cast<VeskDBMutationHandle*>(param);
  int32_t code = err < 0 ? -err : err;
  {
    // The turn of what follows: the retry, or the high-priority worker.
    MutexLock lock(self->mutMtx);
    ++self->turns;
  }
  const bool retry = code == ESTALE && self->claimRetry();
  // Before the retry or the completion: the row's later mutations may wait for this answer.
  self->vkdbClient->answered(self, code, retry);
  if (retry) {
    TRACE(LibHdfsApi, Debug, "First try for flush failed with error: %s(%lld)", "Stale File handle",
          ESTALE);
    // This write-queue thread goes on writing other users' buffers afterwards.
    const fs::ScopedIdentity keep(fs::SaveThreadLocalUserInfo());
    // Still before the rows after this one in the buffer are called back: failsAlongside holds.
    code = self->retry();
    if (code == 0) return;
  }
  {
    MutexLock lock(self->mutMtx);
    self->flushErr = code;
    self->flushDone = true;
  }
  fs::VeskThreadPool::EnqueueHighPriHandle(self);
}

void VeskDBMutationHandle::setMutationState(uint32_t state, int err) {
  bool tellClient = false;
  {
    MutexLock lock(mutMtx);
    if ((state & VKDB_DEQUEUE_DONE) != 0 && (mutState & VKDB_DEQUEUE_DONE) == 0) {
      mutState |= VKDB_DEQUEUE_DONE;
      tellClient = true;
    }
  }
  // Still holding its turn, this thread is the only one that may complete the send after it.
  if (tellClient) vkdbClient->dequeueMutation(this);
  bool last = false;
  {
    MutexLock lock(mutMtx);
    mutState |= state;
    if ((state & RPC_FLUSH_DONE) != 0) flushErr = err;
    --turns;
    last = turns == 0 && mutState == kBothStates;
  }
  if (last) complete();
}

void VeskDBMutationHandle::complete() {
  VeskDBClientHandle* client = vkdbClient;
  const uint64_t sequence = sequenceNumber;
  VeskDBResultHandle* result = nullptr;
  if (fs::VeskCResult* row = veskMut->getResult()) {
    veskMut->resetResult();
    result = new VeskDBResultHandle(client, vkdbInode, row);
  }
  int32_t err = 0;
  {
    MutexLock lock(mutMtx);
    err = flushErr;
  }
  const hb_mutation_cb cb = mutCb;
  void* context = userContext;
  mutCb = nullptr;
  releaseEntry();
  inFlight.store(false, std::memory_order_release);
  // The callback may destroy or resend the handle.
  if (cb != nullptr) CallBack(cb, err, client, this, result, context);
  client->operationFlushed(true, sequence);
}

extern "C" int32_t vkdb_mutation_send(hb_client_t client, hb_mutation_t mutation, hb_mutation_cb cb,
                                      void* userContext) {
  if (cb == nullptr) return REFUSE_ARGUMENT("callback is NULL");
  return GatedSend<VeskDBMutationHandle>("hb_mutation_send", client, mutation, kMutationHandle, cb,
                                         userContext);
}

}  // namespace vesk::db

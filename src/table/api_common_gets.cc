// Batched gets of the row API: the keys grouped into calls of at most 100 rows of one tablet, run
// on the caller's thread and the write queue at once, repaired when rows moved or did not fit.

#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "client/client_stats.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "client/write_queue.h"
#include "table/api_common.h"
#include "table/put_buffer.h"
#include "table/row_encoding.h"
#include "table/slow_op_timer.h"
#include "table/table_state.h"
#include "table/tablet_cache.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vesk::fs {

// ---- BatchedGetState ----

Arena* BatchedGetState::getNewArena() {
  auto* arena = new Arena(ArenaDbg::TagMisc);
  TRACE(ApiCommon, Debug, "getNewArena addr: %p", static_cast<void*>(arena));
  MutexLock lock(mtx);
  arena->setNext(arenaList);
  arenaList = arena;
  return arena;
}

void BatchedGetState::addOp(BatchedGetOp* op) {
  MutexLock lock(mtx);
  op->onext = opsList;
  opsList = op;
}

void BatchedGetState::incrOutstandingGets() {
  MutexLock lock(mtx);
  ++totalOutstandingGets;
}

void BatchedGetState::decrOutstandingGets() {
  MutexLock lock(mtx);
  if (--totalOutstandingGets == 0) cv.SignalAll();
}

void BatchedGetState::waitForOutstandingGetsToComplete() {
  MutexLock lock(mtx);
  while (totalOutstandingGets != 0) cv.Wait(mtx);
}

BatchedGetOp* BatchedGetState::takeOps() {
  MutexLock lock(mtx);
  return std::exchange(opsList, nullptr);
}

// ---- BatchedGetOp ----

BatchedGetOp::BatchedGetOp(TulmClient* client, Inode* inode, std::vector<ApiCommonGet*>* gets,
                           BatchedGetState* state)
    : batchedGetState(state),
      inode(inode),
      tulmClient(client),
      allocator(state->getNewArena()),
      veskGets(gets) {}

void BatchedGetOp::printGetIdxs() const {
  TRACE(ApiCommon, Info, "getIdxs has size %lld", getIdxs.size());
  for (size_t i = 0; i < getIdxs.size(); ++i) {
    TRACE(ApiCommon, Info, " idx[%lld]=%lld", i, getIdxs[i]);
  }
}

StringRef BatchedGetReplyData(const BatchedGetOp* op) {
  return {static_cast<const char*>(op->iov.iov_base), op->iov.iov_len};
}

std::optional<StringRef> RowInReply(StringRef data, const GetResponse_Row& row) {
  // In 64 bits, which no sum of 32-bit lengths overflows.
  uint64_t total = 0;
  for (const FamilyValueIndex& family : row.values()) total += family.length();
  if (row.offset() > data.size() || total > data.size() - row.offset()) return std::nullopt;
  return data.substr(row.offset(), total);
}

void apiCommonFreeArenas(Arena* head) {
  while (head != nullptr) {
    TRACE(ApiCommon, Debug, "-- FreeArenas -- delete addr: %p", static_cast<void*>(head));
    Arena* next = head->getNext();
    delete head;
    head = next;
  }
}

namespace {

std::string PrintableKey(StringRef key) {
  char printable[64];
  return DumpPrintableString(key.data(), key.size(), printable, sizeof printable);
}

// Request row `j` of `from` joins `to`, for the same get.
void CopyRow(const BatchedGetOp& from, int j, BatchedGetOp* to) {
  *to->getReq.add_keys() = from.getReq.keys(j);
  to->getIdxs.push_back(from.getIdxs[j]);
}

// The rows of one reply: those read go to their gets, those that moved or did not fit to
// `*splitOp`, whose full predecessors go on `queue`. False when the call is to stop.
bool ProcessRows(BatchedGetOp* op, std::deque<BatchedGetOp*>* queue, BatchedGetOp** splitOp) {
  BatchedGetState* state = op->batchedGetState;
  Inode& inode = *op->inode;
  const bool isJson = state->isJson;
  for (int j = 0; j < op->getResp.rows_size(); ++j) {
    const int status = op->getResp.rows(j).row_status();
    const StringRef key = op->getReq.keys(j).key();
    const int index = op->getIdxs[j];
    if (status == 0) {
      (*op->veskGets)[index]->setBatchOp(op, j);
      continue;
    }
    if (status != EFBIG && status != ERANGE) {
      int err = -status;
      if (status == EINVAL && isJson) {
        TRACE(ApiCommon, Err, "Got EINVAL for json table, go to retry ");
        state->setError(EAGAIN);
        return false;
      }
      TRACE(ApiCommon, Err,
            "get op failed for table %s with error on key = %s in row = %lld, status = %lld "
            "err = %lld",
            inode.name(), PrintableKey(key), index, status, err);
      state->setError(err);
      return false;
    }
    TRACE(ApiCommon, Debug,
          "Get return ERANGE/EFBIG for table %s, key = %s row = %lld, status = %lld", inode.name(),
          PrintableKey(key), index, status);
    if (*splitOp != nullptr &&
        !InRange((*splitOp)->tablet.startKey, (*splitOp)->tablet.endKey, key)) {
      TRACE(ApiCommon, Info,
            "Add existing splitOp back to ops for retry for table %s with %lld rows ", inode.name(),
            (*splitOp)->getIdxs.size());
      queue->push_back(std::exchange(*splitOp, nullptr));
    }
    if (*splitOp == nullptr) {
      auto* split = new BatchedGetOp(op->tulmClient, op->inode, op->veskGets, state);
      state->addOp(split);
      *splitOp = split;
      TRACE(ApiCommon, Info, "Creat a new splitOp for table %s with start index %lld", inode.name(),
            index);
      if (status == ERANGE) {
        inode.InvalidateTabletEntry(op->tablet);
        if (int err = inode.GetTabletEntry(*op->tulmClient, key, &split->tablet, false)) {
          TRACE(ApiCommon, Err,
                "get ERANGE error for table %s, during new splitOp creation, return failure",
                inode.name());
          state->setError(err);
          return false;
        }
      } else {
        split->tablet = op->tablet;
      }
      CopyRow(*op, j, split);
      TRACE(
          ApiCommon, Info,
          "Add get ops previously failed with error ERANGE back to splitOp for table %s, key = %s "
          "row = %lld, status = %lld",
          inode.name(), PrintableKey(key), index, status);
    } else {
      CopyRow(*op, j, *splitOp);
      TRACE(ApiCommon, Info,
            "Add get with error EFBIG to back to splitOp for retry, table %s, key = %s row = %lld, "
            "status = %lld",
            inode.name(), PrintableKey(key), index, status);
    }
  }
  return true;
}

// Sends the ops of `queue` in turn, with those their replies add. False when the call is to stop.
bool RunOps(std::deque<BatchedGetOp*>* queue, BatchedGetOp** splitOp) {
  while (!queue->empty()) {
    BatchedGetOp* op = queue->front();
    BatchedGetState* state = op->batchedGetState;
    Inode& inode = *op->inode;
    TulmClient& client = *op->tulmClient;
    if (int err = state->getError()) {
      TRACE(ApiCommon, Err, "Some BatchedGetOp thread hit an error: %s(%lld)", STRERROR(err), err);
      return false;
    }
    op->getReq.set_schemaversion(TableOf(inode).schemaVersion.load());
    TRACE(ApiCommon, Debug, "DBGetRPC for table %s, send rpc with (%lld) keys", inode.name(),
          op->getReq.keys_size());
    op->getResp.Clear();
    const Fid sentTo = op->tablet.fid;
    int err = client.DBGetRPC(inode, sentTo, &op->getReq, &op->getResp, &op->iov, op->allocator);
    if (op->getResp.schemaversionold()) state->setUpdateSchema();
    if (err == ESTALE) {
      const std::string key = op->getReq.keys(0).key();
      int lookupErr = 0;
      const LookedUpAgain again = LookUpAgain(inode, client, key, &op->tablet, &lookupErr);
      if (again == LookedUpAgain::kLookupFailed) {
        TRACE(ApiCommon, Err,
              "DBGetRPC for table %s received rpc with ESTALE error, refresh with GetTabletEntry "
              "failed",
              inode.name());
        state->setError(lookupErr);
        return false;
      }
      if (again == LookedUpAgain::kNewTablet) {
        TRACE(ApiCommon, Debug,
              "Got ESTALE during Get for table %s, trying again after refreshing tablet-map",
              inode.name());
        continue;
      }
    }
    if (err != 0) {
      if (err == EOPNOTSUPP) {
        TRACE(ApiCommon, Err,
              "Cannot perform get operation since the bulkload attribute is set on the table");
      }
      TRACE(ApiCommon, Err, "Error in DBGetRPC for table %s, error: %s(%lld)", inode.name(),
            STRERROR(err), err);
      state->setError(err);
      return false;
    }
    const int asked = op->getReq.keys_size();
    const int answered = op->getResp.rows_size();
    if (asked != answered) {
      TRACE(ApiCommon, Err,
            "Invalid response size from server for table %s. Requested %lld rows, but received "
            "%lld responses",
            inode.name(), asked, answered);
      state->setError(-EINVAL);
      return false;
    }
    clientStats().getnumrows += static_cast<uint64_t>(answered);
    const SlowOpTimer timer;
    int large = 0;
    for (const GetResponse_Row& row : op->getResp.rows()) large += row.row_status() == EFBIG;
    if (large == answered) {
      TRACE(ApiCommon, Err,
            "Row too big to fit in single request for table %s. Requested rows %lld", inode.name(),
            asked);
      state->setError(-EFBIG);
      return false;
    }
    TRACE(ApiCommon, Debug, "Got rows  = %lld large rows = %lld", answered, large);
    if (!ProcessRows(op, queue, splitOp)) return false;
    queue->pop_front();
    if (const int64_t ms = timer.SlowMs(); ms >= 0) {
      TRACE(ApiCommon, Err, "Get() decoding for table %s, numRows %lld, took %lld ms", inode.name(),
            answered, ms);
    }
    if (*splitOp != nullptr) {
      TRACE(ApiCommon, Info,
            "Finish current ops, retry splitOp, for table %s, add %lld rows to ops", inode.name(),
            (*splitOp)->getIdxs.size());
      queue->push_back(std::exchange(*splitOp, nullptr));
    }
  }
  return true;
}

}  // namespace

void BatchedGetCB(JNIEnv*, void* arg, int) {
  auto* first = static_cast<BatchedGetOp*>(arg);
  BatchedGetState* state = first->batchedGetState;
  {
    // A write-queue thread carries the caller's identity for the batch, and its own again after.
    std::optional<ScopedIdentity> identity;
    if (std::this_thread::get_id() != state->callerThread) identity.emplace(state->callerIdentity);
    std::deque<BatchedGetOp*> queue = {first};
    BatchedGetOp* splitOp = nullptr;
    if (!RunOps(&queue, &splitOp)) {
      // What is left is not sent; the call destroys it with its other ops.
      if (splitOp != nullptr) {
        TRACE(ApiCommon, Err, "Failed to return %lld rows in splitOp in this get callback",
              splitOp->getIdxs.size());
      }
      if (!queue.empty()) {
        TRACE(ApiCommon, Err, "Failed to return %lld gets in ops in this get callback",
              queue.size());
      }
    }
  }
  state->decrOutstandingGets();
}

namespace {

// Claims every get for one call, or none (EBUSY, traced): each is in one read at a time. The claims
// end with the object.
class GetsInCall {
 public:
  explicit GetsInCall(std::vector<ApiCommonGet*>& gets) : gets_(gets) {
    for (; claimed_ < gets_.size(); ++claimed_) {
      if (!gets_[claimed_]->enterCall()) break;
    }
  }
  ~GetsInCall() {
    for (size_t i = 0; i < claimed_; ++i) gets_[i]->leaveCall();
  }
  GetsInCall(const GetsInCall&) = delete;
  GetsInCall& operator=(const GetsInCall&) = delete;

  int status(const Inode& inode) const {
    if (claimed_ == gets_.size()) return 0;
    TRACE(ApiCommon, Err, "Get on table %s refused: row# %lld is already being read", inode.name(),
          static_cast<long long>(claimed_));
    return EBUSY;
  }

 private:
  std::vector<ApiCommonGet*>& gets_;
  size_t claimed_ = 0;
};

}  // namespace

int apiCommonGet(std::vector<ApiCommonGet*>& veskGets, bool shouldFlush, Inode* inode,
                 TulmClient* tulmClient, Arena* userArena) {
  if (veskGets.empty()) return 0;
  if (shouldFlush) {
    if (int err = RefuseWaitFromRowCallback(*inode, "Get")) return err;
  }
  const GetsInCall inCall(veskGets);
  if (int err = inCall.status(*inode)) return err;
  const bool isJson = inode->json();
  const bool isStream = inode->tovrin();
  const SlowOpTimer buildTimer;
  TRACE(ApiCommon, Debug, "-- Enter API get == table %s, numRows = %lld", inode->name(),
        veskGets.size());
  // A get object may come again: only what this call finds counts.
  for (ApiCommonGet* get : veskGets) get->setBatchOp(nullptr, -1);

  BatchedGetState state;
  state.isJson = isJson;
  BatchedGetOp* op = nullptr;
  BatchedGetOp* first = nullptr;
  // On a write-queue thread the batches run here, one after the other: that thread may be the one
  // that a queued batch would need.
  const bool onQueueThread = WriteQueue::OnQueueThread();
  std::vector<BatchedGetOp*> runHere;
  const auto close = [&](BatchedGetOp* done) {
    if (first == nullptr) {
      first = done;
    } else if (onQueueThread) {
      runHere.push_back(done);
    } else {
      state.incrOutstandingGets();
      g_WriteQueue().ScheduleAsyncRequest([done](JNIEnv* env) { BatchedGetCB(env, done, 0); });
    }
  };

  int buildErr = 0;
  for (size_t i = 0; i < veskGets.size(); ++i) {
    ApiCommonGet* get = veskGets[i];
    FilterMsg* filter = get->getFilterMsg();
    StringRef* key = get->getKey();
    if (shouldFlush) inode->FlushRange(*tulmClient, *key);
    ApiCommonRowConstraint* constraint = get->getRowConstraint();
    if (op == nullptr || op->getIdxs.size() >= BatchedGetOp::kMaxRows ||
        !InRange(op->tablet.startKey, op->tablet.endKey, *key)) {
      if (op != nullptr) close(op);
      op = new BatchedGetOp(tulmClient, inode, &veskGets, &state);
      state.addOp(op);
      buildErr = inode->GetTabletEntry(*tulmClient, *key, &op->tablet, false);
      op->iov = {};
    }
    if (buildErr == 0) {
      GetRequest_Row* row = op->getReq.add_keys();
      row->set_key(key->data(), key->size());
      constraint->encodeRowConstraintMsg(row->mutable_constraint(), isJson, isStream);
      if (filter != nullptr) *row->mutable_filter() = *filter;
      op->getIdxs.push_back(static_cast<int>(i));
    }
    // Given back on every path, the failed lookup's too.
    get->releaseRowConstraint(constraint);
    get->releaseFilterMsg(filter);
    get->releaseKey(key);
    if (buildErr != 0) {
      state.setError(buildErr);
      op = nullptr;  // Never sent; destroyed with the others.
      break;
    }
  }
  if (const int64_t ms = buildTimer.SlowMs(); ms >= 0) {
    TRACE(ApiCommon, Err, "Get() batching for table %s took %lld ms", inode->name(), ms);
  }
  if (op != nullptr) close(op);
  if (buildErr == 0 && first != nullptr) {
    state.incrOutstandingGets();
    BatchedGetCB(static_cast<JNIEnv*>(veskGets.front()->getEnv()), first, 0);
    for (BatchedGetOp* later : runHere) {
      state.incrOutstandingGets();
      BatchedGetCB(static_cast<JNIEnv*>(veskGets.front()->getEnv()), later, 0);
    }
  }
  state.waitForOutstandingGetsToComplete();

  int err = state.getError();
  // Once results are set, earlier rows may already point into the arenas (a JSON row is handed
  // out in place), so the arenas then go to the caller even when a later row fails.
  const bool resultsSet = err == 0;
  if (resultsSet) {
    for (ApiCommonGet* get : veskGets) {
      auto* batch = static_cast<const BatchedGetOp*>(get->getBatchOp());
      const int idx = get->getBatchIdx();
      if (batch == nullptr || idx == -1) continue;
      if (int result = get->setResult(batch, batch->getResp.rows(idx), isJson, userArena)) {
        err = result;
      }
    }
  }
  for (ApiCommonGet* get : veskGets) get->setBatchOp(nullptr, -1);
  Arena* arenas = state.getArenaListHead();
  if (resultsSet) {
    veskGets.front()->setAllocator(reinterpret_cast<uint64_t>(arenas));
  } else {
    for (Arena* arena = arenas; arena != nullptr;) {
      TRACE(ApiCommon, Debug, "delete arena: addr: %p ", static_cast<void*>(arena));
      delete std::exchange(arena, arena->getNext());
    }
  }
  if (state.shouldUpdateSchema()) (void)inode->UpdateSchema(*tulmClient);
  TRACE(ApiCommon, Debug, "-- Exit API Get -- table %s, error = %lld", inode->name(), err);
  for (BatchedGetOp* done = state.takeOps(); done != nullptr;) {
    delete std::exchange(done, done->onext);
  }
  return err;
}

}  // namespace vesk::fs

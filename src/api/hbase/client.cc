// The client's count of queued operations, and the flush and disconnect calls that wait on it.

#include "api/hbase/client.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <utility>

#include "api/hbase/callers_identity.h"
#include "api/hbase/connection.h"
#include "base/check.h"
#include "table/worker_pool.h"
#include "trace/trace.h"

namespace vesk::db {

VeskDBClientHandle::VeskDBClientHandle(VeskDBConnectionHandle* conn)
    : VeskDBHandle(CLIENT), vkdbConn(conn), tulmClient(conn->getTulmClient()) {
  fs::EnterHandle(HandedOut(this), kClientHandle);
}

VeskDBClientHandle::~VeskDBClientHandle() { vkdbConn = nullptr; }

bool VeskDBClientHandle::enqueueOperation(VeskDBHandle* op, bool isMutation) {
  if (fs::VeskThreadPool::CompletionsPiledUp()) return false;
  fs::MutexLock lock(clientHandleMtx);
  if (isMutation) {
    op->sequenceNumber = getNextSequenceNumber();
    op->resetForSend();
    op->sendRow = op->rowOfSend();
  }
  if (!op->sendRow.empty()) {
    const auto row = rowSends.try_emplace(op->sendRow).first;
    // The newest number of all: the last in its row.
    row->second.waiting.push_back({op, false});
    if (!wakeRow(row, op) || !holdPlace(row, op)) return false;
  } else if (!fs::VeskThreadPool::EnqueueHandle(op, true)) {
    return false;
  }
  // Counting under the same mutex as the reports means that no worker reports an operation
  // before it has been counted.
  ++numOutStandingAsyncRequests;
  if (isMutation) ++totalEnqueuedMutations;
  return true;
}

VeskDBClientHandle::RowMap::iterator VeskDBClientHandle::rowOf(VeskDBHandle* mutation) {
  const auto row = rowSends.find(mutation->sendRow);
  VESK_CHECK(row != rowSends.end());
  return row;
}

bool VeskDBClientHandle::heldBack(const RowSends& row, const VeskDBHandle* mutation,
                                  const void* copy) {
  for (const RowSends::Handed& handed : row.handed) {
    if (handed.mutation->sequenceNumber < mutation->sequenceNumber && handed.copy != copy) {
      return true;
    }
  }
  return false;
}

size_t VeskDBClientHandle::forgetHanded(RowSends& row, const VeskDBHandle* mutation) {
  return std::erase_if(row.handed,
                       [&](const RowSends::Handed& h) { return h.mutation == mutation; });
}

bool VeskDBClientHandle::mayRetry(const RowSends& row, const VeskDBHandle* mutation,
                                  bool sameCopy) {
  const uint64_t sequence = mutation->sequenceNumber;
  if (row.lastWent > sequence) return false;
  // A table made again has taken its copy's buffers with it: the later mutations of the row
  // handed to them fail as well, and are sent again after this one. The copy still there may yet
  // write them, or a running call may reach its tablet.
  if (!sameCopy) return true;
  if (row.running != nullptr && row.runningCalls && row.running->sequenceNumber > sequence) {
    return false;
  }
  for (const RowSends::Handed& handed : row.handed) {
    if (handed.mutation->sequenceNumber > sequence && !mutation->failsAlongside(*handed.mutation)) {
      return false;
    }
  }
  return true;
}

void VeskDBClientHandle::addWaiting(RowSends& row, VeskDBHandle* mutation, bool reopening) {
  auto place = row.waiting.begin();
  while (place != row.waiting.end() && place->mutation->sequenceNumber < mutation->sequenceNumber) {
    ++place;
  }
  row.waiting.insert(place, {mutation, reopening});
}

bool VeskDBClientHandle::holdPlace(RowMap::iterator it, VeskDBHandle* sending) {
  RowSends& row = it->second;
  // It went to the pool: wakeRow takes the waiting ones from the front, and it is the last.
  if (row.waiting.empty() || row.waiting.back().mutation != sending) return true;
  if (fs::VeskThreadPool::HoldPlace()) {
    row.waiting.back().holdsPlace = true;
    return true;
  }
  row.waiting.pop_back();
  if (row.empty()) rowSends.erase(it);
  return false;
}

bool VeskDBClientHandle::wakeRow(RowMap::iterator it, VeskDBHandle* sending) {
  RowSends& row = it->second;
  bool queued = true;
  while (row.running == nullptr && !row.waiting.empty() && !row.waiting.front().reopening) {
    const RowSends::Waiting front = row.waiting.front();
    VeskDBHandle* next = front.mutation;
    if (row.flushTried && heldBack(row, next, next->tableCopy())) break;
    row.waiting.pop_front();
    row.running = next;
    if (front.holdsPlace) {
      fs::VeskThreadPool::EnqueueHeld(next);
    } else if (next != sending) {
      if (!fs::VeskThreadPool::EnqueueHandle(next, /*failIfQueueFull=*/true)) {
        fs::VeskThreadPool::EnqueueHighPriHandle(next);
      }
    } else if (!fs::VeskThreadPool::EnqueueHandle(next, /*failIfQueueFull=*/true)) {
      row.running = nullptr;
      queued = false;
    }
  }
  if (row.empty()) rowSends.erase(it);
  return queued;
}

VeskDBClientHandle::Turn VeskDBClientHandle::takeTurn(VeskDBHandle* mutation, const void* copy,
                                                      bool answeredLater, bool mayFlush) {
  fs::MutexLock lock(clientHandleMtx);
  const auto it = rowOf(mutation);
  RowSends& row = it->second;
  VESK_CHECK(row.running == mutation);
  // A retry that came back while this one was queued.
  const bool earlierWaits = !row.waiting.empty() &&
                            row.waiting.front().mutation->sequenceNumber < mutation->sequenceNumber;
  const bool held = !earlierWaits && heldBack(row, mutation, copy);
  if (!earlierWaits && !held) {
    if (answeredLater) row.handed.push_back({mutation, copy});
    row.runningCalls = !answeredLater;
    return Turn::kGo;
  }
  if (held && mayFlush) return Turn::kFlushFirst;
  row.running = nullptr;
  addWaiting(row, mutation, false);
  // Once flushed, the buffers that hold it back answer; until then it goes no more.
  row.flushTried = held;
  wakeRow(it);
  return Turn::kParked;
}

void VeskDBClientHandle::turnEnded(VeskDBHandle* mutation, bool handed) {
  fs::MutexLock lock(clientHandleMtx);
  const auto it = rowOf(mutation);
  RowSends& row = it->second;
  VESK_CHECK(row.running == mutation);
  row.running = nullptr;
  row.runningCalls = false;
  // No answer is to come: it reached no buffer, or had its call.
  if (!handed && forgetHanded(row, mutation) == 0) {
    row.lastWent = std::max(row.lastWent, mutation->sequenceNumber);
  }
  wakeRow(it);
}

void VeskDBClientHandle::answered(VeskDBHandle* mutation, int err, bool retry) {
  fs::MutexLock lock(clientHandleMtx);
  const auto it = rowOf(mutation);
  RowSends& row = it->second;
  VESK_CHECK(forgetHanded(row, mutation) == 1);
  row.flushTried = false;
  if (retry) {
    addWaiting(row, mutation, true);
  } else if (err != ESTALE) {
    row.lastWent = std::max(row.lastWent, mutation->sequenceNumber);
  }
  wakeRow(it);
}

void VeskDBClientHandle::retryFromTurn(VeskDBHandle* mutation) {
  fs::MutexLock lock(clientHandleMtx);
  const auto it = rowOf(mutation);
  RowSends& row = it->second;
  VESK_CHECK(row.running == mutation);
  row.running = nullptr;
  row.runningCalls = false;
  forgetHanded(row, mutation);
  row.flushTried = false;
  addWaiting(row, mutation, true);
  wakeRow(it);
}

int VeskDBClientHandle::retryReopened(VeskDBHandle* mutation, int reopenErr, bool sameCopy) {
  fs::MutexLock lock(clientHandleMtx);
  const auto it = rowOf(mutation);
  RowSends& row = it->second;
  const auto waiting =
      std::find_if(row.waiting.begin(), row.waiting.end(),
                   [&](const RowSends::Waiting& w) { return w.mutation == mutation; });
  VESK_CHECK(waiting != row.waiting.end() && waiting->reopening);
  // Decided here, with the row's later mutations parked behind the retry since its answer: none
  // can be handed on between this look and the retry's turn.
  const int err = reopenErr != 0 ? reopenErr : mayRetry(row, mutation, sameCopy) ? 0 : ESTALE;
  if (err != 0) {
    row.waiting.erase(waiting);
    wakeRow(it);
    return err;
  }
  waiting->reopening = false;
  return wakeRow(it, mutation) ? 0 : ENOBUFS;
}

void VeskDBClientHandle::dequeueMutation(VeskDBHandle* mutation) {
  const uint64_t sequenceNumber = mutation->sequenceNumber;
  bool flush = false;
  {
    fs::MutexLock lock(clientHandleMtx);
    assert(totalEnqueuedMutations > 0);
    --totalEnqueuedMutations;
    ++totalUnflushedMutations;
    for (FlushCallRecord& record : flushCalls) {
      if (record.flushSequenceNumber <= sequenceNumber) continue;
      --record.numEnqueuedMutations;
      ++record.numUnflushedMutations;
      // Everything the record waits for is now in a put buffer or in flight.
      if (record.numEnqueuedMutations == 0) flush = true;
    }
  }
  if (flush) vkdbConn->flushInodes(tulmClient);
}

void VeskDBClientHandle::operationFlushed(bool isMutation, uint64_t sequenceNumber) {
  std::deque<FlushCallRecord> due;
  {
    fs::MutexLock lock(clientHandleMtx);
    --numOutStandingAsyncRequests;
    if (isMutation) {
      assert(totalUnflushedMutations > 0 && "totalUnflushedMutations > 0");
      --totalUnflushedMutations;
    }
    for (FlushCallRecord& record : flushCalls) {
      if (record.flushSequenceNumber > sequenceNumber) --record.numUnflushedMutations;
    }
    takeDue(&due);
  }
  complete(due);
}

void VeskDBClientHandle::takeDue(std::deque<FlushCallRecord>* due) {
  for (auto it = flushCalls.begin(); it != flushCalls.end();) {
    // A disconnect frees the client, which a flush call still pushing the buffers uses.
    const bool isDue = it->disconnectCb != nullptr
                           ? numOutStandingAsyncRequests == 0 && pushingFlushCalls == 0
                           : it->numEnqueuedMutations == 0 && it->numUnflushedMutations == 0;
    if (isDue) {
      due->push_back(*it);
      it = flushCalls.erase(it);
    } else {
      ++it;
    }
  }
}

void VeskDBClientHandle::enqueueFlushCall(ClientCallback cb, void* context, bool disconnect) {
  fs::MutexLock lock(clientHandleMtx);
  FlushCallRecord record(cb, context, disconnect);
  record.numEnqueuedMutations = totalEnqueuedMutations;
  record.numUnflushedMutations = totalUnflushedMutations;
  const bool mustWait = disconnect
                            ? numOutStandingAsyncRequests != 0
                            : record.numEnqueuedMutations != 0 || record.numUnflushedMutations != 0;
  if (!mustWait) {
    lock.Unlock();
    std::deque<FlushCallRecord> due{record};
    complete(due);
    return;
  }
  record.flushSequenceNumber = getNextSequenceNumber();
  flushCalls.push_back(record);
  // Every mutation that the call waits for is in a buffer or being written, so no hand-on will
  // push the buffers out: the call does. It does so once it is counted, so that a mutation handed
  // on while it pushes, into a buffer that the push has passed, is not left to wait for an age.
  if (record.numEnqueuedMutations != 0 || record.numUnflushedMutations == 0) return;
  ++pushingFlushCalls;
  lock.Unlock();
  vkdbConn->flushInodes(tulmClient);
  lock.Lock();
  --pushingFlushCalls;
  std::deque<FlushCallRecord> due;
  takeDue(&due);
  lock.Unlock();
  complete(due);
}

void VeskDBClientHandle::complete(std::deque<FlushCallRecord>& due) {
  // Once its lock is let go, another thread's last operation may end the client's disconnect and
  // delete it: with nothing due, this thread must not touch it again.
  if (due.empty()) return;
  // After a disconnect the client is gone; its pointer only identifies it to later callbacks.
  void* self = static_cast<VeskDBHandle*>(this);
  for (const FlushCallRecord& record : due) {
    if (record.flushCb != nullptr) {
      CallBack(record.flushCb, 0, self, record.userContext);
    } else if (record.disconnectCb != nullptr) {
      vkdbConn->removeClientHandle();
      flushThreadTraceOutput();
      CallBack(record.disconnectCb, 0, self, record.userContext);
      delete this;
    } else {
      TRACE(LibHdfsApi, Err, "VeskDBClientHandle: no callback specified");
    }
  }
}

extern "C" int32_t vkdb_client_create(hb_connection_t connection, hb_client_t* client_ptr) {
  const HandleUse<VeskDBConnectionHandle> conn("hb_client_create", connection, kConnectionHandle);
  if (!conn) return conn.error();
  if (client_ptr == nullptr) {
    TRACE(LibHdfsApi, Err, "client handle pointer is NULL");
    return EINVAL;
  }
  *client_ptr = HandedOut(conn->getClientHandle());
  return 0;
}

extern "C" int32_t vkdb_client_flush(hb_client_t client, hb_client_flush_cb cb, void* userContext) {
  if (cb == nullptr) {
    TRACE(LibHdfsApi, Err, "callback is NULL");
    return EINVAL;
  }
  const HandleUse<VeskDBClientHandle> handle("hb_client_flush", client, kClientHandle);
  if (handle.isNull()) {
    CallBack(cb, EINVAL, nullptr, userContext);
    return 0;
  }
  if (!handle) return handle.error();
  // A callback that runs on this thread may destroy the client: the registry lets it go once this
  // call has left.
  handle->enqueueFlushCall(cb, userContext, false);
  return 0;
}

extern "C" int32_t vkdb_client_destroy(hb_client_t client, hb_client_disconnection_cb cb,
                                       void* userContext) {
  if (cb == nullptr) {
    TRACE(LibHdfsApi, Err, "callback is NULL");
    return EINVAL;
  }
  if (client == nullptr && !fs::InForkedChild()) {
    TraceRefusal("hb_client_destroy", fs::HandleCall(client, kClientHandle));
    CallBack(cb, EINVAL, nullptr, userContext);
    return 0;
  }
  // From now on no call enters the client; the disconnect is queued once the calls in it have
  // left, even from a callback of one of them, and frees it when no operation is outstanding.
  // A scanner that lives on uses the client at its next and its destroy: the client stays, live
  // again, and the destroy is refused through its callback.
  return CloseHandleWhenFreeOf("hb_client_destroy", client, kClientHandle, [=] {
    auto* self = HandleObject<VeskDBClientHandle>(client);
    if (const uint32_t scanners = self->liveScanners.load(); scanners != 0) {
      TRACE(LibHdfsApi, Err, "hb_client_destroy: %u scanners of the client are not destroyed yet",
            scanners);
      fs::EnterHandle(client, kClientHandle);
      CallBack(cb, EBUSY, client, userContext);
      return;
    }
    self->enqueueFlushCall(cb, userContext, true);
  });
}

}  // namespace vesk::db

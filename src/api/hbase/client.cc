// The client's count of queued operations, and the flush and disconnect calls that wait on it.

#include "api/hbase/client.h"

#include <cassert>
#include <cerrno>
#include <utility>

#include "api/hbase/connection.h"
#include "table/worker_pool.h"
#include "trace/trace.h"

namespace vesk::db {

VeskDBClientHandle::VeskDBClientHandle(VeskDBConnectionHandle* conn)
    : VeskDBHandle(CLIENT), vkdbConn(conn), tulmClient(conn->getTulmClient()) {}

VeskDBClientHandle::~VeskDBClientHandle() { vkdbConn = nullptr; }

bool VeskDBClientHandle::enqueueOperation(VeskDBHandle* op, bool isMutation) {
  fs::MutexLock lock(clientHandleMtx);
  std::deque<VeskDBHandle*>* row = nullptr;
  if (isMutation) {
    op->sequenceNumber = getNextSequenceNumber();
    op->resetForSend();
    op->sendRow = op->rowOfSend();
    if (!op->sendRow.empty()) row = &rowSends[op->sendRow];
  }
  // Counting under the same mutex as the reports means that no worker reports an operation
  // before it has been counted.
  if (row != nullptr && !row->empty()) {
    row->push_back(op);
  } else if (fs::VeskThreadPool::EnqueueHandle(op, true)) {
    if (row != nullptr) row->push_back(op);
  } else {
    if (row != nullptr) rowSends.erase(op->sendRow);
    return false;
  }
  ++numOutStandingAsyncRequests;
  if (isMutation) ++totalEnqueuedMutations;
  return true;
}

void VeskDBClientHandle::queueNextOfRow(VeskDBHandle* mutation) {
  if (!fs::VeskThreadPool::EnqueueHandle(mutation, /*failIfQueueFull=*/true)) {
    fs::VeskThreadPool::EnqueueHighPriHandle(mutation);
  }
}

void VeskDBClientHandle::dequeueMutation(VeskDBHandle* mutation) {
  const uint64_t sequenceNumber = mutation->sequenceNumber;
  bool flush = false;
  {
    fs::MutexLock lock(clientHandleMtx);
    if (!mutation->sendRow.empty()) {
      const auto row = rowSends.find(mutation->sendRow);
      assert(row != rowSends.end() && row->second.front() == mutation);
      row->second.pop_front();
      if (row->second.empty()) {
        rowSends.erase(row);
      } else {
        queueNextOfRow(row->second.front());
      }
      mutation->sendRow.clear();
    }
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
    for (auto it = flushCalls.begin(); it != flushCalls.end();) {
      if (it->flushSequenceNumber > sequenceNumber) --it->numUnflushedMutations;
      const bool isDue = it->disconnectCb != nullptr
                             ? numOutStandingAsyncRequests == 0
                             : it->numEnqueuedMutations == 0 && it->numUnflushedMutations == 0;
      if (isDue) {
        due.push_back(*it);
        it = flushCalls.erase(it);
      } else {
        ++it;
      }
    }
  }
  complete(due);
}

void VeskDBClientHandle::enqueueFlushCall(ClientCallback cb, void* context, bool disconnect) {
  fs::MutexLock lock(clientHandleMtx);
  if (totalEnqueuedMutations == 0 && totalUnflushedMutations != 0) {
    lock.Unlock();
    vkdbConn->flushInodes(tulmClient);
    lock.Lock();
  }
  FlushCallRecord record(cb, context, disconnect);
  record.numEnqueuedMutations = totalEnqueuedMutations;
  record.numUnflushedMutations = totalUnflushedMutations;
  const bool mustWait = disconnect
                            ? numOutStandingAsyncRequests != 0
                            : record.numEnqueuedMutations != 0 || record.numUnflushedMutations != 0;
  if (mustWait) {
    record.flushSequenceNumber = getNextSequenceNumber();
    flushCalls.push_back(record);
    return;
  }
  lock.Unlock();
  std::deque<FlushCallRecord> due{record};
  complete(due);
}

bool VeskDBClientHandle::markDisconnecting() {
  fs::MutexLock lock(clientHandleMtx);
  return std::exchange(disconnecting, true);
}

void VeskDBClientHandle::complete(std::deque<FlushCallRecord>& due) {
  // Once its lock is let go, another thread's last operation may end the client's disconnect and
  // delete it: with nothing due, this thread must not touch it again.
  if (due.empty()) return;
  // After a disconnect the client is gone; its pointer only identifies it to later callbacks.
  void* self = static_cast<VeskDBHandle*>(this);
  for (const FlushCallRecord& record : due) {
    if (record.flushCb != nullptr) {
      record.flushCb(0, self, record.userContext);
    } else if (record.disconnectCb != nullptr) {
      vkdbConn->removeClientHandle();
      flushThreadTraceOutput();
      record.disconnectCb(0, self, record.userContext);
      delete this;
    } else {
      TRACE(LibHdfsApi, Err, "VeskDBClientHandle: no callback specified");
    }
  }
}

extern "C" int32_t vkdb_client_create(hb_connection_t connection, hb_client_t* client_ptr) {
  auto* conn = handle_cast<VeskDBConnectionHandle>(connection);
  if (conn == nullptr) {
    TRACE(LibHdfsApi, Err, "connection handle is NULL");
    return EINVAL;
  }
  if (client_ptr == nullptr) {
    TRACE(LibHdfsApi, Err, "client handle pointer is NULL");
    return EINVAL;
  }
  *client_ptr = static_cast<VeskDBHandle*>(conn->getClientHandle());
  return 0;
}

namespace {

int32_t FlushOrDestroy(hb_client_t handle, ClientCallback cb, void* userContext, bool disconnect) {
  if (cb == nullptr) {
    TRACE(LibHdfsApi, Err, "callback is NULL");
    return EINVAL;
  }
  auto* client = handle_cast<VeskDBClientHandle>(handle);
  if (client == nullptr) {
    TRACE(LibHdfsApi, Err, "client handle is NULL");
    cb(EINVAL, nullptr, userContext);
    return 0;
  }
  // Two disconnect records would both come due, and free the client twice.
  if (disconnect && client->markDisconnecting()) {
    TRACE(LibHdfsApi, Warn,
          "An asynchronous disconnect operation is already in progress. The results of this "
          "destroy operation will be non-deterministic");
    cb(EINVAL, handle, userContext);
    return 0;
  }
  client->enqueueFlushCall(cb, userContext, disconnect);
  return 0;
}

}  // namespace

extern "C" int32_t vkdb_client_flush(hb_client_t client, hb_client_flush_cb cb, void* userContext) {
  return FlushOrDestroy(client, cb, userContext, false);
}

extern "C" int32_t vkdb_client_destroy(hb_client_t client, hb_client_disconnection_cb cb,
                                       void* userContext) {
  return FlushOrDestroy(client, cb, userContext, true);
}

}  // namespace vesk::db

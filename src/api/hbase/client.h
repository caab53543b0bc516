// A client of the asynchronous table interface: sends operations on a connection, and keeps the
// count of what it has queued so that a flush can wait for exactly the mutations sent before it,
// and a destroy for every operation outstanding.
//
// Thread-safe. `clientHandleMtx` guards the counters and the pending calls; it is never held while
// a user callback runs or while put buffers are flushed. Lock order: `clientHandleMtx`, then a
// mutation's own mutex or the sequence counter's, then the pool's. The connection's `connMutex`
// is taken only after `clientHandleMtx` has been let go.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "api/hbase/handle.h"
#include "base/mutex.h"
#include "vesk_hb.h"

namespace vesk::fs {
class TulmClient;
}

namespace vesk::db {

class VeskDBConnectionHandle;

// The callback of a flush or a disconnect: (error, client, context).
using ClientCallback = hb_client_flush_cb;

// A pending flush or disconnect call.
struct FlushCallRecord {
  FlushCallRecord() = default;
  FlushCallRecord(ClientCallback cb, void* context, bool disconnect)
      : flushCb(disconnect ? nullptr : cb),
        disconnectCb(disconnect ? cb : nullptr),
        userContext(context) {}

  ClientCallback flushCb = nullptr;
  ClientCallback disconnectCb = nullptr;
  void* userContext = nullptr;
  // A mutation belongs to the record when its own number is below this one.
  uint64_t flushSequenceNumber = UINT64_MAX;
  uint64_t numEnqueuedMutations = 0;   // Of the record's mutations, those still queued,
  uint64_t numUnflushedMutations = 0;  // and those handed on but not yet completed.
};

class VeskDBClientHandle final : public VeskDBHandle {
 public:
  explicit VeskDBClientHandle(VeskDBConnectionHandle* conn);
  ~VeskDBClientHandle() override;

  // For every operation (get, mutation, scanner step), on the sender's thread: numbers a
  // mutation (and calls its resetForSend), then queues it on the normal pool without waiting,
  // or, while an earlier mutation of its row is still to be handed on, behind that one in the
  // row's send queue. False when the pool's queue is full; the counters then stay as they were.
  bool enqueueOperation(VeskDBHandle* op, bool isMutation) EXCLUDES(clientHandleMtx);
  // Once per queued mutation, by the thread that hands it to the put buffers or its remote call:
  // the next mutation of its row, if any, goes to the pool. May flush every referenced table of
  // the connection and wait for it, when a pending flush or disconnect waits for nothing else.
  void dequeueMutation(VeskDBHandle* mutation) EXCLUDES(clientHandleMtx);
  // Once per queued operation, after its user callback has run: gets and scans pass false and
  // all ones. Runs the callbacks of the flushes and disconnects that became due; after a
  // disconnect the client is freed, so the caller must not touch it again.
  void operationFlushed(bool isMutation, uint64_t sequenceNumber) EXCLUDES(clientHandleMtx);
  // Registers a flush or disconnect; calls back at once on this thread when it waits for nothing.
  void enqueueFlushCall(ClientCallback cb, void* context, bool disconnect)
      EXCLUDES(clientHandleMtx);
  // Whether a disconnect has been asked for, and marks it so; a second destroy is refused.
  bool markDisconnecting() EXCLUDES(clientHandleMtx);

  VeskDBConnectionHandle* getConnection() const { return vkdbConn; }
  fs::TulmClient* getTulmClient() const { return tulmClient; }

 private:
  // Runs the due records, in the order they were queued, outside the mutex.
  void complete(std::deque<FlushCallRecord>& due);
  // Queues a mutation whose row's earlier ones have all been handed on. A worker may not wait
  // for room in its own pool, so a full normal queue sends it to the high-priority pool.
  static void queueNextOfRow(VeskDBHandle* mutation);

  fs::Mutex clientHandleMtx;
  fs::CondVar clientCV;
  uint32_t numOutStandingAsyncRequests GUARDED_BY(clientHandleMtx) = 0;
  uint64_t totalEnqueuedMutations GUARDED_BY(clientHandleMtx) = 0;
  uint64_t totalUnflushedMutations GUARDED_BY(clientHandleMtx) = 0;
  std::deque<FlushCallRecord> flushCalls GUARDED_BY(clientHandleMtx);
  // The row's send queues, by table path and row key: the mutations of the row sent on this
  // client and not yet handed on, oldest first. Only the front one is on a pool, so that one
  // thread's mutations of a row reach the put buffers, or their calls, in the order sent.
  std::unordered_map<std::string, std::deque<VeskDBHandle*>> rowSends GUARDED_BY(clientHandleMtx);
  bool disconnecting GUARDED_BY(clientHandleMtx) = false;
  VeskDBConnectionHandle* vkdbConn;
  fs::TulmClient* tulmClient;
};

extern "C" {
int32_t vkdb_client_create(hb_connection_t connection, hb_client_t* client_ptr);
int32_t vkdb_client_flush(hb_client_t client, hb_client_flush_cb cb, void* userContext);
int32_t vkdb_client_destroy(hb_client_t client, hb_client_disconnection_cb cb, void* userContext);
}

}  // namespace vesk::db

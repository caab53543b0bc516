// A client of the asynchronous table interface: sends operations on a connection, and keeps the
// count of what it has queued so that a flush can wait for exactly the mutations sent before it,
// and a destroy for every operation outstanding.
//
// Thread-safe. `clientHandleMtx` guards the counters and the pending calls; it is never held while
// a user callback runs or while put buffers are flushed. Lock order: `clientHandleMtx`, then a
// mutation's own mutex or the sequence counter's, then the pool's. The connection's `connMutex`
// is taken only after `clientHandleMtx` has been let go.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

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
  // or, while its row has another turn to take first, among the row's waiting mutations, where it
  // holds a place of the pool's bound. False when the pool's queue and its held places reach the
  // bound, or while callbacks pile up (CompletionsPiledUp); the counters then stay as they were.
  bool enqueueOperation(VeskDBHandle* op, bool isMutation) EXCLUDES(clientHandleMtx);
  // Once per send of a mutation, when it has first been handed to the put buffers or has had its
  // call (or failed before): the count of queued mutations moves on. May flush every referenced
  // table of the connection and wait for it, when a pending flush or disconnect waits for nothing
  // else.
  void dequeueMutation(VeskDBHandle* mutation) EXCLUDES(clientHandleMtx);

  // The turns of a row's mutations, which its worker, its put buffer's answer and its retry take.
  //
  // Whether the row's running mutation, bound to `copy`, may hand itself on now: not while an
  // earlier mutation of its row waits, nor while one of them handed to the put buffers is bound
  // to another copy of the table, whose failure would send it again after this one. kFlushFirst
  // (only with `mayFlush`): the caller is to flush the buffers and ask again. kParked: it waits
  // among the row's mutations again, and no longer runs; the caller must not touch it any more.
  // kGo: with `answeredLater` it counts as handed until its answer comes.
  enum class Turn { kGo, kFlushFirst, kParked };
  Turn takeTurn(VeskDBHandle* mutation, const void* copy, bool answeredLater, bool mayFlush)
      EXCLUDES(clientHandleMtx);
  // The worker's turn of the running mutation is over; `handed` when its answer is still to come.
  void turnEnded(VeskDBHandle* mutation, bool handed) EXCLUDES(clientHandleMtx);
  // The answer of a handed mutation has come; `err` is its outcome. With `retry` it is to be sent
  // again after a stale table handle: it waits in its place in the row, which it holds until
  // retryReopened.
  void answered(VeskDBHandle* mutation, int err, bool retry) EXCLUDES(clientHandleMtx);
  // The running mutation's hand-over met a stale table handle: as answered with `retry`.
  void retryFromTurn(VeskDBHandle* mutation) EXCLUDES(clientHandleMtx);
  // The retry's table has been opened again (`reopenErr` 0), and `sameCopy` tells whether it is
  // the copy that answered stale. 0: it takes its turn in the row, and may run at once, so the
  // caller must not touch it any more. Otherwise it has left the row, and the error is the send's
  // outcome: `reopenErr`; ESTALE when a later mutation of the row may take effect before it
  // (see mayRetry); ENOBUFS when the retry was to go at once and the normal pool's queue is full
  // (the caller may be a worker or a writing thread, which must not wait for room).
  int retryReopened(VeskDBHandle* mutation, int reopenErr, bool sameCopy) EXCLUDES(clientHandleMtx);
  // Once per queued operation, after its user callback has run: gets and scans pass false and
  // all ones. Runs the callbacks of the flushes and disconnects that became due; after a
  // disconnect the client is freed, so the caller must not touch it again.
  void operationFlushed(bool isMutation, uint64_t sequenceNumber) EXCLUDES(clientHandleMtx);
  // Registers a flush or disconnect; calls back at once on this thread when it waits for nothing.
  void enqueueFlushCall(ClientCallback cb, void* context, bool disconnect)
      EXCLUDES(clientHandleMtx);

  VeskDBConnectionHandle* getConnection() const { return vkdbConn; }
  fs::TulmClient* getTulmClient() const { return tulmClient; }

  // The scanners made on the client whose destroy has not been called: each reaches the client at
  // its next and its destroy, so the client's destroy is refused while one lives
  // (hb_client_destroy).
  std::atomic<uint32_t> liveScanners = 0;

 private:
  // Runs the due records, in the order they were queued, outside the mutex.
  void complete(std::deque<FlushCallRecord>& due);
  // Moves the records that are due from `flushCalls` to `due`, in their order.
  void takeDue(std::deque<FlushCallRecord>* due) REQUIRES(clientHandleMtx);
  // A row's mutations sent on this client and not yet answered. One thread's mutations of a row
  // reach the put buffers, or their calls, in the order sent, and a retry after a stale table
  // handle keeps its place among them.
  struct RowSends {
    struct Waiting {
      VeskDBHandle* mutation;
      bool reopening;  // A retry still opening its table: the row waits for it.
      // Set for a send that waits here from its sending on: it holds a place of the normal pool's
      // bound (VeskThreadPool::HoldPlace) and goes to the pool in it. A mutation that waits again
      // after its turn, or a retry, holds none: it has had its place, and a send waits so at most
      // once at a time.
      bool holdsPlace = false;
    };
    struct Handed {
      VeskDBHandle* mutation;
      const void* copy;  // The table copy of the buffer that holds it.
    };
    std::deque<Waiting> waiting;      // By sequence number.
    VeskDBHandle* running = nullptr;  // On a pool or handing itself on; never displaced.
    std::vector<Handed> handed;       // In put buffers, their answer to come.
    // The running one has had its turn and makes a call of its own (an increment or an append).
    bool runningCalls = false;
    // The highest number of a mutation that may have taken effect: answered other than stale, or
    // done with its call.
    uint64_t lastWent = 0;
    // The first waiting one, held back by a handed one of another copy, has flushed the buffers
    // since the handed ones last changed.
    bool flushTried = false;

    bool empty() const { return waiting.empty() && running == nullptr && handed.empty(); }
  };
  using RowMap = std::unordered_map<std::string, RowSends>;

  RowMap::iterator rowOf(VeskDBHandle* mutation) REQUIRES(clientHandleMtx);
  // Whether a mutation bound to `copy` must let an earlier handed one of another copy answer first.
  static bool heldBack(const RowSends& row, const VeskDBHandle* mutation, const void* copy);
  // Takes it out of the handed ones: how many entries it had there.
  static size_t forgetHanded(RowSends& row, const VeskDBHandle* mutation);
  // Whether the retry of `mutation`, answered stale, may still go: not once a later mutation of
  // its row may take effect first, which the retry would then undo.
  static bool mayRetry(const RowSends& row, const VeskDBHandle* mutation, bool sameCopy);
  // In its place by sequence number.
  static void addWaiting(RowSends& row, VeskDBHandle* mutation, bool reopening);
  // A send that its row keeps waiting, after wakeRow, holds a place of the normal pool's bound
  // meanwhile, so that a writer of a few rows is pushed back as a writer of many is. False, and it
  // has left the row, when the bound is reached.
  bool holdPlace(RowMap::iterator row, VeskDBHandle* sending) REQUIRES(clientHandleMtx);
  // Every change of a row ends here: when nothing of the row runs and its first waiting mutation
  // is not opening its table, that one goes to a pool if it may hand itself on, or if it has yet
  // to flush what holds it back; an empty row is forgotten. `sending`, on the sender's thread, is
  // refused when the normal pool's queue is full rather than waiting: false, and it has left the
  // row. Others go to the high-priority pool then, since a worker may not wait for room in its
  // own pool.
  bool wakeRow(RowMap::iterator row, VeskDBHandle* sending = nullptr) REQUIRES(clientHandleMtx);

  fs::Mutex clientHandleMtx;
  fs::CondVar clientCV;
  uint32_t numOutStandingAsyncRequests GUARDED_BY(clientHandleMtx) = 0;
  uint64_t totalEnqueuedMutations GUARDED_BY(clientHandleMtx) = 0;
  uint64_t totalUnflushedMutations GUARDED_BY(clientHandleMtx) = 0;
  std::deque<FlushCallRecord> flushCalls GUARDED_BY(clientHandleMtx);
  // By table path and row key.
  RowMap rowSends GUARDED_BY(clientHandleMtx);
  // Flush and disconnect calls pushing the buffers out on their callers' threads; no disconnect
  // comes due meanwhile.
  uint32_t pushingFlushCalls GUARDED_BY(clientHandleMtx) = 0;
  VeskDBConnectionHandle* vkdbConn;
  fs::TulmClient* tulmClient;
};

extern "C" {
int32_t vkdb_client_create(hb_connection_t connection, hb_client_t* client_ptr);
int32_t vkdb_client_flush(hb_client_t client, hb_client_flush_cb cb, void* userContext);
int32_t vkdb_client_destroy(hb_client_t client, hb_client_disconnection_cb cb, void* userContext);
}

}  // namespace vesk::db

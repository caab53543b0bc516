// A put, delete, increment or append of one row, sent asynchronously. Puts and deletes complete
// when the put buffer holding them has been written; increments and appends when their one call
// returns.
//
// One send records two facts in either order: the worker has handed the row on (the client's
// count of queued mutations moves on, once), and the answer has arrived. Each pool turn of the
// send (the first worker, a stale-handle retry, the worker that follows a buffer flush) is
// counted while it is queued or running, so that the send completes only when both facts are
// recorded and no turn is left: then no worker can touch the handle after its callback has
// destroyed or resent it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api/hbase/op_handle.h"
#include "base/mutex.h"
#include "table/c_row_mutations.h"
#include "vesk_hb.h"

namespace vesk::db {

using fs::VeskCMutation;

enum VKDB_MUTATION_TYPE : uint32_t {
  INVAL_MUT = 0,
  PUT = 1,
  APPEND = 2,
  INCREMENT = 3,
  DELETEX = 4
};

enum MUTATION_STATE : uint32_t { INIT_STATE = 0, VKDB_DEQUEUE_DONE = 1, RPC_FLUSH_DONE = 2 };

class VeskDBMutationHandle final : public VeskDBOpHandle {
 public:
  VeskDBMutationHandle(const byte_t* rk, size_t rkLen, VKDB_MUTATION_TYPE type);
  ~VeskDBMutationHandle() override;

  // Queues the send: 0, with `*refusal` 0, or the reason that it cannot be queued in `*refusal`,
  // which the caller calls back with (GatedSend). EBUSY, with no callback, while an earlier send
  // has not called back, which that send does not notice.
  int32_t send(VeskDBClientHandle* client, hb_mutation_cb cb, void* context, int32_t* refusal);
  // True from a send until just before its callback, while the row is in the table layer's hands:
  // the handle may not be destroyed then.
  bool sending() const { return inFlight.load(std::memory_order_acquire); }

  // The first turn hands the row to the table layer; a turn after a buffer flush records its
  // outcome.
  void doWork() override;
  // Under the client's mutex, as the send is numbered and queued: a fresh state with one turn.
  void resetForSend() override EXCLUDES(mutMtx);
  // The table's path and the row key.
  std::string rowOfSend() const override;

  // The completion of a put or delete, on the thread that wrote its buffer.
  static void PutOrDeleteCallBack(int err, void* handle);
  // Walks the rest of the failed buffer's chain, which holds every row of it still to be called
  // back.
  bool failsAlongside(const VeskDBHandle& later) const override;

  fs::VeskCPut* put() const { return static_cast<fs::VeskCPut*>(veskMut.get()); }
  bool isPutOrDelete() const { return mutType == PUT || mutType == DELETEX; }

  const VKDB_MUTATION_TYPE mutType;
  std::unique_ptr<VeskCMutation> veskMut;
  hb_mutation_cb mutCb = nullptr;
  void* userContext = nullptr;
  bool bufferable = true;

 protected:
  void prepareRow() override;
  void sendRefused() override { inFlight.store(false, std::memory_order_release); }

 private:
  // Records `state` (and for RPC_FLUSH_DONE its error) and ends the caller's turn; the last turn
  // with both states recorded completes the send. The first record of VKDB_DEQUEUE_DONE tells
  // the client, once per send.
  void setMutationState(uint32_t state, int err) EXCLUDES(mutMtx);
  // Claims the one retry of the handle's life.
  bool claimRetry() EXCLUDES(mutMtx);
  bool hasRetried() EXCLUDES(mutMtx);
  // After a stale answer, with the retry waiting in its row: opens the table again and gives the
  // retry its turn. 0, or the error that the send completes with (client's retryReopened).
  int32_t retry();
  // Whether the row lets the mutation hand itself on now; false when it waits again, and then
  // belongs to its row.
  bool takeTurn();
  // Hands the result, if any, to the callback, and tells the client.
  void complete() EXCLUDES(mutMtx);
  // The table layer's call for this kind: 0 or an error. `*awaitFlush` tells whether the outcome
  // comes later, from the put's buffer.
  int handOn(bool* awaitFlush);

  fs::Mutex mutMtx;
  uint32_t mutState GUARDED_BY(mutMtx) = INIT_STATE;
  int32_t flushErr GUARDED_BY(mutMtx) = 0;
  bool flushDone GUARDED_BY(mutMtx) = false;
  // Turns of the send queued or running.
  uint32_t turns GUARDED_BY(mutMtx) = 0;
  // From a send until just before its callback. Its row is in a put buffer meanwhile, perhaps on
  // its way to the server, where a second send would put the same row twice.
  std::atomic<bool> inFlight = false;
};

}  // namespace vesk::db

// The memory budget of a producer: bytes of records that were accepted but are not yet written.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/mutex.h"

namespace vesk::fs {

class BufferPool;
class TovrinProducer;

// Bytes reserved in a pool. A record holds one until it joins a batch, which then holds the
// bytes of all its records until its row is written.
struct BufferPoolClaim {
  BufferPool* myPool_ = nullptr;  // Null while the claim is empty.
  uint32_t claimSz_ = 0;

  bool empty() const { return myPool_ == nullptr || claimSz_ == 0; }
};

// Grants claims until the budget is used up, then makes claimers wait, strictly in the order they
// came, until written records give their bytes back.
//
// Each record's claim comes out of a small reserve that its sending thread's stripe takes from the
// budget at once, so that senders on different cores do not pass the pool's count between them at
// every record. Reserves count as used; a claimer gives them all back to the budget before it
// waits, and a reserve taken while somebody waits goes back at once, so that no claimer waits for
// bytes that lie unused in a reserve.
//
// Thread-safe. A grant and a release take no lock while nobody waits; `poolMutex_` guards the
// waiters and is the innermost lock of a producer: nothing else is locked under it.
class BufferPool {
 public:
  // Below this a budget is raised to it.
  static constexpr uint32_t kMinPoolSz = 10240;

  BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Sets the budget and the two limits derived from it.
  void SetMaxPoolSz(uint32_t size);
  void SetProducer(TovrinProducer* producer);

  // Reserves min(size, MaxGrantSz()) bytes into `claim`, waiting for them when the budget is used
  // up or others wait before us; on a write-queue thread it never waits, and may pass the budget.
  // Never fails: returns 0.
  int GetClaimForRecord(uint32_t size, BufferPoolClaim* claim) EXCLUDES(poolMutex_);
  // Gives the claim's bytes back and empties it; an empty claim changes nothing.
  void ReleaseClaim(BufferPoolClaim* claim) EXCLUDES(poolMutex_);
  // Moves a record's bytes into its batch's claim; returns how many.
  static uint32_t TransferRecordClaimToBatch(BufferPoolClaim* recordClaim,
                                             BufferPoolClaim* batchClaim);

  // The bytes of the claims, not those of the reserves; exact while no claim is being granted.
  uint32_t BytesUsed() const;
  uint32_t MaxPoolSz() const { return maxSz_; }
  uint32_t MaxGrantSz() const { return maxGrantSz_; }
  // Pending bytes from which the producer forces flushes.
  uint32_t ForceFlushThreshSz() const { return forceFlushThreshSz_; }
  // Claims that wait for memory.
  int NumWaiters() const { return numWaiters_.load(std::memory_order_acquire); }

 private:
  // Waits on the waiting thread's stack.
  struct Waiter {
    uint32_t sz;
    BufferPoolClaim* claim;
    CondVar cv;
    bool granted = false;
    Waiter* cnext = nullptr;
  };

  // The bytes that one stripe's reserve takes from the budget at a time.
  static constexpr uint32_t kReserveShare = 64;
  static constexpr size_t kStripes = 16;

  // Adds `size` to the granted total unless that would pass the budget; one atomic step.
  bool TryGrant(uint32_t size, BufferPoolClaim* claim);
  // The fast path: the claim out of the caller's stripe's reserve, which takes more from the
  // budget when it runs short. False when the budget has not enough.
  bool GrantFromReserve(uint32_t size, BufferPoolClaim* claim);
  // Gives every reserve back to the budget.
  void ReturnReserves();
  void WakeWaiters() REQUIRES(poolMutex_);

  uint32_t maxSz_ = 0;
  uint32_t reserveSz_ = 0;
  // Granted: the claims and the reserves.
  std::atomic<uint32_t> poolSz_ = 0;
  struct alignas(64) Reserve {
    std::atomic<uint32_t> bytes = 0;
  };
  Reserve reserves_[kStripes];
  uint32_t maxGrantSz_ = 0;
  uint32_t forceFlushThreshSz_ = 0;
  TovrinProducer* producer_ = nullptr;

  Mutex poolMutex_;
  Waiter* claimWaitersOldest_ GUARDED_BY(poolMutex_) = nullptr;
  Waiter* claimWaitersNewest_ GUARDED_BY(poolMutex_) = nullptr;
  // Read without the lock by the fast path.
  std::atomic<int> numWaiters_ = 0;
};

}  // namespace vesk::fs

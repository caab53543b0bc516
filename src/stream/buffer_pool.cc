#include "stream/buffer_pool.h"

#include <algorithm>

#include "base/mutex.h"
#include "client/write_queue.h"
#include "trace/trace.h"

namespace vesk::fs {

namespace {

// A budget below the minimum keeps the limits of the minimum.
constexpr uint32_t kMinForceFlushThreshSz = 7168;
constexpr uint32_t kMinMaxGrantSz = 2072;
// Of the budget, what may be pending before forced flushes start.
constexpr double kForceFlushShare = 0.7;
// Kept free of the largest grant, so that a huge record still leaves room for others.
constexpr uint32_t kGrantSlack = 1000;

}  // namespace

BufferPool::BufferPool() { TRACE(StreamsClient, Debug, "BufferPool: initialized"); }

void BufferPool::SetMaxPoolSz(uint32_t size) {
  if (size < kMinPoolSz) {
    maxSz_ = kMinPoolSz;
    forceFlushThreshSz_ = kMinForceFlushThreshSz;
    maxGrantSz_ = kMinMaxGrantSz;
  } else {
    maxSz_ = size;
    forceFlushThreshSz_ = static_cast<uint32_t>(static_cast<double>(size) * kForceFlushShare);
    maxGrantSz_ = size - forceFlushThreshSz_ - kGrantSlack;
  }
  reserveSz_ = maxSz_ / kReserveShare;
  TRACE(StreamsClient, Debug,
        "SetMaxPoolSz: bufferpool maxSz %lu forceFlushThreshSz %lu maxGrantSz %lu", maxSz_,
        forceFlushThreshSz_, maxGrantSz_);
}

void BufferPool::SetProducer(TovrinProducer* producer) {
  producer_ = producer;
  TRACE(StreamsClient, Debug, "SetProducer: %lu", producer);
}

bool BufferPool::TryGrant(uint32_t size, BufferPoolClaim* claim) {
  uint32_t used = poolSz_.load(std::memory_order_relaxed);
  do {
    if (uint64_t{used} + size > maxSz_) return false;
  } while (!poolSz_.compare_exchange_weak(used, used + size, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
  claim->myPool_ = this;
  claim->claimSz_ = size;
  return true;
}

uint32_t BufferPool::BytesUsed() const {
  uint32_t used = poolSz_.load(std::memory_order_relaxed);
  for (const Reserve& reserve : reserves_) used -= reserve.bytes.load(std::memory_order_relaxed);
  return used;
}

bool BufferPool::GrantFromReserve(uint32_t size, BufferPoolClaim* claim) {
  std::atomic<uint32_t>& reserve = reserves_[ThreadStripe(kStripes)].bytes;
  uint32_t held = reserve.load(std::memory_order_relaxed);
  while (held >= size) {
    if (reserve.compare_exchange_weak(held, held - size, std::memory_order_relaxed)) {
      claim->myPool_ = this;
      claim->claimSz_ = size;
      return true;
    }
  }
  if (!TryGrant(size + reserveSz_, claim)) return TryGrant(size, claim);
  claim->claimSz_ = size;
  reserve.fetch_add(reserveSz_, std::memory_order_seq_cst);
  // A claimer that began to wait meanwhile may have missed this reserve when it gave the others
  // back: it goes back now. Either this sees the claimer counted, or the claimer sees the reserve.
  if (numWaiters_.load(std::memory_order_seq_cst) != 0) {
    MutexLock lock(poolMutex_);
    ReturnReserves();
    WakeWaiters();
  }
  return true;
}

void BufferPool::ReturnReserves() {
  for (Reserve& reserve : reserves_) {
    if (reserve.bytes.load(std::memory_order_seq_cst) == 0) continue;
    poolSz_.fetch_sub(reserve.bytes.exchange(0, std::memory_order_seq_cst),
                      std::memory_order_seq_cst);
  }
}

int BufferPool::GetClaimForRecord(uint32_t size, BufferPoolClaim* claim) {
  const uint32_t grant = std::min(size, maxGrantSz_);
  if (WriteQueue::OnQueueThread()) {
    // A callback's send: the bytes that would let it in come back only through jobs that need the
    // queue's threads, so it takes them now, past the budget if need be.
    poolSz_.fetch_add(grant, std::memory_order_acq_rel);
    claim->myPool_ = this;
    claim->claimSz_ = grant;
    return 0;
  }
  if (numWaiters_.load(std::memory_order_acquire) == 0 && GrantFromReserve(grant, claim)) return 0;

  MutexLock lock(poolMutex_);
  if (claimWaitersOldest_ == nullptr) {
    ReturnReserves();
    if (TryGrant(grant, claim)) return 0;
  }
  Waiter waiter{.sz = grant, .claim = claim};
  if (claimWaitersNewest_ != nullptr) {
    claimWaitersNewest_->cnext = &waiter;
  } else {
    claimWaitersOldest_ = &waiter;
  }
  claimWaitersNewest_ = &waiter;
  numWaiters_.fetch_add(1, std::memory_order_seq_cst);
  // The bytes may have come back between the failed grant and the queueing: a release that did
  // not see this waiter counted gave its bytes back before, and this read-modify-write, which
  // reads the latest count, sees them for the grants below. A reserve taken before this waiter
  // was counted comes back here.
  ReturnReserves();
  poolSz_.fetch_add(0, std::memory_order_seq_cst);
  WakeWaiters();
  while (!waiter.granted) waiter.cv.Wait(poolMutex_);
  return 0;
}

void BufferPool::WakeWaiters() {
  while (Waiter* oldest = claimWaitersOldest_) {
    if (!TryGrant(oldest->sz, oldest->claim)) return;
    claimWaitersOldest_ = oldest->cnext;
    if (claimWaitersOldest_ == nullptr) claimWaitersNewest_ = nullptr;
    numWaiters_.fetch_sub(1, std::memory_order_acq_rel);
    oldest->granted = true;
    // Under the lock: the waiter's stack frame goes as soon as it sees the grant.
    oldest->cv.Signal();
  }
}

void BufferPool::ReleaseClaim(BufferPoolClaim* claim) {
  TRACE(StreamsClient, Debug, "ReleaseBatchClaim: size %lu", claim->claimSz_);
  if (claim->myPool_ != nullptr && claim->claimSz_ != 0) {
    poolSz_.fetch_sub(claim->claimSz_, std::memory_order_seq_cst);
    // Only waiters need the lock. One that queues itself now counts itself before it tries
    // again, so either it finds these bytes or this finds it.
    if (numWaiters_.load(std::memory_order_seq_cst) != 0) {
      MutexLock lock(poolMutex_);
      WakeWaiters();
    }
  }
  claim->myPool_ = nullptr;
  claim->claimSz_ = 0;
}

uint32_t BufferPool::TransferRecordClaimToBatch(BufferPoolClaim* recordClaim,
                                                BufferPoolClaim* batchClaim) {
  if (batchClaim->myPool_ == nullptr) batchClaim->myPool_ = recordClaim->myPool_;
  const uint32_t moved = recordClaim->claimSz_;
  TRACE(StreamsClient, Debug, "TransferRecordClaimToBatch: transfering %lu to batch %lu", moved,
        batchClaim->claimSz_);
  batchClaim->claimSz_ += moved;
  recordClaim->myPool_ = nullptr;
  recordClaim->claimSz_ = 0;
  return moved;
}

}  // namespace vesk::fs

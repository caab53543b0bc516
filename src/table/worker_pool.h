// The two process-wide pools of worker threads that run the asynchronous work of the C table API:
// a normal pool with a bounded queue, and a high-priority pool with an unbounded one, so that work
// handed over by the threads that finish table writes never waits for room.
//
// A pool holds bare pointers: it never owns, copies or frees an item, and calls `doWork()` once
// each time the item was queued. An item stays valid from its queueing until its `doWork()` has
// begun; what happens to it afterwards is its own business, and a worker never touches it again.
// Pools are never stopped: their workers serve them until the process ends.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/mutex.h"
#include "table/row_interfaces.h"

namespace vesk::fs {

class VeskThreadPool {
 public:
  explicit VeskThreadPool(bool highPri);
  VeskThreadPool(const VeskThreadPool&) = delete;
  VeskThreadPool& operator=(const VeskThreadPool&) = delete;

  // Starts `numThreads` workers (at least one) over a queue of at most `qSize` items, 0 for no
  // bound. 0, or the error of the first thread that did not start; those started keep serving.
  int init(uint32_t numThreads, uint32_t qSize);

  // Makes both pools once per process from the settings. 0, or the error of the first pool that
  // failed to start all its workers, on this call and every later one. When the normal pool
  // fails, the high-priority pool is built by the next call.
  static int Init();
  // Queues on the normal pool. A full queue makes the caller wait, or with `failIfQueueFull`
  // refuses the item at once (false), counting nothing.
  static bool EnqueueHandle(ClientAsyncHandle* handle, bool failIfQueueFull);
  // Whether the high-priority queue holds as many items as the normal one may. It has no bound of
  // its own, and the completions that wait there have left every other bound: a caller's send is
  // refused meanwhile, so that callbacks slower than the server push senders back as a slow
  // server does.
  static bool CompletionsPiledUp();
  // Queues on the high-priority pool; never waits.
  static void EnqueueHighPriHandle(ClientAsyncHandle* handle);
  // Holds a place of the normal pool's bound for an item that waits outside the queue until it may
  // run (a row's later mutation, behind its earlier ones), so that what waits for a worker, queued
  // or held, stays within the bound. False, holding nothing, when the bound is reached.
  static bool HoldPlace();
  // Queues an item in the place it holds; never waits and never refuses.
  static void EnqueueHeld(ClientAsyncHandle* handle);
  // Null until Init has made them.
  static VeskThreadPool* normalPool() { return instance.load(std::memory_order_acquire); }
  static VeskThreadPool* highPriPool() { return highPriInstance.load(std::memory_order_acquire); }

  bool enqueueHandle(ClientAsyncHandle* handle, bool failIfQueueFull);
  bool holdPlace();
  void enqueueHeld(ClientAsyncHandle* handle);
  // Waits for items and moves up to `maxHandles` of them, oldest first, into `handles`.
  uint64_t getHandles(ClientAsyncHandle** handles, uint64_t maxHandles);
  // A worker has finished `numHandles` items: one waiting producer may go on for each.
  void handlesServiced(uint64_t numHandles);
  bool isHighPriorityPool() const { return isHighPriPool; }
  int initError() const { return initErr; }

 private:
  static void* poolWorker(void* pool);
  std::atomic<uint64_t>& sizeCounter() const;
  // With the queue empty, one worker of the pool at a time looks for a new item for a bounded
  // while (kIdleSpins) before it goes to sleep on the queue, so that an item queued at once needs
  // no wake-up. The count it reads moves outside the lock and is only a hint.
  void awaitSoonQueued();
  // A new item is queued: wakes a sleeping worker, unless one is looking already.
  void wakeWorker() REQUIRES(poolMtx);
  // Whether the queue and the held places leave room under the bound.
  bool hasRoom() const REQUIRES(poolMtx);

  std::vector<pthread_t> threadIds;
  std::deque<ClientAsyncHandle*> asyncHandles GUARDED_BY(poolMtx);
  // Places of the bound held by items waiting outside the queue: the bound is on
  // asyncHandles.size() + heldPlaces.
  uint32_t heldPlaces GUARDED_BY(poolMtx) = 0;
  Mutex poolMtx;
  CondVar handleAvailableCV;
  CondVar handleServicedCV;
  uint32_t totalThreads = 0;
  std::atomic<uint32_t> maxQueueSize = 0;
  int32_t initErr = 0;
  const bool isHighPriPool;
  std::atomic<bool> spinning = false;  // A worker is in awaitSoonQueued.

  // The fast path of Init reads these without the lock; each is stored once its pool has started.
  static std::atomic<VeskThreadPool*> instance;
  static std::atomic<VeskThreadPool*> highPriInstance;
};

}  // namespace vesk::fs

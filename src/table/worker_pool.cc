#include "table/worker_pool.h"

#include <algorithm>
#include <memory>

#include "base/check.h"
#include "base/errors.h"
#include "client/client_stats.h"
#include "client/identity.h"
#include "client/settings.h"
#include "table/api_common.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constinit Mutex poolInitMutex;

// How long a worker that finds its queue empty looks again before it sleeps, in pauses of the
// processor: some tens of microseconds. A caller that queues its next item as soon as it has the
// last one's callback, as a scan does batch after batch, then finds the worker awake.
constexpr int kIdleSpins = 2000;

// A count or batch of 0 would leave a pool that never runs anything.
uint32_t AtLeastOne(int64_t value) { return static_cast<uint32_t>(std::max<int64_t>(value, 1)); }

}  // namespace

std::atomic<VeskThreadPool*> VeskThreadPool::instance = nullptr;
std::atomic<VeskThreadPool*> VeskThreadPool::highPriInstance = nullptr;

VeskThreadPool::VeskThreadPool(bool highPri) : isHighPriPool(highPri) {}

int VeskThreadPool::init(uint32_t numThreads, uint32_t qSize) {
  numThreads = AtLeastOne(numThreads);
  TRACE(Client, Debug, "Initializing thread pool with %d threads, %d max queue size", numThreads,
        qSize);
  TRACE(Client, Debug, "Thread Pool Batch Size: %d", AtLeastOne(Settings().maxThreadPoolBatchSize));
  threadIds.clear();
  maxQueueSize.store(qSize, std::memory_order_relaxed);
  totalThreads = numThreads;
  initErr = 0;
  for (uint32_t i = 0; i < numThreads; ++i) {
    pthread_t thread;
    if (const int err = pthread_create(&thread, nullptr, &VeskThreadPool::poolWorker, this)) {
      TRACE(Client, Err, "Error creating new worker thread[%d]\n", threadIds.size());
      initErr = err;
      return err;
    }
    threadIds.push_back(thread);
  }
  return 0;
}

int VeskThreadPool::Init() {
  const auto result = [] {
    const int normalErr = instance.load(std::memory_order_acquire)->initErr;
    VeskThreadPool* highPri = highPriInstance.load(std::memory_order_acquire);
    return normalErr != 0 || highPri == nullptr ? normalErr : highPri->initErr;
  };
  if (highPriInstance.load(std::memory_order_acquire) != nullptr) return result();

  const MutexLock lock(poolInitMutex);
  if (instance.load(std::memory_order_acquire) == nullptr) {
    auto pool = std::make_unique<VeskThreadPool>(/*highPri=*/false);
    const int err =
        pool->init(AtLeastOne(Settings().numThreadPoolThreads), getMaxThreadPoolQueueSize());
    // Its started workers serve it for good, so it is kept even when some did not start.
    instance.store(pool.release(), std::memory_order_release);
    if (err != 0) {
      TRACE(Client, Err, "Error initializing the thread pool: %s(%d)", STRERROR(err), err);
      return err;
    }
  }
  // A normal pool that failed keeps its error for good; the high-priority pool is still built,
  // on the next call.
  if (highPriInstance.load(std::memory_order_acquire) == nullptr) {
    auto pool = std::make_unique<VeskThreadPool>(/*highPri=*/true);
    const int err = pool->init(AtLeastOne(Settings().numHighPriThreadPoolThreads), 0);
    if (err != 0) {
      TRACE(Client, Err, "Error initializing the high Pri thread pool: %s(%d)", STRERROR(err), err);
    }
    highPriInstance.store(pool.release(), std::memory_order_release);
  }
  return result();
}

bool VeskThreadPool::EnqueueHandle(ClientAsyncHandle* handle, bool failIfQueueFull) {
  return instance.load(std::memory_order_acquire)->enqueueHandle(handle, failIfQueueFull);
}

bool VeskThreadPool::CompletionsPiledUp() {
  const int64_t bound = instance.load(std::memory_order_acquire)->maxQueueSize.load();
  // The count moves outside the pool's lock, and may fall under 0 for a moment.
  const auto queued =
      static_cast<int64_t>(clientStats().highprithrpoolsize.load(std::memory_order_relaxed));
  return bound != 0 && queued >= bound;
}

void VeskThreadPool::EnqueueHighPriHandle(ClientAsyncHandle* handle) {
  highPriInstance.load(std::memory_order_acquire)->enqueueHandle(handle, false);
}

bool VeskThreadPool::HoldPlace() { return instance.load(std::memory_order_acquire)->holdPlace(); }

void VeskThreadPool::EnqueueHeld(ClientAsyncHandle* handle) {
  instance.load(std::memory_order_acquire)->enqueueHeld(handle);
}

std::atomic<uint64_t>& VeskThreadPool::sizeCounter() const {
  return isHighPriPool ? clientStats().highprithrpoolsize : clientStats().thrpoolsize;
}

bool VeskThreadPool::enqueueHandle(ClientAsyncHandle* handle, bool failIfQueueFull) {
  {
    MutexLock lock(poolMtx);
    while (!hasRoom()) {
      if (failIfQueueFull) return false;
      handleServicedCV.Wait(poolMtx);
    }
    asyncHandles.push_back(handle);
    wakeWorker();
  }
  sizeCounter().fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool VeskThreadPool::hasRoom() const {
  const uint32_t bound = maxQueueSize.load(std::memory_order_relaxed);
  return bound == 0 || asyncHandles.size() + heldPlaces < bound;
}

bool VeskThreadPool::holdPlace() {
  const MutexLock lock(poolMtx);
  if (!hasRoom()) return false;
  ++heldPlaces;
  return true;
}

void VeskThreadPool::enqueueHeld(ClientAsyncHandle* handle) {
  {
    const MutexLock lock(poolMtx);
    VESK_CHECK(heldPlaces > 0);
    --heldPlaces;
    asyncHandles.push_back(handle);
    wakeWorker();
  }
  sizeCounter().fetch_add(1, std::memory_order_relaxed);
}

void VeskThreadPool::wakeWorker() {
  // A worker looking for items takes this one without a wake-up: it locks the queue and looks at
  // it once it stops looking, so the item is not missed. The next item wakes one that sleeps.
  if (!spinning.exchange(false, std::memory_order_relaxed)) handleAvailableCV.Signal();
}

void VeskThreadPool::awaitSoonQueued() {
  if (sizeCounter().load(std::memory_order_relaxed) != 0) return;
  if (spinning.exchange(true, std::memory_order_acquire)) return;
  for (int i = 0; i < kIdleSpins && sizeCounter().load(std::memory_order_relaxed) == 0; ++i) {
    __builtin_ia32_pause();
  }
  spinning.store(false, std::memory_order_release);
}

uint64_t VeskThreadPool::getHandles(ClientAsyncHandle** handles, uint64_t maxHandles) {
  uint64_t taken = 0;
  awaitSoonQueued();
  {
    MutexLock lock(poolMtx);
    while (asyncHandles.empty()) handleAvailableCV.Wait(poolMtx);
    while (taken < maxHandles && !asyncHandles.empty()) {
      handles[taken++] = asyncHandles.front();
      asyncHandles.pop_front();
    }
    // Another idle worker takes the next batch.
    if (!asyncHandles.empty()) handleAvailableCV.Signal();
  }
  sizeCounter().fetch_sub(taken, std::memory_order_relaxed);
  return taken;
}

void VeskThreadPool::handlesServiced(uint64_t numHandles) {
  const MutexLock lock(poolMtx);
  for (uint64_t i = 0; i < numHandles; ++i) handleServicedCV.Signal();
}

void* VeskThreadPool::poolWorker(void* arg) {
  auto* pool = static_cast<VeskThreadPool*>(arg);
  const uint64_t batchSize = AtLeastOne(Settings().maxThreadPoolBatchSize);
  const auto batch = std::make_unique<ClientAsyncHandle*[]>(batchSize);
  for (;;) {
    const uint64_t count = pool->getHandles(batch.get(), batchSize);
    for (uint64_t i = 0; i < count; ++i) {
      // Each item sets the user it acts as; none is left on the thread for the next item.
      const ScopedIdentity asProcessUser(std::nullopt);
      batch[i]->doWork();
    }
    pool->handlesServiced(count);
  }
  return nullptr;
}

}  // namespace vesk::fs

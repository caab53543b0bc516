// The row API's worker pools: every item runs once, however many producers crowd a small queue,
// and a producer that will not wait is refused at once.

#include "table/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "client/client_stats.h"
#include "client/settings.h"
#include "support/wait_for.h"

namespace vesk::fs {
namespace {

// Counts its runs. The count releases what the worker did before it, so that a test that has seen
// every item run may let the items, and what ran before them, go.
class CountingItem final : public ClientAsyncHandle {
 public:
  void doWork() override { runs.fetch_add(1, std::memory_order_release); }
  std::atomic<int> runs = 0;
};

// Holds its worker until it is let go.
class GateItem final : public ClientAsyncHandle {
 public:
  void doWork() override {
    started = true;
    const MutexLock lock(mutex_);
    while (!open_) opened_.Wait(mutex_);
  }
  void Open() {
    const MutexLock lock(mutex_);
    open_ = true;
    opened_.SignalAll();
  }
  std::atomic<bool> started = false;

 private:
  Mutex mutex_;
  CondVar opened_;
  bool open_ = false;
};

// Pools are never destroyed; each test's pool serves until the process ends.
VeskThreadPool* StartPool(uint32_t threads, uint32_t bound) {
  auto* pool = new VeskThreadPool(/*highPri=*/false);
  EXPECT_EQ(pool->init(threads, bound), 0);
  return pool;
}

TEST(WorkerPoolTest, EveryItemFromEightProducersRunsOnceThroughABoundOfSixteen) {
  Settings().maxThreadPoolBatchSize = 128;
  VeskThreadPool* pool = StartPool(4, 16);
  constexpr int kProducers = 8;
  constexpr int kItems = 100000;
  std::vector<CountingItem> items(kItems);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = p; i < kItems; i += kProducers) {
        EXPECT_TRUE(pool->enqueueHandle(&items[i], /*failIfQueueFull=*/false));
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  ASSERT_TRUE(test::WaitFor([&] {
    for (const CountingItem& item : items) {
      if (item.runs.load() == 0) return false;
    }
    return true;
  }));
  int more = 0;
  for (const CountingItem& item : items) more += item.runs.load() != 1;
  EXPECT_EQ(more, 0);
}

TEST(WorkerPoolTest, AFullQueueRefusesAtOnceAndCountsNothing) {
  Settings().numThreadPoolThreads = 1;
  Settings().maxThreadPoolQueueSize = 2;
  Settings().numHighPriThreadPoolThreads = 0;  // Raised to one worker.
  Settings().maxThreadPoolBatchSize = 0;       // Raised to one item at a time.
  ASSERT_EQ(VeskThreadPool::Init(), 0);
  ASSERT_EQ(VeskThreadPool::Init(), 0);  // Once per process.

  GateItem gate;
  ASSERT_TRUE(VeskThreadPool::EnqueueHandle(&gate, true));
  ASSERT_TRUE(test::WaitFor([&] { return gate.started.load(); }));
  CountingItem queued[2];
  for (CountingItem& item : queued) ASSERT_TRUE(VeskThreadPool::EnqueueHandle(&item, true));
  const uint64_t counted = clientStats().thrpoolsize.load();
  CountingItem refused;
  EXPECT_FALSE(VeskThreadPool::EnqueueHandle(&refused, /*failIfQueueFull=*/true));
  EXPECT_EQ(clientStats().thrpoolsize.load(), counted);

  // The high-priority pool never waits, whatever the normal one holds.
  CountingItem urgent;
  VeskThreadPool::EnqueueHighPriHandle(&urgent);
  EXPECT_TRUE(test::WaitFor([&] { return urgent.runs.load() == 1; }));

  gate.Open();
  EXPECT_TRUE(test::WaitFor([&] { return queued[0].runs == 1 && queued[1].runs == 1; }));
  EXPECT_TRUE(test::WaitFor([&] { return clientStats().thrpoolsize.load() == counted - 2; }));
  EXPECT_EQ(refused.runs, 0);
}

}  // namespace
}  // namespace vesk::fs

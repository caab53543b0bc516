// The row API's worker pools: every item runs once, however many producers crowd a small queue,
// and a producer that will not wait is refused at once.

#include "table/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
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

// A producer that queues its next items as soon as its last ones have run, as a scan does batch
// after batch, meets the workers of its pool going to sleep, looking for work, or asleep. Each pool
// has one producer, so that an item left in the queue with every worker asleep stays there: nothing
// else would wake one. Pools of one kind share their queue count.
TEST(WorkerPoolTest, AnItemQueuedWhileTheWorkersGoIdleIsNeverLeftInTheQueue) {
  Settings().maxThreadPoolBatchSize = 2;
  struct Setup {
    uint32_t threads;
    uint32_t bound;
    bool held;  // Queues through a held place.
  };
  constexpr Setup kPools[] = {{1, 0, false}, {2, 8, true}, {3, 4, false}, {3, 0, true}};
  constexpr int kRounds = 1500;
  std::vector<std::thread> producers;
  std::atomic<int> stuck = 0;
  for (size_t p = 0; p < std::size(kPools); ++p) {
    VeskThreadPool* pool = StartPool(kPools[p].threads, kPools[p].bound);
    producers.emplace_back([&, pool, p] {
      std::mt19937 dice(static_cast<uint32_t>(p));
      for (int round = 0; round < kRounds && stuck == 0; ++round) {
        // Left behind when stuck: a worker may still take them.
        auto items = std::make_unique<CountingItem[]>(3);
        const uint32_t burst = 1 + dice() % 3;
        for (uint32_t i = 0; i < burst; ++i) {
          if (kPools[p].held && pool->holdPlace()) {
            pool->enqueueHeld(&items[i]);
          } else {
            EXPECT_TRUE(pool->enqueueHandle(&items[i], /*failIfQueueFull=*/false));
          }
        }
        const auto allRan = [&] {
          for (uint32_t i = 0; i < burst; ++i) {
            if (items[i].runs.load(std::memory_order_acquire) == 0) return false;
          }
          return true;
        };
        // Looked for without sleeping, so that the next items come as soon as these have run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!allRan()) {
          if (std::chrono::steady_clock::now() > deadline) {
            ++stuck;
            items.release();
            return;
          }
          std::this_thread::yield();
        }
        // Around the time that an idle worker looks for work before it sleeps, or well after.
        switch (dice() % 4) {
          case 0:
            break;
          case 1: {  // Awake, as the worker may be.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::microseconds(dice() % 150);
            while (std::chrono::steady_clock::now() < until) {
            }
            break;
          }
          case 2:
            std::this_thread::sleep_for(std::chrono::microseconds(dice() % 100));
            break;
          default:
            std::this_thread::sleep_for(std::chrono::microseconds(200 + dice() % 300));
        }
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(stuck, 0);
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

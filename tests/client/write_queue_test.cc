/*
 * Checks that the write queue holds producers back when full, keeps the order of its jobs and runs
 * requests in parallel. The queues are static and not destroyed, so their worker threads can go on
 * using them after a test returns.
 */
#include "client/write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "base/no_destructor.h"
#include "support/wait_for.h"

namespace vesk::fs {
namespace {

// The write fails, yet the job must still be freed. Free stores its turn, counted from 1, so 0
// means not freed yet.
struct FailingJob final : WriteBuffer {
  FailingJob() : WriteBuffer(kFileWrite) {}
  int FlushWrite(JNIEnv**) override { return EIO; }
  void Free(JNIEnv*) override { turn = ++freed; }

  static inline std::atomic<int> freed = 0;
  std::atomic<int> turn = 0;
};

TEST(WriteQueueTest, AFullQueueHoldsWritersBackAndRunsEveryJobInOrder) {
  static NoDestructor<WriteQueue> queue;
  std::vector<FailingJob> jobs(WriteQueue::kFullAbove + 1);
  // No worker runs yet, so nothing drains, and only the last job takes the queue over its limit.
  for (FailingJob& job : jobs) EXPECT_EQ(queue->Enq(&job), &job == &jobs.back());

  std::latch waiting(1);
  std::thread writer([&] {
    waiting.count_down();
    queue->Wait();
    EXPECT_FALSE(queue->IsFull());
  });
  waiting.wait();
  // Starting the workers only now lets the waiting writer through.
  queue->Init(/*numThreads=*/0, /*restrictStackSize=*/true);
  writer.join();

  ASSERT_TRUE(test::WaitFor([&] { return jobs.back().turn != 0; }));
  for (size_t i = 0; i < jobs.size(); ++i) ASSERT_EQ(jobs[i].turn, i + 1);
}

TEST(WriteQueueTest, RequestsRunSideBySideWhetherOrNotAnyoneWaits) {
  static NoDestructor<WriteQueue> queue;
  queue->Init(2, true);
  // Each request waits for the other, so a single worker would hang here. The latch is static
  // because nobody waits for the first request, which may outlast the test.
  static std::latch bothRun(2);
  queue->ScheduleAsyncRequest([](JNIEnv*) { bothRun.arrive_and_wait(); });
  int result = 0;
  queue
      ->ScheduleAsyncRequest([&](JNIEnv*) {
        bothRun.arrive_and_wait();
        result = 42;
      })
      ->WaitOnCompletion();
  EXPECT_EQ(result, 42);
}

}  // namespace
}  // namespace vesk::fs

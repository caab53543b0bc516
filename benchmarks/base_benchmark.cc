// The dispatch queues, slabs and arenas, each against what the standard library would offer.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/arena.h"
#include "base/clock.h"
#include "base/dispatch.h"
#include "base/intrusive_list.h"
#include "base/slab.h"
#include "support/compare.h"
#include "support/heap_use.h"

namespace vesk::fs::bench {
namespace {

// Times the dispatch queue, the slab, the arena and the clock in one process, each beside a plain
// standard-library equivalent. The dispatch comparison goes first and first asks whether posting
// stayed off the heap. That one answer travels back through main into the exit status, so the
// later comparisons run whatever it was and do not alter it.
constexpr int kBurst = 31;

void Callback(void* arg, int /*err*/) { DoNotOptimize(arg); }

// Posts as another instance would, which takes the path between threads.
void PostAndRunBurst() {
  // Static storage gives each post a work area of its own without an allocation that the heap
  // check would count.
  static std::array<GlobalDispatchWA, kBurst> work_areas;
  for (GlobalDispatchWA& wa : work_areas) {
    GlobalDispatch::ExecuteAt(1, 0, GlobalDispatch::CpuQ_Rpc, Callback, &wa, 0, 0, &wa);
  }
  GlobalDispatch::Dispatch(false);
}

void PostAndRunBurstOnALockedDeque() {
  static std::mutex mutex;
  static std::deque<std::function<void()>> queue;
  for (int i = 0; i < kBurst; ++i) {
    const std::lock_guard lock(mutex);
    // The static queue needs no capture, so the closure holds just one int.
    queue.emplace_back([i] { Callback(&queue, i); });
  }
  std::unique_lock lock(mutex);
  // Takes the whole batch under one lock and leaves an empty deque for the next burst. The
  // callbacks run after the unlock, so that they never hold up a poster.
  const auto batch = std::exchange(queue, {});
  lock.unlock();
  for (const auto& callback : batch) callback();
}

// Returns whether posting stayed off the heap.
bool CompareDispatch() {
  // Dispatch is given no queue to run, so this thread must be assigned one before the first burst.
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc, 0);
  const bool offTheHeap = StaysOffTheHeap("Posting to a dispatch queue", PostAndRunBurst);

  Compare({"dispatch post and run / locked deque", "calls"}, Repeating(kBurst, PostAndRunBurst),
          Repeating(kBurst, PostAndRunBurstOnALockedDeque));
  return offTheHeap;
}

void CompareAllocators() {
  struct Record : StackNode {
    // Fills the record up to 128 bytes: an 8-byte StackNode would leave 120 for the payload.
    char payload[128 - sizeof(StackNode)];
  };
  Slab<Record> slab("Record");
  Compare({"slab / new and delete", "objects", 1},
          Repeating(1,
                    [&] {
                      Record* record = slab.Alloc();
                      DoNotOptimize(record);
                      slab.Free(record);
                    }),
          Repeating(1, [] { DoNotOptimize(std::make_unique_for_overwrite<Record>()); }));

  constexpr int kObjects = 1000;
  constexpr size_t kObjectSize = 40;
  Compare({"arena / new and delete", "objects", 1},
          Repeating(kObjects,
                    [] {
                      // Built anew each round, so that releasing its memory is timed as well.
                      Arena arena;
                      for (int i = 0; i < kObjects; ++i)
                        DoNotOptimize(arena.AllocateAligned(kObjectSize));
                    }),
          Repeating(kObjects, [] {
            // Holds all 1000 objects until the round ends, as the arena does. Freeing each at once
            // would let the allocator hand the same block out again.
            std::array<std::unique_ptr<char[]>, kObjects> objects;
            for (auto& object : objects) object.reset(new char[kObjectSize]);
            DoNotOptimize(objects);
          }));
}

void CompareClock() {
  // A goal of 0.8 lets a read take up to 1.25 times as long as the system clock's.
  Compare({"clock / system clock", "reads", 0.8}, Repeating(1, [] { DoNotOptimize(WallMicros()); }),
          Repeating(1, [] { DoNotOptimize(std::chrono::system_clock::now()); }));
}

}  // namespace
}  // namespace vesk::fs::bench

int main() {
  // The C library's locks skip their atomic instructions until a process has had a second thread.
  std::thread([] {}).join();

  const bool ok = vesk::fs::bench::CompareDispatch();
  vesk::fs::bench::CompareAllocators();
  vesk::fs::bench::CompareClock();
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

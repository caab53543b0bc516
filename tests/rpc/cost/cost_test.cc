// What the transport spends on a call, and on no call.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "../rpc_fixture.h"
#include "base/stats.h"

namespace {
// Counts for the whole process, the transport's threads included, hence atomic.
std::atomic<uint64_t> allocations = 0;
}

// Replaces the global operator. The standard array form calls it too, while direct calls of malloc
// are not counted.
void* operator new(size_t size) {
  ++allocations;
  if (void* memory = std::malloc(size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace vesk::fs::test {
namespace {

using CostTest = RpcTest;

TEST_F(CostTest, WarmCallAllocatesNothingAndPokesAtMostOnce) {
  TestServer server;
  RpcBinding* binding = Bind(server.port());
  TestRequest request;
  TestReply reply;
  char bytes[3000] = {};
  const iovec buffer = {bytes, sizeof(bytes)};
  const BulkData shapes[] = {{}, {.request = {&buffer, 1}, .reply = {&buffer, 1}}};
  // A failed assertion returns from this lambda only. Even calls carry no bulk data, odd ones 3000
  // bytes each way.
  const auto call = [&](int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_EQ(
          RpcThr::SendRequest(binding, kTestProgram, EchoProc, request, &reply, shapes[i % 2]), 0);
    }
  };
  // Warms up: connecting and first-time allocations fall before the counters are read.
  call(100);

  const uint64_t allocationsBefore = allocations;
  const uint64_t pokesBefore = serverStats(0).rpc.pokes;
  call(500);
  EXPECT_EQ(allocations - allocationsBefore, 0u);
  // 500 calls, so one poke per call at most.
  EXPECT_LE(serverStats(0).rpc.pokes - pokesBefore, 500u);
}

TEST_F(CostTest, IdleProcessWakesOnlyForItsTimer) {
  TestServer server;
  ASSERT_EQ(Call(Bind(server.port())).err, 0);

  rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  const Deadline start = MonotonicClock::now();
  SleepFor(5 * kTick);
  getrusage(RUSAGE_SELF, &after);
  // A sanitizer has a timer of its own.
  const long ticks = (MonotonicClock::now() - start) / kTick;
  // RUSAGE_SELF sums all threads. The limit follows the time that really passed: after 5 ticks it
  // is 20 voluntary switches, two per tick and 10 to spare.
  EXPECT_LE(after.ru_nvcsw - before.ru_nvcsw, 2 * ticks + 10);
}

}  // namespace
}  // namespace vesk::fs::test

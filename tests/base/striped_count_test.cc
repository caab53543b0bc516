#include "base/striped_count.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace vesk::fs {
namespace {

// More threads than stripes, so that stripes are shared, each adding and taking away, mostly less
// than a step at a time: the stripes and the total together hold every change, and the total
// alone stays within the slack that callers use to skip reading the stripes.
TEST(StripedCount, ChangesOfManyThreadsSumExactlyAndTheTotalStaysWithinTheSlack) {
  constexpr int64_t kStep = 100;
  constexpr int kThreads = 3 * StripedCount::kStripes;
  StripedCount count(kStep);
  std::vector<int64_t> sums(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint32_t r = 2654435761u * (t + 1);
      for (int i = 0; i < 20000; ++i) {
        r = r * 1103515245u + 12345u;
        const int64_t delta = static_cast<int64_t>((r >> 8) % 260) - 99;  // -99 to 160.
        count.Add(delta);
        sums[t] += delta;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int64_t sum = 0;
  for (int64_t s : sums) sum += s;
  EXPECT_EQ(count.Exact(), sum);
  EXPECT_LT(count.Exact() - count.Rough(), count.Slack());
  EXPECT_GT(count.Exact() - count.Rough(), -count.Slack());
}

}  // namespace
}  // namespace vesk::fs

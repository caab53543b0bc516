// A count that many threads change all the time and that is read mostly to learn whether it is
// near a limit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/mutex.h"

namespace vesk::fs {

// Each thread adds into a stripe of its own cache line, and a stripe hands what it holds on to the
// shared total only once that reaches `step` either way, so that threads on different cores do not
// pass one cache line between them at every change. The total read alone is within `Slack()` of
// the count while no single change is larger than the step; the exact count reads every stripe.
//
// Thread-safe. The count seen while other threads change it is that of some moment close to the
// read, as with one atomic read without ordering.
class StripedCount {
 public:
  static constexpr size_t kStripes = 16;

  // A step below 1 counts every change into the total.
  explicit StripedCount(int64_t step = 1) { SetStep(step); }
  StripedCount(const StripedCount&) = delete;
  StripedCount& operator=(const StripedCount&) = delete;

  // Before the count is shared.
  void SetStep(int64_t step) { step_ = step < 1 ? 1 : step; }

  void Add(int64_t delta) {
    if (delta >= step_ || delta <= -step_) {
      total_.fetch_add(delta, std::memory_order_relaxed);
      return;
    }
    std::atomic<int64_t>& stripe = stripes_[ThreadStripe(kStripes)].count;
    const int64_t held = stripe.fetch_add(delta, std::memory_order_relaxed) + delta;
    if (held >= step_ || held <= -step_) {
      total_.fetch_add(stripe.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    }
  }

  // The total without the stripes: one read of a line that changes once every `step`.
  int64_t Rough() const { return total_.load(std::memory_order_relaxed); }
  // How far Rough() may be from the count: each stripe holds less than two steps (one below the
  // step before a change, and the change), but for the moment that two threads of one stripe
  // change it at once.
  int64_t Slack() const { return 2 * step_ * static_cast<int64_t>(kStripes); }
  int64_t Exact() const {
    int64_t sum = total_.load(std::memory_order_relaxed);
    for (const Stripe& stripe : stripes_) sum += stripe.count.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Stripe {
    std::atomic<int64_t> count = 0;
  };

  int64_t step_ = 1;
  alignas(64) std::atomic<int64_t> total_ = 0;
  Stripe stripes_[kStripes];
};

}  // namespace vesk::fs

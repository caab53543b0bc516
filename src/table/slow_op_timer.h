// Times an operation for the slow-operation lines; it costs a clock read only when they are on.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"
#include "client/settings.h"

namespace vesk::fs {

class SlowOpTimer {
 public:
  SlowOpTimer()
      : on_(Settings().slowOpsTraceThreshold > 0),
        start_(on_ ? MonotonicClock::now() : MonotonicClock::time_point()) {}

  // The milliseconds taken when they reach the threshold, else -1.
  int64_t SlowMs() const {
    if (!on_) return -1;
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicClock::now() - start_)
            .count();
    return ms >= Settings().slowOpsTraceThreshold ? ms : -1;
  }

 private:
  const bool on_;
  const MonotonicClock::time_point start_;
};

}  // namespace vesk::fs

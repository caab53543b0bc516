#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/time_units.h"

namespace vesk::fs {

// The clock by which cached pages and idle buffers age.
inline uint64_t CurrentSecond() { return MonotonicMillis() / kMillisPerSecond; }

}  // namespace vesk::fs

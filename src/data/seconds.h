#pragma once

#include <cstdint>

#include "base/clock.h"

namespace vesk::fs {

// The clock by which cached pages and idle buffers age.
inline uint64_t CurrentSecond() { return MonotonicMillis() / 1000; }

}  // namespace vesk::fs

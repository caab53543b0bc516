// For times that messages and C callers carry as plain numbers. Durations use std::chrono.
#pragma once

#include <cstdint>

namespace vesk::fs {

inline constexpr int64_t kMillisPerSecond = 1000;

}  // namespace vesk::fs

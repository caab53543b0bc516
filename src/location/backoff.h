// The pauses between tries of a call. Each sleeps on the calling thread; `numTries` counts from 1.
#pragma once

#include <cstdint>

namespace vesk::fs {

// A second for each try, at most 90; one second on a soft mount.
void RadiBackoff(int numTries, bool isHardMount);

// 15 seconds, then 5, then 3 from there on; one second on a soft mount.
void RadiBackoffDecreasing(int numTries, bool isHardMount);

// Two seconds, doubling with each try up to 180, on either kind of mount.
void GatewayBackoff(int numTries, bool isHardMount);

// The usual range of the pause below, which spreads the clients that have lost the same master.
inline constexpr uint64_t kMinRandomPauseMillis = 100;
inline constexpr uint64_t kMaxRandomPauseMillis = 500;

// A random number of milliseconds from `min` to `max`.
void RadiRandomMilliBackoff(uint64_t min, uint64_t max);

}  // namespace vesk::fs

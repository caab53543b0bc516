#include "location/backoff.h"

#include <algorithm>
#include <array>

#include "base/clock.h"
#include "base/random.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr int kSoftMountSeconds = 1;
constexpr int kMaxRadiSeconds = 90;

// The seconds for each try from the first; the last entry holds for all later tries.
constexpr std::array kDecreasingSeconds = {15, 5, 3};
constexpr std::array kGatewaySeconds = {2, 4, 8, 16, 32, 64, 128, 180};

template <size_t N>
int SecondsFor(int numTries, const std::array<int, N>& schedule) {
  return schedule[std::clamp<int>(numTries, 1, N) - 1];
}

void Pause(int numTries, bool isHardMount, int seconds) {
  TRACE(Cidcache, Debug,
        "RadiBackoff: numTries: %lld, isHardMount: %lld, Sleeping for %lld seconds", numTries,
        isHardMount, seconds);
  BackoffSleep(std::chrono::seconds(seconds));
}

}  // namespace

void RadiBackoff(int numTries, bool isHardMount) {
  Pause(numTries, isHardMount,
        isHardMount ? std::clamp(numTries, 0, kMaxRadiSeconds) : kSoftMountSeconds);
}

void RadiBackoffDecreasing(int numTries, bool isHardMount) {
  Pause(numTries, isHardMount,
        isHardMount ? SecondsFor(numTries, kDecreasingSeconds) : kSoftMountSeconds);
}

void GatewayBackoff(int numTries, bool isHardMount) {
  Pause(numTries, isHardMount, SecondsFor(numTries, kGatewaySeconds));
}

void RadiRandomMilliBackoff(uint64_t min, uint64_t max) {
  const uint64_t millis = RandomBetween(min, max);
  TRACE(Cidcache, Debug, "RadiRandomMilliBackoff: sleeping for %ld milli seconds", millis);
  BackoffSleep(std::chrono::milliseconds(millis));
}

}  // namespace vesk::fs

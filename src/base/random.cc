#include "base/random.h"

#include <sys/random.h>

#include <random>

#include "base/clock.h"
#include "base/thread.h"

namespace vesk::fs {
namespace {

uint64_t Seed() {
  uint64_t seed;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == sizeof seed) return seed;
  return WallMicros() ^ GetMyThreadId() << 40;
}

}  // namespace

// SplitMix64: one word of state, where the standard's good engines put kilobytes in every thread.
uint64_t ThreadRandom::operator()() const {
  thread_local uint64_t state = Seed();
  uint64_t bits = state += 0x9e3779b97f4a7c15;
  bits = (bits ^ bits >> 30) * 0xbf58476d1ce4e5b9;
  bits = (bits ^ bits >> 27) * 0x94d049bb133111eb;
  return bits ^ bits >> 31;
}

uint64_t RandomBetween(uint64_t low, uint64_t high) {
  if (high <= low) return low;
  ThreadRandom generator;
  return std::uniform_int_distribution(low, high)(generator);
}

}  // namespace vesk::fs

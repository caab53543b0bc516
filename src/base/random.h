// Randomness for jitter, shuffles and ids; not for secrets. It leaves the host program's rand()
// sequence alone.
#pragma once

#include <cstdint>
#include <limits>

namespace vesk::fs {

// The calling thread's generator, as std::shuffle and the distributions take one.
struct ThreadRandom {
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() const;
};

// From `low` to `high`, both included.
uint64_t RandomBetween(uint64_t low, uint64_t high);

}  // namespace vesk::fs

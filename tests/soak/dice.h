#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <random>

namespace vesk::fs::soak {

// The random choices of one thread. The same seed and stream give the same choices.
class Dice {
 public:
  Dice(uint64_t seed, uint64_t stream) : engine_(std::mt19937_64(seed)() + stream) {}

  uint64_t Bits() { return engine_(); }
  size_t Below(size_t limit) { return engine_() % limit; }
  size_t Between(size_t min, size_t max) { return min + Below(max - min + 1); }
  bool OneIn(size_t chances) { return Below(chances) == 0; }

  template <typename Range>
  auto& Among(Range& range) {
    return *std::next(std::begin(range), static_cast<ptrdiff_t>(Below(std::size(range))));
  }
  template <typename T>
  T OneOf(std::initializer_list<T> values) {
    return Among(values);
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace vesk::fs::soak

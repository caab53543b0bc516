// Speed as a ratio to a baseline that is timed in the same run, since machines are noisy.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vesk::fs::bench {

using benchmark::ClobberMemory;
using benchmark::DoNotOptimize;

// Takes one measurement and returns a rate: units a second, more being better.
using Measurement = std::function<double()>;

// The seconds that one run of `work` takes.
template <typename Work>
double Seconds(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Repeats `step`, which does `units` of work (bytes, calls), for a fifth of a second.
template <typename Step>
Measurement Repeating(double units, Step step) {
  return [=]() mutable {
    double seconds = 0;
    uint64_t steps = 0;
    for (uint64_t batch = 1; seconds < 0.2; steps += batch, batch += batch / 2 + 1) {
      seconds += Seconds([&] {
        for (uint64_t i = 0; i < batch; ++i) step();
      });
    }
    return units * static_cast<double>(steps) / seconds;
  };
}

struct Comparison {
  std::string_view figure;  // What is measured, and against what.
  std::string_view unit;    // "B", "calls", ...
  double goal = 0;          // The least ratio that is good enough; 0 for none.
  int rounds = 5;
};

// The most memory that this process has had resident, in MiB: its own, from its exec() on, without
// what the parent that forked it had.
double PeakResidentMiB();

// For a profiler: `rounds` measurements, each on a line of its own: the rate, and the CPU seconds
// of this process (not a stand-in's) that the round took.
void PrintRounds(const Measurement& measurement, int rounds);

// Takes both measurements in turn and prints their medians as a row of scripts/bench's table.
void Compare(const Comparison& comparison, const Measurement& measured,
             const Measurement& baseline);

}  // namespace vesk::fs::bench

/*
 * Runs rate measurements in rounds and prints what they gave to stdout. Compare alternates the
 * baseline with the measured work, so that both meet much the same load on the machine, and
 * reduces the rounds to medians in one table row. PrintRounds runs a single measurement and sets
 * its rate beside the CPU time it used. The peak memory figure is read from the kernel's status
 * text for the process.
 */
#include "support/compare.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace vesk::fs::bench {
namespace {

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  // An even count gives the higher of the two middle values; an empty vector has no element to
  // read here.
  return values[values.size() / 2];
}

std::string RateText(double rate, std::string_view unit) {
  const char* prefix = "";
  // Divides until the rate is below 1000 or the prefixes run out: 1234567 is divided twice and
  // prints as 1.23M.
  for (const char* larger : {"k", "M", "G"}) {
    if (rate < 1000) break;
    rate /= 1000;
    prefix = larger;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g%s ", rate, prefix);
  return text + std::string(unit) + "/s";
}

}  // namespace

void PrintRounds(const Measurement& measurement, int rounds) {
  const auto cpu = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  for (int i = 0; i < rounds; ++i) {
    const double start = cpu();
    const double rate = measurement();
    std::printf("%.0f %.3f\n", rate, cpu() - start);
  }
}

void Compare(const Comparison& comparison, const Measurement& measured,
             const Measurement& baseline) {
  std::vector<double> rates, baseline_rates, ratios;
  for (int round = 0; round < comparison.rounds; ++round) {
    baseline_rates.push_back(baseline());
    rates.push_back(measured());
    ratios.push_back(rates.back() / baseline_rates.back());
  }
  // The median of the rounds' own ratios, which can differ from the ratio of the two medians
  // printed beside it.
  const double ratio = Median(ratios);
  std::printf("| %s | %s | %s | %.2f |", std::string(comparison.figure).c_str(),
              RateText(Median(rates), comparison.unit).c_str(),
              RateText(Median(baseline_rates), comparison.unit).c_str(), ratio);
  if (comparison.goal > 0) {
    std::printf(" ≥ %.2f | %s |\n", comparison.goal, ratio >= comparison.goal ? "met" : "missed");
  } else {
    std::printf(" | |\n");
  }
  std::fflush(stdout);
}

double PeakResidentMiB() {
  std::ifstream status("/proc/self/status");
  double kibibytes = 0;
  for (std::string word; status >> word && word != "VmHWM:";) {
  }
  status >> kibibytes;
  return kibibytes / 1024;
}

}  // namespace vesk::fs::bench

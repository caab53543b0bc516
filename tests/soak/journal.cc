#include "soak/journal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <utility>

#include "base/string_printf.h"

namespace vesk::fs::soak {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr size_t kStepsKept = 60;
constexpr size_t kStepsOfBystanders = 6;

// Real time. A step takes milliseconds; the rest is for a machine that is busy with other things.
constexpr std::chrono::seconds kLongestStep = 90s;

struct Registry {
  std::recursive_mutex mutex;
  std::list<const Journal*> journals;
  std::string run;
} registry;

}  // namespace

Journal::Journal(std::string name) : name_(std::move(name)) {
  const std::lock_guard lock(registry.mutex);
  registry.journals.push_back(this);
}

Journal::~Journal() {
  const std::lock_guard lock(registry.mutex);
  registry.journals.remove(this);
}

void Journal::Note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string step = StringVPrintf(format, args);
  va_end(args);

  const std::lock_guard lock(mutex_);
  if (steps_.size() == kStepsKept) steps_.pop_front();
  steps_.push_back(std::move(step));
  busySince_ = steady_clock::now();
}

void Journal::Rest() {
  const std::lock_guard lock(mutex_);
  busySince_ = TimePoint::max();
}

Journal::TimePoint Journal::busySince() const {
  const std::lock_guard lock(mutex_);
  return busySince_;
}

void Journal::Fail(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  const std::string fault = StringVPrintf(format, args);
  va_end(args);

  const std::lock_guard lock(registry.mutex);
  // The verdict comes first, for a reader who sees only the head of a long report, and again last.
  const std::string verdict =
      StringPrintf("FAILED (%s): %s: %s\n", registry.run.c_str(), name_.c_str(), fault.c_str());
  fputs(verdict.c_str(), stdout);
  for (const Journal* other : registry.journals) {
    if (other != this) other->Print(kStepsOfBystanders);
  }
  Print(kStepsKept);
  fputs(verdict.c_str(), stdout);
  fflush(stdout);
  std::_Exit(EXIT_FAILURE);  // The other threads are in the middle of their calls.
}

void Journal::Print(size_t steps) const {
  const std::lock_guard lock(mutex_);
  printf("%s, %s:\n", name_.c_str(), busySince_ == TimePoint::max() ? "at rest" : "busy");
  for (size_t i = steps_.size() - std::min(steps, steps_.size()); i < steps_.size(); ++i) {
    printf("  %s\n", steps_[i].c_str());
  }
}

Watchdog::Watchdog(std::string run) {
  registry.run = std::move(run);
  thread_ = std::jthread(Watch);
}

void Watchdog::Watch(const std::stop_token& stop) {
  for (; !stop.stop_requested(); std::this_thread::sleep_for(100ms)) {
    const std::lock_guard lock(registry.mutex);
    for (const Journal* journal : registry.journals) {
      if (journal->busySince() < steady_clock::now() - kLongestStep) {
        journal->Fail("has hung in its last step for %ld s", kLongestStep.count());
      }
    }
  }
}

}  // namespace vesk::fs::soak

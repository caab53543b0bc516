// What each thread has done last, for the report of a failure or a hang.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace vesk::fs::soak {

// The last steps of one thread. Thread-safe; made and destroyed by the main thread.
class Journal {
 public:
  explicit Journal(std::string name);
  ~Journal();

  // Records the step that begins now. The watchdog expects another, or Rest, to follow.
  [[gnu::format(printf, 2, 3)]] void Note(const char* format, ...);
  void Rest();

  // Ends the process with a report of the run, the fault, and every thread's last steps.
  [[noreturn, gnu::format(printf, 2, 3)]] void Fail(const char* format, ...) const;

 private:
  friend class Watchdog;
  using TimePoint = std::chrono::steady_clock::time_point;

  void Print(size_t steps) const;
  TimePoint busySince() const;

  const std::string name_;
  mutable std::mutex mutex_;
  std::deque<std::string> steps_;
  TimePoint busySince_ = TimePoint::max();
};

// While it lives, a step that does not end fails the run, and gdb, where there is one, writes what
// every thread of the soak and of its stand-in waits for to standard error. There is one.
class Watchdog {
 public:
  // `run` tells the reader of a report how to repeat the run.
  explicit Watchdog(std::string run);

 private:
  static void Watch(const std::stop_token& stop);

  std::jthread thread_;
};

}  // namespace vesk::fs::soak

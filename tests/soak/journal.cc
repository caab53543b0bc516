#include "soak/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <string>
#include <utility>
#include <vector>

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

// The processes that this one has started (the stand-in cluster), from the children of each thread.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  closedir(tasks);
  return children;
}

// What every thread of this process and of the stand-in waits for, as gdb shows it, on standard
// error: a hang is traced where it happened. Returns false when gdb cannot be run.
bool WriteStacks() {
  (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
  std::vector<pid_t> processes = {getpid()};
  for (const pid_t child : Children()) processes.push_back(child);
  fflush(stderr);
  bool written = false;
  for (const pid_t process : processes) {
    const std::string pid = std::to_string(process);
    const char* arguments[] = {
        "gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t gdb = 0;
    const int err =
        posix_spawnp(&gdb, "gdb", &actions, nullptr, const_cast<char**>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return false;
    int status = 0;
    written = waitpid(gdb, &status, 0) == gdb && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return written;
}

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
        const bool traced = WriteStacks();
        journal->Fail(
            "has hung in its last step for %ld s%s", kLongestStep.count(),
            traced ? " (the stacks of its threads and the stand-in's are in the log)" : "");
      }
    }
  }
}

}  // namespace vesk::fs::soak

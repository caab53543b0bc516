#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace vesk::fs::test {

// Threads of this process that carry `name`, or -1 when they cannot be listed.
inline int ThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++count;
  }
  closedir(dir);
  return count;
}

// Whether the thread is blocked in a futex wait: a lock or a condition variable.
inline bool SleepsOnFutex(pid_t tid) {
  std::ifstream syscallFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  syscallFile >> number;
  return number == SYS_futex;
}

// Whether every thread that carries `name`, and at least one, sleeps in a futex wait with a time
// limit: a timed condition wait, where a thread that waits for a lock has no limit.
inline bool AllSleepInTimedWaits(const std::string& name) {
  int sleeping = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text != name) continue;
    // The call's number, then its arguments: the futex word, the operation, the value, the limit.
    std::ifstream syscallFile(task + "/syscall");
    long number = -1;
    unsigned long word = 0;
    unsigned long operation = 0;
    unsigned long value = 0;
    unsigned long limit = 0;
    syscallFile >> number >> std::hex >> word >> operation >> value >> limit;
    if (!syscallFile || number != SYS_futex || limit == 0) {
      sleeping = -1;
      break;
    }
    ++sleeping;
  }
  closedir(dir);
  return sleeping > 0;
}

// Every consumer thread has ended, the deletion's own among them.
inline bool NoConsumerThreads() {
  for (const char* name : {"vesk-commit", "vesk-subrefresh", "vesk-heartbeat", "vesk-topicscan",
                           "vesk-fetcher", "vesk-consclose"}) {
    if (ThreadsNamed(name) != 0) return false;
  }
  return true;
}

}  // namespace vesk::fs::test

/*
 * Counts this process's threads by the name in their /proc/self/task comm files; NoConsumerThreads
 * applies that count to six names.
 */
#include "support/threads.h"

#include <dirent.h>

#include <fstream>

namespace vesk::fs::test {

int ThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    // A thread that has just ended leaves text empty, which matches no real name.
    std::getline(comm, text);
    if (text == name) ++count;
  }
  closedir(dir);
  return count;
}

bool NoConsumerThreads() {
  for (const char* name : {"vesk-commit", "vesk-subrefresh", "vesk-heartbeat", "vesk-topicscan",
                           "vesk-fetcher", "vesk-consclose"}) {
    // A failed listing gives -1, which also answers false.
    if (ThreadsNamed(name) != 0) return false;
  }
  return true;
}

}  // namespace vesk::fs::test

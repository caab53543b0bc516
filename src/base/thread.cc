/*
 * Asks the kernel for the calling thread's id and sets the thread's name.
 */
#include "base/thread.h"

#include <pthread.h>
#include <unistd.h>

namespace vesk::fs {

uint64_t GetMyThreadId() {
  thread_local uint64_t id = 0;
  if (id == 0) id = gettid();
  return id;
}

void SetMyThreadName(std::string_view name) {
  // Zeroed and filled to 15 bytes at most, so it ends in a NUL.
  char cut[16] = {};
  name.copy(cut, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace vesk::fs

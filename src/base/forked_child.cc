/*
 * Installs a fork handler that sets a flag in the child, which RefusedInForkedChild later tests to
 * turn calls away with a message.
 */
#include "base/forked_child.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vesk::fs {
namespace forked_child_internal {
constinit std::atomic<bool> inForkedChild = false;
}  // namespace forked_child_internal

namespace {

void MarkChild() { forked_child_internal::inForkedChild.store(true, std::memory_order_relaxed); }

}  // namespace

void WatchForFork() {
  static std::once_flag once;
  // Registered once, because pthread_atfork adds a handler at each call and offers no way to
  // remove one.
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, MarkChild); });
}

bool RefusedInForkedChild(const char* call) {
  if (!InForkedChild()) return false;
  char line[256];
  const int length = snprintf(line, sizeof line,
                              "%s refused in process %d: it is a child of fork(), which has the "
                              "parent's connections but not the library's threads that serve "
                              "them; a program that it exec()s may connect anew\n",
                              call, static_cast<int>(getpid()));
  if (length > 0) {
    // snprintf returns the length of the whole text even when it was cut: a result of 300 writes
    // the 255 characters that fit.
    const size_t size = static_cast<size_t>(length) < sizeof line ? length : sizeof line - 1;
    (void)!write(STDERR_FILENO, line, size);
  }
  return true;
}

}  // namespace vesk::fs

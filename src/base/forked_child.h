// The child of a fork() made after the library started its threads.
//
// fork() copies only the thread that calls it. The child holds the parent's connections, queues
// and handles, but not the RPC thread, the write queue's threads or the worker pools that would
// carry its work out, so a call that waited on them would wait for ever. Every door by which a
// caller's handle or call comes in asks RefusedInForkedChild first, and such a child's calls fail
// at once. The child touches none of the parent's sockets or threads; it may still exit.
#pragma once

#include <atomic>

namespace vesk::fs {

// From now on the child of a fork is told apart. Called once the first thread of the library runs;
// a child forked before that has no state of the parent's and works as any process does.
void WatchForFork();

namespace forked_child_internal {
extern std::atomic<bool> inForkedChild;
}  // namespace forked_child_internal

// Whether this process is such a child. A load, since every call at the door asks.
inline bool InForkedChild() {
  return forked_child_internal::inForkedChild.load(std::memory_order_relaxed);
}

// In such a child: writes one line to standard error, saying that `call` cannot be carried out
// and why, and returns true. Takes no lock, since a lock may have been held by a thread that the
// child does not have.
bool RefusedInForkedChild(const char* call);

}  // namespace vesk::fs

#pragma once

#include <cerrno>
#include <new>

namespace vesk::fs {

// The result of `work`, or `failure` when memory runs out in it. For work that others wait for, and
// for the library's own threads, where an exception would end the host.
template <typename Work>
int UnlessOutOfMemory(Work work, int failure = ENOMEM) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return failure;
  }
}

}  // namespace vesk::fs

#pragma once

#include <atomic>
#include <cstdint>

#include "base/dispatch.h"
#include "base/mutex.h"
#include "base/unique_fd.h"

namespace vesk::fs {

// Wakes an event loop by sending an empty frame to its own listening port. At most one is under way
// at a time. Thread-safe.
class LoopWaker final : public QueueWaker {
 public:
  LoopWaker(int iid, uint16_t port, bool securePrefix)
      : iid_(iid), port_(port), securePrefix_(securePrefix) {}

  void Poke() override EXCLUDES(pokeMtx_);
  // The loop has read the frame, and will run its queue before it sleeps again.
  void Woken() { poked_ = false; }

 private:
  bool SendWakeupFrame() REQUIRES(pokeMtx_);

  const int iid_;
  const uint16_t port_;
  const bool securePrefix_;
  std::atomic<bool> poked_ = false;
  Mutex pokeMtx_;
  UniqueFd wakeupSock_ GUARDED_BY(pokeMtx_);
};

}  // namespace vesk::fs

// The base of every streams object that crosses the C interfaces; its address is the handle.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/handle_registry.h"

namespace vesk::fs {

// Each kind of object carries its own mark, cleared at destruction, which tells a reader of memory
// (a debugger, a core file) what kind of object lies there. It is never taken as proof that an
// address is a live object, since freed or made-up memory may hold any mark: the entry points
// look their handles up in the registry of handles (base/handle_registry.h), in whose handle memory
// every such object is made.
class TovrinMagic : public HandleMemory {
 public:
  static constexpr int32_t kConfigMagic = 0x11111111;
  static constexpr int32_t kTopicFeedMagic = 0x22222222;
  static constexpr int32_t kConsumerMagic = 0x33333333;
  static constexpr int32_t kProducerMagic = 0x55555555;
  static constexpr int32_t kAdminMagic = 0;

  explicit TovrinMagic(int32_t magic) : magic_(magic) {}
  TovrinMagic(const TovrinMagic&) = delete;
  TovrinMagic& operator=(const TovrinMagic&) = delete;
  virtual ~TovrinMagic() { magic_.store(0, std::memory_order_relaxed); }

  int32_t magic() const { return magic_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> magic_;
};

}  // namespace vesk::fs

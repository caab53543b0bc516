// The base of every streams object that crosses the C interfaces.
#pragma once

#include <atomic>
#include <cstdint>

namespace vesk::fs {

// Each kind of object sets its own magic and destruction clears it, so that a C entry point can
// refuse a pointer that is not a live object of the kind it expects. A closing object clears its
// magic while callbacks on other threads may still check it, so it is read and written whole.
class TovrinMagic {
 public:
  static constexpr int32_t kConfigMagic = 0x11111111;
  static constexpr int32_t kTopicFeedMagic = 0x22222222;
  static constexpr int32_t kConsumerMagic = 0x33333333;
  static constexpr int32_t kProducerMagic = 0x55555555;
  static constexpr int32_t kAdminMagic = 0;

  explicit TovrinMagic(int32_t magic) : magic_(magic) {}
  TovrinMagic(const TovrinMagic&) = delete;
  TovrinMagic& operator=(const TovrinMagic&) = delete;
  virtual ~TovrinMagic() { SetMagic(0); }

  int32_t magic() const { return magic_.load(std::memory_order_relaxed); }
  bool HasMagic(int32_t magic) const { return this->magic() == magic; }

 protected:
  void SetMagic(int32_t magic) { magic_.store(magic, std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> magic_;
};

}  // namespace vesk::fs

#pragma once

#include <cstdint>

namespace vesk::fs::test {

// Moves this process, and those it starts, into a network namespace whose loopback device has as
// many further addresses as the transport uses. It needs no privileges, but a single thread.
class OwnNetwork {
 public:
  static constexpr int kAddresses = 11;

  OwnNetwork();

  bool entered() const { return entered_; }
  static constexpr uint32_t Address(int index) { return 0xc0a80001 + (index << 8); }

 private:
  const bool entered_;
};

}  // namespace vesk::fs::test

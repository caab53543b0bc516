#pragma once

#include <chrono>
#include <thread>

namespace vesk::fs::test {

// Polls until `condition` holds. The limit is real time and only ends a test that has failed.
template <typename Condition>
[[nodiscard]] bool WaitFor(Condition condition,
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vesk::fs::test

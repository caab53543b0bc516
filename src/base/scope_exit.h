#pragma once

#include <utility>

namespace vesk::fs {

// Runs an action at the end of the scope, unless cancelled.
//
//   ScopeExit undo([&] { table.Remove(key); });
template <typename Action>
class ScopeExit {
 public:
  [[nodiscard]] explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) action_();
  }

  void Cancel() { armed_ = false; }

 private:
  Action action_;
  bool armed_ = true;
};

}  // namespace vesk::fs

#pragma once

#include <utility>

namespace vesk::fs {

// Marks the thread, for the scope's lifetime, as running callbacks of `owner` (a table, a producer,
// a consumer). A call that would wait for those callbacks to end asks `OnThisThread` and refuses,
// rather than waiting for itself. Scopes nest, since a callback's call may run callbacks of another
// owner; `Kind` keeps the scopes of different jobs apart when two share an owner type.
//
// Not shared between threads: each thread sees only its own scopes.
template <typename Owner, typename Kind = Owner>
class CallbackScope {
 public:
  explicit CallbackScope(const Owner* owner)
      : owner_(owner), outer_(std::exchange(innermost_, this)) {}
  ~CallbackScope() { innermost_ = outer_; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  // Whether this thread is inside a scope of `owner`.
  static bool OnThisThread(const Owner* owner) {
    for (const CallbackScope* scope = innermost_; scope != nullptr; scope = scope->outer_) {
      if (scope->owner_ == owner) return true;
    }
    return false;
  }

 private:
  const Owner* const owner_;
  const CallbackScope* const outer_;
  static inline thread_local const CallbackScope* innermost_ = nullptr;
};

}  // namespace vesk::fs

#pragma once

#include <atomic>
#include <utility>

#include "base/mutex.h"

namespace vesk::fs {

// The state that a higher layer keeps inside a TulmClient or an Inode. It is made on first use, so
// an object that the layer never touches pays nothing, and `T` need only be complete there: the
// holder is built and destroyed by code that knows nothing of the layer.
//
// Thread-safe, except that nobody may use the state during Reset or destruction.
template <typename T>
class LayerState {
 public:
  LayerState() = default;
  LayerState(const LayerState&) = delete;
  LayerState& operator=(const LayerState&) = delete;
  ~LayerState() { Reset(); }

  // Null until the state has been made.
  T* get() const { return state_.load(std::memory_order_acquire); }

  // The state, built from `args` if there is none yet. `Concrete` is T or derives from it, and is
  // the same in every call.
  template <typename Concrete = T, typename... Args>
  Concrete& GetOrCreate(Args&&... args) EXCLUDES(creationMutex_) {
    if (get() == nullptr) [[unlikely]] {
      MutexLock lock(creationMutex_);
      if (get() == nullptr) {
        destroy_ = [](T* state) { delete static_cast<Concrete*>(state); };
        state_.store(new Concrete(std::forward<Args>(args)...), std::memory_order_release);
      }
    }
    return static_cast<Concrete&>(*get());
  }

  // The state stays reachable while its destructor runs, for the threads that it waits for.
  void Reset() {
    if (T* state = get()) {
      destroy_(state);
      state_.store(nullptr, std::memory_order_release);
    }
  }

 private:
  std::atomic<T*> state_ = nullptr;
  void (*destroy_)(T*) = nullptr;
  Mutex creationMutex_;
};

}  // namespace vesk::fs

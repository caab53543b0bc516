// The reference count of a producer's send buffer, which topic-partition handles cache.
#pragma once

#include <atomic>
#include <cstdint>

#include "client/jni_types.h"

namespace vesk::fs {

// A buffer lives while anybody holds a reference: its producer's topic entry, each handle that
// caches it, each flush job. Dropping the last one closes it, on the thread that dropped it, which
// may need a Java environment for the callbacks of its last records.
class RefCountedSendBuffer {
 public:
  RefCountedSendBuffer() = default;
  RefCountedSendBuffer(const RefCountedSendBuffer&) = delete;
  RefCountedSendBuffer& operator=(const RefCountedSendBuffer&) = delete;

  void IncRefCount() { refCount_.fetch_add(1, std::memory_order_relaxed); }

  // A reference only while somebody else still holds one: for holders that found the buffer
  // without owning a reference to it.
  bool TryIncRefCount() {
    uint32_t count = refCount_.load(std::memory_order_relaxed);
    while (count != 0) {
      if (refCount_.compare_exchange_weak(count, count + 1, std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  }

  void DecRefCount(JNIEnv* env) {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) LastReferenceDropped(env);
  }

  uint32_t refCount() const { return refCount_.load(std::memory_order_acquire); }

 protected:
  ~RefCountedSendBuffer() = default;

  // Closes the buffer and frees it.
  virtual void LastReferenceDropped(JNIEnv* env) = 0;

 private:
  std::atomic<uint32_t> refCount_ = 0;
};

}  // namespace vesk::fs

// Free lists for the small records of an RPC server thread, so that steady traffic allocates
// nothing.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/dispatch.h"
#include "base/intrusive_list.h"

namespace vesk::fs {

class ThreadInfo;

// What all slabs share. Only the thread that made a slab uses it, so nothing is locked.
class BaseSlab {
 public:
  static constexpr int DefaultMaxFreeSize = 1 << 20;  // Bytes of objects kept for reuse.
  static constexpr int MaxSlabNameLen = 80;

  BaseSlab(const BaseSlab&) = delete;
  BaseSlab& operator=(const BaseSlab&) = delete;
  virtual ~BaseSlab();

  // Destroys every object on the free list.
  virtual void Shrink() = 0;
  // Lets a slab describe the operations in progress in its objects; none of the library's does.
  virtual void FillThreadInfos(std::vector<ThreadInfo*>* /*infos*/) {}

  // Sets the bytes that one object counts for against the free list's limit.
  void SetSize(int size);

  // The slabs made by the dispatcher of a queue, newest first. Thread-safe.
  static std::vector<BaseSlab*> SlabsOf(int iid, uint32_t qid);

  const std::string& name() const { return objName_; }
  int objSize() const { return objSize_; }
  int activeCount() const { return activeCount_; }
  int availCount() const { return availCount_; }
  int maxFreeCount() const { return maxFreeCount_; }

 protected:
  BaseSlab(std::string_view name, int size);

  int maxFreeCount_ = 0;
  int activeCount_ = 0;
  int availCount_ = 0;

 private:
  const int iid_;
  const uint32_t qid_;
  int objSize_ = 0;
  const std::string objName_;
};

// `Obj` derives from StackNode, which is the slab's while the object is free.
template <typename Obj>
class Slab final : public BaseSlab {
 public:
  explicit Slab(std::string_view name) : BaseSlab(name, sizeof(Obj)) {}
  ~Slab() override { Shrink(); }

  // The object freed last, with whatever its last user left in it, or else a new one.
  [[nodiscard]] Obj* Alloc() {
    Obj* obj = free_.empty() ? new Obj() : PopFree();
    ++activeCount_;
    return obj;
  }

  void Free(Obj* obj) {
    VESK_CHECK(activeCount_ > 0);
    --activeCount_;
    if (availCount_ < maxFreeCount_) {
      free_.Push(obj);
      ++availCount_;
    } else {
      delete obj;
    }
  }

  void Shrink() override {
    while (!free_.empty()) delete PopFree();
  }

 private:
  Obj* PopFree() {
    --availCount_;
    return free_.Pop();
  }

  IntrusiveStack<Obj> free_;
};

// The slabs of one type for one RPC server index, one for each instance. Meant to be a constinit
// global: each server thread touches only its own entry, and the slabs are never destroyed.
template <typename Obj>
class ISlab {
 public:
  explicit constexpr ISlab(const char* name) : objName_(name) {}

  // The slab of an instance, made on first use. Only for that instance's server thread.
  Slab<Obj>& Get(int iid = GlobalDispatch::GetMyInstanceId()) {
    Slab<Obj>*& slab = islabs_[iid];
    if (!slab) [[unlikely]] {
      slab = new Slab<Obj>(std::string(objName_) + '.' + std::to_string(iid));
    }
    return *slab;
  }

 private:
  std::array<Slab<Obj>*, MAX_INSTANCES> islabs_ = {};
  const char* objName_;
};

}  // namespace vesk::fs

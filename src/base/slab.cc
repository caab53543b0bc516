/*
 * Keeps a process-wide list of live slabs under one mutex: constructors add to it, destructors
 * remove, and SlabsOf returns a filtered copy. Each slab is tagged with the instance and queue of
 * the thread that constructs it.
 */
#include "base/slab.h"

#include "base/mutex.h"
#include "base/no_destructor.h"

namespace vesk::fs {
namespace {

struct SlabRegistry {
  Mutex mutex;
  std::vector<BaseSlab*> slabs GUARDED_BY(mutex);  // Newest first.
};

SlabRegistry& Registry() {
  // Never destroyed, so a slab that goes away during process exit can still take itself off the
  // list.
  static NoDestructor<SlabRegistry> registry;
  return *registry;
}

}  // namespace

BaseSlab::BaseSlab(std::string_view name, int size)
    : iid_(GlobalDispatch::GetMyInstanceId()),
      qid_(GlobalDispatch::GetMyCpuQid()),
      objName_(name.substr(0, MaxSlabNameLen - 1)) {
  SetSize(size);
  SlabRegistry& registry = Registry();
  MutexLock lock(registry.mutex);
  registry.slabs.insert(registry.slabs.begin(), this);
}

BaseSlab::~BaseSlab() {
  SlabRegistry& registry = Registry();
  MutexLock lock(registry.mutex);
  std::erase(registry.slabs, this);
}

void BaseSlab::SetSize(int size) {
  // Zero would divide by zero below. An object size of 200 allows 1048576 / 200 = 5242 free
  // objects.
  VESK_CHECK(size);
  objSize_ = size;
  maxFreeCount_ = DefaultMaxFreeSize / size;
}

std::vector<BaseSlab*> BaseSlab::SlabsOf(int iid, uint32_t qid) {
  SlabRegistry& registry = Registry();
  MutexLock lock(registry.mutex);
  std::vector<BaseSlab*> slabs = registry.slabs;
  std::erase_if(slabs,
                [&](const BaseSlab* slab) { return slab->iid_ != iid || slab->qid_ != qid; });
  return slabs;
}

}  // namespace vesk::fs

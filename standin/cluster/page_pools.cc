/*
 * Attaches the shared memory of clients and lets all `PagePool` objects with the same id share one
 * mapping. A process-wide map under a mutex keeps it between requests until DetachAbandoned drops
 * it. Each object holds a shared_ptr, so its bytes stay mapped even then.
 */
#include "standin/cluster/page_pools.h"

#include <sys/shm.h>

#include <map>
#include <mutex>

#include "base/no_destructor.h"
#include "standin/cluster/failure.h"

namespace vesk::fs::standin {
namespace {

// An id is not reused while its segment is attached here.
struct Attached {
  std::mutex mutex;
  std::map<int, std::shared_ptr<const SharedSegment>> byId;
};

Attached& TheAttached() {
  static NoDestructor<Attached> attached;
  return *attached;
}

}  // namespace

PagePool::PagePool(int id) {
  Attached& attached = TheAttached();
  const std::lock_guard lock(attached.mutex);
  if (!attached.byId.contains(id)) {
    SharedSegment segment;
    Require(segment.Attach(id) == 0, "a page pool that can be attached");
    attached.byId[id] = std::make_shared<const SharedSegment>(std::move(segment));
  }
  segment_ = attached.byId[id];
}

std::span<uint8_t> PagePool::Bytes(uint64_t offset, size_t size) const {
  // Subtracts, because offset + size could wrap around. In a pool of 4096, offset 4000 leaves 96
  // bytes.
  Require(offset <= segment_->size() && size <= segment_->size() - offset, "pages of the pool");
  return segment_->bytes().subspan(offset, size);
}

void PagePool::DetachAbandoned() {
  Attached& attached = TheAttached();
  const std::lock_guard lock(attached.mutex);
  std::erase_if(attached.byId, [](const auto& entry) {
    shmid_ds status;
    // The one attachment that may remain is this process's own.
    return shmctl(entry.first, IPC_STAT, &status) != 0 || status.shm_nattch <= 1;
  });
}

}  // namespace vesk::fs::standin

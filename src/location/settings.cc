/*
 * Keeps the settings of the location caches in atomics, so that one thread's change reaches the
 * others without a lock.
 */
#include "location/settings.h"

namespace vesk::fs {
namespace {

std::atomic<bool> disableHardMount = false;

}  // namespace

std::atomic<uint32_t> expireCidCacheInSecs = 12 * 60 * 60;
std::atomic<int> onMasterFailoverTimeout = 30 * 60;
std::atomic<int> radiRereadPeriodInSec = 10 * 60;

void SetExpireCidCacheInSecs(uint32_t nsec) { expireCidCacheInSecs = nsec; }

void DisableHardMount(bool flag) { disableHardMount = flag; }

bool IsHardMountDisabled() { return disableHardMount; }

bool HasExpired(int64_t addedTime, int64_t now) {
  const uint32_t lifetime = expireCidCacheInSecs.load(std::memory_order_relaxed);
  // With the default of 43200 seconds, an entry added at 1000 still holds at 44200 and has expired
  // at 44201.
  return lifetime != 0 && addedTime + lifetime < now;
}

}  // namespace vesk::fs

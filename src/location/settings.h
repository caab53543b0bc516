// The process-wide settings of every container location cache. Any thread may read or write them.
#pragma once

#include <atomic>
#include <cstdint>

namespace vesk::fs {

// How long a container location, a volume name and the client's topology are trusted; 0 is for
// ever.
extern std::atomic<uint32_t> expireCidCacheInSecs;

// For how many seconds after a master failover reads follow the updates to the new master.
extern std::atomic<int> onMasterFailoverTimeout;

// The least number of seconds between two looks at the cluster list file.
extern std::atomic<int> radiRereadPeriodInSec;

void SetExpireCidCacheInSecs(uint32_t nsec);

// While set, no cache that talks to a RADI turns hard-mounted.
void DisableHardMount(bool flag);
bool IsHardMountDisabled();

// Whether what was learnt at `addedTime` has outlived `expireCidCacheInSecs`. Both times are
// seconds since the epoch.
bool HasExpired(int64_t addedTime, int64_t now);

}  // namespace vesk::fs

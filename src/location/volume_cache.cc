/*
 * Maps a volume's name and optional source cluster to its root container, and has one thread look
 * up what is missing. An entry without a cid marks a lookup under way: FindOrClaim leaves one
 * behind when it returns nothing, later callers wait on it, and Fulfil or Abandon wakes them.
 */
#include "location/volume_cache.h"

#include <algorithm>

#include "base/clock.h"
#include "location/settings.h"
#include "trace/trace.h"

namespace vesk::fs {

std::optional<uint32_t> VolumeCache::FindOrClaim(const Name& name) {
  MutexLock lock(volnameMtx_);
  while (true) {
    const auto [slot, created] = volnameTab_.try_emplace(name);
    if (created) return std::nullopt;
    VolnameCacheEntry& entry = slot->second;
    if (!entry.cid) {
      lookupEnded_.Wait(volnameMtx_);
      // The entry may have been filled or erased during the wait, so it is sought anew; the old
      // reference could dangle.
      continue;
    }
    if (HasExpired(entry.addedTime, WallSeconds())) {
      TRACE(Cidcache, Debug, "volcache entry for Volume %s srcCluster %s has expired, refreshing",
            name.volname, name.SourceText());
      // Clearing the cid turns the expired entry into this caller's claim, so others now wait for
      // the refresh.
      entry.cid.reset();
    }
    return entry.cid;
  }
}

void VolumeCache::Fulfil(const Name& name, uint32_t cid) {
  MutexLock lock(volnameMtx_);
  volnameTab_[name] = {cid, static_cast<int64_t>(WallSeconds())};
  // Threads waiting for different names share this condition variable, so waking just one might
  // wake the wrong one.
  lookupEnded_.SignalAll();
}

void VolumeCache::Abandon(const Name& name) {
  MutexLock lock(volnameMtx_);
  volnameTab_.erase(name);
  lookupEnded_.SignalAll();
}

void VolumeCache::AddVolumeEntry(std::string_view volname, uint32_t cid) {
  MutexLock lock(volnameMtx_);
  const auto known = std::ranges::find_if(
      volnameTab_, [&](const auto& slot) { return slot.first.volname == volname; });
  if (known != volnameTab_.end()) {
    known->second.cid = cid;
  } else {
    volnameTab_[{std::string(volname), std::nullopt}] = {cid, static_cast<int64_t>(WallSeconds())};
  }
}

void VolumeCache::RemoveVolume(std::string_view volname) {
  MutexLock lock(volnameMtx_);
  std::erase_if(volnameTab_,
                [&](const auto& slot) { return slot.first.volname == volname && slot.second.cid; });
}

void VolumeCache::RemoveVolumeEntryForCid(uint32_t cid) {
  MutexLock lock(volnameMtx_);
  std::erase_if(volnameTab_, [&](const auto& slot) { return slot.second.cid == cid; });
}

}  // namespace vesk::fs

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"

namespace vesk::fs {

// Remembers the root container of each volume that the client has crossed into.
//
// Thread-safe. One thread looks a missing volume up while the others wait for its answer; no lock
// is held meanwhile.
class VolumeCache {
 public:
  // A volume's writable root and its mirror roots are remembered apart.
  struct Name {
    std::string volname;
    std::optional<std::string> srcClusterName;  // Set, if only to "", when a mirror is wanted.

    bool operator==(const Name&) const = default;
    const char* SourceText() const { return srcClusterName ? srcClusterName->c_str() : "null"; }
  };

  // The root container. When there is none, the lookup is the caller's: it must end it with
  // Fulfil or Abandon.
  std::optional<uint32_t> FindOrClaim(const Name& name) EXCLUDES(volnameMtx_);
  void Fulfil(const Name& name, uint32_t cid) EXCLUDES(volnameMtx_);
  // Leaves nothing behind, so a waiting thread makes a lookup of its own.
  void Abandon(const Name& name) EXCLUDES(volnameMtx_);

  // Redirects an entry of that name, whatever its source cluster, or adds the writable root.
  void AddVolumeEntry(std::string_view volname, uint32_t cid) EXCLUDES(volnameMtx_);

  // Both spare the lookups that are under way.
  void RemoveVolume(std::string_view volname) EXCLUDES(volnameMtx_);
  void RemoveVolumeEntryForCid(uint32_t cid) EXCLUDES(volnameMtx_);

 private:
  struct VolnameCacheEntry {
    std::optional<uint32_t> cid;  // Unset while a lookup is under way.
    int64_t addedTime = 0;
  };
  struct HashVolname {
    size_t operator()(const Name& name) const { return std::hash<std::string>()(name.volname); }
  };

  Mutex volnameMtx_;
  CondVar lookupEnded_;
  std::unordered_map<Name, VolnameCacheEntry, HashVolname> volnameTab_ GUARDED_BY(volnameMtx_);
};

}  // namespace vesk::fs

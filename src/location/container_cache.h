#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/intrusive_list.h"
#include "base/mutex.h"
#include "location/container_location.h"
#include "location/host_port.h"
#include "location/server_table.h"

namespace vesk::fs {

namespace radi {
class ContainerInfo;
}  // namespace radi

// Remembers where the most recently used containers live, which file servers are down, and where
// the client itself stands in the cluster's topology. A hit allocates nothing.
//
// Thread-safe. One thread looks a missing container up while the others wait for its answer; no
// lock is held across that lookup. `cidMtx_` comes before the transport's binding lock.
class ContainerCache {
 public:
  static constexpr size_t NumCacheEntries = 4096;

  // Fetches a container's location, with a master if `needsMaster`. Returns 0 or an error code.
  using Source = std::function<int(uint32_t cid, bool needsMaster, radi::ContainerInfo* cinfo)>;

  struct Choice {
    enum class Kind {
      kUsable,
      kMasterDown,  // The server below is the master that an update needs.
      kNoServer,    // A read found no server to use; the container has been dropped.
    };

    // A server with several ports spreads its containers over them.
    RpcBinding* BindingFor(uint32_t cid) const { return bindings[cid % bindings.size()]; }

    Kind kind = Kind::kNoServer;
    int serverId = ServerTable::kNone;
    std::span<RpcBinding* const> bindings;  // Valid as long as the cache.
  };

  struct ServerDescription {
    HostPort name;
    uint64_t address = 0;
  };
  struct Description {
    std::vector<ServerDescription> replicas;
    ServerDescription master;
  };

  // What the RADI said about a location besides the location itself.
  struct Provenance {
    bool isMirror = false;
    std::optional<std::string> srcCluster = {};
    bool onMasterFailover = false;
  };

  ContainerCache(std::string clusterName, Source source);

  // These ask the source on a miss and pass its error on. A location that lacks servers, or the
  // master that is needed, gives ENOENT.
  int Choose(uint32_t cid, bool isUpdate, Choice* choice) EXCLUDES(cidMtx_);
  int Describe(uint32_t cid, bool needsMaster, Description* description) EXCLUDES(cidMtx_);

  // Returns the first binding of the master for `isUpdate`, else of the preferred replica; null
  // when there is no such server.
  RpcBinding* Add(uint32_t cid, const radi::ContainerInfo& cinfo, const Provenance& provenance,
                  bool isUpdate) EXCLUDES(cidMtx_);

  // A copy of what is cached, if anything.
  std::optional<ContainerLocation> Peek(uint32_t cid) EXCLUDES(cidMtx_);
  uint32_t CountUsableServers(uint32_t cid) EXCLUDES(cidMtx_);
  void SetPinned(uint32_t cid, bool pinned) EXCLUDES(cidMtx_);

  // These leave a pinned container as it is; Drop then returns false.
  bool Drop(uint32_t cid) EXCLUDES(cidMtx_);
  void NoteEnodev(uint32_t cid, bool isUpdate, int serverId) EXCLUDES(cidMtx_);
  void RemoveServer(uint32_t cid, bool isUpdate, int serverId) EXCLUDES(cidMtx_);

  RpcBinding* GetBindingAt(int serverId) EXCLUDES(cidMtx_);
  bool IsServerAlive(int serverId) EXCLUDES(cidMtx_);
  void MarkAlive(int serverId) EXCLUDES(cidMtx_);

  // Whether the client's topology is unknown or has expired.
  bool WantsTopology() EXCLUDES(cidMtx_);
  void SetTopology(const std::string& topology) EXCLUDES(cidMtx_);
  std::string topology() EXCLUDES(cidMtx_);

 private:
  static constexpr size_t CidTabSz = 1021;

  struct LruTag;
  struct HashTag;

  // Free: only on the LRU list. Being filled: only in the hash. Valid: in both.
  struct CidCacheEntry : ListNode<LruTag>, ListNode<HashTag> {
    uint32_t cid = 0;
    bool valid = false;
    ContainerLocation location;
  };
  using Bucket = IntrusiveList<CidCacheEntry, HashTag>;

  Bucket& BucketOf(uint32_t cid) REQUIRES(cidMtx_) { return cidTab_[cid % CidTabSz]; }
  CidCacheEntry* FindInHash(uint32_t cid) REQUIRES(cidMtx_);
  // The valid entry; one that has expired is dropped.
  CidCacheEntry* Lookup(uint32_t cid) REQUIRES(cidMtx_);

  // A valid entry, or one that the caller must fill and then pass to EndFill. Waits while another
  // thread fills it, or while all entries are being filled.
  CidCacheEntry* AllocateEntry(uint32_t cid, int64_t now) REQUIRES(cidMtx_);
  CidCacheEntry* LookupOrCreate(uint32_t cid, int64_t now) REQUIRES(cidMtx_);
  CidCacheEntry* BeginFill(CidCacheEntry* entry, uint32_t cid) REQUIRES(cidMtx_);
  void EndFill(CidCacheEntry* entry, bool filled) REQUIRES(cidMtx_);
  // Releases the lock while it asks the source.
  int AllocateAndFillEntry(uint32_t cid, bool needsMaster, int64_t now, CidCacheEntry** found)
      REQUIRES(cidMtx_);
  int Fill(CidCacheEntry* entry, bool needsMaster) REQUIRES(cidMtx_);
  void RemoveAndDeleteUnlocked(CidCacheEntry* entry) REQUIRES(cidMtx_);

  ServerDescription DescribeServer(int serverId) REQUIRES(cidMtx_);

  const Source source_;

  Mutex cidMtx_;
  CondVar fillEnded_;
  std::vector<CidCacheEntry> entries_ GUARDED_BY(cidMtx_);
  std::array<Bucket, CidTabSz> cidTab_ GUARDED_BY(cidMtx_);
  IntrusiveList<CidCacheEntry, LruTag> lru_ GUARDED_BY(cidMtx_);  // The front is reused first.
  ServerTable servers_ GUARDED_BY(cidMtx_);
  std::string myTopology_ GUARDED_BY(cidMtx_);
  std::optional<int64_t> myTopologyLastRefreshed_ GUARDED_BY(cidMtx_);
};

}  // namespace vesk::fs

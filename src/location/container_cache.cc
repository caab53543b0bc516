/*
 * Keeps a fixed pool of entries that move between a hash table, searched by container number, and
 * an LRU list that supplies the next entry to reuse. A miss claims an entry, releases the lock
 * while the source is asked, then enters the answer and wakes the waiting threads. Locations refer
 * to servers by index into one shared table, so marking a server down affects every container that
 * lists it. A successful BeginFill must be followed by EndFill, or threads that want that
 * container wait for ever.
 */
#include "location/container_cache.h"

#include <cerrno>

#include "base/clock.h"
#include "base/scope_exit.h"
#include "location/settings.h"
#include "radi.pb.h"
#include "rpc/rpc_binding.h"
#include "trace/trace.h"

namespace vesk::fs {

// The pool gets its full size here and must not be resized later, because both lists link the
// entries by address. All entries start out free, on the LRU list alone.
ContainerCache::ContainerCache(std::string clusterName, Source source)
    : source_(std::move(source)), entries_(NumCacheEntries), servers_(std::move(clusterName)) {
  for (CidCacheEntry& entry : entries_) lru_.PushBack(&entry);
}

// ---- Using locations ----

int ContainerCache::Choose(uint32_t cid, bool isUpdate, Choice* choice) {
  const int64_t now = WallSeconds();
  MutexLock lock(cidMtx_);
  CidCacheEntry* entry;
  // On success for an update the entry is sure to have a master, which the kMasterDown branch
  // relies on when it indexes the server table.
  if (const int err = AllocateAndFillEntry(cid, isUpdate, now, &entry)) return err;

  const int idx = entry->location.GetServerIndex(cid, isUpdate, servers_, now);
  // An update can go only to the master, so it never falls back on a replica that is marked down.
  const int oldest =
      isUpdate ? ServerTable::kNone : entry->location.LongestMarkedDown(servers_, now);
  if (idx != ServerTable::kNone) {
    *choice = {Choice::Kind::kUsable, idx, servers_[idx].bindings()};
  } else if (oldest != ServerTable::kNone) {
    // Every replica is marked down, yet a mark may stand for no more than one lost call. Rather
    // than wait the marks out, the read tries the servers again, the one marked longest ago first;
    // a failure marks it again, so the next read goes to the next.
    servers_[oldest].markAlive();
    *choice = {Choice::Kind::kUsable, oldest, servers_[oldest].bindings()};
  } else if (isUpdate) {
    const int master = entry->location.master();
    *choice = {Choice::Kind::kMasterDown, master, servers_[master].bindings()};
  } else {
    *choice = {};
    // Dropping the entry makes the next read ask the source again. The result is still 0, so
    // callers must look at the kind before they use the bindings.
    RemoveAndDeleteUnlocked(entry);
  }
  return 0;
}

int ContainerCache::Describe(uint32_t cid, bool needsMaster, Description* description) {
  MutexLock lock(cidMtx_);
  CidCacheEntry* entry;
  if (const int err = AllocateAndFillEntry(cid, needsMaster, WallSeconds(), &entry)) return err;

  for (const ContainerLocation::Replica& replica : entry->location.replicas()) {
    description->replicas.push_back(DescribeServer(replica.server));
  }
  if (needsMaster) description->master = DescribeServer(entry->location.master());
  return 0;
}

ContainerCache::ServerDescription ContainerCache::DescribeServer(int serverId) {
  const FServer& server = servers_[serverId];
  return {{server.hostname(), server.port()}, server.binding()->GetPeer()};
}

std::optional<ContainerLocation> ContainerCache::Peek(uint32_t cid) {
  MutexLock lock(cidMtx_);
  const CidCacheEntry* entry = Lookup(cid);
  return entry ? std::optional(entry->location) : std::nullopt;
}

uint32_t ContainerCache::CountUsableServers(uint32_t cid) {
  MutexLock lock(cidMtx_);
  const CidCacheEntry* entry = Lookup(cid);
  return entry ? entry->location.CountUsable(servers_, WallSeconds()) : 0;
}

// ---- Changing locations ----

RpcBinding* ContainerCache::Add(uint32_t cid, const radi::ContainerInfo& cinfo,
                                const Provenance& provenance, bool isUpdate) {
  const int64_t now = WallSeconds();
  MutexLock lock(cidMtx_);
  // This may wait for another thread's fill of the same container. A valid entry is then updated
  // in place.
  CidCacheEntry* entry = AllocateEntry(cid, now);
  ContainerLocation& location = entry->location;
  const bool populated = location.PopulateEntry(cid, cinfo, myTopology_, servers_, now);
  // A valid entry is already on both lists and must not go through EndFill again. For a new one
  // EndFill comes before the early return, so waiters wake even if the location was unusable; the
  // entry is then free and must not be touched.
  if (!entry->valid) EndFill(entry, populated);
  if (!populated) return nullptr;

  if (provenance.srcCluster) {
    TRACE(Cidcache, Debug, "Setting srcCluster %s, Cid %llu", *provenance.srcCluster, cid);
    location.srcCluster = provenance.srcCluster;
  }
  // The flag is only ever cleared here; a true `isMirror` leaves what PopulateEntry decided.
  if (!provenance.isMirror) location.isMirror = false;
  if (provenance.onMasterFailover) {
    TRACE(Cidcache, Debug, "Setting OnMasterFailover for Cid: %llu", cid);
    location.onMasterFailover = true;
  }
  const int idx = isUpdate ? location.master() : location.replicas().front().server;
  return servers_.Has(idx) ? servers_[idx].binding() : nullptr;
}

void ContainerCache::SetPinned(uint32_t cid, bool pinned) {
  MutexLock lock(cidMtx_);
  if (CidCacheEntry* entry = Lookup(cid)) entry->location.noDelete = pinned;
}

bool ContainerCache::Drop(uint32_t cid) {
  MutexLock lock(cidMtx_);
  CidCacheEntry* entry = FindInHash(cid);
  // An entry that is being filled counts as not cached. The fill goes on, and its answer may still
  // be entered after this returns.
  if (entry == nullptr || !entry->valid) return true;
  if (entry->location.noDelete) return false;
  RemoveAndDeleteUnlocked(entry);
  return true;
}

void ContainerCache::NoteEnodev(uint32_t cid, bool isUpdate, int serverId) {
  MutexLock lock(cidMtx_);
  CidCacheEntry* entry = Lookup(cid);
  if (entry == nullptr || entry->location.noDelete) return;
  if (entry->location.NoteEnodev(serverId, isUpdate, WallSeconds())) RemoveAndDeleteUnlocked(entry);
}

void ContainerCache::RemoveServer(uint32_t cid, bool isUpdate, int serverId) {
  MutexLock lock(cidMtx_);
  CidCacheEntry* entry = FindInHash(cid);
  // The Holds test must come before the index is used. It also keeps a late report about a server
  // already taken out of this location from marking that server down again.
  if (entry == nullptr || entry->location.noDelete || !entry->location.Holds(serverId)) return;
  servers_[serverId].markDown(WallSeconds());
  if (entry->location.Remove(serverId, isUpdate)) RemoveAndDeleteUnlocked(entry);
}

// ---- Servers and topology ----

RpcBinding* ContainerCache::GetBindingAt(int serverId) {
  MutexLock lock(cidMtx_);
  if (servers_.Has(serverId)) return servers_[serverId].binding();
  TRACE(Cidcache, Err, "GetBindingAt called with idx %d number of servers is %d-%d", serverId,
        servers_.serverCount(), servers_.serverCount());
  return nullptr;
}

bool ContainerCache::IsServerAlive(int serverId) {
  MutexLock lock(cidMtx_);
  // An unknown index counts as alive.
  return !servers_.Has(serverId) || servers_[serverId].isAlive();
}

void ContainerCache::MarkAlive(int serverId) {
  MutexLock lock(cidMtx_);
  if (servers_.Has(serverId)) servers_[serverId].markAlive();
}

bool ContainerCache::WantsTopology() {
  MutexLock lock(cidMtx_);
  return !myTopologyLastRefreshed_ || HasExpired(*myTopologyLastRefreshed_, WallSeconds());
}

void ContainerCache::SetTopology(const std::string& topology) {
  MutexLock lock(cidMtx_);
  myTopologyLastRefreshed_ = WallSeconds();
  myTopology_ = topology;
  TRACE(Cidcache, Debug, "Setting myTopology to %s ", myTopology_);
}

std::string ContainerCache::topology() {
  MutexLock lock(cidMtx_);
  return myTopology_;
}

// ---- The life of an entry ----

ContainerCache::CidCacheEntry* ContainerCache::FindInHash(uint32_t cid) {
  for (CidCacheEntry& entry : BucketOf(cid)) {
    if (entry.cid == cid) return &entry;
  }
  return nullptr;
}

// Does not move the entry on the LRU list, so peeking at or counting a container's servers does
// not protect it from reuse.
ContainerCache::CidCacheEntry* ContainerCache::Lookup(uint32_t cid) {
  CidCacheEntry* entry = FindInHash(cid);
  if (entry == nullptr || !entry->valid) return nullptr;
  if (!entry->location.Expired(WallSeconds())) return entry;
  TRACE(Cidcache, Debug, "cidcache entry for cid %llu has expired, discarding", cid);
  RemoveAndDeleteUnlocked(entry);
  return nullptr;
}

// After each wait the search starts afresh, since the lock was released and the entry may have
// been dropped or reused for another container.
ContainerCache::CidCacheEntry* ContainerCache::AllocateEntry(uint32_t cid, int64_t now) {
  CidCacheEntry* entry;
  while ((entry = LookupOrCreate(cid, now)) == nullptr) fillEnded_.Wait(cidMtx_);
  if (entry->valid) {
    TRACE(Cidcache, Debug, "Found valid entry for cid %llu, numSer %lld", cid,
          entry->location.replicas().size());
  } else {
    TRACE(Cidcache, Debug, "Created new entry for cid %llu", cid);
  }
  return entry;
}

// Null when the caller has to wait.
ContainerCache::CidCacheEntry* ContainerCache::LookupOrCreate(uint32_t cid, int64_t now) {
  CidCacheEntry* entry = FindInHash(cid);
  // Free entries sit at the front and go first, then the least recently used valid one. An empty
  // list means that every entry is being filled.
  if (entry == nullptr) return lru_.empty() ? nullptr : BeginFill(lru_.front(), cid);
  if (!entry->valid) return nullptr;
  if (entry->location.Expired(now)) {
    TRACE(Cidcache, Debug, "cidcache entry for cid %llu has expired, refreshing", cid);
    return BeginFill(entry, cid);
  }
  lru_.MoveToBack(entry);
  return entry;
}

// Off the LRU list the entry cannot be reused by another thread, and in the hash but not valid it
// makes others wait. The old bucket must be left before `cid` changes: an entry going from cid 7
// to 1030 moves from bucket 7 to bucket 9. A free entry is in no bucket, hence the test.
ContainerCache::CidCacheEntry* ContainerCache::BeginFill(CidCacheEntry* entry, uint32_t cid) {
  lru_.Remove(entry);
  if (entry->valid) BucketOf(entry->cid).Remove(entry);
  entry->cid = cid;
  entry->valid = false;
  entry->location = {};
  BucketOf(cid).PushFront(entry);
  return entry;
}

// A failed fill joins the LRU list first, because RemoveAndDeleteUnlocked expects the entry on
// both lists. All waiters are woken, since they may want different containers; after a failure one
// of them starts a fill of its own.
void ContainerCache::EndFill(CidCacheEntry* entry, bool filled) {
  lru_.PushBack(entry);
  entry->valid = true;
  if (!filled) RemoveAndDeleteUnlocked(entry);
  fillEnded_.SignalAll();
}

int ContainerCache::AllocateAndFillEntry(uint32_t cid, bool needsMaster, int64_t now,
                                         CidCacheEntry** found) {
  TRACE(Cidcache, Debug, ">allocate and fill for cid %llu, isUpd %lld", cid, needsMaster);
  CidCacheEntry* entry = *found = AllocateEntry(cid, now);
  if (entry->valid) {
    // A location without a master is good enough for reads only. An update fills the entry again,
    // and readers of this container wait meanwhile.
    if (!needsMaster || entry->location.master() != ServerTable::kNone) return 0;
    BeginFill(entry, cid);  // The RADI may have chosen a master since.
  }
  // Others wait for the entry, so the fill ends even when memory runs out in it.
  int err = ENOMEM;
  ScopeExit end([&] {
    cidMtx_.AssertHeld();
    EndFill(entry, err == 0);
  });
  err = Fill(entry, needsMaster);
  return err;
}

int ContainerCache::Fill(CidCacheEntry* entry, bool needsMaster) {
  const uint32_t cid = entry->cid;
  radi::ContainerInfo cinfo;
  {
    // While the lock is released the entry stays reserved for this thread. The topology is read
    // only after the lock is back, so a change made in between counts.
    MutexUnlock unlocked(cidMtx_);
    if (const int err = source_(cid, needsMaster, &cinfo)) return err;
  }
  ContainerLocation& location = entry->location;
  if (!location.PopulateEntry(cid, std::move(cinfo), myTopology_, servers_, WallSeconds())) {
    return ENOENT;
  }
  // When a master was needed and none came, the whole location is discarded, even if its replicas
  // could have served reads.
  return needsMaster && location.master() == ServerTable::kNone ? ENOENT : 0;
}

void ContainerCache::RemoveAndDeleteUnlocked(CidCacheEntry* entry) {
  TRACE(Cidcache, Debug, "RemoveAndDeleteUnlocked: CID %u", entry->cid);
  BucketOf(entry->cid).Remove(entry);
  entry->valid = false;
  // Moved to the front, a freed entry is reused before any valid one is evicted.
  lru_.MoveToFront(entry);
}

}  // namespace vesk::fs

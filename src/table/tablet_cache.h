// The process-wide side of the tablet cache: the pool of entries and the list that bounds them.
#pragma once

#include <atomic>
#include <cstddef>

#include "base/mutex.h"
#include "base/string_ref.h"
#include "client/fid.h"
#include "table/tablet_entry.h"

namespace vesk::fs {

class Inode;
class TableState;
class TulmClient;

// Every table's cached entries come from one pool and sit on one list, most recently used first,
// whose length Settings().TabletLRUlimit bounds.
//
// Thread-safe. Its mutex comes after every table's lock. Entries are never given back to the heap.
class TabletCache {
 public:
  static TabletCache& Get();

  // An entry for a lookup, in use and in no map.
  TabletEntry* Allocate() EXCLUDES(mutex_);
  // Back to the pool; a second free does nothing.
  void Free(TabletEntry* te) EXCLUDES(mutex_);

  // A hit: the entry moves to the head of the list.
  void Touch(TabletEntry* te) EXCLUDES(mutex_);
  // A new entry of the table's map: at the head of the list.
  void Link(TableState& table, TabletEntry* te) EXCLUDES(mutex_);
  // Out of the list and back to the pool. The caller has taken it out of its map.
  void Recycle(TabletEntry* te) EXCLUDES(mutex_);

  // Marks every entry of the table's map that names tablet `fid` invalid, whatever its bounds.
  // Takes the table's lock.
  void InvalidateTablet(TableState& table, const Fid& fid) EXCLUDES(mutex_);

  // Evicts the least recently used entry, of any table, when the list is at its limit. The caller
  // holds no table's lock.
  void UpdateLRU() EXCLUDES(mutex_);

  size_t lruItems() const { return lruItems_.load(std::memory_order_relaxed); }

 private:
  TabletCache() = default;

  void AddToHead(TabletEntry* te) REQUIRES(mutex_);
  void RemoveFromLRU(TabletEntry* te) REQUIRES(mutex_);
  void FreeLocked(TabletEntry* te) REQUIRES(mutex_);

  Mutex mutex_;
  TabletEntry* freeList_ GUARDED_BY(mutex_) = nullptr;
  TabletEntry* head_ GUARDED_BY(mutex_) = nullptr;
  TabletEntry* tail_ GUARDED_BY(mutex_) = nullptr;
  std::atomic<size_t> lruItems_ = 0;  // Written under the mutex.
};

// Uncaches every tablet of the table. Takes the table's lock.
void ClearTablets(TableState& table);

// After a reply that called the tablet of `key` stale or not the key's: forgets every cached
// entry of that tablet's fid, whatever its bounds (after a split, another job may have cached the
// same fid with narrower ones, which would be handed out again), and looks the key's tablet up
// again into `*tablet`. A failed lookup leaves its error in `*err`, and
// `*tablet` as the lookup left it. `isIncrBL` as for Inode::GetTabletEntry.
enum class LookedUpAgain { kNewTablet, kSameTablet, kLookupFailed };
LookedUpAgain LookUpAgain(Inode& table, TulmClient& client, StringRef key, TabletEntry* tablet,
                          int* err, bool isIncrBL = false);

}  // namespace vesk::fs

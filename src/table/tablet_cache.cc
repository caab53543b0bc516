/*
 * Finds the tablet that serves a row key, from a cached range where it can and from the server
 * where it can't. Each table maps key ranges to entries under the table's lock, while one
 * process-wide pool and recency list, under a separate mutex, hold the entries of all tables. A
 * lookup copies a valid entry out; a miss, or an entry marked invalid, leads to a remote call made
 * outside the table's lock, whose answer then replaces whatever it overlaps. An entry leaves its
 * map before it returns to the pool, and eviction runs after the table's lock is dropped.
 */
#include "table/tablet_cache.h"

#include <string>

#include "base/check.h"
#include "base/clock.h"
#include "base/errors.h"
#include "client/file_locks.h"
#include "client/inode.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "table/table_state.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// A key as traces show it: printable bytes as they are, the others as \\xNN, at most 64
// characters.
std::string Printable(StringRef key) {
  constexpr size_t kMaxChars = 64;
  std::string text;
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      text += c;
    } else {
      // An escape takes four characters, so the cut at 64 can split one: 62 plain characters and
      // then a zero byte make 66, and the text ends in a bare \x.
      constexpr char kHex[] = "0123456789abcdef";
      text += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    }
    if (text.size() >= kMaxChars) {
      text.resize(kMaxChars);
      break;
    }
  }
  return text;
}

// The first cached range that meets the tablet's. Both keys empty is the whole table, which
// meets every range, not the point lookup of the empty key.
TabletEntry* const* FirstOverlap(const RangeMap<TabletEntry*>& map, const TabletEntry& te) {
  if (te.startKey.empty() && te.endKey.empty()) return map.First();
  return map.FindFirstInRange(te.startKey, te.endKey);
}

}  // namespace

// ---- TabletEntry ----

void TabletEntry::Copy(const TabletEntry& te) {
  fid = te.fid;
  startKey.assign(te.startKey);
  endKey.assign(te.endKey);
  partitionStartKeys.resize(te.partitionStartKeys.size());
  for (size_t i = 0; i < te.partitionStartKeys.size(); ++i) {
    partitionStartKeys[i].assign(te.partitionStartKeys[i]);
  }
  hasPartitionKeys = te.hasPartitionKeys;
  hintIdx = te.hintIdx;
}

void TabletEntry::Reset() {
  startKey.clear();
  endKey.clear();
  partitionStartKeys.clear();
  hasPartitionKeys = false;
  hintIdx = 0;
}

bool TabletEntry::Covers(StringRef key) const {
  return key >= StringRef(startKey) && (endKey.empty() || key < StringRef(endKey));
}

bool TabletEntry::SameTablet(const TabletEntry& other) const {
  return fid == other.fid && startKey == other.startKey && endKey == other.endKey;
}

// ---- The pool and the list ----

TabletCache& TabletCache::Get() {
  // Never destroyed, so a table state that is torn down during process exit can still recycle its
  // entries here.
  static TabletCache* const cache = new TabletCache;
  return *cache;
}

TabletEntry* TabletCache::Allocate() {
  {
    MutexLock lock(mutex_);
    if (TabletEntry* te = freeList_) {
      VESK_CHECK(!te->used_);
      freeList_ = te->next_;
      te->Reset();
      te->fid = {};
      te->valid_ = false;
      te->lru_ = false;
      te->next_ = te->prev_ = nullptr;
      te->inode_ = nullptr;
      te->tableFid_ = {};
      te->used_ = true;
      return te;
    }
  }
  auto* te = new TabletEntry;
  te->used_ = true;
  return te;
}

void TabletCache::Free(TabletEntry* te) {
  MutexLock lock(mutex_);
  FreeLocked(te);
}

void TabletCache::FreeLocked(TabletEntry* te) {
  if (!te->used_) return;
  te->used_ = false;
  te->Reset();
  te->inode_ = nullptr;
  te->next_ = freeList_;
  freeList_ = te;
}

void TabletCache::Touch(TabletEntry* te) {
  MutexLock lock(mutex_);
  if (!te->lru_ || head_ == te) return;
  RemoveFromLRU(te);
  AddToHead(te);
}

void TabletCache::Link(TableState& table, TabletEntry* te) {
  MutexLock lock(mutex_);
  te->inode_ = &table.inode;
  // Written under the mutex because UpdateLRU reads it there to learn which table's lock to take.
  te->tableFid_ = table.primaryFid;
  RemoveFromLRU(te);
  AddToHead(te);
}

void TabletCache::Recycle(TabletEntry* te) {
  MutexLock lock(mutex_);
  RemoveFromLRU(te);
  FreeLocked(te);
}

void TabletCache::AddToHead(TabletEntry* te) {
  VESK_CHECK(!te->lru_);
  te->prev_ = nullptr;
  te->next_ = head_;
  if (head_ != nullptr) head_->prev_ = te;
  head_ = te;
  if (tail_ == nullptr) tail_ = te;
  te->lru_ = true;
  // Writers hold the mutex, so a separate load and store lose no update; the atomic is for
  // lruItems(), which reads without it.
  lruItems_.store(lruItems_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  TRACE(Tabletcache, Debug, "TabletCache LRU items = %lld", lruItems());
}

void TabletCache::RemoveFromLRU(TabletEntry* te) {
  // An entry off the list may have next_ pointing into the free list, so its links must not be
  // touched.
  if (!te->lru_) return;
  (te->prev_ != nullptr ? te->prev_->next_ : head_) = te->next_;
  (te->next_ != nullptr ? te->next_->prev_ : tail_) = te->prev_;
  te->next_ = te->prev_ = nullptr;
  te->lru_ = false;
  lruItems_.store(lruItems_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  TRACE(Tabletcache, Debug, "TabletCache LRU items = %lld", lruItems());
}

// The victim is chosen under the mutex alone, and evicted under its table's lock: meanwhile it may
// have been recycled, reused for another table, or its inode rebuilt for another fid. The table's
// reset needs that same lock, so an entry that is still linked under it has a live table.
void TabletCache::UpdateLRU() {
  const auto limit = static_cast<size_t>(Settings().TabletLRUlimit);
  // A cheap test without the mutex, repeated under it below. At a limit of 100, the entry that
  // makes the count 100 causes one eviction, back to 99; a call never evicts more than one.
  if (lruItems() < limit) return;

  TabletEntry* victim = nullptr;
  Fid tableFid;
  {
    MutexLock lock(mutex_);
    if (lruItems() < limit || tail_ == nullptr) return;
    victim = tail_;
    tableFid = victim->tableFid_;
    TRACE(Tabletcache, Debug,
          "TabletCache LRU threshold crossed items = %llu limit = %llu ..removing tablet "
          "%llu.%llu.%llu",
          lruItems(), limit, FID_ARGS(victim->fid));
  }

  // The mutex comes after a table's lock, so it was released above before this one is taken; only
  // the copied fid is used to choose the lock.
  Mutex& heldLock = GetTableLock(tableFid);
  MutexLock tableLock(heldLock);
  TableState* table = nullptr;
  {
    MutexLock lock(mutex_);
    // The pointer can still be read, since entries are never deleted; these tests tell whether it
    // is still a listed entry of that table.
    if (!victim->used_ || !victim->lru_ || victim->tableFid_ != tableFid) return;
    table = victim->inode_->tableIfAny<TableState>();
  }
  // Only the table's lock, which is held, changes its map.
  if (table == nullptr || table->primaryFid != tableFid || &table->lock != &heldLock) return;
  table->lock.AssertHeld();
  const TabletEntry* const* mapped = table->tabletmap.EntryLookup(victim->startKey);
  if (mapped == nullptr || *mapped != victim) return;
  table->tabletmap.Remove(victim->startKey, victim->endKey);
  Recycle(victim);
}

// ---- One table's entries ----

void TabletCache::InvalidateTablet(TableState& table, const Fid& fid) {
  MutexLock lock(table.lock);
  table.tabletmap.ForEach([&](TabletEntry* te) {
    if (te->valid_ && te->fid == fid) {
      TRACE(Tabletcache, Debug, "TabletCache invalidate name %s %llu.%llu.%llu %p\n",
            table.inode.name(), FID_ARGS(te->fid), te);
      // The entry stays in the map and on the list; the next GetTabletEntry that meets it removes
      // it and asks the server.
      te->valid_ = false;
    }
    return true;
  });
}

void ClearTablets(TableState& table) {
  TabletCache& cache = TabletCache::Get();
  MutexLock lock(table.lock);
  TRACE(Tabletcache, Debug, "TabletCache clear %s has %lld map=%p", table.inode.name(),
        table.tabletmap.size(), &table.tabletmap);
  while (const auto* first = table.tabletmap.First()) {
    TabletEntry* te = *first;
    // Recycle clears the keys, and the map needs them to find the range, so the removal comes
    // first.
    table.tabletmap.Remove(te->startKey, te->endKey);
    TRACE(Tabletcache, Debug, "TabletCache removing name %s %llu.%llu.%llu %p\n",
          table.inode.name(), FID_ARGS(te->fid), te);
    cache.Recycle(te);
  }
}

int Inode::GetTabletEntry(TulmClient& client, StringRef key, TabletEntry* out, bool isIncrBL) {
  TableState& table = TableOf(*this);
  TabletCache& cache = TabletCache::Get();
  const int threshold = Settings().slowOpsTraceThreshold;
  const uint64_t startMicros = threshold > 0 ? MonotonicMicros() : 0;

  bool hit = false;
  {
    MutexLock lock(table.lock);
    if (const auto* found = table.tabletmap.EntryLookup(key)) {
      TabletEntry* te = *found;
      TRACE(Tabletcache, Debug, "TabletCache found fid %llu.%llu.%llu map=%p te=%p",
            FID_ARGS(te->fid), &table.tabletmap, te);
      if (te->valid_) {
        TRACE(Tabletcache, Debug,
              "TabletCache GetTablet HIT VALID search table %s, key %s TE[%s,%s]", name(),
              Printable(key), Printable(te->startKey), Printable(te->endKey));
        cache.Touch(te);
        // Copied under the table's lock: once that is released, another thread may recycle the
        // entry and clear its keys.
        out->Copy(*te);
        hit = true;
      } else {
        TRACE(Tabletcache, Debug,
              "TabletCache GetTablet HIT INVALID search table %s, key %s TE[%s,%s]", name(),
              Printable(key), Printable(te->startKey), Printable(te->endKey));
        table.tabletmap.Remove(te->startKey, te->endKey);
        cache.Recycle(te);
      }
    } else {
      TRACE(Tabletcache, Debug, "TabletCache GetTablet MISS search table %s, key %s", name(),
            Printable(key));
    }
  }

  if (hit && isIncrBL && !out->hasPartitionKeys) {
    // An entry cached for other work lacks the partitions that a bulk load needs.
    if (int err = client.LookupPartitionRPC(*this, out)) return err;
    // The lock was not held during the call, so the entry may have been replaced. The partitions
    // are stored only if the same tablet over the same range is still cached and valid; the caller
    // has them in out either way.
    MutexLock lock(table.lock);
    if (const auto* found = table.tabletmap.EntryLookup(out->startKey)) {
      TabletEntry* te = *found;
      if (te->valid_ && te->SameTablet(*out)) {
        te->partitionStartKeys = out->partitionStartKeys;
        te->hasPartitionKeys = true;
      }
    }
  } else if (!hit) {
    // The new entry is in no map, so the call can fill it without a lock. Several threads may miss
    // on one key and each ask; AddTabletEntry keeps one result.
    TabletEntry* te = cache.Allocate();
    if (int err = client.LookupTabletRPC(*this, key, te, isIncrBL)) {
      cache.Free(te);
      return err;
    }
    // The copy comes first because AddTabletEntry takes the entry over and may free it at once as
    // a duplicate.
    out->Copy(*te);
    AddTabletEntry(te);
  }

  if (threshold > 0) {
    // Division drops the fraction: with a threshold of 50, 49999 microseconds count as 49 and stay
    // unreported, while 50000 are reported.
    const uint64_t millis = (MonotonicMicros() - startMicros) / 1000;
    if (millis >= static_cast<uint64_t>(threshold)) {
      TRACE(Tabletcache, Err, "GetTableEntry for table %s took %lld ms", name(), millis);
    }
  }
  return 0;
}

void Inode::AddTabletEntry(TabletEntry* te) {
  TableState& table = TableOf(*this);
  TabletCache& cache = TabletCache::Get();
  {
    MutexLock lock(table.lock);
    if (const auto* found = table.tabletmap.EntryLookup(te->startKey)) {
      TabletEntry* old = *found;
      TRACE(Tabletcache, Debug, "Add to map=%p", &table.tabletmap);
      TRACE(Tabletcache, Debug, "TabletCache AddTablet tablename=%s, Old TE[%s,%s]", name(),
            Printable(old->startKey), Printable(old->endKey));
      if (old->SameTablet(*te)) {
        // Another thread has looked the same tablet up meanwhile.
        cache.Free(te);
        return;
      }
      table.tabletmap.Remove(old->startKey, old->endKey);
      cache.Recycle(old);
    }
    te->valid_ = true;

    // A tablet that has grown by a merge, or the first of a split, covers what several held.
    while (const auto* overlap = FirstOverlap(table.tabletmap, *te)) {
      // With [a,c), [c,f) and [f,m) cached, adding [a,m) has dropped [a,c) above by its start key,
      // and this loop drops the other two, so that the insert below meets no overlap.
      TabletEntry* gone = *overlap;
      table.tabletmap.Remove(gone->startKey, gone->endKey);
      TRACE(Tabletcache, Debug, "TabletCache removing name %s %llu.%llu.%llu %p\n", name(),
            FID_ARGS(gone->fid), gone);
      cache.Recycle(gone);
    }
    VESK_CHECK(table.tabletmap.Insert(te->startKey, te->endKey, te));
    TRACE(Tabletcache, Debug, "TabletCache AddTablet tablename=%s, TE[%s,%s]", name(),
          Printable(te->startKey), Printable(te->endKey));
    cache.Link(table, te);
  }
  // Runs after the table's lock is released, since it locks the victim's table, which may be this
  // one or share its lock.
  cache.UpdateLRU();
}

void Inode::InvalidateTabletEntry(const TabletEntry& lte) {
  TableState& table = TableOf(*this);
  MutexLock lock(table.lock);
  const auto* found = table.tabletmap.EntryLookup(lte.startKey);
  if (found == nullptr) return;
  TabletEntry* te = *found;
  if (te->valid_ && (te == &lte || te->SameTablet(lte))) {
    TRACE(Tabletcache, Debug, "TabletCache invalidate name %s %llu.%llu.%llu %p\n", name(),
          FID_ARGS(te->fid), te);
    te->valid_ = false;
  }
}

void Inode::RemoveTabletEntry(TabletEntry* te) {
  TableState& table = TableOf(*this);
  MutexLock lock(table.lock);
  // te must be the cached entry itself: a copy is not marked used, so Recycle would ignore it and
  // leave the real entry listed but unmapped.
  table.tabletmap.Remove(te->startKey, te->endKey);
  TabletCache::Get().Recycle(te);
}

void Inode::ClearTabletCache() {
  if (TableState* table = tableIfAny<TableState>()) ClearTablets(*table);
}

// ---- Background flush errors ----

void Inode::set_periodic_flush_failed(int err) { TableOf(*this).periodicFlushError.store(err); }

int Inode::check_and_clear_periodic_flush() {
  TableState* table = tableIfAny<TableState>();
  if (table == nullptr || table->periodicFlushError.load(std::memory_order_relaxed) == 0) return 0;
  // The exchange hands the error to one caller: if two both saw it, the second gets 0 here and
  // goes on.
  const int err = table->periodicFlushError.exchange(0);
  if (err != 0) {
    TRACE(Client, Err, "A background flush/put failed for table %s, aborting operation", name());
  }
  return err;
}

LookedUpAgain LookUpAgain(Inode& table, TulmClient& client, StringRef key, TabletEntry* tablet,
                          int* err, bool isIncrBL) {
  // Saved first, because the lookup overwrites *tablet and the result depends on comparing the old
  // fid with the new.
  const Fid sentTo = tablet->fid;
  table.InvalidateTabletEntry(*tablet);
  TabletCache::Get().InvalidateTablet(TableOf(table), sentTo);
  if (const int lookupErr = table.GetTabletEntry(client, key, tablet, isIncrBL)) {
    *err = lookupErr;
    return LookedUpAgain::kLookupFailed;
  }
  return tablet->fid == sentTo ? LookedUpAgain::kSameTablet : LookedUpAgain::kNewTablet;
}

}  // namespace vesk::fs

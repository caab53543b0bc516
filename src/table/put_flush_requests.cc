// The ways of starting a put buffer's flush and of waiting for it: one buffer, a key range, a
// list of buffers, a stream id, a key, or the whole table.

#include <algorithm>
#include <cassert>
#include <string>
#include <vector>

#include "client/file_locks.h"
#include "client/tulm_client.h"
#include "table/put_buffer.h"
#include "table/put_buffer_controller.h"
#include "table/put_buffer_map.h"
#include "table/row_encoding.h"
#include "table/table_state.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// What FlushPutBuffer answers besides 0.
constexpr int kNotPermitted = 1;
constexpr int kFlushedElsewhere = EBUSY;
constexpr int kWaitedForPermission = ENOMSG;  // 42: the locks were dropped meanwhile.

bool LocksWereDropped(int result) {
  return result == kFlushedElsewhere || result == kWaitedForPermission;
}

bool Holds(const DbClntPutBuffer& pbuf, StringRef key) {
  return StringRef(pbuf.startKey_) <= key &&
         (pbuf.endKey_.empty() || key < StringRef(pbuf.endKey_));
}

// The range that holds `key`, else the first that starts after it.
KeyRange* FirstFrom(const RangeMap<KeyRange*>& map, StringRef key) {
  KeyRange* const* found = key.empty() ? map.First() : map.FindFirstInRange(key, "");
  return found != nullptr ? *found : nullptr;
}

// The range after one that ends at `end`.
KeyRange* After(const RangeMap<KeyRange*>& map, const std::string& end) {
  return end.empty() ? nullptr : FirstFrom(map, end);
}

// Drops the range when it is empty and nobody waits on it.
void DeleteIfDone(PutBufferMap& map, KeyRange* range) {
  if (range->getNumPutBuffers() == 0 && range->waiterCount_.load() == 0) map.DeleteRange(range);
}

// The buffer of the smallest user id, unless a stream feed's controller would make it wait for an
// older buffer of another user in the same range: that one goes first, for only the periodic
// flusher would send it otherwise.
DbClntPutBuffer* PickBuffer(const std::map<uint32_t, DbClntPutBuffer*>& buffers) {
  for (const auto& [uid, pbuf] : buffers) {
    MutexLock lock(pbuf->lock_);
    if (pbuf->controller_ == nullptr ||
        (!pbuf->flushed_ && pbuf->controller_->GetFlushPermission(pbuf))) {
      return pbuf;
    }
  }
  return buffers.begin()->second;
}

}  // namespace

int Inode::FlushPutBuffer(TulmClient& client, DbClntPutBuffer* pbuf, bool* mustWait,
                          bool periodicFlush, bool waitForPermission) {
  // The callers hold both: the flush-wait lock that the table's fid chooses, and the buffer's.
  FlushWaitLock& fwl = GetFWLock(primaryFid());
  fwl.m.AssertHeld();
  pbuf->lock_.AssertHeld();
  TRACE(Client, Debug, " -- Enter FlushPutBuffer -- table %s for %p", name(), pbuf);
  *mustWait = false;
  if (!pbuf->valid_) {
    TRACE(Client, Debug, "pbuf invalid, cannot enqueue for flush");
    return 0;
  }
  if (pbuf->flushed_) {
    TRACE(Client, Debug, "Flush in progress by another thread, valid (%d), flushed (%d)",
          static_cast<int>(pbuf->valid_), static_cast<int>(pbuf->flushed_));
    return kFlushedElsewhere;
  }
  TovrinPutBufferController* controller = pbuf->controller_;
  const bool allowed = controller == nullptr || controller->GetFlushPermission(pbuf);
  TRACE(Client, Debug, "WaitingForPermission %d flushAllowed %d putbuffer %p",
        static_cast<int>(waitForPermission), static_cast<int>(allowed), pbuf);
  bool waited = false;
  if (!allowed) {
    if (!waitForPermission) {
      TRACE(Client, Debug,
            "Flushed not allowed by controller so did not enqueue, valid (%d), flushed (%d)",
            static_cast<int>(pbuf->valid_), static_cast<int>(pbuf->flushed_));
      return kNotPermitted;
    }
    // Other flushers see the buffer as taken while this thread waits with no lock held; both
    // are taken again in their order, the flush-wait lock first.
    ++pbuf->pbRef_;
    pbuf->flushed_ = true;
    {
      const MutexUnlock unlocked(pbuf->lock_);
      SendOlderBuffersOfFeed(client, pbuf, fwl);
    }
    --pbuf->pbRef_;
    waited = true;
  }
  TablePutBuffers& puts = TableOf(*this).puts;
  TRACE(Client, Debug, "Removing from putbufMap for table %s: startKey %s, endKey %s", name(),
        KeyText(pbuf->startKey_).c_str(), KeyText(pbuf->endKey_).c_str());
  puts.putbufMap_.Remove(pbuf->startKey_, pbuf->endKey_, pbuf->uid());
  DbClntPutBuffer::RemoveFromGlobalList(client, pbuf);
  // The buffers ahead of it in the in-flight line that hold keys of its rows go first.
  puts.JoinLine(pbuf);
  ++puts.pbufCount_;
  RemovePbufFromSizeBucket(pbuf);
  puts.unflushedPutBytes_ -= pbuf->charged_;
  puts.flushedPutBytes_ += pbuf->charged_;
  pbuf->flushed_ = true;
  const std::string table = name();
  // A write-queue thread may flush and reset the buffer as soon as it is queued; it waits for
  // `lock_`, which this thread holds, before it touches the waiters.
  pbuf->WakeWaitersOnMarkForFlush();
  const bool enqueued = pbuf->olderInFlight_ == 0;
  if (enqueued) {
    pbuf->EnqueueFlush(&client, mustWait, periodicFlush);
  } else {
    // The last of the older ones to finish queues it (MarkPutBufferClean), for this client.
    pbuf->client_ = &client;
    TRACE(Client, Debug, "Table %s, putbuffer %p waits behind %lld older ones in flight", table,
          pbuf, static_cast<long long>(pbuf->olderInFlight_));
  }
  TRACE(Client, Debug, " -- Exit FlushPutBuffer -- table %s, allowedByController %d, enqueued %d",
        table, static_cast<int>(allowed), static_cast<int>(enqueued));
  return waited ? kWaitedForPermission : 0;
}

// An older buffer of the feed that is still open stands in the way until something sends it: a
// writer of its range, a flush, or the periodic flusher. Those writers may be the very threads
// waiting behind this one, in other ranges of the feed, so this thread sends it itself when it
// reaches the front; buffers still go one at a time, in their order.
void Inode::SendOlderBuffersOfFeed(TulmClient& client, DbClntPutBuffer* pbuf, FlushWaitLock& fwl) {
  TovrinPutBufferController* controller = pbuf->controller_;
  const DbClntPutBuffer* seen = nullptr;
  for (;;) {
    DbClntPutBuffer* front = nullptr;
    {
      const MutexUnlock unlocked(fwl.m);
      front = controller->WaitForTurnOrNewFront(pbuf, seen);
    }
    if (front == pbuf) return;
    // Still at the front under the flush-wait lock, the buffer is registered, so of this table
    // and not recycled; a flush or a reset takes it off only under this lock.
    if (controller->GetFlushPermission(front)) {
      MutexLock bufferLock(front->lock_);
      if (front->valid_ && !front->flushed_) {
        bool ignored = false;  // The caller's own flush, which follows, meets the queue's bound.
        TRACE(Client, Debug, "Flushing older putbuffer %p of the feed before %p", front, pbuf);
        (void)FlushPutBuffer(client, front, &ignored, /*periodicFlush=*/false,
                             /*waitForPermission=*/false);
      }
    }
    seen = front;
  }
}

int Inode::FlushPutBufferWithLocks(TulmClient& client, DbClntPutBuffer* pbuf, bool* mustWait,
                                   bool periodicFlush) {
  FlushWaitLock& fwl = GetFWLock(primaryFid());
  MutexLock tableLock(fwl.m);
  MutexLock bufferLock(pbuf->lock_);
  return FlushPutBuffer(client, pbuf, mustWait, periodicFlush, /*waitForPermission=*/false);
}

int Inode::FlushSpecificPutBuffers(TulmClient& client, std::vector<DbClntPutBuffer*>* pbufs,
                                   DbClntPutBufferWaiter* waiter, bool shouldBlock) {
  TRACE(Client, Debug, " -- Enter FlushSpecificPutBuffers -- table %s, count = %lld", name(),
        static_cast<long long>(pbufs->size()));
  FlushWaitLock& fwl = GetFWLock(primaryFid());
  int err = 0;
  bool queueFull = false;
  std::vector<InodeRef> leftovers;  // Table references of freed buffers, dropped with no lock.
  {
    MutexLock tableLock(fwl.m);
    for (DbClntPutBuffer* pbuf : *pbufs) {
      MutexLock bufferLock(pbuf->lock_);
      if (!shouldBlock) --pbuf->pbRef_;
      if (pbuf->valid_ && !pbuf->flushed_) {
        bool mustWait = false;
        const int result = FlushPutBuffer(client, pbuf, &mustWait, /*periodicFlush=*/false,
                                          /*waitForPermission=*/true);
        queueFull = queueFull || mustWait;
        if (err == 0 && result != 0 && !LocksWereDropped(result)) err = result;
      } else if (!pbuf->valid_ && !shouldBlock) {
        if (pbuf->pbRef_ == 0) leftovers.push_back(std::move(pbuf->tableRef_));
        pbuf->InternalFree();
      }
    }
    if (shouldBlock) {
      while (waiter->count > 0) waiter->cv.Wait(fwl.m);
    }
  }
  if (shouldBlock) {
    for (DbClntPutBuffer* pbuf : *pbufs) {
      const int flushError = static_cast<int>(pbuf->flushError_);
      pbuf->Release();
      if (err == 0) err = flushError;
    }
  }
  pbufs->clear();
  // The buffers are queued whatever the queue holds, since they are out of the map already; the
  // writer that may wait then waits for room, so that a slow server holds writers back, through
  // the pool's queue to a 105 for the asynchronous interface, rather than piling up jobs.
  if (queueFull) WaitForRoomInWriteQueue(*this);
  TRACE(Client, Debug, " -- Exit FlushSpecificPutBuffers -- table %s, err %u", name(),
        static_cast<unsigned>(err));
  return err;
}

// Under the table's flush-wait lock, which the analysis cannot name (see FlushPutBuffer).
int KeyRange::flushPutBuffers(Inode* inode, TulmClient* client) NO_THREAD_SAFETY_ANALYSIS {
  FlushWaitLock& fwl = GetFWLock(inode->primaryFid());
  int result = 0;
  while (!uidPutBufferMap.empty()) {
    DbClntPutBuffer* pbuf = PickBuffer(uidPutBufferMap);
    pbuf->lock_.Lock();
    TRACE(Client, Debug, "flushPutBuffers keyrange %p, size %d, flushing pbuf %p", this,
          static_cast<int>(uidPutBufferMap.size()), pbuf);
    // Not waited for under the flush-wait lock: these buffers are within the table's limits, and
    // the writer meets the queue's bound at its next flush.
    bool mustWait = false;
    const int flushed = inode->FlushPutBuffer(*client, pbuf, &mustWait, /*periodicFlush=*/false,
                                              /*waitForPermission=*/true);
    if (result == 0) result = flushed;
    if (flushed == kFlushedElsewhere) {
      TRACE(Client, Debug,
            "flushPutBuffers, waiting on another thread to finish flushing this putbuffer %p",
            pbuf);
      ++waiterCount_;
      TulmClntBufferWaiter waiter;
      pbuf->AddWaiterOnMarkForFlush(&waiter);
      // The waiter's count keeps the buffer from being recycled while this thread waits.
      ++pbuf->pbRef_;
      pbuf->lock_.Unlock();
      fwl.m.Unlock();
      pbuf->lock_.Lock();
      pbuf->WaitOnMarkForFlush(&waiter);
      InodeRef leftover;
      if (--pbuf->pbRef_ == 0) {
        leftover = std::move(pbuf->tableRef_);
        pbuf->InternalFree();
      }
      pbuf->lock_.Unlock();
      leftover.reset();
      fwl.m.Lock();
      if (--waiterCount_ == 0) TableOf(*inode).puts.rangeWaitersLeft_.SignalAll();
      continue;
    }
    pbuf->lock_.Unlock();
  }
  return result;
}

bool PutBufferMap::HasWaitersIn(StringRef startKey, StringRef endKey) const {
  for (KeyRange* range = FirstFrom(rangeMap, startKey); range != nullptr;
       range = After(rangeMap, range->eKey)) {
    if (!endKey.empty() && !range->startKey().empty() && range->startKey() >= endKey) break;
    if (range->waiterCount_.load() > 0) return true;
  }
  return false;
}

void PutBufferMap::FlushRangeBuffers(Inode* table, TulmClient* client, StringRef startKey,
                                     StringRef endKey) {
  TRACE(Client, Debug, " -- Enter FlushRangeBuffers -- Table: %s, startKey: %s", table->name(),
        KeyText(startKey).c_str());
  for (KeyRange* range = FirstFrom(rangeMap, startKey); range != nullptr;) {
    TRACE(Client, Debug, "FlushRangeBuffers tablet-> startKey: %s",
          KeyText(range->startKey()).c_str());
    if (!endKey.empty() && !range->startKey().empty() && range->startKey() >= endKey) break;
    const std::string end = range->eKey;
    const int flushed = range->flushPutBuffers(table, client);
    DeleteIfDone(*this, range);
    range = LocksWereDropped(flushed) ? FirstFrom(rangeMap, startKey) : After(rangeMap, end);
  }
  TRACE(Client, Debug, " -- Exit FlushRangeBuffers -- Table: %s, endKey: %s", table->name(),
        KeyText(endKey).c_str());
}

namespace {

// Flushes every buffer of the table and waits for those that were open or in flight when it was
// called. It never waits for later ones: while other threads keep writing, the table is never
// without a buffer in flight, and a scan or a flush that waited for none would never end.
int FlushAllAndWait(Inode& table, TulmClient& client) {
  if (int err = RefuseWaitFromRowCallback(table, "FlushPutBuffers")) return err;
  FlushWaitLock& fwl = GetFWLock(table.primaryFid());
  TablePutBuffers& puts = TableOf(table).puts;
  DbClntPutBufferWaiter waiter;
  std::vector<DbClntPutBuffer*> open;
  {
    MutexLock lock(fwl.m);
    TRACE(Client, Debug, " -- Enter FlushPutBuffers -- table %s, numPutBuffers = %lld",
          table.name(), static_cast<long long>(puts.putbufMap_.GetNumPutBuffers()));
    // Each finishing flush counts its waiters down (MarkPutBufferClean), under this lock.
    for (DbClntPutBuffer* pbuf = puts.pbFlushHead_; pbuf != nullptr; pbuf = pbuf->next_) {
      MutexLock bufferLock(pbuf->lock_);
      ++waiter.count;
      pbuf->waiters_ = new DbClntPutBufferWaiterList{&waiter, pbuf->waiters_};
    }
    puts.putbufMap_.CollectPutBuffers(&open, &waiter);
  }
  (void)table.FlushSpecificPutBuffers(client, &open, &waiter, /*shouldBlock=*/true);
  MutexLock lock(fwl.m);
  puts.putbufMap_.DeleteEmptyRanges();
  return 0;
}

}  // namespace

int Inode::FlushPutBuffers(TulmClient& client) {
  if (int err = FlushAllAndWait(*this, client)) return err;
  const int err = check_and_clear_periodic_flush();
  TRACE(Client, Debug, " -- Exit FlushPutBuffers -- table %s", name());
  return err;
}

int Inode::FlushPutBuffersKeepingError(TulmClient& client) {
  const int err = FlushAllAndWait(*this, client);
  TRACE(Client, Debug, " -- Exit FlushPutBuffers -- table %s", name());
  return err;
}

int Inode::FlushPutBuffers(TulmClient& client, uint64_t streamId) {
  TRACE(Client, Debug, " -- Enter FlushPutBuffers -- table %s, streamId = %lld", name(),
        static_cast<long long>(streamId));
  if (int err = RefuseWaitFromRowCallback(*this, "FlushPutBuffers")) return err;
  DbClntPutBufferWaiter waiter;
  std::vector<DbClntPutBuffer*> pbufs;
  FlushWaitLock& fwl = GetFWLock(primaryFid());
  TablePutBuffers& puts = TableOf(*this).puts;
  long long inFlight = 0;
  {
    MutexLock lock(fwl.m);
    for (DbClntPutBuffer* pbuf = puts.pbFlushHead_; pbuf != nullptr; pbuf = pbuf->next_) {
      MutexLock bufferLock(pbuf->lock_);
      if (std::find(pbuf->streams_.begin(), pbuf->streams_.end(), streamId) ==
          pbuf->streams_.end()) {
        continue;
      }
      ++waiter.count;
      ++inFlight;
      pbuf->waiters_ = new DbClntPutBufferWaiterList{&waiter, pbuf->waiters_};
    }
    puts.putbufMap_.CollectPutBuffersOfStream(&pbufs, &waiter, streamId);
  }
  const long long total = static_cast<long long>(inFlight + pbufs.size());
  const int err = FlushSpecificPutBuffers(client, &pbufs, &waiter, /*shouldBlock=*/true);
  TRACE(Client, Debug,
        " -- Exit FlushPutBuffers -- table %s, streamId = %lld buffersFlushed %lld/%lld", name(),
        static_cast<long long>(streamId), inFlight, total);
  return err;
}

int Inode::FlushRange(TulmClient& client, StringRef key) {
  TRACE(Client, Debug, " -- Enter FlushRange -- table %s", name());
  if (int err = RefuseWaitFromRowCallback(*this, "FlushRange")) return err;
  FlushWaitLock& fwl = GetFWLock(primaryFid());
  TablePutBuffers& puts = TableOf(*this).puts;
  // The buffers of the key's range, and those already on their way that hold the key, as they
  // are now: a range that writers keep filling does not hold the caller up.
  DbClntPutBufferWaiter waiter;
  std::vector<DbClntPutBuffer*> open;
  {
    MutexLock lock(fwl.m);
    for (DbClntPutBuffer* pbuf = puts.pbFlushHead_; pbuf != nullptr; pbuf = pbuf->next_) {
      MutexLock bufferLock(pbuf->lock_);
      if (!Holds(*pbuf, key)) continue;
      ++waiter.count;
      pbuf->waiters_ = new DbClntPutBufferWaiterList{&waiter, pbuf->waiters_};
    }
    if (KeyRange* range = puts.putbufMap_.RangeOf(key)) {
      for (const auto& [uid, pbuf] : range->uidPutBufferMap) {
        MutexLock bufferLock(pbuf->lock_);
        InsertPbufIntoVec(&open, pbuf, &waiter);
      }
    }
  }
  (void)FlushSpecificPutBuffers(client, &open, &waiter, /*shouldBlock=*/true);
  {
    MutexLock lock(fwl.m);
    if (KeyRange* range = puts.putbufMap_.RangeOf(key)) DeleteIfDone(puts.putbufMap_, range);
  }
  TRACE(Client, Debug, " -- Exit FlushRange -- table %s", name());
  return 0;
}

}  // namespace vesk::fs

// The per-client thread that sends put buffers which have waited for longer than the flush
// interval, so that rows written once and then left alone still reach the servers.

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/thread.h"
#include "client/file_locks.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "table/put_buffer.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Drops the flusher's own reference on a buffer; the last holder returns it to the free list, and
// takes what is left of its table reference, to drop once no lock is held.
void DropReference(DbClntPutBuffer* pbuf, InodeRef* leftover) REQUIRES(pbuf->lock_) {
  if (--pbuf->pbRef_ == 0) {
    *leftover = std::move(pbuf->tableRef_);
    pbuf->InternalFree();
  }
}

// The oldest buffer of the client that is due and was not offered in this pass yet, with a
// reference that keeps it from being recycled; null when there is none.
DbClntPutBuffer* TakeDueBuffer(PutBufferClient& state, int64_t now, int64_t interval,
                               const std::vector<DbClntPutBuffer*>& offered) {
  PutBufferFreeList& lists = PutBufferAvail();
  MutexLock lock(lists.availMtx);
  if (offered.empty() && state.pbHead_ != nullptr) {
    TRACE(Client, Debug, "PeriodicFlusher : start=%p, current_time = %lld, start->ctime() = %lld",
          state.pbHead_, static_cast<long long>(now),
          static_cast<long long>(state.pbHead_->ctime_));
  }
  for (DbClntPutBuffer* pbuf = state.pbHead_; pbuf != nullptr; pbuf = pbuf->next_) {
    if (now - pbuf->ctime_ < interval) return nullptr;  // Those after it are younger still.
    if (std::find(offered.begin(), offered.end(), pbuf) != offered.end()) continue;
    TRACE(Client, Debug, "PeriodicFlusher flushing PutBuffer %p", pbuf);
    ++pbuf->pbRef_;
    return pbuf;
  }
  return nullptr;
}

// Offers one buffer for flushing, unless it has meanwhile been flushed, reset or reused. Returns
// whether the pass must go past it: it may not go yet, or another thread holds it while it waits
// for the stream's turn, and so it stays on the age list.
bool Offer(TulmClient& client, DbClntPutBuffer* pbuf) {
  InodeRef leftover;
  InodeRef table;
  {
    MutexLock lock(pbuf->lock_);
    if (pbuf->valid_ && !pbuf->flushed_) table = pbuf->tableRef_;
    if (!table) {
      const bool passOver = pbuf->valid_;
      DropReference(pbuf, &leftover);
      return passOver;
    }
  }
  // The table stays alive through `table`, and the buffer through the reference; under the locks
  // the buffer must still be open and of that table.
  bool passOver = false;
  {
    FlushWaitLock& fwl = GetFWLock(table->primaryFid());
    MutexLock tableLock(fwl.m);
    MutexLock bufferLock(pbuf->lock_);
    if (pbuf->valid_ && !pbuf->flushed_ && pbuf->inode_ == table.get()) {
      // Not waited for: the flusher sends only buffers that the table's limits already hold.
      bool mustWait = false;
      const int result = table->FlushPutBuffer(client, pbuf, &mustWait, /*periodicFlush=*/true,
                                               /*waitForPermission=*/false);
      passOver = result != 0;
    } else {
      passOver = pbuf->valid_;
    }
    DropReference(pbuf, &leftover);
  }
  return passOver;
}

// One pass over the client's buffers, oldest first. A buffer that may not go yet (a younger
// buffer of a stream feed, or one that another thread holds) is passed over until the next pass,
// rather than offered again and again while it waits.
void FlushDueBuffers(TulmClient& client, PutBufferClient& state) {
  const int64_t interval = Settings().PUT_BUFFER_PERIODIC_FLUSH_INTERVAL;
  std::vector<DbClntPutBuffer*> offered;
  const int64_t now = static_cast<int64_t>(WallSeconds());
  while (DbClntPutBuffer* pbuf = TakeDueBuffer(state, now, interval, offered)) {
    if (Offer(client, pbuf)) offered.push_back(pbuf);
  }
}

}  // namespace

void* DbClntPutBuffer::PeriodicFlusher(void* arg) {
  TulmClient& client = *static_cast<TulmClient*>(arg);
  PutBufferClient& state = client.putBufferClient();
  while (!client.CloseInProgress() && !state.stop_.stopped()) {
    FlushDueBuffers(client, state);
    const auto interval = std::chrono::seconds(Settings().PUT_BUFFER_PERIODIC_FLUSH_INTERVAL);
    if (!state.stop_.SleepFor(interval)) break;
  }
  TRACE(Client, Debug, "PeriodicFlusher terminating");
  return nullptr;
}

PutBufferClient::~PutBufferClient() {
  stop_.Stop();
  if (periodicFlusher_.joinable()) periodicFlusher_.join();
  WaitForQueued();
}

void PutBufferClient::Queued() {
  MutexLock lock(queuedMtx_);
  ++queued_;
}

void PutBufferClient::Unqueued() {
  MutexLock lock(queuedMtx_);
  if (--queued_ == 0) queuedCv_.SignalAll();
}

void PutBufferClient::WaitForQueued() {
  MutexLock lock(queuedMtx_);
  while (queued_ > 0) queuedCv_.Wait(queuedMtx_);
}

void TulmClient::StartPeriodicFlusher() {
  // A client without a root volume never flushes by age: its rows wait for a flush or a close.
  if (IsDirectMode()) return;
  PutBufferClient& state = putBufferClient();
  if (state.periodicFlusherStarted.exchange(true)) return;
  if (int err = StartThread(
          "vesk-putflush", [this] { DbClntPutBuffer::PeriodicFlusher(this); },
          &state.periodicFlusher_)) {
    // The next table opened tries again; until then buffers leave by size, flush or close.
    TRACE(Client, Err, "Could not start the periodic put-buffer flusher: %s(%d)", STRERROR(err),
          err);
    state.periodicFlusherStarted = false;
  }
}

}  // namespace vesk::fs

/*
 * Recycles put buffers through one process-wide free list and lays encoded rows end to end across
 * pages. A buffer leaves the list in AllocatePutBuffer, takes bytes through CopyFinalBytes and
 * AddBytes while its rows are encoded, and goes back through Push. The free list and the clients'
 * age lists share the `next_` link and one mutex, so a buffer must be off one before it joins the
 * other. IovBuffer writes in the same way but into heap pages sized once by AllocSpace, where a
 * put buffer can still grow.
 */
#include "table/put_buffer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "base/check.h"
#include "base/no_destructor.h"
#include "client/tulm_client.h"
#include "data/page_pool.h"
#include "security.pb.h"
#include "table/put_buffer_controller.h"
#include "table/row_interfaces.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Copies `len` bytes into the pages from (`currentIov`, `currentOffset`) on. A page may end
// exactly full; the next byte then goes to the start of the next one.
void CopyIntoPages(const char* input, size_t len, iovec* pages, int numPages, int32_t& currentIov,
                   size_t& currentOffset) {
  // With 8192-byte pages, 100 bytes written at offset 8150 put 42 bytes in the current page and 58
  // in the next, leaving the offset at 58. A length of 0 touches no page, so it is valid even when
  // there are none.
  size_t left = len;
  while (left > 0) {
    VESK_CHECK(currentIov < numPages);
    iovec& page = pages[currentIov];
    const size_t room = page.iov_len - currentOffset;
    char* to = static_cast<char*>(page.iov_base) + currentOffset;
    // An exact fit stays on this page. Stepping on at once would leave the index one past the
    // array after the last page is filled.
    if (left <= room) {
      std::memcpy(to, input, left);
      currentOffset += left;
      return;
    }
    std::memcpy(to, input, room);
    input += room;
    left -= room;
    ++currentIov;
    currentOffset = 0;
  }
}

// Reset clears a buffer's inode, so the traces must cope with a null one.
std::string TableName(const Inode* inode) { return inode != nullptr ? inode->name() : ""; }

}  // namespace

DbClntPutBuffer::DbClntPutBuffer()
    : WriteBuffer(kTablePut), creds_(std::make_unique<CredentialsMsg>()) {}

uint32_t DbClntPutBuffer::uid() const { return creds_->uid(); }

PutBufferFreeList& PutBufferAvail() {
  static NoDestructor<PutBufferFreeList> list;
  return *list;
}

void PutBufferFreeList::Push(DbClntPutBuffer* pbuf) {
  MutexLock locked(availMtx);
  // Pushing the head a second time would link it to itself, and two callers could then be handed
  // the same buffer.
  VESK_CHECK(pbuf->isFree_ == 0);
  pbuf->isFree_ = 1;
  pbuf->next_ = avail;
  avail = pbuf;
  nonEmpty.store(true, std::memory_order_relaxed);
}

PutBufferClient& TulmClient::putBufferClient() { return putBufferClient_.GetOrCreate(*this); }

DbClntPutBuffer* DbClntPutBuffer::AllocatePutBuffer() {
  TRACE(Client, Debug, "Alloc putBuf");
  PutBufferFreeList& list = PutBufferAvail();
  // Only a hint that spares the mutex when the list is empty. A stale true is caught by the null
  // test under the mutex, and a stale false merely costs a new buffer.
  if (list.nonEmpty.load(std::memory_order_relaxed)) {
    DbClntPutBuffer* pb = nullptr;
    {
      MutexLock locked(list.availMtx);
      pb = list.avail;
      if (pb != nullptr) {
        list.avail = pb->next_;
        list.nonEmpty.store(list.avail != nullptr, std::memory_order_relaxed);
      }
    }
    if (pb != nullptr) {
      VESK_CHECK(pb->isFree_);
      // A reference that could not be dropped under the flush's locks; none is held here.
      pb->tableRef_.reset();
      pb->Reset();
      // Reset leaves the flush error alone, so it stays readable after the flush has reset the
      // buffer and is cleared only on reuse.
      pb->flushError_ = 0;
      pb->isFree_ = 0;
      return pb;
    }
  }
  auto* pb = new DbClntPutBuffer();
  pb->Reset();
  pb->isFree_ = 0;
  return pb;
}

void DbClntPutBuffer::Reset() {
  valid_ = false;
  nciov_ = 0;
  // Must come before the array is deleted, since the pages are found through its entries.
  FreeIovs(0);
  delete[] std::exchange(sendIov_, nullptr);
  delete[] std::exchange(compressIov_, nullptr);
  flushed_ = false;
  hasLargeRow_ = false;
  hasAsyncRequest_ = false;
  hasBufferedRequest_ = false;
  hasSyncRequest_ = false;
  isGateway_ = false;
  for (ApiCommonPut* row : veskPutVec_) delete row;
  veskPutVec_.clear();
  inode_ = nullptr;
  currentIov_ = 0;
  currentOffset_ = 0;
  streams_.clear();
  bytesUsed_ = 0;
  charged_ = 0;
  bytesCopied_ = 0;
  bytesAlloced_ = 0;
  pbufPageSize_ = kPutBufferPageSize;
  totalRows_ = 0;
  fakePuts_ = 0;
  maxRowSize_ = 0;
  tablet_.Reset();
  tablet_.fid = Fid();
  ctime_ = 0;
  // The neighbours are not updated here, so the buffer must have left its list before it is reset.
  next_ = nullptr;
  prev_ = nullptr;
  // Frees the nodes only. No waiter's count is lowered and none is signalled, so that has to be
  // done before the reset.
  while (DbClntPutBufferWaiterList* node = waiters_) {
    waiters_ = node->next;
    delete node;
  }
  client_ = nullptr;
  // Takes the registry mutex, which ranks after `lock_`; a caller of Reset must not already hold
  // it.
  LeaveController();
  startKey_.clear();
  endKey_.clear();
  isTovrin_ = false;
  keysOfUser_.clear();
  waitingBehind_.clear();
  // Safe under the flush-wait lock: a last reference stays for Free or the next allocation.
  tableRef_.ResetUnlessLast();
}

void DbClntPutBuffer::LeaveController() {
  if (controller_ == nullptr) return;
  ControllerRegistry& registry = Controllers();
  MutexLock locked(registry.mutex);
  controller_->UnregisterWithController(this);
  // Fetched first because the controller may be gone once PossiblyDelete returns true. The map
  // entry is then removed while the key and its bytes are still alive.
  ControllerKey* key = controller_->key();
  if (controller_->PossiblyDelete()) {
    registry.GetMap().Remove(key);
    if (key->copyMem) delete[] key->rowKey.data();
    delete key;
  }
  controller_ = nullptr;
}

void DbClntPutBuffer::AddToGlobalList(TulmClient& client, DbClntPutBuffer* pbuf) {
  PutBufferClient& state = client.putBufferClient();
  PutBufferFreeList& list = PutBufferAvail();
  MutexLock locked(list.availMtx);
  AppendToList(&state.pbHead_, &state.pbTail_, pbuf);
}

void DbClntPutBuffer::RemoveFromGlobalList(TulmClient& client, DbClntPutBuffer* pbuf) {
  PutBufferClient& state = client.putBufferClient();
  PutBufferFreeList& list = PutBufferAvail();
  MutexLock locked(list.availMtx);
  RemoveFromList(&state.pbHead_, &state.pbTail_, pbuf);
}

void AppendToList(DbClntPutBuffer** head, DbClntPutBuffer** tail, DbClntPutBuffer* pbuf) {
  pbuf->next_ = nullptr;
  pbuf->prev_ = *tail;
  if (*tail != nullptr) {
    (*tail)->next_ = pbuf;
  } else {
    *head = pbuf;
  }
  *tail = pbuf;
}

// Taking B out of A, B, C joins A and C directly. A buffer with null links that is neither head
// nor tail changes nothing, but one removed earlier may hold stale links and must not be passed
// again.
void RemoveFromList(DbClntPutBuffer** head, DbClntPutBuffer** tail, DbClntPutBuffer* pbuf) {
  if (pbuf->prev_ != nullptr) {
    pbuf->prev_->next_ = pbuf->next_;
  } else if (*head == pbuf) {
    *head = pbuf->next_;
  }
  if (pbuf->next_ != nullptr) {
    pbuf->next_->prev_ = pbuf->prev_;
  } else if (*tail == pbuf) {
    *tail = pbuf->prev_;
  }
}

// Does not set `bytesAlloced_`, which AddBytes measures against, so the caller has to keep it in
// step with `nsiov_`.
int DbClntPutBuffer::AllocIovs() {
  TRACE(Client, Debug,
        "-- AllocIovs -- table %s, nsiov_ = %lld, currentIov_ = %lld, pageSize = %lld",
        TableName(inode_), nsiov_, currentIov_, pbufPageSize_);
  return AllocRegIov(std::span(sendIov_, nsiov_), pbufPageSize_) ? 0 : ENOMEM;
}

// Keeps the iovec array itself; only the entries from `from` on lose their pages.
void DbClntPutBuffer::FreeIovs(int from) {
  if (nsiov_ == 0 || from >= nsiov_) return;
  FreeRegIov(std::span(sendIov_ + from, nsiov_ - from));
  nsiov_ = from;
}

bool DbClntPutBuffer::GrowIovs(size_t total) {
  const auto pageSize = static_cast<size_t>(pbufPageSize_);
  // Rounds up: 20000 bytes in pages of 8192 need 3. The total must call for at least the pages
  // already held, or the count of pages to add below would wrap.
  const size_t pages = (total + pageSize - 1) / pageSize;
  if (pages > static_cast<size_t>(kMaxPutBufferPages)) return false;
  const auto have = static_cast<size_t>(nsiov_);
  auto grown = std::make_unique<iovec[]>(pages);
  // Copies the iovecs, not the bytes. The pages stay where they are, so the write position remains
  // valid, and a failed allocation leaves the old array in use.
  std::copy_n(sendIov_, have, grown.get());
  if (!AllocRegIov(std::span(grown.get() + have, pages - have), pageSize)) return false;
  TRACE(Client, Debug, "Put buffer of table %s grows from %lld to %lld pages", TableName(inode_),
        have, pages);
  delete[] std::exchange(sendIov_, grown.release());
  nsiov_ = static_cast<int32_t>(pages);
  bytesAlloced_ = pages * pageSize;
  return true;
}

void DbClntPutBuffer::AddBytes(const char* input, size_t len) {
  // Once one piece has been dropped, all later ones are too, even if they would fit, so the pages
  // never hold bytes that follow a gap.
  if (outOfPages_) return;
  if (bytesCopied_ + len > bytesAlloced_ && !GrowIovs(bytesCopied_ + len)) {
    TRACE(Client, Err, "Put buffer of table %s has no room for %lld more bytes past %lld",
          TableName(inode_), len, bytesCopied_);
    outOfPages_ = true;
    return;
  }
  TRACE(Client, Debug,
        " -- Enter AddBytes -- table %s, len = %llu, bytesCopied_ = %llu, bytesAlloced_ = %llu",
        TableName(inode_), len, bytesCopied_, bytesAlloced_);
  CopyIntoPages(input, len, sendIov_, nsiov_, currentIov_, currentOffset_);
  bytesCopied_ += len;
  TRACE(Client, Debug,
        " -- Exit AddBytes -- table %s, len = %llu, bytesCopied_ = %llu, bytesAlloced_ = %llu",
        TableName(inode_), len, bytesCopied_, bytesAlloced_);
}

// Has no way to report a failure to the encoder, so lack of pages shows only in `outOfPages_`
// afterwards.
void CopyFinalBytes(void* cbarg, const char* input, size_t len) {
  auto* pbuf = static_cast<DbClntPutBuffer*>(cbarg);
  TRACE(Client, Debug, " -- CopyFinalBytes -- %d len=%lld", pbuf->currentIov_, len);
  pbuf->AddBytes(input, len);
}

// Adds at the front, so the latest waiter is signalled first. The record belongs to the waiting
// thread and must outlive its wait.
void DbClntPutBuffer::AddWaiterOnMarkForFlush(TulmClntBufferWaiter* w) {
  w->ready = false;
  w->next = markFlushWaiters_;
  markFlushWaiters_ = w;
}

void DbClntPutBuffer::WakeWaitersOnMarkForFlush() {
  while (TulmClntBufferWaiter* w = markFlushWaiters_) {
    // Unlinks the record before signalling it; once `lock_` is released, the waiter may return and
    // its record may vanish.
    markFlushWaiters_ = w->next;
    w->next = nullptr;
    w->ready = true;
    w->cv.Signal();
  }
}

// The loop on `ready` absorbs spurious wakeups and returns at once if the mark came before the
// wait.
int DbClntPutBuffer::WaitOnMarkForFlush(TulmClntBufferWaiter* w) {
  while (!w->ready) w->cv.Wait(lock_);
  return 0;
}

void WriterContextPrinter(void* ctx, const char* data, size_t len) {
  auto* c = static_cast<WriterContext*>(ctx);
  // Filling the buffer exactly is allowed, and no terminating zero is added.
  VESK_CHECK(c->i + len <= c->len);
  std::memcpy(c->buf + c->i, data, len);
  c->i += len;
}

// ---- IovBuffer ----

size_t IovBuffer::PageSizeFor(uint64_t totBytes) {
  size_t pageSize = kPutBufferPageSize;
  while ((totBytes + pageSize - 1) / pageSize > kMaxPutBufferPages) pageSize *= 2;
  return pageSize;
}

void IovBuffer::AllocSpace(uint64_t totBytes) {
  const size_t pageSize = PageSizeFor(totBytes);
  const auto pages = static_cast<int32_t>((totBytes + pageSize - 1) / pageSize);
  nsiov_ = pages;
  // A total of 0 gives no array and no capacity, after which AddBytes accepts only empty input.
  sendIov_ = pages > 0 ? new iovec[pages]{} : nullptr;
  bytesAlloced_ = AllocRegIov(sendIov_, pages, pageSize);
  TRACE(Client, Debug,
        "--IovBuffer AllocSpace required space=%lld, bytesAlloced_=%lld, nsiov_ = %lld, "
        "currentIov_ = %lld, pageSize = %lld",
        totBytes, bytesAlloced_, nsiov_, currentIov_, pageSize);
}

int64_t IovBuffer::AllocRegIov(iovec* iov, int numIov, size_t pageSize) {
  for (int i = 0; i < numIov; ++i) iov[i] = {new char[pageSize], pageSize};
  // Widened before multiplying, because the largest page count times 8192 does not fit in 32 bits.
  return static_cast<int64_t>(numIov) * static_cast<int64_t>(pageSize);
}

void IovBuffer::FreeRegIov(iovec* iov, int numIov) {
  for (int i = 0; i < numIov; ++i) {
    delete[] static_cast<char*>(iov[i].iov_base);
    // Clearing the entry makes a second pass harmless, as deleting a null pointer does nothing.
    // FreeRegIov without arguments relies on this, since it leaves `nsiov_` unchanged.
    iov[i] = {};
  }
  TRACE(Client, Debug, "IovBuffer Freed %lld iovs", numIov);
}

void IovBuffer::FreeIovs(int from) {
  if (nsiov_ == 0 || from >= nsiov_) return;
  FreeRegIov(sendIov_ + from, nsiov_ - from);
  nsiov_ = from;
}

// Also run by the destructor. The rows in `veskPutVec_` are not deleted, unlike those of a put
// buffer.
void IovBuffer::Reset() {
  FreeIovs(0);
  delete[] std::exchange(sendIov_, nullptr);
  currentIov_ = 0;
  currentOffset_ = 0;
  bytesCopied_ = 0;
  bytesAlloced_ = 0;
  pbufPageSize_ = kPutBufferPageSize;
}

void IovBuffer::AddBytes(const char* input, size_t len) {
  // These pages never grow, so AllocSpace must have been given the full encoded size; one byte
  // beyond the capacity aborts.
  VESK_CHECK(bytesCopied_ + len <= bytesAlloced_);
  TRACE(Client, Debug,
        "IovBuffer Enter AddBytes -- len = %llu, bytesCopied_ = %llu, bytesAlloced_ = %llu", len,
        bytesCopied_, bytesAlloced_);
  CopyIntoPages(input, len, sendIov_, nsiov_, currentIov_, currentOffset_);
  bytesCopied_ += len;
  TRACE(Client, Debug,
        "IovBuffer Exit AddBytes, len = %llu, bytesCopied_ = %llu, bytesAlloced_ = %llu", len,
        bytesCopied_, bytesAlloced_);
}

}  // namespace vesk::fs

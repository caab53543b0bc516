/*
 * Collects a file's writes in buffers and decides when each may be sent, so that overlapping data
 * reaches the servers in the order it was written. AddClustersToBuffer fills the current buffer or
 * a new one; a buffer that is full or pushed out joins the flush list, and from there goes to the
 * write queue, or is held back behind older overlapping ones. MarkBufferClean ends a buffer's
 * life: it releases successors and wakes waiting threads. The file's lock guards the list and the
 * current buffer, while waits for the write queue happen after it has been let go.
 */
#include "data/inode_buffers.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "client/settings.h"
#include "client/tulm_client.h"
#include "client/write_queue.h"
#include "data/idle_flusher.h"
#include "location/cid_cache.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// A soft mount's writer that waits for a buffer ends by the mount's time-out, as its writes would.
Deadline WriterDeadline(TulmClient& client) {
  // A hard mount, or a time-out of zero or less, waits without limit.
  const int seconds = Settings().rpcTimeoutSeconds;
  if (client.cidCache().hardMount() || seconds <= 0) return Deadline::max();
  return DeadlineAfter(std::chrono::seconds(seconds));
}

void WaitForWriteQueue() {
  TRACE(Client, Debug, "Enter throttle for bgQueue");
  g_WriteQueue().Wait();
  TRACE(Client, Debug, "Exit throttle for bgQueue");
}

}  // namespace

// A file without write buffers reports 0, and asking does not create them.
int WriteErrorOf(const Inode& inode) {
  const auto* buffers = inode.writesIfAny<InodeBuffers>();
  return buffers != nullptr ? buffers->writeError() : 0;
}

// Swaps only from 0, so the first error stays: after EIO, a later ENOSPC changes nothing.
void InodeBuffers::SetWriteError(int err) {
  int none = 0;
  wbufErr_.compare_exchange_strong(none, err);
}

// ---- Filling ----

int InodeBuffers::AddClustersToBuffer(WriteRange* rest, const WriteOptions& options) {
  if (int err = wbufErr_) return err;
  const uint64_t start = rest->offsetInPrimary;
  TRACE(Client, Debug,
        "*>WBUF Enter AddClustersToBuffer: File %s, offsetInPrimary %lld fid %llu.%llu.%llu "
        "lenleft %d",
        inode_.name(), start, FID_ARGS(rest->filelet), rest->length);

  // Carries the wish to wait out of the locked sections, because MarkBufferClean needs the file's
  // lock to complete a buffer.
  bool mustWait = false;
  if (!AddToCurrentBuffer(rest, options, &mustWait)) {
    // Nobody else knows of a new buffer, so it is filled without the lock.
    TulmClntWriteBuffer* buffer = nullptr;
    if (int err = CreateNewBuffer(*rest, options.compression, &buffer)) return err;
    const bool isFull = buffer->Fill(rest, options);
    if (options.flushInline) {
      TRACE(Client, Debug,
            "AddClustersToBuffer: File %s, offsetInPrimary %lld fid %llu.%llu.%llu len %d",
            inode_.name(), start, FID_ARGS(rest->filelet), rest->offsetInPrimary - start);
      FlushInline(buffer);
    } else {
      // Keeps a true that AddToCurrentBuffer left behind when it pushed the previous buffer out.
      mustWait |= PublishBuffer(buffer, isFull);
    }
  }
  if (mustWait) WaitForWriteQueue();

  TRACE(Client, Debug,
        "*>WBUF Exit AddClustersToBuffer: File %s, offsetInPrimary %lld fid %llu.%llu.%llu",
        inode_.name(), start, FID_ARGS(rest->filelet));
  // May be the error of an earlier buffer, even if these bytes were taken.
  return wbufErr_;
}

// False when a new buffer is due. The current one is then on its way.
bool InodeBuffers::AddToCurrentBuffer(WriteRange* rest, const WriteOptions& options,
                                      bool* mustWait) {
  MutexLock lock(lock_.m);
  if (wbuf_ == nullptr) return false;
  // An inline write never joins the current buffer. That buffer is listed first, so the inline one
  // counts as younger and waits for it if they overlap.
  if (options.flushInline || wbuf_->FlushRequired(*rest)) {
    TRACE(Client, Debug, "Enqueued wbuf_ for flush, startPos %lu endPos %lu ", wbuf_->startPos(),
          wbuf_->endPos());
    *mustWait = FlushOutstandingWbuf();
    return false;
  }
  if (wbuf_->Fill(rest, options)) *mustWait = FlushOutstandingWbuf();
  Throttle();
  return true;
}

int InodeBuffers::CreateNewBuffer(const WriteRange& range, const CompressionChoice& compression,
                                  TulmClntWriteBuffer** buffer) {
  // Runs without the file's lock, which HandOverAll requires of its caller while Allocate waits
  // for a buffer.
  IdleFlusherList& flusher = inode_.client()->idleFlusherList();
  int err = 0;
  *buffer = TulmClntWriteBuffer::Allocate(
      WriterDeadline(*inode_.client()), [&] { flusher.HandOverAll(); }, &err);
  if (*buffer == nullptr) {
    // A writer that timed out has lost nothing: none of its bytes were taken.
    if (err != ENOMEM) return err;
    // Unlike a time-out, this fails the file's later writes too. The return value is the recorded
    // error, which may be an older one.
    SetWriteError(ENOMEM);
    return wbufErr_;
  }
  // A buffer that fails to start has not been counted yet, so freeing it is all there is to undo.
  if (int err = (*buffer)->Start(this, range, compression)) {
    (*buffer)->Free(nullptr);
    return err;
  }
  flusher.BufferStarted();
  // Balanced by MarkBufferClean.
  ++wbufCount_;
  return 0;
}

// Returns whether to wait for the write queue.
bool InodeBuffers::PublishBuffer(TulmClntWriteBuffer* buffer, bool isFull) {
  MutexLock lock(lock_.m);
  // The lock was free while this buffer was being filled, so another writer may have published
  // one. It has to enter the list first to keep the list in order of age.
  bool mustWait = FlushOutstandingWbuf();  // That of another writer.
  if (isFull) {
    mustWait |= FlushWriteBuf(buffer);
  } else {
    wbuf_ = buffer;
    inode_.client()->idleFlusherList().Append(buffer);
  }
  Throttle();
  return mustWait;
}

// Sends the buffer on the calling thread. It is listed but never queued, so younger overlapping
// buffers are held back behind it, while it waits here for the older ones itself.
void InodeBuffers::FlushInline(TulmClntWriteBuffer* buffer) {
  {
    MutexLock lock(lock_.m);
    FlushOutstandingWbuf();
    AddBufferToFlushList(buffer);
    CheckOverlapAndFlush(buffer->startPos(), buffer->endPos(), buffer->sequence_);
  }
  // Runs after the lock is released, since the lock is not held across a remote call.
  const int err = buffer->FlushWrite(nullptr);
  buffer->Free(nullptr);
  TRACE(Client, Debug, "Exit EnqueueFlush %s, ret = %lld", inode_.name(), err);
}

// With a limit of 4, a fifth pending buffer makes the writer wait until the count is back at 4. A
// write error ends the wait as well, once a completion wakes the writer.
void InodeBuffers::Throttle() {
  // Only a listed buffer is sure to complete and to signal.
  while (wbufCount_ > Settings().NumWBufToWaitBehind && wbufErr_ == 0 && !flushList_.empty()) {
    TRACE(Client, Debug, "Enter throttle for bufs");
    ++wbufWaiters_;
    lock_.c.Wait(lock_.m);
    --wbufWaiters_;
    TRACE(Client, Debug, "Exit throttle for bufs");
  }
}

// ---- Handing over ----

bool InodeBuffers::FlushOutstandingWbuf() {
  // Cleared before the handover, so no writer can add bytes to a buffer that is on its way.
  TulmClntWriteBuffer* buffer = std::exchange(wbuf_, nullptr);
  if (buffer == nullptr) return false;
  TRACE(Client, Debug, "wbuf.startPos %lu, wbuf.endPos %lu", buffer->startPos(), buffer->endPos());
  inode_.client()->idleFlusherList().Remove(buffer);
  return FlushWriteBuf(buffer);
}

void InodeBuffers::AddBufferToFlushList(TulmClntWriteBuffer* buffer) {
  buffer->Seal();
  // Numbered on entry under the lock, so list order and sequence order agree.
  buffer->sequence_ = nextSequence_++;
  flushList_.PushBack(buffer);
}

// Returns whether to wait for the write queue.
bool InodeBuffers::FlushWriteBuf(TulmClntWriteBuffer* buffer) {
  // Counts before the buffer is listed, or it would count itself. With [0, 99] and [100, 199]
  // listed, a new [50, 149] gets 2 and is queued when both have completed.
  for (const TulmClntWriteBuffer& older : flushList_) {
    if (!older.Overlaps(buffer->startPos(), buffer->endPos())) continue;
    TRACE(Client, Debug, "wb[%lu, %lu] waiting for wb[%lu, %lu] ", buffer->startPos(),
          buffer->endPos(), older.startPos(), older.endPos());
    ++buffer->numOlderOverlapping_;
  }
  AddBufferToFlushList(buffer);
  // Once an error is recorded, the caller is not asked to wait for the queue.
  if (buffer->numOlderOverlapping_ == 0) return g_WriteQueue().Enq(buffer) && wbufErr_ == 0;
  ++numHeldBack_;
  return false;
}

void InodeBuffers::MarkBufferClean(TulmClntWriteBuffer* buffer) {
  MutexLock lock(lock_.m);
  // Must precede the removal, because the walk starts from this buffer's place in the list.
  ReleaseSuccessors(*buffer);
  flushList_.Remove(buffer);
  inode_.NoteWriteDone();
  --wbufCount_;
  for (TulmClntBufferWaiter& waiter : waiters_) {
    // Uses the same test that counted the buffer in CheckOverlapAndFlush, so numLeft reaches
    // exactly 0.
    if (waiter.WaitsFor(*buffer) && --waiter.numLeft == 0) waiter.cv.Signal();
  }
  if (wbufWaiters_ > 0) lock_.c.SignalAll();
  // A close that has waited for this buffer is to be the one that closes the file.
  buffer->inode_.ResetUnlessLast();
}

void InodeBuffers::ReleaseSuccessors(const TulmClntWriteBuffer& buffer) {
  // Stops early once no buffer is held back.
  for (TulmClntWriteBuffer* younger = flushList_.Next(&buffer); younger && numHeldBack_ > 0;
       younger = flushList_.Next(younger)) {
    // Inline buffers are listed with a count of 0 even if they overlap older ones; this test keeps
    // that count from being decremented.
    if (younger->numOlderOverlapping_ > 0 &&
        younger->Overlaps(buffer.startPos(), buffer.endPos()) &&
        --younger->numOlderOverlapping_ == 0) {
      --numHeldBack_;
      g_WriteQueue().Enq(younger);
    }
  }
}

// ---- Waiting ----

bool InodeBuffers::TulmClntBufferWaiter::WaitsFor(const TulmClntWriteBuffer& buffer) const {
  return buffer.sequence_ < sequence && buffer.Overlaps(startPos, endPos);
}

// Waits for the listed buffers older than `sequence` that overlap the range. What is written
// meanwhile does not prolong the wait.
void InodeBuffers::CheckOverlapAndFlush(uint64_t startPos, uint64_t endPos, uint64_t sequence) {
  // Lives on this thread's stack, so it must leave waiters_ before the return.
  TulmClntBufferWaiter waiter;
  waiter.startPos = startPos;
  waiter.endPos = endPos;
  waiter.sequence = sequence;
  for (const TulmClntWriteBuffer& buffer : flushList_) waiter.numLeft += waiter.WaitsFor(buffer);
  if (waiter.numLeft == 0) return;

  TRACE(Client, Debug, "Waiting on inflight writes to complete, startPos %lu endPos %lu ", startPos,
        endPos);
  waiters_.PushBack(&waiter);
  while (waiter.numLeft > 0) waiter.cv.Wait(lock_.m);
  waiters_.Remove(&waiter);
}

void InodeBuffers::CheckIfReadOverlapsWrite(uint64_t startPos, uint64_t endPos) {
  TRACE(Client, Debug, "--- Enter CheckIfReadOverlapsWrite --- startPos %lu, endPos %lu", startPos,
        endPos);
  MutexLock lock(lock_.m);
  // Only listed buffers are waited for, so an overlapping current one has to be listed first.
  if (wbuf_ != nullptr && wbuf_->Overlaps(startPos, endPos)) FlushOutstandingWbuf();
  // Read after the handover, so it covers that buffer: if it was numbered 5, the bound is 6.
  CheckOverlapAndFlush(startPos, endPos, nextSequence_);
}

int InodeBuffers::FlushBuffers(uint64_t flushToPos, bool wait) {
  // A position of 0 means the whole file.
  const uint64_t endPos = flushToPos != 0 ? flushToPos : std::numeric_limits<uint64_t>::max();
  MutexLock lock(lock_.m);
  // A waiting caller goes on even without buffers, as a modification time may still be pending.
  if (wbufCount_ == 0 && !wait) return wbufErr_;

  // A buffer that starts beyond endPos stays current: flushing to 4096 leaves one that starts at
  // 8192.
  const bool mustWait = wbuf_ != nullptr && wbuf_->startPos() <= endPos && FlushOutstandingWbuf();
  if (wait) CheckOverlapAndFlush(0, endPos, nextSequence_);
  lock.Unlock();

  if (!wait) {
    if (mustWait) WaitForWriteQueue();
    return 0;
  }
  // Called without the file's lock, as SendPendingUpdate demands.
  inode_.client()->idleFlusherList().SendPendingUpdate(inode_);
  return wbufErr_;
}

std::optional<uint64_t> InodeBuffers::MaxBufPosition() {
  MutexLock lock(lock_.m);
  std::optional<uint64_t> position;
  // endPos is inclusive, hence the 1. A current [0, 99] and a listed [200, 299] give 300; with
  // neither, the result is empty.
  if (wbuf_ != nullptr) position = wbuf_->endPos() + 1;
  for (const TulmClntWriteBuffer& buffer : flushList_) {
    position = std::max(position.value_or(0), buffer.endPos() + 1);
  }
  return position;
}

}  // namespace vesk::fs

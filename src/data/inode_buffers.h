#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/intrusive_list.h"
#include "client/file_locks.h"
#include "client/inode.h"
#include "data/file_io.h"
#include "data/write_buffer.h"

namespace vesk::fs {

// The write buffers of one file, and the order in which they reach the servers.
//
// At most one buffer is current and takes further bytes. All others that a write has returned from
// are in the flush list, in the order of their age: no buffer enters it, or becomes current, before
// the current one has entered it. A listed buffer is held back while an older one overlaps it, and
// the last of those to complete queues it. So nobody waits to hand a buffer over, and a thread of
// the write queue never waits for another.
//
// Thread-safe, under the file's FlushWaitLock, which is not held across a remote call. Inside it
// come the inode table's mutex, the inode's own, and those of the idle list, the pools and the
// queue. Callers hold a reference to the inode, and so does each buffer.
class InodeBuffers final : public InodeWrites {
 public:
  explicit InodeBuffers(Inode& inode) : inode_(inode), lock_(GetFWLock(inode.primaryFid())) {}

  Inode& inode() const { return inode_; }
  FlushWaitLock& lock() const { return lock_; }
  void AssertLockHeld() const ASSERT_CAPABILITY(lock_.m) {}

  // The first error of any buffer. From then on writes fail, and no buffer is sent.
  int writeError() const { return wbufErr_; }
  void SetWriteError(int err);

  // Takes from the front of `rest` as much as one buffer holds, and waits while too many are
  // pending. Returns 0 or an error code, which may be that of an earlier write.
  [[nodiscard]] int AddClustersToBuffer(WriteRange* rest, const WriteOptions& options)
      EXCLUDES(lock_.m);

  // Returns once all that has been written to the range, both ends included, is on the servers.
  void CheckIfReadOverlapsWrite(uint64_t startPos, uint64_t endPos) EXCLUDES(lock_.m);

  int FlushBuffers(uint64_t flushToPos, bool wait) override EXCLUDES(lock_.m);
  bool HasPendingBuffers() const override { return wbufCount_ > 0; }

  // One past the highest byte that has yet to reach the servers.
  std::optional<uint64_t> MaxBufPosition() EXCLUDES(lock_.m);

  // Hands the current buffer over, if there is one. Returns whether the caller should wait for the
  // write queue once it has let go of the lock.
  bool FlushOutstandingWbuf() REQUIRES(lock_.m);

  // The buffer has been sent, or has failed. This object may be gone when the call returns.
  void MarkBufferClean(TulmClntWriteBuffer* buffer) EXCLUDES(lock_.m);

 private:
  // A thread that waits for the buffers older than `sequence` which overlap its range.
  struct TulmClntBufferWaiter : ListNode<> {
    bool WaitsFor(const TulmClntWriteBuffer& buffer) const;

    uint64_t startPos = 0;
    uint64_t endPos = 0;
    uint64_t sequence = 0;
    uint32_t numLeft = 0;
    CondVar cv;
  };

  bool AddToCurrentBuffer(WriteRange* rest, const WriteOptions& options, bool* mustWait)
      EXCLUDES(lock_.m);
  int CreateNewBuffer(const WriteRange& range, const CompressionChoice& compression,
                      TulmClntWriteBuffer** buffer) EXCLUDES(lock_.m);
  bool PublishBuffer(TulmClntWriteBuffer* buffer, bool isFull) EXCLUDES(lock_.m);
  void FlushInline(TulmClntWriteBuffer* buffer) EXCLUDES(lock_.m);
  void Throttle() REQUIRES(lock_.m);

  void AddBufferToFlushList(TulmClntWriteBuffer* buffer) REQUIRES(lock_.m);
  bool FlushWriteBuf(TulmClntWriteBuffer* buffer) REQUIRES(lock_.m);
  void CheckOverlapAndFlush(uint64_t startPos, uint64_t endPos, uint64_t sequence)
      REQUIRES(lock_.m);
  void ReleaseSuccessors(const TulmClntWriteBuffer& buffer) REQUIRES(lock_.m);

  Inode& inode_;
  FlushWaitLock& lock_;

  std::atomic<int> wbufErr_ = 0;
  std::atomic<int> wbufCount_ = 0;  // Also counts the buffers that their writers are still filling.

  TulmClntWriteBuffer* wbuf_ GUARDED_BY(lock_.m) = nullptr;
  IntrusiveList<TulmClntWriteBuffer, FlushListTag> flushList_ GUARDED_BY(lock_.m);
  uint64_t nextSequence_ GUARDED_BY(lock_.m) = 0;
  uint32_t numHeldBack_ GUARDED_BY(lock_.m) = 0;
  IntrusiveList<TulmClntBufferWaiter> waiters_ GUARDED_BY(lock_.m);
  uint32_t wbufWaiters_ GUARDED_BY(lock_.m) = 0;  // The writers in the throttle.
};

}  // namespace vesk::fs

// The put buffers: rows of one user for one key range of a table, held until they are sent as one
// put request. Process-wide free list of buffers, per-client age list, per-table bookkeeping, and
// the waiter records of flushes.
//
// Locks, outermost first; a thread takes them only in this order:
//   1. the table's flush-wait lock (GetFWLock of its fid): the map, the size buckets, the flushing
//      list, the byte and buffer counters of TablePutBuffers;
//   2. a buffer's `lock_`: its rows, flags and `waiters_`;
//   3. `ControllerRegistry::mutex`, then a stream controller's `mtx_`;
//   4. the leaves: `PutBufferFreeList::availMtx` (free list and every client's age list) and the
//      page pool.
// The table's lock (GetTableLock) is taken only with none of these held; `itabMtx_` comes after
// the flush-wait lock. Two buffer locks are held together only when one buffer is still private.
//
// Where things are defined: put_buffer.cc, put_buffer_map.cc, put_row.cc, row_encoding.cc and
// put_buffer_controller_key.cc hold the records, the maps and the put path; put_flush.cc,
// put_flush_requests.cc, periodic_flusher.cc and stream_controller.cc the flushes.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/callback_scope.h"
#include "base/mutex.h"
#include "base/stop_signal.h"
#include "base/string_ref.h"
#include "client/inode.h"
#include "client/write_queue.h"
#include "rowformat/row_encoder.h"
#include "table/put_buffer_map.h"
#include "table/tablet_entry.h"
#include "trace/printable.h"

namespace vesk::fs {

class ApiCommonPut;
class CredentialsMsg;
class PutBufferClient;
class PutRequest;
class TovrinPutBufferController;
class TulmClient;
class UpdateAndGetRequest_RowWithCondition;

inline constexpr int kPutBufferPageSize = 8192;
// A buffer, and a heap page-iovec buffer, never spans more pages.
inline constexpr int kMaxPutBufferPages = 1048575;
// A row of this size or more is refused.
inline constexpr uint64_t kMaxPutRowSize = 2147483647;
// What a buffered row costs the library beside its own bytes (its row object, the bookkeeping of
// its send, its buffer's share), and what a buffer costs beside its rows: both count against the
// table's limits, so that small rows are held to them as large ones are. The row's own size alone
// decides when its buffer is full.
inline constexpr uint64_t kPutRowCost = 1536;
inline constexpr uint64_t kPutBufferCost = 1024;

// Size buckets: 0 to 15 cover 8 KiB each, 16 holds every buffer of 128 KiB and more, whatever
// the target size.
inline constexpr int kNumSizeBuckets = 17;
constexpr int PutBufferSizeBucket(uint64_t size) {
  return size < 0x22000 ? static_cast<int>(size >> 13) : kNumSizeBuckets - 1;
}

// A key as the put path's traces show it, at most 64 bytes. Made only inside a trace statement,
// whose arguments are not evaluated when its level is off.
class KeyText {
 public:
  explicit KeyText(StringRef key) { DumpPrintableString(key, text_, sizeof(text_)); }
  const char* c_str() const { return text_; }

 private:
  char text_[65];
};

// A caller that waits for several buffers' flushes. Waited on with the table's flush-wait lock.
struct DbClntPutBufferWaiter {
  CondVar cv;
  int32_t count = 0;  // Buffers still to finish.
};

// One node of a buffer's `waiters_`; the end of its flush consumes it.
struct DbClntPutBufferWaiterList {
  DbClntPutBufferWaiter* waiter = nullptr;
  DbClntPutBufferWaiterList* next = nullptr;
};

// A thread that waits for a buffer to be marked for flush. Waited on with the buffer's `lock_`.
struct TulmClntBufferWaiter {
  TulmClntBufferWaiter* next = nullptr;
  TulmClntBufferWaiter* inflight_next = nullptr;  // Not used by put buffers.
  CondVar cv;
  bool ready = false;
};

// The output of WriterContextPrinter, into a buffer of known size.
struct WriterContext {
  char* buf = nullptr;
  uint32_t i = 0;    // Bytes written.
  uint32_t len = 0;  // Capacity.
};
// A printer of a RowColEncoder; writing past `len` is this library's mistake and aborts.
void WriterContextPrinter(void* ctx, const char* data, size_t len);

// Rows of one user for one key range of a table, and once they are sent their encoded form.
//
// Life: free (on the free list) -> created by Inode::CreatePutBuffer -> open (in the table's
// map and the client's age list, rows added under `lock_`) -> marked for flush (`flushed_`, on the
// table's flushing list) -> written -> reset -> back on the free list when the last reference is
// dropped. Buffer objects are never given back to the heap.
//
// The buffer owns the rows it holds: Reset deletes those the flush has not taken. While it is
// created and not yet reset it holds a reference on its table (`tableRef_`), so that the table
// inode is not recycled under an open or in-flight buffer; Reset drops it with ResetUnlessLast
// and Free drops whatever is left, with no lock held.
class DbClntPutBuffer final : public WriteBuffer {
 public:
  DbClntPutBuffer(const DbClntPutBuffer&) = delete;
  DbClntPutBuffer& operator=(const DbClntPutBuffer&) = delete;

  // ---- Records (put_buffer.cc) ----

  // From the free list, or new.
  static DbClntPutBuffer* AllocatePutBuffer();

  // Back to the empty state. The caller holds `lock_` or owns the buffer alone.
  void Reset();
  // Leaves the stream controller, if any, which deletes itself and its key with its last buffer.
  void LeaveController();

  void Lock() ACQUIRE(lock_) { lock_.Lock(); }
  void Unlock() RELEASE(lock_) { lock_.Unlock(); }

  // The client's age list, under the free list's mutex.
  static void AddToGlobalList(TulmClient& client, DbClntPutBuffer* pbuf);
  static void RemoveFromGlobalList(TulmClient& client, DbClntPutBuffer* pbuf);

  // Fills the first `nsiov_` entries of `sendIov_` with pool pages; the caller has set `nsiov_`
  // and allocated `sendIov_`. Returns 0 or ENOMEM.
  [[nodiscard]] int AllocIovs();
  // Gives the pages from `from` on back to the pool.
  void FreeIovs(int from);
  // Appends encoded bytes across the pages, adding pages when they run out: a buffered row is read
  // from its owner's object at its flush and may have grown since it was sized. Without memory for
  // more pages the bytes are dropped and `outOfPages_` is set.
  void AddBytes(const char* input, size_t len);
  // Room for `total` bytes in all; false when no more pages can be had.
  bool GrowIovs(size_t total);

  // Mark-for-flush waiters, under `lock_`.
  void AddWaiterOnMarkForFlush(TulmClntBufferWaiter* w) REQUIRES(lock_);
  void WakeWaitersOnMarkForFlush() REQUIRES(lock_);
  int WaitOnMarkForFlush(TulmClntBufferWaiter* w) REQUIRES(lock_);

  // ---- The put path (put_row.cc) ----

  // Whether the buffer must be flushed before a row of `needed` bytes can join it.
  bool shouldFlush(uint64_t needed) REQUIRES(lock_);
  // A null row or a size of 0 is not added.
  void AddRow(ApiCommonPut* row, uint64_t rowSize) REQUIRES(lock_);

  // ---- The flush (put_flush.cc) ----

  // Queues the buffer, already out of the map, on the write queue; `*mustWait` is whether the
  // queue is over its limit. Returns 0.
  int EnqueueFlush(TulmClient* client, bool* mustWait, bool periodicFlush);
  int FlushWrite(JNIEnv** env) override;
  // The write queue's release, once for each EnqueueFlush: Release, then the client learns that
  // the buffer no longer holds any of its inodes.
  void Free(JNIEnv* env) override;
  // Drops one reference; the last holder returns the buffer to the free list and drops its table
  // reference with no lock held.
  void Release();
  // Returns the buffer to the free list once its last reference is gone.
  void InternalFree();
  // Sends the rows; 0 or an error code.
  int FlushPut(TulmClient* client, bool periodicFlush, JNIEnv* env);
  // Encodes the rows into the pages and fills the request's rows; 0 or the first encoding error.
  int PreparePutRequest(PutRequest* putReq, JNIEnv* env, bool isJson);
  // Advances the write position past `compressedLen` bytes written through `compressIov_`.
  void AdjustCompressedIov(int compressedLen);

  // ---- The periodic flusher (periodic_flusher.cc) ----

  // The body of a client's flusher thread.
  static void* PeriodicFlusher(void* arg);

  // ---- Readers ----

  uint32_t uid() const;  // Of `creds_`: the buffer's key in its range.
  // Whether the two buffers hold rows of one user whose key ranges meet. (put_flush.cc)
  bool SharesKeysWith(const DbClntPutBuffer& other) const;
  uint64_t bytesUsed() const { return bytesUsed_; }
  bool isFlushed() const { return flushed_; }
  Inode* inode() const { return inode_; }

  // ---- Fields ----
  //
  // Rows, flags and `waiters_` are under `lock_`; the size-bucket links under the table's
  // flush-wait lock; `next_`/`prev_` under the lock of the list the buffer is on.

  int32_t isFree_ = 0;
  std::unique_ptr<CredentialsMsg> creds_;
  Inode* inode_ = nullptr;
  InodeRef tableRef_;
  std::vector<ApiCommonPut*> veskPutVec_;
  RowColEncoder rowEncoder_;
  iovec* sendIov_ = nullptr;
  iovec* compressIov_ = nullptr;
  int32_t nciov_ = 0;
  int32_t nsiov_ = 0;
  bool flushed_ = false;
  bool hasLargeRow_ = false;
  bool valid_ = false;  // In the table's map.
  bool hasAsyncRequest_ = false;
  bool hasBufferedRequest_ = false;
  bool hasSyncRequest_ = false;
  bool isGateway_ = false;
  std::vector<uint64_t> streams_;  // Of the pre-encoded rows, in the order first seen.
  uint32_t flushError_ = 0;
  int32_t currentIov_ = 0;
  size_t currentOffset_ = 0;
  uint64_t bytesUsed_ = 0;  // The rows' declared sizes: the size for every decision.
  // What the buffer counts in its table's unflushed and flushed bytes: `bytesUsed_`, and the costs
  // of its rows and of itself (kPutRowCost, kPutBufferCost). Under the table's flush-wait lock.
  uint64_t charged_ = 0;
  size_t bytesCopied_ = 0;
  size_t bytesAlloced_ = 0;
  bool outOfPages_ = false;
  int32_t pbufPageSize_ = kPutBufferPageSize;
  int32_t totalRows_ = 0;
  int32_t fakePuts_ = 0;
  uint64_t maxRowSize_ = 0;
  TulmClient* client_ = nullptr;
  // The client whose write queue job the buffer is, from EnqueueFlush to the queue's Free.
  PutBufferClient* queuedBy_ = nullptr;
  TabletEntry tablet_;
  int64_t ctime_ = 0;  // Seconds since the epoch.
  DbClntPutBuffer* next_ = nullptr;
  DbClntPutBuffer* prev_ = nullptr;
  DbClntPutBufferWaiterList* waiters_ = nullptr;
  TulmClntBufferWaiter* markFlushWaiters_ = nullptr;
  Mutex lock_;
  DbClntPutBuffer* sizeListNext_ = nullptr;
  DbClntPutBuffer* sizeListPrev_ = nullptr;
  int32_t sizeListBucketId_ = -1;
  TovrinPutBufferController* controller_ = nullptr;
  bool isTovrin_ = false;
  std::string startKey_;
  std::string endKey_;  // Empty: no upper bound.
  std::atomic<int32_t> pbRef_ = 0;
  // The buffers ahead of this one in the table's in-flight line that it waits for: it is held
  // back, marked for flush but not queued, until the last of them has finished and queues it.
  // Under the table's flush-wait lock.
  uint32_t olderInFlight_ = 0;
  // The younger buffers in flight that count this one in their `olderInFlight_`, each once. Under
  // the table's flush-wait lock.
  std::vector<DbClntPutBuffer*> waitingBehind_;
  // Of each row, its key with the buffer's user (KeyOfUser), in the order added; under `lock_`,
  // fixed once the buffer is marked for flush.
  std::vector<uint64_t> keysOfUser_;

 private:
  DbClntPutBuffer();
  ~DbClntPutBuffer() = default;  // Never called: buffers are recycled.
};

// A row's key with its user, as the in-flight line orders buffers by.
uint64_t KeyOfUser(uint32_t uid, StringRef key);

// An encoder printer whose argument is a put buffer.
void CopyFinalBytes(void* cbarg, const char* input, size_t len);

// The one list a buffer is on, through `next_`/`prev_`. The caller holds the list's lock.
void AppendToList(DbClntPutBuffer** head, DbClntPutBuffer** tail, DbClntPutBuffer* pbuf);
// Leaves `pbuf`'s own links as they were.
void RemoveFromList(DbClntPutBuffer** head, DbClntPutBuffer** tail, DbClntPutBuffer* pbuf);

// The free list, and every client's age list. Process-wide, never destroyed.
struct PutBufferFreeList {
  Mutex availMtx;  // A leaf.
  DbClntPutBuffer* avail GUARDED_BY(availMtx) = nullptr;
  // Tested without the mutex before taking it.
  std::atomic<bool> nonEmpty = false;

  // A buffer whose last reference is gone.
  void Push(DbClntPutBuffer* pbuf) EXCLUDES(availMtx);
};
PutBufferFreeList& PutBufferAvail();

// A client's put-buffer state (TulmClient::putBufferClient()).
class PutBufferClient {
 public:
  explicit PutBufferClient(TulmClient& client) : client(client) {}
  PutBufferClient(const PutBufferClient&) = delete;
  PutBufferClient& operator=(const PutBufferClient&) = delete;
  // Stops and joins the periodic flusher (periodic_flusher.cc).
  ~PutBufferClient();

  TulmClient& client;
  // Every buffer of the client that is in a table's map, oldest first; under `availMtx`.
  DbClntPutBuffer* pbHead_ = nullptr;
  DbClntPutBuffer* pbTail_ = nullptr;

  // The periodic flusher, started with the first table opened.
  std::thread periodicFlusher_;
  std::atomic<bool> periodicFlusherStarted = false;
  StopSignal stop_;

  // Buffers of the client on the write queue, whose completion may still drop the last reference
  // on one of the client's inodes: the client waits for them before its inode table goes.
  void Queued() EXCLUDES(queuedMtx_);
  void Unqueued() EXCLUDES(queuedMtx_);
  void WaitForQueued() EXCLUDES(queuedMtx_);

 private:
  Mutex queuedMtx_;
  CondVar queuedCv_;
  int64_t queued_ GUARDED_BY(queuedMtx_) = 0;
};

// A table's put-buffer bookkeeping, part of its TableState. Every member is under the table's
// flush-wait lock, except the atomics.
struct TablePutBuffers {
  explicit TablePutBuffers(Inode& inode) : putbufMap_(&inode) {}

  uint32_t pbufCount_ = 0;       // Buffers being flushed.
  uint32_t memFullWaiters_ = 0;  // Threads waiting on `memFullCv_`.
  PutBufferMap putbufMap_;
  DbClntPutBuffer* pbufBucketBySizeHead[kNumSizeBuckets] = {};
  // The in-flight line: the buffers being flushed, in the order they were marked. A buffer that
  // holds a key of one ahead of it waits there (`olderInFlight_`) until that one has finished, so
  // that one user's rows of a key reach the tablets in the order they were put, whatever the
  // retries, splits and write-queue threads in between. (put_flush.cc)
  DbClntPutBuffer* pbFlushHead_ = nullptr;
  DbClntPutBuffer* pbFlushTail_ = nullptr;
  // Of each key of a user in the line (KeyOfUser), the youngest buffer that holds it. A buffer
  // joining the line waits for the youngest holder of each of its keys, which waits in turn for
  // the holder before it: joining and leaving cost the buffer's own rows, never the length of the
  // line. Two keys of one hash only make a buffer wait longer. A stream's buffers keep to their key
  // ranges instead, which its feeds' order rests on (SharesKeysWith).
  std::unordered_map<uint64_t, DbClntPutBuffer*> youngestHolder_;

  // Puts `pbuf`, marked for flush, at the end of the line, counting the older ones it waits for.
  void JoinLine(DbClntPutBuffer* pbuf);
  // Takes a finished `pbuf` out of the line; the buffers that waited for it alone go to
  // `released`, in the order they joined.
  void LeaveLine(DbClntPutBuffer* pbuf, std::vector<DbClntPutBuffer*>* released);
  uint64_t unflushedPutBytes_ = 0;  // Added to the table's buffers, taken by no flush yet.
  uint64_t flushedPutBytes_ = 0;    // Of buffers taken by a flush that has not finished.
  CondVar memFullCv_;               // Waited on with the flush-wait lock.
  // A key range's last waiter has left it. Waited on with the flush-wait lock by a writer whose
  // new buffer such a range keeps out of the map until it can be removed.
  CondVar rangeWaitersLeft_;
};

// Heap pages that encode the rows of an update-and-get request. Each page's iovec length is its
// true size. One thread uses it; its owner creates it zeroed.
class IovBuffer {
 public:
  IovBuffer() = default;
  IovBuffer(const IovBuffer&) = delete;
  IovBuffer& operator=(const IovBuffer&) = delete;
  ~IovBuffer() { Reset(); }

  // Pages for `totBytes`, of PageSizeFor(totBytes) bytes. For an empty buffer.
  void AllocSpace(uint64_t totBytes);
  // 8 KiB, doubled while more than kMaxPutBufferPages pages would be needed.
  static size_t PageSizeFor(uint64_t totBytes);
  // A new heap page of `pageSize` bytes for each of `numIov` iovecs; returns numIov * pageSize.
  static int64_t AllocRegIov(iovec* iov, int numIov, size_t pageSize);
  // Frees the non-null pages and clears the iovecs.
  static void FreeRegIov(iovec* iov, int numIov);
  void FreeRegIov() { FreeRegIov(sendIov_, nsiov_); }
  void FreeIovs(int from);
  void FreeIovs() {
    FreeIovs(0);
    bytesAlloced_ = 0;
  }
  void Reset();
  void AddBytes(const char* input, size_t len);

  // Encodes the rows of one conditional update, in key order (equal keys as given), into new
  // pages, one mutation of `crowWithCond` for each row that has cells or needs none, then the
  // condition's filter. For an empty buffer. 0; EINVAL for no rows; E2BIG when they would
  // exceed 2147483646 bytes, with nothing allocated; or a row's encoding error, with no pages.
  // `key` only names the rows in a log line. (conditional_rows.cc)
  int PrepareCompressedRowWithCond(const StringRef* key, const StringRef* serializedFilterMsg,
                                   std::vector<ApiCommonPut*>& veskPutVec,
                                   UpdateAndGetRequest_RowWithCondition* crowWithCond, bool isJson);

  std::vector<ApiCommonPut*> veskPutVec_;
  RowColEncoder rowEncoder_;
  iovec* sendIov_ = nullptr;
  int32_t nsiov_ = 0;
  int32_t currentIov_ = 0;
  size_t currentOffset_ = 0;
  size_t bytesCopied_ = 0;
  size_t bytesAlloced_ = 0;
  int32_t pbufPageSize_ = kPutBufferPageSize;
};

// ---- Rows' callbacks (put_flush.cc) ----

// Marks this thread as calling back the rows of one of `table`'s buffers. The buffer stays in the
// table's in-flight line until its callbacks have returned, so a flush or a read of the table that
// waits for the line would wait for itself.
using RowCallbacksScope = CallbackScope<Inode>;
// EDEADLK, with one error line naming `call`, from a row callback of `table` (RowCallbacksScope);
// else 0.
int RefuseWaitFromRowCallback(const Inode& table, const char* call);
// After a flush was queued on a full write queue: waits until the queue is no longer full, unless
// this is one of the queue's own threads (whose row callbacks and follow-up flushes run there),
// which must never wait for the queue that it drains. Takes no lock, and the caller holds none.
// (put_row.cc)
void WaitForRoomInWriteQueue(const Inode& table);

// ---- Shared by the flushes and the conditional paths (put_flush.cc) ----

// The row check word of the bytes from `startOff` of `iovs[startIov]` up to `endOff` of
// `iovs[endIov]`.
uint32_t ComputeCRC(int startIov, size_t startOff, int endIov, size_t endOff, const iovec* iovs,
                    int niov);

}  // namespace vesk::fs

// One partition's records on their way out: batches of up to 64 records, each of which becomes
// one message row, and the flush jobs that write them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/mutex.h"
#include "base/string_ref.h"
#include "client/fid.h"
#include "client/jni_types.h"
#include "stream/buffer_pool.h"
#include "stream/send_buffer_ref.h"

namespace vesk::fs {

class ProducerTopicEntry;
class PutResponse;
class TovrinConfig;
class TovrinFlushBuffer;
class TovrinProducer;
class TovrinSendBuffer;
struct RecordCallbackCtx;

// What a flush job's records of one batch are told.
struct BatchOutcome {
  int32_t err = 0;
  int64_t firstOffset = -1;  // The batch's first record's; the others follow it one by one.
};

// The records of one message row. Its claim holds the pool bytes of all of them.
//
// Guarded by its send buffer's lock until a job takes it; the job's from then on.
class ProducerRecordBatch {
 public:
  // A batch holds more than this many claimed bytes only with the record that filled it.
  static constexpr uint32_t kMaxBatchBytes = 16383;
  static constexpr int32_t kMaxBatchRecords = 64;

  // A negative ordinal makes a batch that takes any number of records: the front ends report
  // records that failed before they were queued through one.
  explicit ProducerRecordBatch(int64_t ordinal) : seqnum_(ordinal), dummyBatch_(ordinal < 0) {}
  ~ProducerRecordBatch();
  ProducerRecordBatch(const ProducerRecordBatch&) = delete;
  ProducerRecordBatch& operator=(const ProducerRecordBatch&) = delete;

  bool NeedToFlush() const {
    return claim_.claimSz_ > kMaxBatchBytes || numRecords_ >= kMaxBatchRecords;
  }
  // False when the batch is full; else appends the record and takes over its claim.
  bool AddRecordToBatch(RecordCallbackCtx* record);

  // What the records of this batch, row `index` of its job's put, are to hear: the job's
  // outcome, unless the job went through and this row failed on its own.
  BatchOutcome Outcome(const PutResponse* response, int32_t index, int32_t jobErr) const;

  int32_t numRecords() const { return numRecords_; }
  RecordCallbackCtx* records() const { return records_; }
  ProducerRecordBatch* next() const { return next_; }
  int64_t seqnum() const { return seqnum_; }
  uint32_t claimSize() const { return claim_.claimSz_; }

 private:
  friend class TovrinSendBuffer;
  friend class TovrinFlushBuffer;

  int32_t numRecords_ = 0;
  RecordCallbackCtx* records_ = nullptr;
  RecordCallbackCtx* recordsEnd_ = nullptr;
  int64_t seqnum_;
  ProducerRecordBatch* next_ = nullptr;
  BufferPoolClaim claim_;
  bool dummyBatch_;
  bool settled_ = false;  // Its job has given its bytes back.
};

// The records of one topic partition that wait to be written. A topic entry owns one per
// partition; handles may cache one, and every flush job in flight holds one reference (but those
// of its closing). The last reference to go closes it, on the thread that dropped it, or on a
// thread of its own when that is a write-queue thread and records are left: it writes what it
// holds, waits for its jobs and deletes itself.
//
// What keeps the partition's records in order is its list of jobs in flight, oldest first, and the
// put turn that goes down it: jobs are built in record order and may encode their rows at once on
// several queue threads, but only the oldest job in flight sends its put, retries included, and
// calls its records back. Its end hands the turn to the next job, which the same thread then
// runs when that job is ready, or which takes the turn itself once it is. No thread waits for
// another's job, so a queue of one thread cannot stall. A buffer let go by its topic still writes
// what it holds, and the server tells a topic that is gone.
//
// Thread-safe. `mtx_` guards the batches, the counters and the job list; the pending size and the
// bucket links belong to the producer's `bucketsMtx_`, taken under `mtx_`.
class TovrinSendBuffer final : public RefCountedSendBuffer {
 public:
  // A partition holding this many bytes makes its senders wait, but for those on a write-queue
  // thread.
  static constexpr int32_t kMaxPartitionBytes = 1048576;
  // A job is queued once this much is ready, and carries up to about as much.
  static constexpr uint32_t kJobBytes = 131071;

  // Takes over `rowKey`. Made with one reference, its topic entry's.
  TovrinSendBuffer(StringRef topicFullName, uint32_t streamNameSz, std::string rowKey,
                   int32_t feedindex, int32_t feedid, TovrinProducer* producer,
                   ProducerTopicEntry* topicEntry, bool allowMultipleFlushBuffers);
  TovrinSendBuffer(const TovrinSendBuffer&) = delete;
  TovrinSendBuffer& operator=(const TovrinSendBuffer&) = delete;

  // 22 when the buffer is closing; the caller keeps the record and its claim.
  int AddRecord(RecordCallbackCtx* record, JNIEnv* env) EXCLUDES(mtx_);
  // A forced job that never waits for the write queue; the bytes handed to it.
  uint32_t FlushNonBlocking(JNIEnv* env) EXCLUDES(mtx_);
  // Returns once every batch that existed at the call has been written and called back.
  int Flush(JNIEnv* env) EXCLUDES(mtx_);
  // From a job's Free, once its rows are encoded: the job takes the put turn when it is the
  // oldest in flight, or else waits in the list for the job before it to hand the turn on.
  void JobPrepared(TovrinFlushBuffer* job, JNIEnv* env) EXCLUDES(mtx_);
  // A job is about to report the records of `count` batches: their bytes no longer count, so that
  // a callback may send again without waiting for itself.
  void BatchesSettled(uint32_t claimSize, int32_t count) EXCLUDES(mtx_);

  bool IsElligibleForFlush() const;
  // Tells the producer's size buckets of a change of the pending bytes by `delta`, and of the
  // bytes kept back until now; whether a forced flush is due.
  bool AddSizeAndAdjustBucket(int32_t delta) REQUIRES(mtx_);
  void NeedMetadataRefresh();
  const TovrinConfig* config() const;

  // Under the topic entry's write lock: the entry lets the buffer go.
  void Detach() EXCLUDES(mtx_);
  // Once its producer has closed: the buffer is empty, takes no more records and no longer
  // reaches the producer.
  void Orphan() EXCLUDES(mtx_);

  TovrinProducer* producer() const { return producer_.load(std::memory_order_acquire); }
  bool topicDeleted() const { return topicDeleted_.load(std::memory_order_acquire); }
  int32_t feedindex() const { return feedindex_; }
  int32_t feedid() const { return feedid_; }
  StringRef streamName() const { return streamName_; }
  StringRef topicFullName() const { return topicFullName_; }
  StringRef rowKey() const { return rowKey_; }
  // Whether a record is buffered or in flight.
  bool HoldsRecords() EXCLUDES(mtx_);

 private:
  friend class TovrinProducer;  // The size buckets.

  ~TovrinSendBuffer();
  // Runs jobs in their turn, one after another, while each that ends finds the next ready. The
  // buffer may be gone once it returns.
  void RunTurns(TovrinFlushBuffer* job, JNIEnv* env) EXCLUDES(mtx_);
  // The end of a job in its turn: the next job in flight, when it is ready and its turn is now the
  // caller's to run, or null. The buffer may be gone once it returns null.
  TovrinFlushBuffer* FlusherDone(TovrinFlushBuffer* job, int32_t numBatchesFreed, JNIEnv* env)
      EXCLUDES(mtx_);
  // The last reference has gone: writes what is left, waits for the jobs and deletes the buffer.
  void LastReferenceDropped(JNIEnv* env) override EXCLUDES(mtx_);
  // The closing, once registered with `producer` (null when there is none to tell).
  void CloseAndDelete(TovrinProducer* producer, JNIEnv* env) EXCLUDES(mtx_);
  uint32_t EnqueueFlush(bool force, bool mayBlock, JNIEnv* env) REQUIRES(mtx_);
  // A new record's bytes: told to the size buckets when they move the buffer to another bucket,
  // or when it may be in none (then it returns whether a forced flush may be due); else kept back,
  // which sets `*keptBack` for the caller to tell the producer's count once it has let the lock go.
  bool AddRecordSize(int32_t size, bool* keptBack) REQUIRES(mtx_);
  ProducerRecordBatch* NewBatch() REQUIRES(mtx_);

  const std::string rowKey_;
  const std::string topicFullName_;
  const uint32_t streamNameSz_;
  const StringRef streamName_;
  const int32_t feedindex_;
  const int32_t feedid_;
  // The stream table the topic entry knew when it made the buffer: the buffer's jobs write there
  // even once the entry has let the buffer go.
  const Fid streamFid_;

  // Every record of the partition takes it briefly, from any of the sending threads.
  Mutex mtx_{SpinBeforeSleeping{}};
  std::atomic<bool> markedForIdleFlush_ = false;  // Set by the idle pass, cleared by a new job.
  ProducerRecordBatch* head_ GUARDED_BY(mtx_) = nullptr;
  ProducerRecordBatch* end_ GUARDED_BY(mtx_) = nullptr;
  int32_t numBatches_ GUARDED_BY(mtx_) = 0;
  int32_t numBatchesInFlush_ GUARDED_BY(mtx_) = 0;
  int64_t numTotalBatches_ GUARDED_BY(mtx_) = 0;
  int32_t flushPendingSize_ = 0;  // Under the producer's bucketsMtx_.
  int32_t sizeInFlush_ GUARDED_BY(mtx_) = 0;
  int32_t totalSize_ GUARDED_BY(mtx_) = 0;
  // Of the pending bytes (`totalSize_` less `sizeInFlush_`), those not yet told to the size
  // buckets, which the producer counts apart: the buffer's bucket is right without them.
  int32_t keptBackSize_ GUARDED_BY(mtx_) = 0;
  // FlusherDone calls inside their locked part, which a queued follow-up job briefly unlocks: the
  // buffer's closing waits for them as for the jobs.
  int32_t jobsFinishing_ GUARDED_BY(mtx_) = 0;
  const bool allowMultipleFlushBuffers_;
  // Changed under mtx_; the size buckets read it under theirs.
  std::atomic<int32_t> numInUseFlushBuffers_ = 0;
  // Newest first; the end, the oldest, holds the put turn.
  TovrinFlushBuffer* inUseFlushBuffersHead_ GUARDED_BY(mtx_) = nullptr;
  TovrinFlushBuffer* inUseFlushBuffersEnd_ GUARDED_BY(mtx_) = nullptr;
  CondVar cv_;              // A job or one of its batches is done.
  CondVar flushAllDoneCV_;  // A blocking flush may go on, or has finished.
  bool flushAll_ GUARDED_BY(mtx_) = false;
  bool shuttingDown_ GUARDED_BY(mtx_) = false;
  std::atomic<TovrinProducer*> producer_;
  ProducerTopicEntry* topicEntry_ GUARDED_BY(mtx_);
  // Under the producer's bucketsMtx_.
  int32_t inBucketsIndex_ = -1;
  TovrinSendBuffer* sizeBucketPrev_ = nullptr;
  TovrinSendBuffer* sizeBucketNext_ = nullptr;
  std::atomic<bool> topicDeleted_ = false;
  // Under the producer's buffersMtx_: every live buffer of the producer, each with a number of
  // its own, which no later buffer at the same address repeats.
  TovrinSendBuffer* allPrev_ = nullptr;
  TovrinSendBuffer* allNext_ = nullptr;
  uint64_t registration_ = 0;
};

}  // namespace vesk::fs

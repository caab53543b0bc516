#include "stream/send_buffer.h"

#include <cerrno>
#include <utility>

#include "base/thread.h"
#include "client/write_queue.h"
#include "dbserver.pb.h"
#include "stream/flush_job.h"
#include "stream/producer.h"
#include "stream/producer_record.h"
#include "stream/producer_topic_entry.h"
#include "trace/trace.h"

namespace vesk::fs {

// ---- ProducerRecordBatch ------------------------------------------------------------------------

ProducerRecordBatch::~ProducerRecordBatch() {
  if (claim_.myPool_ != nullptr) claim_.myPool_->ReleaseClaim(&claim_);
}

bool ProducerRecordBatch::AddRecordToBatch(RecordCallbackCtx* record) {
  if (!dummyBatch_ && NeedToFlush()) {
    TRACE(StreamsClient, Debug,
          "AddRecordToBatch: cannot add record, need to flush, sz %lu numRecords %lu",
          claim_.claimSz_, numRecords_);
    return false;
  }
  record->next_ = nullptr;
  if (recordsEnd_ != nullptr) {
    recordsEnd_->next_ = record;
  } else {
    records_ = record;
  }
  recordsEnd_ = record;
  ++numRecords_;
  BufferPool::TransferRecordClaimToBatch(record->record_->claim(), &claim_);
  TRACE(StreamsClient, Debug, "AddRecordToBatch: added record, sz %lu numRecords %lu",
        claim_.claimSz_, numRecords_);
  return true;
}

BatchOutcome ProducerRecordBatch::Outcome(const PutResponse* response, int32_t index,
                                          int32_t jobErr) const {
  BatchOutcome outcome{.err = jobErr};
  if (jobErr != 0 || response == nullptr) return outcome;
  // Each row has its own outcome: one that the server refused fails only its batch, which has no
  // sequence.
  if (index < response->row_status_size() && response->row_status(index) != 0) {
    outcome.err = response->row_status(index);
    return outcome;
  }
  if (index < response->tovrinseqnum_size()) outcome.firstOffset = response->tovrinseqnum(index);
  return outcome;
}

// ---- TovrinSendBuffer ---------------------------------------------------------------------------

TovrinSendBuffer::TovrinSendBuffer(StringRef topicFullName, uint32_t streamNameSz,
                                   std::string rowKey, int32_t feedindex, int32_t feedid,
                                   TovrinProducer* producer, ProducerTopicEntry* topicEntry,
                                   bool allowMultipleFlushBuffers)
    : rowKey_(std::move(rowKey)),
      topicFullName_(topicFullName),
      streamNameSz_(streamNameSz),
      streamName_(StringRef(topicFullName_).substr(0, streamNameSz)),
      feedindex_(feedindex),
      feedid_(feedid),
      streamFid_(topicEntry->fidMsg()),
      allowMultipleFlushBuffers_(allowMultipleFlushBuffers),
      producer_(producer),
      topicEntry_(topicEntry) {
  // The topic entry's, taken before the producer lists the buffer: a flush takes a listed buffer
  // without references for one that is closing, and waits for it.
  IncRefCount();
  producer->RegisterSendBuffer(this);
}

TovrinSendBuffer::~TovrinSendBuffer() = default;

const TovrinConfig* TovrinSendBuffer::config() const {
  TovrinProducer* producer = this->producer();
  return producer != nullptr ? &producer->config() : nullptr;
}

bool TovrinSendBuffer::IsElligibleForFlush() const {
  return flushPendingSize_ > 0 &&
         (allowMultipleFlushBuffers_ || numInUseFlushBuffers_.load(std::memory_order_acquire) == 0);
}

bool TovrinSendBuffer::AddSizeAndAdjustBucket(int32_t delta) {
  TovrinProducer* producer = this->producer();
  const int32_t keptBack = std::exchange(keptBackSize_, 0);
  return producer != nullptr && producer->AddSizeAndAdjustBucket(this, keptBack + delta, keptBack);
}

bool TovrinSendBuffer::AddRecordSize(int32_t size, bool* keptBack) {
  *keptBack = false;
  TovrinProducer* producer = this->producer();
  if (producer == nullptr) return false;
  // What the buckets know of the buffer, and what it holds with the record.
  const int32_t told = totalSize_ - sizeInFlush_ - keptBackSize_;
  const int32_t pending = told + keptBackSize_ + size;
  // A buffer with nothing told may be in no bucket, and one whose job holds back its next may
  // leave its bucket: the buckets hear at once, as they do of a change of bucket.
  const bool jobsHoldItBack =
      !allowMultipleFlushBuffers_ && numInUseFlushBuffers_.load(std::memory_order_relaxed) != 0;
  if (told <= 0 || jobsHoldItBack ||
      TovrinProducer::SizeBucket(pending) != TovrinProducer::SizeBucket(told)) {
    return AddSizeAndAdjustBucket(size);
  }
  keptBackSize_ += size;
  *keptBack = true;
  return false;
}

void TovrinSendBuffer::NeedMetadataRefresh() {
  if (TovrinProducer* producer = this->producer()) {
    producer->RefreshTopicMetadataForTopic(topicFullName_);
  }
}

void TovrinSendBuffer::Detach() {
  MutexLock lock(mtx_);
  topicDeleted_.store(true, std::memory_order_release);
  topicEntry_ = nullptr;
}

void TovrinSendBuffer::Orphan() {
  MutexLock lock(mtx_);
  shuttingDown_ = true;
  topicEntry_ = nullptr;
  producer_.store(nullptr, std::memory_order_release);
}

bool TovrinSendBuffer::HoldsRecords() {
  MutexLock lock(mtx_);
  return totalSize_ > 0 || numBatches_ > 0 ||
         numInUseFlushBuffers_.load(std::memory_order_relaxed) > 0;
}

ProducerRecordBatch* TovrinSendBuffer::NewBatch() {
  auto* batch = new ProducerRecordBatch(++numTotalBatches_);
  if (end_ != nullptr) {
    end_->next_ = batch;
  } else {
    head_ = batch;
  }
  end_ = batch;
  ++numBatches_;
  return batch;
}

int TovrinSendBuffer::AddRecord(RecordCallbackCtx* record, JNIEnv* env) {
  bool forceFlush = false;
  bool keptBack = false;
  TovrinProducer* producer = nullptr;
  // Asked before the lock, which every sender of the partition waits for: a callback's send may
  // not wait for the partition's jobs, which need the queue's threads.
  const bool mayWait = !WriteQueue::OnQueueThread();
  const uint32_t recordSz = record->record_->size();
  {
    MutexLock lock(mtx_);
    if (shuttingDown_) {
      TRACE(StreamsClient, Err, "AddRecord: producer shutting down.  Cannot add record");
      return EINVAL;
    }
    producer = this->producer();
    if (topicEntry_ != nullptr) topicEntry_->MarkTopicActive();
    if (end_ == nullptr) {
      TRACE(StreamsClient, Debug, "AddRecord: empty send buffer");
      NewBatch();
    }
    while (!end_->AddRecordToBatch(record)) {
      if (totalSize_ < kMaxPartitionBytes || !mayWait) {
        NewBatch();
        TRACE(StreamsClient, Debug,
              "AddRecord: new batch, flushPendingSize_ %ld, totalSize_ %ld, numBatches_ %d",
              totalSize_ - sizeInFlush_, totalSize_, numBatches_);
        continue;
      }
      TRACE(StreamsClient, Debug,
            "AddRecord: waiting on flushers, flushPendingSize_ %ld, totalSize_ %ld, numBatches_ %d",
            totalSize_ - sizeInFlush_, totalSize_, numBatches_);
      while (totalSize_ >= kMaxPartitionBytes) cv_.Wait(mtx_);
      if (end_ == nullptr) {
        TRACE(StreamsClient, Debug, "AddRecord: empty send buffer, all flushed");
        NewBatch();
      }
    }
    forceFlush = AddRecordSize(static_cast<int32_t>(recordSz), &keptBack);
    totalSize_ += static_cast<int32_t>(recordSz);
    TRACE(StreamsClient, Debug,
          "AddRecord: record added, flushPendingSize_ %ld, totalSize_ %ld, numBatches_ %d, "
          "recordSz %lu",
          totalSize_ - sizeInFlush_, totalSize_, numBatches_, recordSz);
    if (numBatches_ > 1 || end_->NeedToFlush()) {
      TRACE(StreamsClient, Debug, "Attempting to queue a job after AddRecord");
      EnqueueFlush(/*force=*/false, /*mayBlock=*/true, env);
    }
  }
  // The sender holds a reference, so the producer outlives this. The producer's count of kept-back
  // bytes is told after the lock, which every sender of the partition waits for: until then it
  // lacks this record's bytes (the bucket's next change, by another sender, may even take them out
  // first), one record at most a sender. This sender asks whether a forced flush is due once it has
  // told them, so none is missed, and each record's bytes go in and out once.
  if (keptBack && producer != nullptr) forceFlush = producer->KeepBackSize(recordSz);
  if (forceFlush && producer != nullptr) producer->CheckAndForceFlush(env);
  return 0;
}

uint32_t TovrinSendBuffer::EnqueueFlush(bool force, bool mayBlock, JNIEnv* /*env*/) {
  TovrinProducer* producer = this->producer();
  const int flushType = flushAll_ ? 2 : force ? 1 : 0;
  int32_t ready = totalSize_ - sizeInFlush_;
  if (end_ != nullptr && !end_->NeedToFlush()) ready -= static_cast<int32_t>(end_->claimSize());
  const int32_t inUse = numInUseFlushBuffers_.load(std::memory_order_relaxed);
  if (producer == nullptr || !(allowMultipleFlushBuffers_ || inUse == 0) || numBatches_ == 0 ||
      (ready <= static_cast<int32_t>(kJobBytes) && flushType == 0)) {
    TRACE(StreamsClient, Debug,
          "EnqueueFlush: No batches for flusher. numInUseFlushBuffers_ %d, numBatches_ %d "
          "flushPendingSize_ %ld flushType %d",
          inUse, numBatches_, totalSize_ - sizeInFlush_, flushType);
    return 0;
  }

  uint32_t sum = 0;
  int32_t count = 0;
  ProducerRecordBatch* last = nullptr;
  for (ProducerRecordBatch* batch = head_; batch != nullptr; batch = batch->next_) {
    if (!batch->NeedToFlush() && (flushType == 0 || (flushType == 1 && count >= 2))) break;
    sum += batch->claimSize();
    ++count;
    last = batch;
    if (sum > kJobBytes) break;
  }
  if (count == 0) return 0;

  AddSizeAndAdjustBucket(-static_cast<int32_t>(sum));
  ProducerRecordBatch* const first = head_;
  head_ = last->next_;
  if (head_ == nullptr) end_ = nullptr;
  last->next_ = nullptr;
  numBatches_ -= count;
  numBatchesInFlush_ += count;
  markedForIdleFlush_.store(false, std::memory_order_relaxed);

  auto* job = new TovrinFlushBuffer(streamName_, streamFid_, this, first, last, count, sum, rowKey_,
                                    /*err=*/0);
  job->next_ = inUseFlushBuffersHead_;
  if (inUseFlushBuffersHead_ != nullptr) {
    inUseFlushBuffersHead_->prev_ = job;
  } else {
    inUseFlushBuffersEnd_ = job;
  }
  inUseFlushBuffersHead_ = job;
  numInUseFlushBuffers_.fetch_add(1, std::memory_order_acq_rel);
  sizeInFlush_ += static_cast<int32_t>(sum);
  // Both end with the job's FlusherDone. A closing buffer waits for its jobs itself, and its
  // count has already reached 0.
  if (!shuttingDown_) {
    IncRefCount();
    job->SetHoldsBufferReference();
  }
  producer->JobStarted();

  TRACE(StreamsClient, Debug,
        "Enqueuing a flush with %d batches, %lu bytes (numInUseFlushBuffers_ %d numBatches_ %d "
        "flushPendingSize_ %ld flushType %d)",
        count, sum, inUse + 1, numBatches_, totalSize_ - sizeInFlush_, flushType);
  mtx_.Unlock();
  const bool full = g_WriteQueue().Enq(job);
  // A queue thread never waits for the queue: the jobs it waits for need its threads.
  if (full && mayBlock && !WriteQueue::OnQueueThread()) {
    TRACE(StreamsClient, Debug, "EnqueueFlush: wait for writeQueue to empty");
    g_WriteQueue().Wait();
  }
  mtx_.Lock();
  return sum;
}

uint32_t TovrinSendBuffer::FlushNonBlocking(JNIEnv* env) {
  MutexLock lock(mtx_);
  return EnqueueFlush(/*force=*/true, /*mayBlock=*/false, env);
}

int TovrinSendBuffer::Flush(JNIEnv* env) {
  MutexLock lock(mtx_);
  TRACE(StreamsClient, Debug, "Flush: start %d", feedindex_);
  while (flushAll_) flushAllDoneCV_.Wait(mtx_);
  flushAll_ = true;
  const int64_t target = numTotalBatches_;
  TRACE(StreamsClient, Debug, "Flush: flush up to seqnum %lu", target);
  while ((allowMultipleFlushBuffers_ || numInUseFlushBuffers_.load() == 0) && head_ != nullptr &&
         head_->seqnum_ <= target) {
    TRACE(StreamsClient, Debug, "Attempting to queue a job after Flush()");
    if (EnqueueFlush(/*force=*/true, /*mayBlock=*/true, env) == 0) break;
  }
  TRACE(StreamsClient, Debug, "Flush: wait on flushers to complete");
  while ((numBatches_ > 0 && head_->seqnum_ <= target) ||
         (inUseFlushBuffersEnd_ != nullptr && inUseFlushBuffersEnd_->firstOrdinal() <= target)) {
    flushAllDoneCV_.Wait(mtx_);
  }
  TRACE(StreamsClient, Debug, "Flush: done");
  flushAll_ = false;
  flushAllDoneCV_.SignalAll();
  return 0;
}

void TovrinSendBuffer::BatchesSettled(uint32_t claimSize, int32_t count) {
  MutexLock lock(mtx_);
  sizeInFlush_ -= static_cast<int32_t>(claimSize);
  totalSize_ -= static_cast<int32_t>(claimSize);
  numBatchesInFlush_ -= count;
  // Senders waiting at the partition's limit may go on once it is below it, and not before: a
  // wake-up for every batch would only send them back to sleep.
  if (totalSize_ < kMaxPartitionBytes) cv_.SignalAll();
}

void TovrinSendBuffer::JobPrepared(TovrinFlushBuffer* job, JNIEnv* env) {
  {
    MutexLock lock(mtx_);
    job->prepared_ = true;
    // An older job is still in flight: its end hands this one the turn.
    if (job != inUseFlushBuffersEnd_) return;
  }
  RunTurns(job, env);
}

void TovrinSendBuffer::RunTurns(TovrinFlushBuffer* job, JNIEnv* env) {
  while (job != nullptr) {
    job->PutAndCallBack(env);
    const int32_t freed = job->FreeRecordBatches();
    job = FlusherDone(job, freed, env);
  }
}

TovrinFlushBuffer* TovrinSendBuffer::FlusherDone(TovrinFlushBuffer* job, int32_t numBatchesFreed,
                                                 JNIEnv* env) {
  TovrinProducer* const producer = this->producer();
  const bool holdsReference = job->holdsBufferReference();
  bool forceFlush = false;
  TovrinFlushBuffer* next = nullptr;
  {
    MutexLock lock(mtx_);
    ++jobsFinishing_;
    TRACE(StreamsClient, Debug, "FlusherDone: flushed %d, sizeInFlush_ %lu, totalSize_ %lu",
          numBatchesFreed, sizeInFlush_, totalSize_);
    if (job->prev_ != nullptr) {
      job->prev_->next_ = job->next_;
    } else {
      inUseFlushBuffersHead_ = job->next_;
    }
    if (job->next_ != nullptr) {
      job->next_->prev_ = job->prev_;
    } else {
      inUseFlushBuffersEnd_ = job->prev_;
    }
    numInUseFlushBuffers_.fetch_sub(1, std::memory_order_acq_rel);
    // The turn passes on now, before a follow-up job lets the lock go: a job that is ready is the
    // caller's to run; one that is still encoding takes the turn itself when it is done.
    if (inUseFlushBuffersEnd_ != nullptr && inUseFlushBuffersEnd_->prepared_) {
      next = inUseFlushBuffersEnd_;
    }
    if (flushAll_ || numBatches_ > 1 || (end_ != nullptr && end_->NeedToFlush())) {
      TRACE(StreamsClient, Debug, "Attempting to queue a job after FlusherDone");
      EnqueueFlush(/*force=*/flushAll_, /*mayBlock=*/false, env);
    }
    if (flushAll_) flushAllDoneCV_.SignalAll();
    forceFlush = AddSizeAndAdjustBucket(0);
    TRACE(StreamsClient, Debug, "FlusherDone: returning");
    --jobsFinishing_;
    cv_.SignalAll();
  }
  if (producer != nullptr) producer->CloseStream(job->TakeStream(), job->err());
  delete job;
  if (forceFlush && producer != nullptr) producer->PokeIdleThreadForForceFlush();
  // The job's reference; when it is the last, the buffer closes here. A job without one belongs
  // to a closing buffer, which may be gone as soon as the lock above was released. A next job
  // keeps the buffer: it holds a reference, or the closing waits for it.
  if (holdsReference) DecRefCount(env);
  if (producer != nullptr) producer->JobEnded();
  return next;
}

void TovrinSendBuffer::LastReferenceDropped(JNIEnv* env) {
  // A handle may let its buffer go while the producer closes: the producer waits for closings
  // that began before it cut its buffers loose, and no later one reaches it.
  TovrinProducer* const producer = TovrinProducer::BeginBufferClosing(this);
  {
    MutexLock lock(mtx_);
    shuttingDown_ = true;
  }
  // What is left needs jobs, and they need the write queue's threads: a queue thread that waited
  // for them here could be the last free one. The closing takes no Java environment, since its
  // records are called back by their jobs.
  if (WriteQueue::OnQueueThread() && HoldsRecords() &&
      StartDetachedThread("vesk-sbufclose",
                          [this, producer] { CloseAndDelete(producer, nullptr); }) == 0) {
    return;
  }
  CloseAndDelete(producer, env);
}

void TovrinSendBuffer::CloseAndDelete(TovrinProducer* producer, JNIEnv* env) {
  TRACE(StreamsClient, Debug, "~TovrinSendBuffer(): shutting down.  Flush()");
  Flush(env);
  {
    MutexLock lock(mtx_);
    TRACE(StreamsClient, Debug, "~TovrinSendBuffer(): waiting for flushers %d",
          numInUseFlushBuffers_.load());
    // A job that ended may still be queueing its follow-up with the lock let go; without a
    // reference on the buffer, it needs the buffer until it is through.
    while (numInUseFlushBuffers_.load() > 0 || jobsFinishing_ > 0) cv_.Wait(mtx_);
    TRACE(StreamsClient, Debug, "~TovrinSendBuffer(): deleting all batches");
    while (ProducerRecordBatch* batch = head_) {
      head_ = batch->next_;
      delete batch;
    }
    end_ = nullptr;
    numBatches_ = 0;
    // Bytes that no job took no longer count towards a forced flush.
    if (producer != nullptr && keptBackSize_ != 0) {
      producer->KeepBackSize(-std::exchange(keptBackSize_, 0));
    }
  }
  TRACE(StreamsClient, Debug, "~TovrinSendBuffer(): done");
  TovrinProducer::EndBufferClosing(producer, this);
  delete this;
}

}  // namespace vesk::fs

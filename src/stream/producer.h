// The producer engine behind the C and Java producer interfaces: records in, message rows out.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/callback_scope.h"
#include "base/mutex.h"
#include "base/string_ref.h"
#include "base/striped_count.h"
#include "client/jni_types.h"
#include "stream/buffer_pool.h"
#include "stream/producer_record.h"
#include "stream/producer_topic_entry.h"
#include "stream/tovrin_client.h"
#include "stream/tovrin_magic.h"

namespace vesk::fs {

struct HandleKind;

class TovrinSendBuffer;
struct TopicUpdate;

// One producer handle. Send picks each record's topic entry and partition and appends it to that
// partition's send buffer; full batches become flush jobs on the process write queue, which write
// them and run the records' callbacks. Two threads of its own flush idle partitions and keep the
// topics' metadata fresh.
//
// Thread-safe: any thread may Send, Flush and GetNumPartitions at once. Close is called once; the
// object is gone when it returns. Locks, outermost first: `topicHashMapMtx_`, a topic entry's
// lock, a send buffer's lock, `bucketsMtx_`, the pool's. The two thread locks are leaves. No
// producer lock is held while a callback or a put runs.
//
// Senders share the producer without waiting for one another on its way to a known topic: the
// topic map is taken for reading only, and its reference keeps the entry while they pick a
// partition under it. They meet at a partition's send buffer, which they hold briefly.
class TovrinProducer final : public TovrinClient {
 public:
  static constexpr int32_t kMagic = 0x55555555;
  static constexpr int kNumSizeBuckets = 20;

  // `javaObj` and `env` are null for a C caller.
  TovrinProducer(const TovrinConfig* config, jobject javaObj, JNIEnv* env);

  // 0 when the record is queued: its callback runs later on a write-queue thread. Any other result
  // leaves the record with the caller, and no callback runs for it.
  int Send(ProducerRecordCommon* record, ProducerCallback cb, void* cbCtx, jobject javaObj,
           JNIEnv* env);
  // Returns once every record queued before the call is written and called back; 22 once Close
  // has flushed for the last time. On a thread that runs one of this producer's record callbacks
  // it would wait for that callback, so it returns EDEADLK at once.
  int Flush(JNIEnv* env);
  // The topic's partition count, creating the topic when it does not exist; 2 for a deleted one.
  int GetNumPartitions(StringRef topicFullName, int32_t* numPartitions, JNIEnv* env);
  // Writes what is queued, stops the threads, lets everything go and deletes the producer. A
  // second call while the first still runs returns 0 and does nothing. From one of this
  // producer's record callbacks it returns EDEADLK and leaves the producer open, as Flush.
  // `afterSends`, when given, runs once the sends under way have ended, before anything of the
  // producer goes: there the caller waits for its other calls on the producer to leave. The
  // sends cannot be waited for that way, since one that waits for memory may need the batches
  // that hold it written, which this does as it waits.
  int Close(JNIEnv* env, const std::function<void()>& afterSends = nullptr);

  // A close through the producer's handle in the registry of handles. Begin, from inside a call
  // on the handle, refuses new calls from then on; Finish, once that call has ended, closes the
  // producer, waiting after its sends for the other calls in the handle to leave. Not shared
  // between threads.
  class HandleClose {
   public:
    // 0, or the registry's refusal, such as that of a close that came first.
    int Begin(const void* handle, const HandleKind& kind);
    // What Close returns. Returns only once the registry has let the last call go.
    int Finish(TovrinProducer* producer, JNIEnv* env);

   private:
    std::promise<void> callsLeft_;
  };

  // The partition hash of a key: 32-bit MurmurHash2 over signed words, so that its right shifts
  // copy the sign bit; never negative.
  static int32_t PartitionHash(StringRef key);
  // The size bucket of a send buffer holding `pendingBytes`.
  static int SizeBucket(int32_t pendingBytes);

  // Counts a Send from its start to its return, so that Close waits for it. A front end that hands
  // over many records in one call of its own counts the whole call: Close must not end the
  // producer between two of its records.
  class SendInProgress {
   public:
    explicit SendInProgress(TovrinProducer* producer);
    ~SendInProgress();
    SendInProgress(const SendInProgress&) = delete;
    SendInProgress& operator=(const SendInProgress&) = delete;

   private:
    TovrinProducer* const producer_;
    std::atomic<int32_t>& count_;
  };

  const BufferPool& bufferPool() const { return bufferPool_; }
  BufferPool& bufferPool() { return bufferPool_; }
  const std::string& clientId() const { return clientId_; }

  // ---- For the send buffers and their jobs ----

  // Marks the thread, for its lifetime, as one that runs record callbacks of `producer` (which may
  // be null); Flush and Close ask. One nests in another when a callback's call runs callbacks.
  using CallingBack = CallbackScope<TovrinProducer>;

  // Under the buffer's lock: moves the buffer between size buckets as its pending bytes change by
  // `delta`, `keptBack` of which the buffer had counted with KeepBackSize. Returns whether a
  // forced flush is due.
  bool AddSizeAndAdjustBucket(TovrinSendBuffer* sbuf, int32_t delta, int32_t keptBack = 0)
      EXCLUDES(bucketsMtx_);
  // Just after the buffer's lock: pending bytes that the buffer added under it without moving
  // between buckets, and tells the buckets later. Returns whether a forced flush may be due.
  bool KeepBackSize(int32_t delta);
  // Flushes the buffers with the most pending bytes while the producer holds too many.
  void CheckAndForceFlush(JNIEnv* env) EXCLUDES(bucketsMtx_);
  // Asks the time-based flusher for a forced-flush pass now.
  void PokeIdleThreadForForceFlush() EXCLUDES(timeBasedFlusherMtx_);
  // The pending bytes, those kept back included, have reached the threshold: a hint while other
  // senders keep bytes back, exact otherwise under `bucketsMtx_`.
  bool NeedsForceFlush() const;
  // Queues a refresh of one topic's metadata.
  void RefreshTopicMetadataForTopic(StringRef topicFullName) EXCLUDES(topicMetadataRefresherMtx_);
  // Every job counts itself from building to its end, so that Close outlasts it.
  void JobStarted();
  void JobEnded();
  // The registry of live send buffers, which Flush and Close walk.
  void RegisterSendBuffer(TovrinSendBuffer* sbuf) EXCLUDES(buffersMtx_);
  // A buffer's closing: the producer it still belongs to (null once cut loose), which stays
  // until the matching End, which also takes the buffer out of the registry.
  static TovrinProducer* BeginBufferClosing(TovrinSendBuffer* sbuf);
  static void EndBufferClosing(TovrinProducer* producer, TovrinSendBuffer* sbuf);
  bool parallelFlushers() const { return parallelFlushersPerPartition_; }

  // ---- For tests of the background threads ----

  // Runs one pass of each at once, on the caller's thread, as the threads would.
  void FlushIdleBuffers(JNIEnv* env) EXCLUDES(bucketsMtx_);
  void RefreshTopics(JNIEnv* env, jobject javaObj, bool refreshAll);
  void PruneIdleTopics(JNIEnv* env, jobject javaObj);

 private:
  struct PthreadArg {
    TovrinProducer* producer;
    jobject javaObj;  // A global reference, or null.
  };

  ~TovrinProducer() override;

  void StartThreads(jobject javaObj, JNIEnv* env);
  void CheckAndStartBGThreads(jobject javaObj, JNIEnv* env);
  bool StartThread(void* (*body)(void*), pthread_t* thread, jobject javaObj, JNIEnv* env);
  static void* TimeBasedFlusher(void* arg);
  static void* TopicMetadataRefresher(void* arg);

  int LookupOrPopulateSendBuffer(ProducerRecordCommon* record, JNIEnv* env,
                                 TovrinSendBuffer** sbuf);
  int GetPartitionAndSendBufferWithRef(ProducerRecordCommon* record, ProducerTopicEntry* entry,
                                       TovrinSendBuffer** sbuf);
  // The buffer of the record's partition with a reference, or the error of choosing it.
  int PickSendBuffer(ProducerRecordCommon* record, ProducerTopicEntry* entry, JNIEnv* env,
                     TovrinSendBuffer** sbuf);
  int FetchTopicMetadataAndPossiblyCreateTopic(StringRef fullName, bool create,
                                               ProducerTopicEntry** entry, JNIEnv* env);
  // Under the entry's write lock (or before it is shared).
  void AddSendBuffersToTopicEntry(StringRef fullName, uint32_t streamNameSz, int32_t oldCount,
                                  ProducerTopicEntry* entry) REQUIRES(entry->topicLock_);
  // The entry of a name, or null; under the map lock, shared or not, whose holding keeps the
  // entry.
  ProducerTopicEntry* FindTopicLocked(StringRef fullName) REQUIRES_SHARED(topicHashMapMtx_);
  // Drops the references, closing each buffer whose last one it was. Without producer locks.
  static void ReleaseBuffers(std::vector<TovrinSendBuffer*>* buffers, JNIEnv* env);
  // Flushes every live send buffer of the producer, and waits for those closing meanwhile, whose
  // records are still on their way.
  void FlushAllBuffers(JNIEnv* env);
  // Tells a Java producer the partition counts of the named topics (0: gone).
  void ReportTopicsToJava(JNIEnv* env, jobject javaObj, const std::vector<std::string>& names,
                          const std::vector<int32_t>& counts);

  void AddSizeAndAdjustBucketLocked(TovrinSendBuffer* sbuf, int32_t delta) REQUIRES(bucketsMtx_);
  void MoveSendBufferBucket(TovrinSendBuffer* sbuf) REQUIRES(bucketsMtx_);
  void AddSendBufferToSizeBucket(TovrinSendBuffer* sbuf, int bucket) REQUIRES(bucketsMtx_);
  void RemoveSendBufferFromSizeBucket(TovrinSendBuffer* sbuf) REQUIRES(bucketsMtx_);

  std::string clientId_;
  const bool parallelFlushersPerPartition_;
  const int64_t bufferMaxMillis_;
  const int64_t metadataMaxAgeMillis_;

  // Taken for reading by senders, one stripe each; for writing where entries come and go.
  StripedSharedMutex topicHashMapMtx_;
  BufferPool bufferPool_;
  // Keyed by the entry's own full name.
  std::unordered_map<StringRef, ProducerTopicEntry*> topicHashMap_ GUARDED_BY(topicHashMapMtx_);

  mutable Mutex bucketsMtx_;
  // Changed under bucketsMtx_; senders read it without, to learn whether a forced flush may be
  // due.
  std::atomic<int32_t> flushPendingSize_ = 0;
  // The pending bytes that buffers keep back from the buckets until they would change bucket, so
  // that senders take `bucketsMtx_` for few of their records; counted here, so that forced
  // flushes start as they would if every record were in the buckets. Every record of every
  // sender changes it: striped, and summed only near the threshold.
  StripedCount keptBackSize_;
  TovrinSendBuffer* sizeBuckets_[kNumSizeBuckets] GUARDED_BY(bucketsMtx_) = {};

  std::atomic<bool> shuttingDown_ = false;
  std::atomic<bool> shuttingDownNoMoreFlushes_ = false;
  Mutex shutdownMtx_;
  // Sends under way, counted apart for each stripe of the callers' threads so that concurrent
  // senders do not pass one cache line between them; a thread's send starts and ends in its own
  // stripe. Close waits for their sum to reach 0 before its last flush.
  struct alignas(64) SendCount {
    std::atomic<int32_t> count = 0;
  };
  static constexpr size_t kSendStripes = 16;
  SendCount activeSends_[kSendStripes];
  int64_t ActiveSends() const;
  Mutex sendsMtx_;
  CondVar sendsDoneCV_;

  Mutex timeBasedFlusherMtx_;
  pthread_t timeBasedFlusher_ = {};
  std::atomic<bool> timeBasedFlusherStarted_ = false;
  bool pokedIdleForForceFlush_ GUARDED_BY(timeBasedFlusherMtx_) = false;
  CondVar shutdownTimeBasedFlusherCV_;

  Mutex topicMetadataRefresherMtx_;
  pthread_t topicMetadataRefresher_ = {};
  std::atomic<bool> topicMetadataRefresherStarted_ = false;
  std::vector<std::string> topicMetadataRefreshTopicList_ GUARDED_BY(topicMetadataRefresherMtx_);
  // Topics whose read failed in passing; unlike requests, they do not wake the refresher.
  std::vector<std::string> topicsToReadAgain_ GUARDED_BY(topicMetadataRefresherMtx_);
  CondVar topicMetadataRefresherCV_;

  void UnregisterSendBuffer(TovrinSendBuffer* sbuf) EXCLUDES(buffersMtx_);

  // Whether any of the buffers numbered `registrations` is still in the registry.
  bool AnyRegistered(const std::vector<uint64_t>& registrations) EXCLUDES(buffersMtx_);

  Mutex buffersMtx_;
  TovrinSendBuffer* allBuffers_ GUARDED_BY(buffersMtx_) = nullptr;
  uint64_t registrations_ GUARDED_BY(buffersMtx_) = 0;
  int closingBuffers_ = 0;  // Under BufferClosingMutex().
  Mutex jobsMtx_;
  int jobsInFlight_ GUARDED_BY(jobsMtx_) = 0;
  CondVar jobsDoneCV_;
};

}  // namespace vesk::fs

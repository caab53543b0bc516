// The producer's size buckets and its two threads: the time-based flusher, which writes idle
// partitions and runs the forced flushes that jobs ask for, and the topic-metadata refresher,
// which keeps the topics' partitions current and lets idle topics go.
#include <jni.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "client/identity.h"
#include "client/settings.h"
#include "client/write_queue.h"
#include "stream/producer.h"
#include "stream/producer_topic_entry.h"
#include "stream/send_buffer.h"
#include "stream/stream_keys.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {

namespace {

// A forced flush moves the buffer it flushes this far down, so that passes running at the same
// time take other buffers first.
constexpr int32_t kForceFlushDemotion = 131072;
constexpr int kLastBucket = TovrinProducer::kNumSizeBuckets - 1;
// The time-based flusher's shortest pause between passes, for buffering times of 0 and 1 ms, and
// its longest, for those that the clock cannot count in nanoseconds: a century.
constexpr std::chrono::milliseconds kMinFlusherPause = 1ms;
constexpr std::chrono::milliseconds kMaxFlusherPause = std::chrono::hours(24 * 365 * 100);

// Topics are read this many to a call, and Java hears of them as many to a report.
constexpr size_t kTopicsPerRead = 100;
// Pruning passes start at least this far apart, so 60 idle passes make about five minutes and 2
// about ten seconds.
constexpr uint64_t kPruneIntervalMillis = 5000;
// Holds even for a maximum metadata age of 0. A requested topic still ends the sleep at once.
constexpr uint64_t kMinRefresherSleepMillis = 1000;
// A topic without records for this many pruning passes goes; sooner when there are many topics.
constexpr int32_t kIdlePassesFew = 60;
constexpr int32_t kIdlePassesMany = 2;
constexpr size_t kManyTopics = 1000;

constexpr char kTopicMetadataMethod[] = "handleJniTopicMetadata";
// The joined names, the length of each, the partition count of each, and how many there are. It
// must match the arguments given to CallVoidMethod, which does not check them.
constexpr char kTopicMetadataSignature[] = "(Ljava/lang/String;[I[II)V";

// The thread's Java environment, attaching it as a daemon; null in a process without Java. A
// thread that cannot attach ends the process, as the write queue's do.
JNIEnv* AttachBackgroundThread() {
  JNIEnv* env = nullptr;
  AttachToJavaIfAny(&env, "TimeBasedFlusher");
  return env;
}

void DetachBackgroundThread(JNIEnv* env, jobject javaObj) {
  // The global reference goes while the thread is still attached, because deleting it needs a
  // valid `env`.
  if (env != nullptr && javaObj != nullptr) env->DeleteGlobalRef(javaObj);
  if (JavaVM* jvm = Settings().jvm; jvm != nullptr && env != nullptr) jvm->DetachCurrentThread();
}

// A Java exception must not stay pending while further JNI calls are made: these threads never
// return to Java, so nobody else would see it.
bool ClearJavaException(JNIEnv* env, const char* what) {
  if (!env->ExceptionCheck()) return false;
  TRACE(StreamsClient, Err, "Java exception in %s; cleared", what);
  env->ExceptionClear();
  return true;
}

uint64_t MillisSince(Deadline start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicClock::now() - start).count());
}

}  // namespace

// ---- Size buckets ---------------------------------------------------------------------------

int TovrinProducer::SizeBucket(int32_t pendingBytes) {
  // A negative size, which a demotion can leave, lands here too.
  if (pendingBytes < 1024) return 0;
  if (pendingBytes < 2048) return 1;
  if (pendingBytes < 4096) return 2;
  if (pendingBytes < 8192) return 3;
  // From here a bucket spans 8192 bytes: 8192 gives 1 + 3 = 4, and 20000 gives 2 + 3 = 5. At
  // 131072 the sum is 16 + 3 = 19, the last bucket, which also takes everything larger.
  return std::min(pendingBytes / 8192 + 3, kLastBucket);
}

bool TovrinProducer::NeedsForceFlush() const {
  const int64_t told = flushPendingSize_.load(std::memory_order_relaxed);
  const int64_t threshold = bufferPool_.ForceFlushThreshSz();
  // Far below the threshold, as most sends are, the stripes of the kept-back bytes need no read.
  if (told + keptBackSize_.Rough() + keptBackSize_.Slack() < threshold) return false;
  // Only this exact sum can answer yes. With 900 bytes told, 150 kept back and a threshold of
  // 1000, a flush is due.
  return told + keptBackSize_.Exact() >= threshold;
}

bool TovrinProducer::AddSizeAndAdjustBucket(TovrinSendBuffer* sbuf, int32_t delta,
                                            int32_t keptBack) {
  MutexLock lock(bucketsMtx_);
  // `delta` already includes these bytes, so they leave the other counter here or they would count
  // twice. A buffer that kept back 300 bytes and now adds 200 passes a `delta` of 500 and a
  // `keptBack` of 300.
  if (keptBack != 0) keptBackSize_.Add(-keptBack);
  AddSizeAndAdjustBucketLocked(sbuf, delta);
  return NeedsForceFlush();
}

bool TovrinProducer::KeepBackSize(int32_t delta) {
  // Bytes added here must come back later as `keptBack`, or they would count towards the threshold
  // for good.
  keptBackSize_.Add(delta);
  return NeedsForceFlush();
}

void TovrinProducer::AddSizeAndAdjustBucketLocked(TovrinSendBuffer* sbuf, int32_t delta) {
  // The producer's sum covers just the buffers that are in a bucket. Taking the old share out
  // first and putting the new one in last keeps it right whether the buffer enters, leaves, moves
  // or stays. With 1500 pending and a `delta` of 1000, 1500 goes out and 2500 comes in, while an
  // eligible buffer moves from bucket 1 to 2.
  if (sbuf->inBucketsIndex_ != -1) flushPendingSize_ -= sbuf->flushPendingSize_;
  sbuf->flushPendingSize_ += delta;
  if (sbuf->IsElligibleForFlush()) {
    MoveSendBufferBucket(sbuf);
  } else if (sbuf->inBucketsIndex_ != -1) {
    // The buffer still keeps its own count, so it can return to the buckets later with the right
    // size.
    RemoveSendBufferFromSizeBucket(sbuf);
  }
  if (sbuf->inBucketsIndex_ != -1) flushPendingSize_ += sbuf->flushPendingSize_;
}

void TovrinProducer::MoveSendBufferBucket(TovrinSendBuffer* sbuf) {
  const int bucket = SizeBucket(sbuf->flushPendingSize_);
  // A buffer that stays in its bucket also keeps its place in the list.
  if (bucket == sbuf->inBucketsIndex_) return;
  if (sbuf->inBucketsIndex_ != -1) RemoveSendBufferFromSizeBucket(sbuf);
  AddSendBufferToSizeBucket(sbuf, bucket);
}

void TovrinProducer::AddSendBufferToSizeBucket(TovrinSendBuffer* sbuf, int bucket) {
  // Puts the buffer at the head of the list, where a forced flush looks first. It must be in no
  // bucket, since its links are overwritten.
  sbuf->sizeBucketPrev_ = nullptr;
  sbuf->sizeBucketNext_ = sizeBuckets_[bucket];
  if (sizeBuckets_[bucket] != nullptr) sizeBuckets_[bucket]->sizeBucketPrev_ = sbuf;
  sizeBuckets_[bucket] = sbuf;
  sbuf->inBucketsIndex_ = bucket;
}

void TovrinProducer::RemoveSendBufferFromSizeBucket(TovrinSendBuffer* sbuf) {
  const int bucket = sbuf->inBucketsIndex_;
  // Without a predecessor the buffer is the head, so the bucket itself has to move on to the next
  // one. The producer's pending sum is left for the caller to adjust.
  if (sbuf->sizeBucketPrev_ != nullptr) {
    sbuf->sizeBucketPrev_->sizeBucketNext_ = sbuf->sizeBucketNext_;
  } else {
    sizeBuckets_[bucket] = sbuf->sizeBucketNext_;
  }
  if (sbuf->sizeBucketNext_ != nullptr)
    sbuf->sizeBucketNext_->sizeBucketPrev_ = sbuf->sizeBucketPrev_;
  sbuf->sizeBucketPrev_ = sbuf->sizeBucketNext_ = nullptr;
  sbuf->inBucketsIndex_ = -1;
}

void TovrinProducer::CheckAndForceFlush(JNIEnv* env) {
  TRACE(StreamsClient, Debug, "CheckAndForceFlush: begin");
  uint64_t flushed = 0;
  MutexLock lock(bucketsMtx_);
  while (NeedsForceFlush()) {
    TovrinSendBuffer* sbuf = nullptr;
    // Goes from the largest sizes down and takes the head of the first bucket in use. That is the
    // latest arrival there, not necessarily the largest buffer, as the last bucket has no upper
    // bound.
    for (int bucket = kLastBucket; bucket >= 0 && sbuf == nullptr; --bucket) {
      sbuf = sizeBuckets_[bucket];
    }
    // Kept-back bytes count towards the threshold without their buffers having to be in a bucket,
    // so there may be nothing to take.
    if (sbuf == nullptr) break;
    if (!sbuf->TryIncRefCount()) {
      // Closing: its own last flush writes it. Out of the way of this pass.
      flushPendingSize_ -= sbuf->flushPendingSize_;
      // The index is now -1, so a later size change does not take this buffer's bytes off the
      // producer's sum again.
      RemoveSendBufferFromSizeBucket(sbuf);
      continue;
    }
    // This lowers the producer's pending sum as well, so passes running meanwhile see less to
    // flush. A buffer with 200000 bytes in bucket 19 counts as 68928 for now and, if still
    // eligible, sits in bucket 11.
    AddSizeAndAdjustBucketLocked(sbuf, -kForceFlushDemotion);
    uint32_t bytes = 0;
    {
      // A send buffer's lock comes before `bucketsMtx_` in the lock order, so flushing under it
      // could deadlock. The reference taken above keeps the buffer alive meanwhile.
      MutexUnlock unlock(bucketsMtx_);
      bytes = sbuf->FlushNonBlocking(env);
    }
    // Adds the same amount back instead of restoring a saved value, because the count may have
    // changed while the lock was free.
    AddSizeAndAdjustBucketLocked(sbuf, kForceFlushDemotion);
    {
      // This may be the last reference, whose release closes the buffer, so it too runs without
      // the lock.
      MutexUnlock unlock(bucketsMtx_);
      sbuf->DecRefCount(env);
    }
    flushed += bytes;
    // A buffer that would give nothing would be picked again and again.
    if (bytes == 0) break;
  }
  TRACE(StreamsClient, Debug, "CheckAndForceFlush: done, flushed %lu bytes", flushed);
}

void TovrinProducer::FlushIdleBuffers(JNIEnv* env) {
  std::vector<TovrinSendBuffer*> idle;
  {
    MutexLock lock(bucketsMtx_);
    for (TovrinSendBuffer* head : sizeBuckets_) {
      for (TovrinSendBuffer* sbuf = head; sbuf != nullptr; sbuf = sbuf->sizeBucketNext_) {
        // A pass that finds the mark unset sets it and leaves the buffer alone; a pass that finds
        // it still set takes the buffer. Flushing thus needs two passes with the mark untouched in
        // between.
        if (!sbuf->markedForIdleFlush_.exchange(true)) continue;
        sbuf->markedForIdleFlush_.store(false);
        // A buffer that is already closing is passed over. For the others the reference outlasts
        // the lock, which must be free before they are flushed.
        if (sbuf->TryIncRefCount()) idle.push_back(sbuf);
      }
    }
  }
  TRACE(StreamsClient, Debug, "TimeBasedFlusher: got %lu send buffers to flush", idle.size());
  for (TovrinSendBuffer* sbuf : idle) {
    sbuf->FlushNonBlocking(env);
    sbuf->DecRefCount(env);
  }
  TRACE(StreamsClient, Debug, "TimeBasedFlusher: done flushing %lu buffers", idle.size());
}

void TovrinProducer::PokeIdleThreadForForceFlush() {
  MutexLock lock(timeBasedFlusherMtx_);
  // The flag keeps a poke that arrives while the flusher is busy, which then skips its next wait.
  // Several pokes before it is cleared make a single pass.
  pokedIdleForForceFlush_ = true;
  shutdownTimeBasedFlusherCV_.Signal();
}

// ---- Threads --------------------------------------------------------------------------------

bool TovrinProducer::StartThread(void* (*body)(void*), pthread_t* thread, jobject javaObj,
                                 JNIEnv* env) {
  // The new thread owns the argument and the global reference; both are freed here only if it does
  // not start. The reference must be global because a local one is valid only on the thread that
  // made it.
  auto* arg = new PthreadArg{
      this, env != nullptr && javaObj != nullptr ? env->NewGlobalRef(javaObj) : nullptr};
  if (pthread_create(thread, nullptr, body, arg) == 0) return true;
  if (arg->javaObj != nullptr) env->DeleteGlobalRef(arg->javaObj);
  delete arg;
  return false;
}

void TovrinProducer::StartThreads(jobject javaObj, JNIEnv* env) {
  CheckAndStartBGThreads(javaObj, env);
}

void TovrinProducer::CheckAndStartBGThreads(jobject javaObj, JNIEnv* env) {
  if (!timeBasedFlusherStarted_.load(std::memory_order_acquire)) {
    MutexLock lock(timeBasedFlusherMtx_);
    // The second look, under the lock, keeps two callers from both starting the thread. After a
    // failed start the flag stays false, so a later call tries again.
    if (!timeBasedFlusherStarted_.load() &&
        StartThread(&TimeBasedFlusher, &timeBasedFlusher_, javaObj, env)) {
      // Stored after the thread handle is written, so whoever reads true with acquire also sees
      // the handle.
      timeBasedFlusherStarted_.store(true, std::memory_order_release);
    }
  }
  if (!topicMetadataRefresherStarted_.load(std::memory_order_acquire)) {
    MutexLock lock(topicMetadataRefresherMtx_);
    if (!topicMetadataRefresherStarted_.load() &&
        StartThread(&TopicMetadataRefresher, &topicMetadataRefresher_, javaObj, env)) {
      topicMetadataRefresherStarted_.store(true, std::memory_order_release);
    }
  }
}

void* TovrinProducer::TimeBasedFlusher(void* argp) {
  auto* arg = static_cast<PthreadArg*>(argp);
  TovrinProducer* const producer = arg->producer;
  const jobject javaObj = arg->javaObj;
  // Half the buffering time, but never no pause at all, which would spin a core, nor one that
  // overflows the clock, which would come at once.
  const Duration half = std::clamp(std::chrono::milliseconds(producer->bufferMaxMillis_ / 2),
                                   kMinFlusherPause, kMaxFlusherPause);
  SetMyThreadName("vesk-prodflush");
  JNIEnv* env = AttachBackgroundThread();
  delete arg;

  Deadline last = MonotonicClock::now();
  while (!producer->shuttingDown_.load()) {
    // An idle buffer needs two passes, hence the half interval. With a buffering time of 3000 ms,
    // passes come about 1500 ms apart, and a buffer filled just after one is marked by the next
    // and flushed near 3000 ms.
    if (const Deadline now = MonotonicClock::now(); now - last > half) {
      producer->FlushIdleBuffers(env);
      last = now;
    }
    {
      MutexLock lock(producer->timeBasedFlusherMtx_);
      const Deadline deadline = last + half;
      while (!producer->pokedIdleForForceFlush_ && !producer->shuttingDown_.load() &&
             producer->shutdownTimeBasedFlusherCV_.WaitUntil(producer->timeBasedFlusherMtx_,
                                                             deadline)) {
      }
      // Cleared before the forced-flush pass below, so a poke during that pass brings another.
      // `last` is left alone, so pokes do not put off the idle pass.
      producer->pokedIdleForForceFlush_ = false;
    }
    if (producer->shuttingDown_.load()) break;
    producer->CheckAndForceFlush(env);
  }
  DetachBackgroundThread(env, javaObj);
  return nullptr;
}

void TovrinProducer::RefreshTopicMetadataForTopic(StringRef topicFullName) {
  MutexLock lock(topicMetadataRefresherMtx_);
  if (std::find(topicMetadataRefreshTopicList_.begin(), topicMetadataRefreshTopicList_.end(),
                topicFullName) != topicMetadataRefreshTopicList_.end()) {
    // The refresher does not sleep while the list has names in it, so a name already there needs
    // no new signal.
    return;
  }
  topicMetadataRefreshTopicList_.emplace_back(topicFullName);
  topicMetadataRefresherCV_.SignalAll();
}

void* TovrinProducer::TopicMetadataRefresher(void* argp) {
  auto* arg = static_cast<PthreadArg*>(argp);
  TovrinProducer* const producer = arg->producer;
  const jobject javaObj = arg->javaObj;
  SetMyThreadName("vesk-prodmeta");
  JNIEnv* env = AttachBackgroundThread();
  delete arg;

  // A negative age counts as 0, which makes each pass a full refresh.
  const auto maxAge = static_cast<uint64_t>(std::max<int64_t>(producer->metadataMaxAgeMillis_, 0));
  const Deadline start = MonotonicClock::now();
  uint64_t lastRefreshed = 0;
  uint64_t lastPruned = 0;
  bool first = true;
  while (!producer->shuttingDown_.load()) {
    const uint64_t now = MillisSince(start);
    // `first` makes pruning and the full refresh run at once on the first round, when both times
    // are still 0.
    if (first || now - lastPruned >= kPruneIntervalMillis) {
      TRACE(StreamsClient, Debug, "TopicMetadatRefresher: pruning idle topics");
      producer->PruneIdleTopics(env, javaObj);
      lastPruned = now;
    }
    bool refreshAll = false;
    if (first || now - lastRefreshed >= maxAge) {
      TRACE(StreamsClient, Debug, "TopicMetadatRefresher: refreshing all topics");
      lastRefreshed = now;
      refreshAll = true;
    }
    first = false;
    producer->RefreshTopics(env, javaObj, refreshAll);
    if (producer->shuttingDown_.load()) break;

    // Sleeps until the earlier of the two due times, but at least a second. If the pass ends at
    // 200 ms with an age of 300000, it wakes at 5000; with an age of 500, at 1200.
    const uint64_t wakeAt =
        std::max(MillisSince(start) + kMinRefresherSleepMillis,
                 std::min(lastPruned + kPruneIntervalMillis, lastRefreshed + maxAge));
    const Deadline deadline = start + std::chrono::milliseconds(wakeAt);
    MutexLock lock(producer->topicMetadataRefresherMtx_);
    // A request made during the pass is seen here before any wait, so it is served at once.
    while (producer->topicMetadataRefreshTopicList_.empty() && !producer->shuttingDown_.load() &&
           producer->topicMetadataRefresherCV_.WaitUntil(producer->topicMetadataRefresherMtx_,
                                                         deadline)) {
    }
  }
  DetachBackgroundThread(env, javaObj);
  return nullptr;
}

// ---- Refresh and pruning --------------------------------------------------------------------

void TovrinProducer::RefreshTopics(JNIEnv* env, jobject javaObj, bool refreshAll) {
  // Per stream, in the order the streams were first met. Each entry carries a reference.
  std::vector<std::pair<std::string, std::vector<ProducerTopicEntry*>>> streams;
  std::unordered_map<std::string, size_t> streamIndex;
  size_t numTopics = 0;
  const auto add = [&](ProducerTopicEntry* entry) {
    const std::string stream(entry->streamName());
    // The map holds positions, not pointers, because `streams` may move its elements as it grows.
    auto [it, inserted] = streamIndex.emplace(stream, streams.size());
    if (inserted) streams.emplace_back(stream, std::vector<ProducerTopicEntry*>());
    std::vector<ProducerTopicEntry*>& topics = streams[it->second].second;
    // A topic can be both requested and waiting to be read again.
    if (std::find(topics.begin(), topics.end(), entry) != topics.end()) return false;
    // Taken under the map lock, while the map's own reference still keeps the entry alive. It is
    // dropped once the entry's stream has been dealt with.
    entry->IncRef();
    topics.push_back(entry);
    ++numTopics;
    return true;
  };

  std::vector<std::string> requested;
  {
    MutexLock lock(topicMetadataRefresherMtx_);
    // Takes the whole list in one step; requests from now on start a new one for the next pass.
    requested.swap(topicMetadataRefreshTopicList_);
    // Topics whose last read failed in passing are read again now; a full pass reads them anyway.
    if (!refreshAll) {
      requested.insert(requested.end(), topicsToReadAgain_.begin(), topicsToReadAgain_.end());
    }
    topicsToReadAgain_.clear();
  }
  {
    ReaderLock lock(topicHashMapMtx_);
    if (refreshAll) {
      for (const auto& [name, entry] : topicHashMap_) add(entry);
    } else {
      for (const std::string& name : requested) {
        if (ProducerTopicEntry* entry = FindTopicLocked(name)) {
          add(entry);
        } else {
          TRACE(StreamsClient, Err, "TopicEntry not found for requested refresh topic %s", name);
        }
      }
    }
  }
  TRACE(StreamsClient, Debug,
        "TopicMetadataRefresher: collected %d streams %d topics, refreshAll %d", streams.size(),
        numTopics, refreshAll);

  for (auto& [stream, topics] : streams) {
    TRACE(StreamsClient, Debug, "Start refresh topic meta entry for stream %s, numtopics %d",
          stream, topics.size());
    TovrinStreamInfo* sinfo = nullptr;
    if (int err = OpenStream(stream, /*canCache=*/true, &sinfo)) {
      TRACE(StreamsClient, Err, "TopicMetadataRefresher: error opening stream %s (%d)", stream,
            err);
      // The topics keep their entries in the map; only the references taken for this pass go back.
      for (ProducerTopicEntry* entry : topics) entry->DecRef();
      continue;
    }
    int lastChunkResult = 0;
    for (size_t begin = 0; begin < topics.size(); begin += kTopicsPerRead) {
      const size_t n = std::min(kTopicsPerRead, topics.size() - begin);
      std::vector<std::string> keys;
      keys.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        keys.push_back(keyFormat().EncodeTopicMetaKey(topics[begin + i]->topicName()));
      }
      std::vector<TovrinTopicMetaEntry> metas(n);
      std::vector<int> errs(n, 0);
      const std::vector<StringRef> keyRefs(keys.begin(), keys.end());
      const int lookup =
          std::abs(LookupTopicMetaEntries(sinfo, keyRefs.data(), nullptr, static_cast<uint32_t>(n),
                                          false, metas.data(), errs.data()));
      TRACE(StreamsClient, Debug,
            "Updating topic meta entry for stream %s, numtopics %d, numTopicsSentSoFar %d, "
            "numTopicsJustSent %d err %d",
            stream, topics.size(), begin, n, lookup);
      std::vector<TovrinSendBuffer*> released;
      std::vector<std::string> names;
      std::vector<int32_t> counts;
      for (size_t i = 0; i < n; ++i) {
        ProducerTopicEntry* entry = topics[begin + i];
        // A topic's own error comes first; without one, the result of the whole call applies to
        // it.
        int err = errs[i] != 0 ? std::abs(errs[i]) : lookup;
        // The stream was deleted and made again under its name.
        if (err == 0 && !(entry->fidMsg() == sinfo->fid())) err = ESTALE;
        if (err != 0) {
          TRACE(StreamsClient, Err, "LookupTopicMetaEntries for topic %s hit error %d",
                entry->streamTopicName(), err);
          // Only a topic that is gone, or a stream made again, loses its entry. Any other
          // failure, such as a time-out, says nothing of the topic: it keeps its entry and its
          // records, and is read again at the next pass.
          if (err != ENOENT && err != ESTALE) {
            MutexLock lock(topicMetadataRefresherMtx_);
            topicsToReadAgain_.push_back(entry->streamTopicName());
            continue;
          }
          WriterLock lock(topicHashMapMtx_);
          const auto found = topicHashMap_.find(entry->streamTopicName());
          // The name may by now lead to another entry or to none. Only if the map still holds this
          // very entry is there a map reference to drop.
          if (found != topicHashMap_.end() && found->second == entry) {
            topicHashMap_.erase(found);
            entry->Close(&released);
            entry->DecRef();  // The map's.
          }
          continue;
        }
        uint32_t streamSz = 0;
        uint32_t topicSz = 0;
        if (CheckFullPathIsValid(entry->streamTopicName(), &streamSz, &topicSz) != 0) streamSz = 0;
        TopicUpdate update;
        // The metadata and the send buffers change under one hold of the lock, so no sender
        // holding it sees new partitions before their buffers are added.
        entry->LockExclTopicEntry();
        entry->UpdateTopicMetaEntry(metas[i], &update);
        AddSendBuffersToTopicEntry(entry->streamTopicName(), streamSz, update.oldCount, entry);
        const int32_t count = entry->numFeeds();
        entry->UnlockExclTopicEntry();
        released.insert(released.end(), update.released.begin(), update.released.end());
        if (env != nullptr) {
          names.push_back(entry->streamTopicName());
          counts.push_back(count);
        }
      }
      // Closing a buffer can write records and run callbacks, so it waits until the map and entry
      // locks are free.
      ReleaseBuffers(&released, env);
      ReportTopicsToJava(env, javaObj, names, counts);
      lastChunkResult = names.empty() && lookup != 0 ? lookup : 0;
    }
    CloseStream(sinfo, lastChunkResult);
    for (ProducerTopicEntry* entry : topics) entry->DecRef();
  }
}

void TovrinProducer::PruneIdleTopics(JNIEnv* env, jobject javaObj) {
  std::vector<ProducerTopicEntry*> pruned;
  std::vector<TovrinSendBuffer*> released;
  std::vector<std::string> names;
  {
    // Held for writing, so no sender can look a topic up between the check that it is empty and
    // its removal.
    WriterLock lock(topicHashMapMtx_);
    // Fixed from the size before this pass removes anything: 1000 topics still get 60 passes, 1001
    // get 2.
    const int32_t limit = topicHashMap_.size() <= kManyTopics ? kIdlePassesFew : kIdlePassesMany;
    for (auto it = topicHashMap_.begin(); it != topicHashMap_.end();) {
      ProducerTopicEntry* entry = it->second;
      bool idle = false;
      if (entry->isTopicActive()) {
        entry->ResetInactiveCounter();
      } else {
        idle = entry->IncrementInactiveCounter() >= limit;
      }
      // Cleared at each pass, so that the next one judges only the time since this one.
      entry->ClearTopicActiveFlag();
      // A topic whose records are still on their way stays until a later pass.
      if (!idle || !entry->CheckAllFeedsEmpty()) {
        ++it;
        continue;
      }
      TRACE(StreamsClient, Debug, "Deleting idle topic (been inactive for %d sec or more): %s",
            limit * static_cast<int32_t>(kPruneIntervalMillis / 1000), entry->streamTopicName());
      if (env != nullptr) names.push_back(entry->streamTopicName());
      // The map's key points into the entry's own name, so the entry must outlive this erase. The
      // map's reference passes to `pruned` and is dropped after the lock.
      it = topicHashMap_.erase(it);
      entry->Close(&released);
      pruned.push_back(entry);
    }
  }
  ReleaseBuffers(&released, env);
  for (ProducerTopicEntry* entry : pruned) entry->DecRef();
  ReportTopicsToJava(env, javaObj, names, std::vector<int32_t>(names.size(), 0));
}

void TovrinProducer::ReportTopicsToJava(JNIEnv* env, jobject javaObj,
                                        const std::vector<std::string>& names,
                                        const std::vector<int32_t>& counts) {
  if (env == nullptr || javaObj == nullptr || names.empty()) return;
  jclass cls = env->GetObjectClass(javaObj);
  const jmethodID method =
      cls != nullptr ? env->GetMethodID(cls, kTopicMetadataMethod, kTopicMetadataSignature)
                     : nullptr;
  // The method ID stays valid without this reference, since `javaObj` keeps its class loaded.
  if (cls != nullptr) env->DeleteLocalRef(cls);
  if (method == nullptr) {
    ClearJavaException(env, kTopicMetadataMethod);
    TRACE(StreamsClient, Err, "TopicMetadataRefresher: no method %s %s", kTopicMetadataMethod,
          kTopicMetadataSignature);
    return;
  }
  // The names are joined without a separator: "/s:ab" and "/s:c" become "/s:ab/s:c" with lengths 5
  // and 4.
  std::string all;
  std::vector<jint> lengths;
  for (const std::string& name : names) {
    all += name;
    lengths.push_back(static_cast<jint>(name.size()));
  }
  const auto n = static_cast<jsize>(names.size());
  jstring text = env->NewStringUTF(all.c_str());
  // Each object is made only if the one before it was, so no allocation runs with an exception
  // pending, and a non-null `jcounts` means that all three exist.
  jintArray jlengths = text != nullptr ? env->NewIntArray(n) : nullptr;
  jintArray jcounts = jlengths != nullptr ? env->NewIntArray(n) : nullptr;
  if (jcounts != nullptr) {
    env->SetIntArrayRegion(jlengths, 0, n, lengths.data());
    env->SetIntArrayRegion(jcounts, 0, n, counts.data());
    // The program's code, on a thread of the producer: as the process user.
    CallBack([&] { env->CallVoidMethod(javaObj, method, text, jlengths, jcounts, n); });
  }
  // Covers a failed allocation as well as an exception thrown by the Java method.
  ClearJavaException(env, kTopicMetadataMethod);
  // This thread does not return to Java between reports, so its local references would pile up
  // until it detaches.
  for (jobject local : {static_cast<jobject>(text), static_cast<jobject>(jlengths),
                        static_cast<jobject>(jcounts)}) {
    if (local != nullptr) env->DeleteLocalRef(local);
  }
}

}  // namespace vesk::fs

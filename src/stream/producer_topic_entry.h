// A producer's view of one topic: its stream table, its partitions with one send buffer each, and
// the version of the metadata they were built from.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/string_ref.h"
#include "client/fid.h"
#include "client/jni_types.h"

namespace vesk::fs {

class TovrinSendBuffer;
class TovrinTopicFeed;
class TovrinTopicMetaEntry;

// What an update of the metadata did to the partitions.
struct TopicUpdate {
  int32_t oldCount = 0;  // Send buffers are to be made from this partition index on.
  // Buffers the entry let go. The caller drops their references once it holds no producer lock,
  // since the last one closes a buffer, which waits for jobs whose callbacks may send again.
  std::vector<TovrinSendBuffer*> released;
};

// Reference counted: the producer's topic map holds one reference, every user one more. The last
// reference to go deletes the entry.
//
// Thread-safe. `topicLock_` is taken for reading to pick a send buffer and for writing to apply
// metadata or close the entry; under the producer's topic-map lock, over a send buffer's lock.
class ProducerTopicEntry {
 public:
  // `fullName` is stream path, ':' and topic.
  ProducerTopicEntry(std::string fullName, const Fid& streamFid);
  ProducerTopicEntry(const ProducerTopicEntry&) = delete;
  ProducerTopicEntry& operator=(const ProducerTopicEntry&) = delete;

  void IncRef();
  void DecRef();

  // The buffer of partition `index` with a reference for the caller. With `rangeCheck` an index
  // that is not a partition's fails with 22; without it the index is taken modulo the count (a
  // key's hash). A caching `feed` learns the index. 22 when the topic has no partitions.
  int GetSendBufferAtIndexWithRef(int64_t index, bool rangeCheck, TovrinTopicFeed* feed,
                                  TovrinSendBuffer** sbuf) EXCLUDES(topicLock_);
  // Runs of 64 records go to one partition, the runs visiting the partitions in turn.
  int GetSendBufferForStickyRRWithRef(TovrinSendBuffer** sbuf) EXCLUDES(topicLock_);
  // Every send buffer, each with a reference, appended to `out`.
  void GetSendBuffersWithRefCount(std::vector<TovrinSendBuffer*>* out) EXCLUDES(topicLock_);

  // These need the write lock (or an entry nobody else sees yet).
  void UpdateTopicMetaEntry(const TovrinTopicMetaEntry& meta, TopicUpdate* update)
      REQUIRES(topicLock_);
  void CopyTopicEntryIfNewer(const ProducerTopicEntry& other, TopicUpdate* update)
      REQUIRES(topicLock_) REQUIRES_SHARED(other.topicLock_);
  // Lets every send buffer go into `released`.
  void DeleteSendBuffers(std::vector<TovrinSendBuffer*>* released) REQUIRES(topicLock_);
  // Appends a new buffer for the next partition index, taking over the reference that the buffer
  // was made with.
  void AppendSendBuffer(TovrinSendBuffer* sbuf) REQUIRES(topicLock_);

  // Marks the entry closed and lets its send buffers go into `released`. Takes the write lock.
  void Close(std::vector<TovrinSendBuffer*>* released) EXCLUDES(topicLock_);
  // No send buffer holds a record, buffered or in flight.
  bool CheckAllFeedsEmpty() EXCLUDES(topicLock_);

  const std::string& streamTopicName() const { return topicFullName_; }
  StringRef streamName() const { return streamName_; }
  StringRef topicName() const { return topicName_; }
  const Fid& fidMsg() const { return fidMsg_; }
  // These three under the lock, shared or not.
  int32_t topicUniq() const REQUIRES_SHARED(topicLock_) { return topicUniq_; }
  int32_t numFeeds() const REQUIRES_SHARED(topicLock_) { return numFeeds_; }
  int32_t FeedId(int32_t index) const REQUIRES_SHARED(topicLock_) { return feedIds_[index]; }
  // Changed under the write lock; read without it by senders, whose choice of a partition then
  // takes the lock and finds no partitions if the topic went meanwhile.
  bool isDeleted() const { return isDeleted_.load(std::memory_order_acquire); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Idle-topic pruning. The flag is set by the send buffers and cleared by the pruning pass; a
  // set that races with the clearing delays pruning by one pass.
  // Every record marks its topic: a flag already set is not written again, so that senders of
  // one topic do not take its cache line from one another.
  void MarkTopicActive() {
    if (!activeDuringLastInterval_.load(std::memory_order_relaxed)) {
      activeDuringLastInterval_.store(true, std::memory_order_relaxed);
    }
  }
  void ClearTopicActiveFlag() { activeDuringLastInterval_.store(false, std::memory_order_relaxed); }
  bool isTopicActive() const { return activeDuringLastInterval_.load(std::memory_order_relaxed); }
  int32_t IncrementInactiveCounter() { return ++inactiveCounter_; }
  void ResetInactiveCounter() { inactiveCounter_ = 0; }

  void LockSharedTopicEntry() ACQUIRE_SHARED(topicLock_) { topicLock_.LockShared(); }
  void UnlockSharedTopicEntry() RELEASE_SHARED(topicLock_) { topicLock_.UnlockShared(); }
  void LockExclTopicEntry() ACQUIRE(topicLock_) { topicLock_.Lock(); }
  void UnlockExclTopicEntry() RELEASE(topicLock_) { topicLock_.Unlock(); }

 private:
  friend class TovrinProducer;  // Its lock annotations name the entry's lock.

  ~ProducerTopicEntry();
  void UpdateTopicMetaHelper(int32_t uniq, bool deleted, int64_t version,
                             const std::vector<int32_t>& feedIds, TopicUpdate* update)
      REQUIRES(topicLock_);
  TovrinSendBuffer* GetSendBufferAtIndexWithRefLocked(int64_t index) REQUIRES_SHARED(topicLock_);
  static int64_t RandomCounter();

  const std::string topicFullName_;
  const Fid fidMsg_;
  StringRef streamName_;
  StringRef topicName_;
  std::atomic<int64_t> msgCntrForStickyRR_;
  // Read by every record of the topic, from any number of threads.
  StripedSharedMutex topicLock_;
  int64_t version_ GUARDED_BY(topicLock_) = -1;
  std::atomic<bool> isDeleted_ = false;  // Written under the write lock.
  int32_t topicUniq_ GUARDED_BY(topicLock_) = 0;
  int32_t numFeeds_ GUARDED_BY(topicLock_) = 0;
  std::vector<int32_t> feedIds_ GUARDED_BY(topicLock_);
  std::vector<TovrinSendBuffer*> sendBuffers_ GUARDED_BY(topicLock_);
  int32_t inactiveCounter_ = 0;  // Only the pruning pass, under the topic-map lock.
  std::atomic<bool> activeDuringLastInterval_ = false;
  std::atomic<uint32_t> ref_ = 1;
  std::atomic<bool> closed_ = false;
};

}  // namespace vesk::fs

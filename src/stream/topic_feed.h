// One partition of one topic of one stream: what producers send to and consumers read from.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/mutex.h"
#include "base/string_ref.h"
#include "client/jni_types.h"
#include "stream/tovrin_magic.h"

namespace vesk::fs {

class RefCountedSendBuffer;

// Partition id -1 leaves the choice of partition to the producer.
inline constexpr int32_t kAnyPartition = -1;

// Names are kept as given and, after Normalize, without the default cluster's prefix, so that
// /vesk/c1/s:t and /s:t name one partition when c1 is the default cluster.
//
// Thread-safe: normalization and the hash code are computed once, under their own mutexes, and
// the cached send buffer is read and replaced under `cacheMtx_`.
class TovrinTopicFeed : public TovrinMagic {
 public:
  // Stream and topic apart. Without `copyMem` the handle refers to the caller's bytes, which must
  // outlive it.
  TovrinTopicFeed(StringRef streamName, StringRef topicName, int32_t tfid, bool copyMem,
                  bool cacheSendBuffer);
  // "stream:topic" in one string, with the lengths of its two parts.
  TovrinTopicFeed(StringRef streamTopicName, uint32_t streamSz, uint32_t topicSz, int32_t tfid,
                  bool copyMem, bool cacheSendBuffer);
  TovrinTopicFeed(StringRef streamTopicName, uint32_t streamSz, uint32_t topicSz, int32_t tfid,
                  int64_t maxSeqNum, bool copyMem, bool cacheSendBuffer);
  // Does not release a cached send buffer: the owner calls ReleaseCachedSendBuffer first.
  ~TovrinTopicFeed() override;

  // The string as given; empty for a handle made from stream and topic apart.
  StringRef originalTopicFullName() const { return streamTopicFullName_; }
  // Without the default cluster's prefix once normalized.
  StringRef topicFullName() const;
  StringRef streamName() const { return streamName_; }
  StringRef topicName() const { return topicName_; }
  // Without the default cluster's prefix; the stream name as given until normalized.
  StringRef normalizedStreamName() const;
  int32_t topicFeedID() const { return topicFeedID_.load(std::memory_order_relaxed); }
  int32_t topicFeedIndex() const { return topicFeedIndex_.load(std::memory_order_relaxed); }
  bool shouldCacheSendBuffer() const { return shouldCacheSendBuffer_; }
  // The last sequence number of the partition when the consumer looked at it, 0 for none, or
  // kEndNotKnown when the question went unanswered.
  int64_t maxSeqNumAtCreate() const { return maxSeqNumAtCreate_; }
  static constexpr int64_t kEndNotKnown = -1;
  bool usesFullName() const { return useFullName_; }

  void SetMaxSeqNumAtCreate(int64_t seq) { maxSeqNumAtCreate_ = seq; }
  // Producers that share the handle may set them at once, to the same partition.
  void SetTopicFeedID(int32_t id) { topicFeedID_.store(id, std::memory_order_relaxed); }
  void SetTopicFeedIndex(int32_t index) { topicFeedIndex_.store(index, std::memory_order_relaxed); }

  // Once; every entry point that takes a handle calls it before use.
  void Normalize() EXCLUDES(normalizedMtx_);

  // For hash tables keyed by handle; the handle must have been normalized.
  static uint64_t FeedHashFunction(TovrinTopicFeed* feed);
  static bool Equals(TovrinTopicFeed* a, TovrinTopicFeed* b);
  // Same partition of the same stream; this handle's hash code must have been computed.
  bool equals(TovrinTopicFeed* feed);

  // The cached buffer with a reference for the caller; null when none is cached or caching is
  // off.
  RefCountedSendBuffer* GetCachedSendBufferWithRefCount() EXCLUDES(cacheMtx_);
  // Caches `sbuf` with a reference of its own, dropping the old buffer's.
  void SetCachedSendBufferWithRefCount(RefCountedSendBuffer* sbuf, JNIEnv* env) EXCLUDES(cacheMtx_);
  void ReleaseCachedSendBuffer(JNIEnv* env) EXCLUDES(cacheMtx_);

  // Twice the number of producer records made with this partition and not yet destroyed, plus 1
  // once its handle was destroyed: the last of them deletes it (api/streams HoldForRecord).
  std::atomic<uint64_t>& recordHolds() const { return recordHolds_; }

 private:
  void Init(StringRef streamTopicName, uint32_t streamSz, uint32_t topicSz, bool copyMem);
  void PopulateHashCode();
  uint64_t hashCode() EXCLUDES(hashMtx_);

  std::string ownedFullName_;
  std::string ownedStreamName_;
  std::string ownedTopicName_;
  StringRef streamTopicFullName_;
  StringRef streamName_;
  StringRef topicName_;
  std::atomic<int32_t> topicFeedIndex_;
  std::atomic<int32_t> topicFeedID_;
  Mutex normalizedMtx_;
  std::atomic<bool> normalized_ = false;
  StringRef normalizedTopicFullName_;
  StringRef normalizedStreamName_;
  std::atomic<bool> hashCodeInit_ = false;
  uint64_t hashCode_ = 0;
  Mutex hashMtx_;
  bool needToFreeMem_;
  bool useFullName_;
  bool shouldCacheSendBuffer_;
  mutable std::atomic<uint64_t> recordHolds_ = 0;
  Mutex cacheMtx_;
  RefCountedSendBuffer* cacheSendBuffer_ GUARDED_BY(cacheMtx_) = nullptr;
  int64_t maxSeqNumAtCreate_ = 0;
};

}  // namespace vesk::fs

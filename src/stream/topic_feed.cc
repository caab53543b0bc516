/*
 * Identifies one partition by stream, topic and partition id, and serves as a hash key and as a
 * holder for a send buffer. The constructors set views into either the handle's own strings or the
 * caller's bytes. Normalize then derives the names that hashing and equality compare, so it must
 * run before the handle becomes a key. Normalized names and the hash are written once under a
 * mutex and published by a release store, after which readers need only an acquire load. The
 * cached buffer instead changes over time, and the cache owns one reference to it.
 */
#include "stream/topic_feed.h"

#include "base/check.h"
#include "base/guid.h"
#include "stream/send_buffer_ref.h"
#include "stream/tovrin_client.h"

namespace vesk::fs {
namespace {

uint64_t Murmur(StringRef bytes, uint64_t seed) { return MurmurHash64A(AsBytes(bytes), seed); }

}  // namespace

// Leaves the full name empty and `useFullName_` false, so Normalize works on the stream name
// alone. With kAnyPartition the cache stays off whatever the caller asked for.
TovrinTopicFeed::TovrinTopicFeed(StringRef streamName, StringRef topicName, int32_t tfid,
                                 bool copyMem, bool cacheSendBuffer)
    : TovrinMagic(kTopicFeedMagic),
      topicFeedIndex_(tfid),
      topicFeedID_(tfid),
      needToFreeMem_(copyMem),
      useFullName_(false),
      shouldCacheSendBuffer_(cacheSendBuffer && tfid != kAnyPartition) {
  if (copyMem) {
    // The views must be taken from the owned strings after these are filled, not from the
    // arguments, whose bytes may go away.
    ownedStreamName_ = streamName;
    ownedTopicName_ = topicName;
    streamName_ = ownedStreamName_;
    topicName_ = ownedTopicName_;
  } else {
    streamName_ = streamName;
    topicName_ = topicName;
  }
}

TovrinTopicFeed::TovrinTopicFeed(StringRef streamTopicName, uint32_t streamSz, uint32_t topicSz,
                                 int32_t tfid, bool copyMem, bool cacheSendBuffer)
    : TovrinTopicFeed(streamTopicName, streamSz, topicSz, tfid, 0, copyMem, cacheSendBuffer) {}

TovrinTopicFeed::TovrinTopicFeed(StringRef streamTopicName, uint32_t streamSz, uint32_t topicSz,
                                 int32_t tfid, int64_t maxSeqNum, bool copyMem,
                                 bool cacheSendBuffer)
    : TovrinMagic(kTopicFeedMagic),
      topicFeedIndex_(tfid),
      topicFeedID_(tfid),
      needToFreeMem_(copyMem),
      useFullName_(true),
      shouldCacheSendBuffer_(cacheSendBuffer),
      maxSeqNumAtCreate_(maxSeqNum) {
  Init(streamTopicName, streamSz, topicSz, copyMem);
}

void TovrinTopicFeed::Init(StringRef streamTopicName, uint32_t streamSz, uint32_t topicSz,
                           bool copyMem) {
  // The delegating constructors store the caller's wish unfiltered; here it gets the same
  // kAnyPartition rule as in the first constructor.
  if (topicFeedID() == kAnyPartition) shouldCacheSendBuffer_ = false;
  if (copyMem) {
    ownedFullName_ = streamTopicName;
    streamTopicFullName_ = ownedFullName_;
  } else {
    streamTopicFullName_ = streamTopicName;
  }
  // The lengths come from CheckFullPathIsValid; views past the end would only be a caller's
  // mistake, and stay empty rather than reach beyond the name.
  const size_t size = streamTopicFullName_.size();
  streamName_ = streamTopicFullName_.substr(0, streamSz);
  // The 1 skips the separator: for "/s:t1" with lengths 2 and 2, the stream is characters 0 to 1
  // and the topic starts at 3.
  topicName_ = streamSz < size ? streamTopicFullName_.substr(streamSz + 1, topicSz) : StringRef();
}

TovrinTopicFeed::~TovrinTopicFeed() = default;

StringRef TovrinTopicFeed::topicFullName() const {
  // The acquire load pairs with the release store in Normalize: whoever sees true also sees the
  // finished name.
  return normalized_.load(std::memory_order_acquire) ? normalizedTopicFullName_
                                                     : streamTopicFullName_;
}

StringRef TovrinTopicFeed::normalizedStreamName() const {
  return normalized_.load(std::memory_order_acquire) ? normalizedStreamName_ : streamName_;
}

void TovrinTopicFeed::Normalize() {
  if (normalized_.load(std::memory_order_acquire)) return;
  MutexLock lock(normalizedMtx_);
  // Another thread may have finished between the first test and the lock; rewriting the names now
  // would disturb readers that no longer take the lock.
  if (normalized_.load(std::memory_order_relaxed)) return;
  if (useFullName_) {
    TovrinClient::GetNormalizedStreamName(streamTopicFullName_, &normalizedTopicFullName_);
  }
  TovrinClient::GetNormalizedStreamName(streamName_, &normalizedStreamName_);
  normalized_.store(true, std::memory_order_release);
}

void TovrinTopicFeed::PopulateHashCode() {
  VESK_CHECK(!hashCodeInit_.load(std::memory_order_relaxed));
  StringRef stream = normalizedStreamName();
  // The partition id seeds the topic's hash, so partitions of one topic spread out. Id -1 becomes
  // the seed 4294967295. The id is read only here, on the first call.
  hashCode_ = Murmur(stream, 0) + Murmur(topicName_, static_cast<uint32_t>(topicFeedID()));
}

uint64_t TovrinTopicFeed::hashCode() {
  if (!hashCodeInit_.load(std::memory_order_acquire)) {
    MutexLock lock(hashMtx_);
    if (!hashCodeInit_.load(std::memory_order_relaxed)) {
      PopulateHashCode();
      hashCodeInit_.store(true, std::memory_order_release);
    }
  }
  return hashCode_;
}

uint64_t TovrinTopicFeed::FeedHashFunction(TovrinTopicFeed* feed) { return feed->hashCode(); }

bool TovrinTopicFeed::Equals(TovrinTopicFeed* a, TovrinTopicFeed* b) {
  if (a == nullptr || b == nullptr) return false;
  return a->equals(b);
}

bool TovrinTopicFeed::equals(TovrinTopicFeed* feed) {
  // The hashes are compared first, which settles most unequal pairs without touching the strings.
  return hashCode() == feed->hashCode() && normalizedStreamName() == feed->normalizedStreamName() &&
         topicName_ == feed->topicName_ && topicFeedID() == feed->topicFeedID();
}

RefCountedSendBuffer* TovrinTopicFeed::GetCachedSendBufferWithRefCount() {
  if (!shouldCacheSendBuffer_) return nullptr;
  MutexLock lock(cacheMtx_);
  // The reference is taken under the lock; otherwise a concurrent replacement could drop the last
  // one between reading the pointer and counting it.
  if (cacheSendBuffer_ != nullptr) cacheSendBuffer_->IncRefCount();
  return cacheSendBuffer_;
}

void TovrinTopicFeed::SetCachedSendBufferWithRefCount(RefCountedSendBuffer* sbuf, JNIEnv* env) {
  if (!shouldCacheSendBuffer_) return;
  RefCountedSendBuffer* old;
  {
    MutexLock lock(cacheMtx_);
    // The cache already holds its reference on this buffer; a second one would never be dropped.
    if (cacheSendBuffer_ == sbuf) return;
    old = cacheSendBuffer_;
    cacheSendBuffer_ = sbuf;
    if (sbuf != nullptr) sbuf->IncRefCount();
  }
  // Dropping the last reference closes the buffer, which waits for its jobs: never under the
  // handle's lock.
  if (old != nullptr) old->DecRefCount(env);
}

void TovrinTopicFeed::ReleaseCachedSendBuffer(JNIEnv* env) {
  RefCountedSendBuffer* old;
  {
    MutexLock lock(cacheMtx_);
    // Emptying the slot under the lock gives the reference to exactly one caller, so a repeated
    // call finds null and drops nothing.
    old = cacheSendBuffer_;
    cacheSendBuffer_ = nullptr;
  }
  if (old != nullptr) old->DecRefCount(env);
}

}  // namespace vesk::fs

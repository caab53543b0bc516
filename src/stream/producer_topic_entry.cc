/*
 * Hands senders the send buffer of a partition and keeps the topic's partition list in step with
 * its metadata. Picks run under the shared lock and add a reference before letting it go; updates
 * and Close work under the write lock and move dropped buffers to a list of the caller's. An
 * update changes the partition list but makes no buffers: the caller appends those from oldCount
 * on, in index order. Until then there are more partitions than buffers, so a pick checks its
 * index against both.
 */
#include "stream/producer_topic_entry.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "stream/send_buffer.h"
#include "stream/stream_keys.h"
#include "stream/topic_feed.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {

namespace {
constexpr int64_t kRecordsPerStickyRun = 64;
}  // namespace

ProducerTopicEntry::ProducerTopicEntry(std::string fullName, const Fid& streamFid)
    : topicFullName_(std::move(fullName)),
      fidMsg_(streamFid),
      msgCntrForStickyRR_(RandomCounter()) {
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  if (CheckFullPathIsValid(topicFullName_, &streamSz, &topicSz) == 0) {
    streamName_ = StringRef(topicFullName_).substr(0, streamSz);
    // The + 1 steps over the ':'. "/s:top" has sizes 2 and 3, so the topic is substr(3, 3). If the
    // check fails, both names keep their default value.
    topicName_ = StringRef(topicFullName_).substr(streamSz + 1, topicSz);
  }
}

// Drops no buffer references: the vector holds plain pointers, so Close or DeleteSendBuffers has
// to empty it first.
ProducerTopicEntry::~ProducerTopicEntry() = default;

int64_t ProducerTopicEntry::RandomCounter() {
  // Only spreads the producers' first runs over the partitions.
  return rand();  // NOLINT(cert-msc30-c, cert-msc50-cpp)
}

void ProducerTopicEntry::IncRef() {
  // Relaxed is enough because the caller already relies on a live reference; a count of 0 cannot
  // be revived.
  [[maybe_unused]] const uint32_t before = ref_.fetch_add(1, std::memory_order_relaxed);
  assert(before > 0 && "ref_ > 0");
}

void ProducerTopicEntry::DecRef() {
  // Release and acquire together let the thread that deletes see what the other holders wrote
  // before they let go.
  const uint32_t prevCnt = ref_.fetch_sub(1, std::memory_order_acq_rel);
  assert(prevCnt > 0 && "prevCnt > 0");
  if (prevCnt == 1) delete this;
}

TovrinSendBuffer* ProducerTopicEntry::GetSendBufferAtIndexWithRefLocked(int64_t index) {
  if (index < 0 || index >= numFeeds_ || index >= static_cast<int64_t>(sendBuffers_.size())) {
    TRACE(StreamsProducer, Err, "Partition id is out of bounds, got %d, numPartitions %d", index,
          numFeeds_);
    return nullptr;
  }
  TovrinSendBuffer* sbuf = sendBuffers_[index];
  // Taken while the lock is held, so that no writer can let the buffer go between the lookup and
  // the new reference.
  sbuf->IncRefCount();
  return sbuf;
}

int ProducerTopicEntry::GetSendBufferAtIndexWithRef(int64_t index, bool rangeCheck,
                                                    TovrinTopicFeed* feed,
                                                    TovrinSendBuffer** sbuf) {
  *sbuf = nullptr;
  // Refused even without rangeCheck, since % keeps the sign of a negative index.
  if (index < 0) {
    TRACE(StreamsProducer, Err, "Partition id cannot be negative, %d", index);
    return EINVAL;
  }
  ReaderLock lock(topicLock_);
  const int32_t n = numFeeds_;
  // The test for n == 0 also guards the modulo below against division by zero.
  if ((rangeCheck && index >= n) || n == 0) {
    TRACE(StreamsProducer, Err, "Partition id is out of bounds, got %d, numPartitions %d", index,
          n);
    return EINVAL;
  }
  // With 4 partitions a hash of 10 picks index 2. A range-checked index passes unchanged.
  index %= n;
  *sbuf = GetSendBufferAtIndexWithRefLocked(index);
  if (*sbuf == nullptr) return EINVAL;
  // The handle keeps naming the partition it was made for: its id is an index, which differs
  // from the partition's feed id once a topic's ids no longer start at 0. The feed id stays with
  // the send buffer.
  if (feed != nullptr && feed->shouldCacheSendBuffer()) {
    feed->SetTopicFeedIndex(static_cast<int32_t>(index));
  }
  return 0;
}

int ProducerTopicEntry::GetSendBufferForStickyRRWithRef(TovrinSendBuffer** sbuf) {
  const int64_t c = msgCntrForStickyRR_.fetch_add(1, std::memory_order_relaxed) + 1;
  ReaderLock lock(topicLock_);
  if (numFeeds_ == 0) {
    *sbuf = nullptr;
    TRACE(StreamsProducer, Err, "Partition id is out of bounds, got %d, numPartitions %d", 0, 0);
    return EINVAL;
  }
  // The counter starts anywhere, so its remainder may be negative: bring it into range first.
  const int64_t span = int64_t{numFeeds_} * kRecordsPerStickyRun;
  // With 3 partitions the span is 192: c = 63 gives index 0, c = 64 gives 1, and c = -1 becomes
  // 191 and gives 2.
  const int64_t index = ((c % span) + span) % span / kRecordsPerStickyRun;
  *sbuf = GetSendBufferAtIndexWithRefLocked(index);
  return *sbuf != nullptr ? 0 : EINVAL;
}

void ProducerTopicEntry::GetSendBuffersWithRefCount(std::vector<TovrinSendBuffer*>* out) {
  ReaderLock lock(topicLock_);
  for (TovrinSendBuffer* sbuf : sendBuffers_) {
    sbuf->IncRefCount();
    out->push_back(sbuf);
  }
}

void ProducerTopicEntry::UpdateTopicMetaEntry(const TovrinTopicMetaEntry& meta,
                                              TopicUpdate* update) {
  const std::vector<int32_t> feedIds(meta.feedids().begin(), meta.feedids().end());
  UpdateTopicMetaHelper(meta.topicuniq(), meta.isdeleted(), meta.updateseq(), feedIds, update);
}

void ProducerTopicEntry::CopyTopicEntryIfNewer(const ProducerTopicEntry& other,
                                               TopicUpdate* update) {
  // `other` is a fresh entry that nobody else sees.
  UpdateTopicMetaHelper(other.topicUniq_, other.isDeleted(), other.version_, other.feedIds_,
                        update);
}

void ProducerTopicEntry::UpdateTopicMetaHelper(int32_t uniq, bool deleted, int64_t version,
                                               const std::vector<int32_t>& feedIds,
                                               TopicUpdate* update) {
  // Stands if partitions are only added or nothing changes; the paths that drop the buffers reset
  // it to 0.
  update->oldCount = numFeeds_;
  if (uniq != topicUniq_) {
    // Deleted and made again: nothing of the old incarnation stays.
    DeleteSendBuffers(&update->released);
    numFeeds_ = 0;
    feedIds_.clear();
    msgCntrForStickyRR_.store(RandomCounter(), std::memory_order_relaxed);
    isDeleted_.store(deleted, std::memory_order_release);
    update->oldCount = 0;
    if (deleted) {
      version_ = version;
      topicUniq_ = uniq;
      return;
    }
  } else if (deleted) {
    DeleteSendBuffers(&update->released);
    numFeeds_ = 0;
    feedIds_.clear();
    isDeleted_.store(true, std::memory_order_release);
    msgCntrForStickyRR_.store(RandomCounter(), std::memory_order_relaxed);
    update->oldCount = 0;
    version_ = version;
    topicUniq_ = uniq;
    return;
  } else if (version == version_) {
    // Same incarnation and version: oldCount equals the current count, so no buffer is to be made.
    return;
  }

  // For a new incarnation old is 0 here, so the empty ranges compare equal and all ids are
  // appended.
  const int32_t old = numFeeds_;
  const auto n = static_cast<int32_t>(feedIds.size());
  // The size test comes first, or std::equal could read past the end of the new ids. Going from
  // {5, 6} to {5, 6, 7} keeps two buffers and leaves oldCount at 2; going to {6, 7} drops both.
  if (n >= old && std::equal(feedIds_.begin(), feedIds_.begin() + old, feedIds.begin())) {
    feedIds_.insert(feedIds_.end(), feedIds.begin() + old, feedIds.end());
    numFeeds_ = n;
  } else {
    // Fewer partitions, or a partition changed: every send buffer is made anew.
    update->oldCount = 0;
    feedIds_ = feedIds;
    DeleteSendBuffers(&update->released);
    numFeeds_ = n;
  }
  version_ = version;
  topicUniq_ = uniq;
}

void ProducerTopicEntry::DeleteSendBuffers(std::vector<TovrinSendBuffer*>* released) {
  while (!sendBuffers_.empty()) {
    TovrinSendBuffer* sbuf = sendBuffers_.back();
    sendBuffers_.pop_back();
    // Cuts the buffer off from the entry before handing it over. The entry's reference moves to
    // `released` and is not dropped here.
    sbuf->Detach();
    released->push_back(sbuf);
  }
}

void ProducerTopicEntry::AppendSendBuffer(TovrinSendBuffer* sbuf) { sendBuffers_.push_back(sbuf); }

void ProducerTopicEntry::Close(std::vector<TovrinSendBuffer*>* released) {
  WriterLock lock(topicLock_);
  closed_.store(true, std::memory_order_release);
  // numFeeds_ keeps its value, so a later pick fails on the empty buffer list and returns EINVAL.
  DeleteSendBuffers(released);
}

bool ProducerTopicEntry::CheckAllFeedsEmpty() {
  ReaderLock lock(topicLock_);
  for (TovrinSendBuffer* sbuf : sendBuffers_) {
    // The answer holds only for this moment: the shared lock does not keep other senders from
    // picking a buffer. Without buffers the result is true.
    if (sbuf->HoldsRecords()) return false;
  }
  return true;
}

}  // namespace vesk::fs

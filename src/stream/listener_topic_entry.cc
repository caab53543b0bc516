/*
 * Keeps one subscribed topic's partitions in line with what the consumer learns about it. Metadata
 * rows come in through UpdateTopic, which only adds partitions or, on an error or deletion,
 * empties the entry; group assignments are parked by SetUpdateWorkItem and applied by
 * UpdateTopicFromWorkItem, which can also drop partitions. Both paths end by recording the version
 * and incarnation they applied. The first metadata look is kept apart, so that
 * AppearedWhileSubscribed can tell later partitions from those there at the start.
 */
#include "stream/listener_topic_entry.h"

#include <algorithm>
#include <utility>

#include "stream/stream_keys.h"
#include "stream/topic_feed.h"
#include "stream/tovrin_client.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {

// The name views point into ownedName_, not into the argument. For "/a/b:t" the last slash is at 2
// and the colon at 4, giving stream "/a/b" and topic "t"; a name that fails a check leaves both
// views empty.
ListenerTopicEntry::ListenerTopicEntry(StringRef streamTopicName, TopicSubscriptionType type)
    : ownedName_(streamTopicName), streamTopicName_(ownedName_), type_(type) {
  const StringRef name = streamTopicName_;
  if (name.size() > 1 && name[0] == '/') {
    const size_t lastSlash = name.rfind('/');
    const size_t colon = name.find(':', lastSlash);
    // The colon must not open the last component: "/a/:t" names no stream.
    if (colon != StringRef::npos && colon > lastSlash + 1) {
      const StringRef topic = name.substr(colon + 1);
      if (IsValidTopicName(topic)) {
        streamName_ = name.substr(0, colon);
        topicName_ = topic;
      }
    }
  }
  hashCode_ = TovrinStrRefHashFunction(streamTopicName_);
}

ListenerTopicEntry::~ListenerTopicEntry() {
  for (TovrinTopicFeed* feed : feeds_) delete feed;
}

void ListenerTopicEntry::ReleaseTopic() {
  // fetch_sub returns the count before the drop, so 1 means this was the last holder; callers must
  // not touch the entry afterwards.
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool ListenerTopicEntry::HasExplicitFeed(int32_t feedId) const {
  return std::find(explicitFeeds_.begin(), explicitFeeds_.end(), feedId) != explicitFeeds_.end();
}

void ListenerTopicEntry::AddExplicitFeed(int32_t feedId) {
  if (!HasExplicitFeed(feedId)) explicitFeeds_.push_back(feedId);
}

void ListenerTopicEntry::RemoveExplicitFeed(int32_t feedId) { std::erase(explicitFeeds_, feedId); }

bool ListenerTopicEntry::HasFeed(int32_t feedId) const {
  return std::any_of(feeds_.begin(), feeds_.end(),
                     [feedId](TovrinTopicFeed* feed) { return feed->topicFeedID() == feedId; });
}

TovrinTopicFeed* ListenerTopicEntry::NewFeed(int32_t feedId, int64_t maxSeqNum) const {
  auto* feed = new TovrinTopicFeed(streamTopicName_, static_cast<uint32_t>(streamName_.size()),
                                   static_cast<uint32_t>(topicName_.size()), feedId, maxSeqNum,
                                   /*copyMem=*/false, /*cacheSendBuffer=*/false);
  feed->Normalize();
  return feed;
}

void ListenerTopicEntry::RestoreTopic() {
  TRACE(StreamsListener, Debug, "RestoringTopic stream %s #",
        std::string(streamTopicName_).c_str());
  // The first look is left alone, so a topic made again under another incarnation still counts as
  // having appeared later.
  updateSeqNum_ = 0;
  topicUniq_ = 0;
  while (!feeds_.empty()) {
    delete feeds_.back();
    feeds_.pop_back();
  }
}

void ListenerTopicEntry::UpdateTopicForTopicSubscription(const TovrinTopicMetaEntry& metaEntry) {
  // The row is taken to extend the ids already held, in the same order: with two partitions held
  // and four in the row, only positions 2 and 3 are added, and a shorter row changes nothing.
  for (int k = static_cast<int>(feeds_.size()); k < metaEntry.feedids_size(); ++k) {
    const int64_t maxSeq =
        k < metaEntry.perfeedmaxseqnum_size() ? metaEntry.perfeedmaxseqnum(k) : 0;
    feeds_.push_back(NewFeed(metaEntry.feedids(k), maxSeq));
  }
}

void ListenerTopicEntry::UpdateTopicForExplicitFeeds(const TovrinTopicMetaEntry& metaEntry) {
  for (int k = 0; k < metaEntry.feedids_size(); ++k) {
    const int32_t feedId = metaEntry.feedids(k);
    if (!HasExplicitFeed(feedId) || HasFeed(feedId)) continue;
    const int64_t maxSeq =
        k < metaEntry.perfeedmaxseqnum_size() ? metaEntry.perfeedmaxseqnum(k) : 0;
    feeds_.push_back(NewFeed(feedId, maxSeq));
  }
}

void ListenerTopicEntry::NoteFirstLook(int32_t topicUniq, const std::vector<int32_t>& feedIds) {
  if (firstLookTaken_) return;
  firstLookTaken_ = true;
  firstLookUniq_ = topicUniq;
  firstLookFeeds_ = feedIds;
}

bool ListenerTopicEntry::AppearedWhileSubscribed(int32_t feedId) const {
  if (!firstLookTaken_) return false;
  // With a first look of incarnation 5 and ids 0 and 1, partition 2 appeared later, and so did
  // partition 0 once the incarnation is 6.
  if (topicUniq_ != firstLookUniq_) return true;
  return std::find(firstLookFeeds_.begin(), firstLookFeeds_.end(), feedId) == firstLookFeeds_.end();
}

void ListenerTopicEntry::UpdateTopic(const TovrinTopicMetaEntry& metaEntry, int err) {
  if (err != 0 || metaEntry.isdeleted()) {
    RestoreTopic();
    return;
  }
  NoteFirstLook(static_cast<int32_t>(metaEntry.topicuniq()),
                std::vector<int32_t>(metaEntry.feedids().begin(), metaEntry.feedids().end()));
  if (type_ == EXPLICIT_FEED_SUBSCRIPTION) {
    UpdateTopicForExplicitFeeds(metaEntry);
  } else {
    UpdateTopicForTopicSubscription(metaEntry);
  }
  updateSeqNum_ = metaEntry.updateseq();
  topicUniq_ = metaEntry.topicuniq();
}

bool ListenerTopicEntry::SetUpdateWorkItem(std::unique_ptr<SubscriptionUpdateWorkItem> update,
                                           int64_t assignSeqNum) {
  // An equal sequence loses too: with 7 pending, 7 is dropped and 8 replaces it.
  if (updateWorkItem_ != nullptr && updateWorkItem_->updateSeqNum >= assignSeqNum) {
    return false;
  }
  updateWorkItem_ = std::move(update);
  return true;
}

void ListenerTopicEntry::UpdateTopicFromWorkItem(std::vector<TovrinTopicFeed*>* added,
                                                 std::vector<TovrinTopicFeed*>* removed) {
  // Needs a pending update; moving it out is what clears it.
  const std::unique_ptr<SubscriptionUpdateWorkItem> update = std::move(updateWorkItem_);
  const std::vector<int32_t>& ids = update->feedArr;
  for (int32_t feedId : ids) {
    if (HasFeed(feedId)) continue;
    TovrinTopicFeed* feed = NewFeed(feedId, 0);
    feeds_.push_back(feed);
    added->push_back(feed);
  }
  // Runs after the additions, so those are kept: partitions 0, 1, 2 with an assignment of 1 and 3
  // end as 1 and 3, with 0 and 2 in `removed`.
  std::vector<TovrinTopicFeed*> kept;
  kept.reserve(feeds_.size());
  for (TovrinTopicFeed* feed : feeds_) {
    if (std::find(ids.begin(), ids.end(), feed->topicFeedID()) != ids.end()) {
      kept.push_back(feed);
    } else {
      removed->push_back(feed);
    }
  }
  feeds_ = std::move(kept);
  updateSeqNum_ = update->updateSeqNum;
  topicUniq_ = update->topicUniq;
}

}  // namespace vesk::fs

// A consumer's record of one subscribed topic: its partitions, its incarnation, the version of
// the metadata or assignment it last applied, and an assignment waiting to be applied.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/string_ref.h"

namespace vesk::fs {

class ListenerImpl;
class TovrinTopicFeed;
class TovrinTopicMetaEntry;

enum TopicSubscriptionType {
  EXPLICIT_FEED_SUBSCRIPTION = 0,  // Partitions the application chose.
  LG_TOPIC_SUBSCRIPTION = 1,       // The whole topic, assigned by the group.
  NONE_LG_TOPIC_SUBSCRIPTION = 3,  // The whole topic, no group.
};

enum ListenerTopicState {
  STATE_NONE = 0,
  STATE_SUBSCRIBING = 1,    // Asked for; the next refresh takes it up.
  STATE_SUBSCRIBED = 2,     // Partitions are (or will be) assigned.
  STATE_UNSUBSCRIBING = 3,  // Dropped at the next change-list refresh unless named again.
  STATE_UNSUBSCRIBED = 4,   // Gone from the consumer's topic map.
};

// An assignment from the group's meta server, kept on the entry until a work item applies it.
// With `err` set the other fields mean nothing.
struct SubscriptionUpdateWorkItem {
  std::vector<int32_t> feedArr;
  int64_t updateSeqNum = 0;
  int32_t topicUniq = 0;
  bool newTopic = false;
  int32_t err = 0;
};

// A pattern subscription: every topic of one stream whose name matches.
struct RegexSubscription {
  std::string regexFullPath;  // Normalized: stream path, ':' and pattern.
  StringRef streamName;       // Views into `regexFullPath`.
  StringRef regexTopicName;
  std::string regexTopicNameWithPrefix;               // The pattern over topic metadata row keys.
  std::vector<std::string> matchingSubscribedTopics;  // Subscribed by the last scan.
  // A scan has gone through the stream's topics once, or found that the stream is not there. A
  // topic that a later scan finds first was made after the subscription began.
  bool firstScanDone = false;
};

// Reference counted: the consumer's topic map, every work item that lists the entry and every
// partition of it that is consumed hold one. The last reference to go deletes the entry with its
// partitions. Everything else is guarded by the consumer's `listenerMtx_`.
class ListenerTopicEntry {
 public:
  static constexpr uint64_t kSeed = 0x7fffffff;

  // `streamTopicName` is stream path, ':' and topic; copied. For a name that breaks the naming
  // rules, streamName() and topicName() are empty. No reference is held yet.
  ListenerTopicEntry(StringRef streamTopicName, TopicSubscriptionType type);
  ListenerTopicEntry(const ListenerTopicEntry&) = delete;
  ListenerTopicEntry& operator=(const ListenerTopicEntry&) = delete;

  StringRef streamTopicName() const { return streamTopicName_; }
  StringRef streamName() const { return streamName_; }
  StringRef topicName() const { return topicName_; }
  bool valid() const { return !topicName_.empty(); }
  TopicSubscriptionType type() const { return type_; }

  // The partitions the entry has, owned by it.
  TovrinTopicFeed* const* feeds() const { return feeds_.data(); }
  uint32_t nFeeds() const { return static_cast<uint32_t>(feeds_.size()); }
  const std::vector<int32_t>& explicitFeeds() const { return explicitFeeds_; }
  bool HasExplicitFeed(int32_t feedId) const;
  void AddExplicitFeed(int32_t feedId);
  void RemoveExplicitFeed(int32_t feedId);

  // The sequence of the assignment (or metadata) last applied, which every cursor condition of the
  // topic's partitions carries.
  int64_t updateSeqNum() const { return updateSeqNum_; }
  void setUpdateSeqNum(int64_t seq) { updateSeqNum_ = seq; }
  // 0 while the topic is unknown or found deleted; such partitions are not fetched.
  int32_t topicUniq() const { return topicUniq_; }
  bool IsTopicUniqInited() const { return topicUniq_ != 0; }

  ListenerTopicState state() const { return state_; }
  void setState(ListenerTopicState state) { state_ = state; }
  bool IsSubscribingOrSubscribed() const {
    return state_ == STATE_SUBSCRIBING || state_ == STATE_SUBSCRIBED;
  }
  bool isOnUnknownList() const { return isOnUnknownList_; }
  void setOnUnknownList(bool on) { isOnUnknownList_ = on; }

  void AcquireTopic() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the entry when that was the last reference.
  void ReleaseTopic();
  int32_t refCount() const { return refCount_.load(std::memory_order_acquire); }

  // Moves every partition to `out`; the caller destroys them.
  void TakeAllFeeds(std::vector<TovrinTopicFeed*>* out) {
    out->insert(out->end(), feeds_.begin(), feeds_.end());
    feeds_.clear();
  }
  // Back to the unknown state: no partitions, incarnation and version 0.
  void RestoreTopic();

  // What the topic was when the consumer first learned of it: its incarnation and partition ids,
  // or that it did not exist. Taken once; the reset policy starts only those partitions. One that
  // appears later (the topic grew, was made again, or was made after the subscription) holds
  // nothing older than the subscription and is read from its beginning.
  void NoteFirstLook(int32_t topicUniq, const std::vector<int32_t>& feedIds);
  void NoteFirstLookAbsent() { NoteFirstLook(0, {}); }
  bool firstLookTaken() const { return firstLookTaken_; }
  bool AppearedWhileSubscribed(int32_t feedId) const;

  // Brings the partitions in line with the topic's metadata row, or with a non-zero `err` or a
  // deleted topic restores the entry. A row of a topic that exists is the first look unless one
  // was taken. Whole topics only gain partitions; explicit subscriptions
  // gain the chosen ids the topic has.
  void UpdateTopic(const TovrinTopicMetaEntry& metaEntry, int err);

  SubscriptionUpdateWorkItem* updateWorkItem() const { return updateWorkItem_.get(); }
  bool hasWorkItem() const { return updateWorkItem_ != nullptr; }
  // Stores `update` unless the pending one has `assignSeqNum` or a higher sequence; false then,
  // and `update` is dropped. An answer's error carries no sequence of its own but still competes
  // with the sequence the server gave it.
  bool SetUpdateWorkItem(std::unique_ptr<SubscriptionUpdateWorkItem> update, int64_t assignSeqNum);
  bool SetUpdateWorkItem(std::unique_ptr<SubscriptionUpdateWorkItem> update) {
    const int64_t seq = update->updateSeqNum;
    return SetUpdateWorkItem(std::move(update), seq);
  }
  // Applies the pending assignment: partitions it names that the entry lacks are appended (and
  // to `added`); partitions it does not name move to `removed`, which the caller destroys. The
  // entry takes the assignment's version and incarnation, and the update is cleared.
  void UpdateTopicFromWorkItem(std::vector<TovrinTopicFeed*>* added,
                               std::vector<TovrinTopicFeed*>* removed);

  uint64_t hash() const { return hashCode_; }
  bool Equals(const ListenerTopicEntry* other) const {
    return streamTopicName_ == other->streamTopicName_;
  }

 private:
  ~ListenerTopicEntry();

  void UpdateTopicForTopicSubscription(const TovrinTopicMetaEntry& metaEntry);
  void UpdateTopicForExplicitFeeds(const TovrinTopicMetaEntry& metaEntry);
  bool HasFeed(int32_t feedId) const;
  // A partition of this topic, which points into the entry's name.
  TovrinTopicFeed* NewFeed(int32_t feedId, int64_t maxSeqNum) const;

  const std::string ownedName_;
  StringRef streamTopicName_;
  StringRef streamName_;
  StringRef topicName_;
  std::vector<TovrinTopicFeed*> feeds_;
  std::vector<int32_t> explicitFeeds_;
  uint64_t hashCode_ = 0;
  int64_t updateSeqNum_ = 0;
  int32_t topicUniq_ = 0;
  std::atomic<int32_t> refCount_ = 0;
  bool isOnUnknownList_ = false;
  bool firstLookTaken_ = false;
  int32_t firstLookUniq_ = 0;
  std::vector<int32_t> firstLookFeeds_;
  const TopicSubscriptionType type_;
  ListenerTopicState state_ = STATE_NONE;
  std::unique_ptr<SubscriptionUpdateWorkItem> updateWorkItem_;
};

}  // namespace vesk::fs

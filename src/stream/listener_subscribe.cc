// What a consumer subscribes to, and how that becomes partitions: alone, the consumer reads the
// topics' metadata rows itself; in a group, the stream's meta server assigns the partitions
// through the subscription work queues.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "client/tulm_client.h"
#include "dbfilters.pb.h"
#include "dbserver.pb.h"
#include "stream/feed_buffer.h"
#include "stream/listener.h"
#include "stream/listener_topic_entry.h"
#include "stream/message_fetcher.h"
#include "stream/stream_keys.h"
#include "stream/subscription_work.h"
#include "stream/topic_feed.h"
#include "stream/tovrin_client.h"
#include "table/scanner.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Bounds one metadata lookup. `listenerMtx_` is let go and retaken for each batch, so this also
// sets how many topics are applied in a row under the lock.
constexpr uint32_t kMaxTopicsPerMetaRefresh = 100;
// A permission report waits on the error list only while fewer than this many do.
constexpr size_t kMaxPermissionReports = 100;

constexpr char kRowFilterId[] = "469dbd04";
constexpr char kRegexComparatorId[] = "e2d7ba40";

// The normalized form of a name given by the application: without the default cluster's prefix.
std::string NormalizedName(StringRef name) {
  StringRef normalized;
  TovrinClient::GetNormalizedStreamName(name, &normalized);
  // Copied into a string because the normalized view may point into `name`, which the caller may
  // drop.
  return std::string(normalized);
}

// Stream, ':' and topic, normalized, however the handle was made.
std::string FullNameOf(TovrinTopicFeed* feed) {
  // Must come before normalizedStreamName() is read. The result, such as "/s:t", has the form the
  // topic map is keyed by, so two handles to one topic find the same entry.
  feed->Normalize();
  std::string name(feed->normalizedStreamName());
  name += ':';
  name.append(feed->topicName().data(), feed->topicName().size());
  return name;
}

// Takes the partitions of `topic` as they are now, so that they may be stopped while the entry
// changes.
std::vector<TovrinTopicFeed*> FeedsOf(const ListenerTopicEntry* topic) {
  // Only the pointers are copied, not the partitions they point to.
  return std::vector<TovrinTopicFeed*>(topic->feeds(), topic->feeds() + topic->nFeeds());
}

}  // namespace

// A group id alone is not enough: a consumer with explicit partitions works alone even if it has
// one. The answer depends on the subscription flags, so these must be set before the refresh that
// follows a subscription, and cleared only after the refresh that follows an unsubscription.
bool ListenerImpl::isGroupManaged() const {
  return !config().groupId().empty() && (hasTopicSubscr_ || hasRegexSubscr_) && !hasFeedSubscr_;
}

// ---- Subscribe and unsubscribe ----

int ListenerImpl::RefuseFromRebalanceCallback(const char* call) const {
  // The test is per thread and per consumer. Another thread that calls in during a callback is not
  // refused; it waits for `subscriptionMtx_` until the refresh is over.
  if (!RebalanceCallbackScope::OnThisThread(this)) return 0;
  TRACE(StreamsListener, Err,
        "%s: called from a rebalance callback of consumer %s, which holds the subscription it "
        "would wait for: refused",
        call, listenerId_);
  return EDEADLK;
}

// Takes a reference on the new callback and gives back the one held on the old. Null leaves the
// consumer without a callback.
void ListenerImpl::ReplaceRebalanceCallback(JNIEnv* env, ListenerRebalanceCallback* callback) {
  ListenerRebalanceCallback* old = std::exchange(rebalanceCallback_, callback);
  // The new reference is taken before the old is released. When the same callback is passed again
  // its count goes from 1 to 2 and back to 1; the other way round it would reach 0 while still in
  // use.
  if (callback != nullptr) callback->IncRefCount();
  ListenerRebalanceCallback::Release(old, env);
  TRACE(StreamsListener, Debug, "Setting callback %p", static_cast<void*>(callback));
}

// A new list replaces the old one by marking and then comparing. With {a, b} subscribed and {b, c}
// given, all old entries are first marked for unsubscription, b is then marked subscribed again
// and c is added; the refresh drops a, starts c and leaves the partitions of b running.
int ListenerImpl::SubscribeTopics(JNIEnv* env, const char* const* streamTopics, uint32_t nTopics,
                                  ListenerRebalanceCallback* callback, bool fromRegexSubscription) {
  // The pattern scan holds both locks and refreshes on its own.
  if (fromRegexSubscription) return AddSubscribedTopics(streamTopics, nTopics, true);
  if (int err = RefuseFromRebalanceCallback("SubscribeTopics")) return err;
  CallInside inside(this);
  // `subscriptionMtx_` is taken before `listenerMtx_` throughout, and the order must be kept to
  // avoid a deadlock. The refresh lets `listenerMtx_` go for server reads and callbacks;
  // `subscriptionMtx_` stays held and keeps other subscription calls out meanwhile.
  MutexLock subscription(subscriptionMtx_);
  MutexLock lock(listenerMtx_);
  if (int err = UnsubscribeInternal()) {
    TRACE(StreamsListener, Err, "unsubscribe before subscribing failed, err %d", err);
    return EINVAL;
  }
  if (int err = AddSubscribedTopics(streamTopics, nTopics, false)) return err;
  // Set before the refresh, which asks isGroupManaged() whether to read the metadata itself or to
  // queue work for the group.
  hasTopicSubscr_ = true;
  ReplaceRebalanceCallback(env, callback);
  firstPollPending_ = true;
  (void)RefreshTopicSubscriptions(env, DISCOVER_CHANGELIST, StringRef());
  return 0;
}

// Changes only the entries and their states; the next refresh does the work. The caller holds both
// locks. A null or invalid name is skipped and does not fail the call: three names with one
// invalid give two entries and a result of 0. A name given twice finds its own entry the second
// time and changes nothing.
int ListenerImpl::AddSubscribedTopics(const char* const* streamTopics, uint32_t nTopics,
                                      bool fromRegexSubscription) {
  if (closed_) {
    TRACE(StreamsListener, Err, "Subscribe failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  // Topics, patterns and explicit partitions exclude one another. A pattern's own matches also
  // arrive here, which is why they pass while `hasRegexSubscr_` is set.
  if (hasFeedSubscr_ || (hasRegexSubscr_ && !fromRegexSubscription)) {
    TRACE(StreamsListener, Err,
          "Can not subscribe to topics after subscribing to partitions (%d) or regex (%d/%d)",
          hasFeedSubscr_, hasRegexSubscr_, fromRegexSubscription);
    return EINVAL;
  }
  const bool hasGroup = !config().groupId().empty();
  for (uint32_t i = 0; i < nTopics; ++i) {
    const char* name = streamTopics[i];
    TRACE(StreamsListener, Debug, "subscribing to topic %s (%d/%d)", name != nullptr ? name : "", i,
          nTopics);
    if (name == nullptr) continue;
    const std::string normalized = NormalizedName(name);
    uint32_t streamSz = 0;
    uint32_t topicSz = 0;
    if (CheckFullPathIsValid(normalized, &streamSz, &topicSz) != 0) {
      TRACE(StreamsListener, Err, "Invalid stream/topic name %s, unable to subscribe", name);
      continue;
    }
    ListenerTopicEntry* topic = LookupTopic(normalized);
    if (topic == nullptr) {
      topic = new ListenerTopicEntry(normalized,
                                     hasGroup ? LG_TOPIC_SUBSCRIPTION : NONE_LG_TOPIC_SUBSCRIPTION);
      topic->setState(STATE_SUBSCRIBING);
      AddToSubscriptionHashMap(topic);
    } else if (topic->state() == STATE_UNSUBSCRIBING) {
      // Set to subscribed rather than subscribing: the change-list refresh acts on neither this
      // state nor the entry's partitions, so a topic kept across two subscriptions is not stopped
      // and started again.
      topic->setState(STATE_SUBSCRIBED);
    }
  }
  return 0;
}

// Checks the path and installs the pattern; the refresh at the end does the first scan. Topics of
// an earlier pattern are only marked for unsubscription at that point, so those the new pattern
// matches too are taken back by the scan and keep running.
int ListenerImpl::SubscribeRegex(JNIEnv* env, const char* regexTopic,
                                 ListenerRebalanceCallback* callback) {
  if (int err = RefuseFromRebalanceCallback("SubscribeRegex")) return err;
  CallInside inside(this);
  MutexLock subscription(subscriptionMtx_);
  MutexLock lock(listenerMtx_);
  if (int err = UnsubscribeInternal()) {
    TRACE(StreamsListener, Err, "unsubscribing before subscribe failed, err %d", err);
    return EINVAL;
  }
  if (closed_) {
    TRACE(StreamsListener, Err, "subscribe failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  // `hasRegexSubscr_` is not tested, as one pattern may replace another without an Unsubscribe
  // between them.
  if (hasTopicSubscr_ || hasFeedSubscr_) {
    TRACE(StreamsListener, Err,
          "Can not subscribe to regex after subscribing to topics (%d) or regex (%d)",
          hasTopicSubscr_, hasRegexSubscr_);
    return EINVAL;
  }
  auto regex = std::make_unique<RegexSubscription>();
  regex->regexFullPath = NormalizedName(regexTopic != nullptr ? regexTopic : "");
  const std::string& path = regex->regexFullPath;
  // Stands for a path that is empty or does not start with '/', neither of which reaches the check
  // below.
  int err = EINVAL;
  if (!path.empty() && path[0] == '/') {
    uint32_t streamSz = 0;
    uint32_t topicSz = 0;
    bool isRegex = false;
    err = CheckFullPathIsValid(path, &streamSz, &topicSz, &isRegex);
    if (err == 0) {
      // "/s:t.*" is split into the stream "/s" and the topic pattern "t.*". The form with the
      // prefix is the one the scan sends as its filter.
      regex->streamName = StringRef(path).substr(0, streamSz);
      regex->regexTopicName = StringRef(path).substr(streamSz + 1, topicSz);
      regex->regexTopicNameWithPrefix =
          FormatRegexTopicName(regex->regexTopicName, listenerKeyFormat());
    }
  }
  if (err != 0) {
    TRACE(StreamsListener, Err, "RegexSubscription for %s failed with %d while checking full path",
          regexTopic != nullptr ? regexTopic : "", err);
    return err;
  }
  // The raw member takes over ownership here; UnsubscribeInternal() deletes it. Until this point
  // the unique_ptr frees the object on an early return.
  regexTopicSubscription_ = regex.release();
  TRACE(StreamsListener, Debug, "Added regex subscription for %s",
        regexTopicSubscription_->regexFullPath);
  hasRegexSubscr_ = true;
  ReplaceRebalanceCallback(env, callback);
  firstPollPending_ = true;
  (void)RefreshTopicSubscriptions(env, DISCOVER_CHANGELIST, StringRef());
  return 0;
}

// Refreshes twice. The first pass stops the old partitions and takes their entries off the map, so
// that the lookups below do not find an old entry with its old explicit partitions. A partition
// named in both the old and the new list is therefore stopped and started again, unlike a topic in
// SubscribeTopics().
int ListenerImpl::SubscribeFeeds(JNIEnv* env, TovrinTopicFeed* const* feeds, uint32_t nFeeds) {
  if (int err = RefuseFromRebalanceCallback("SubscribeFeeds")) return err;
  CallInside inside(this);
  MutexLock subscription(subscriptionMtx_);
  MutexLock lock(listenerMtx_);
  if (closed_) {
    TRACE(StreamsListener, Err, "subscribe failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  if (hasTopicSubscr_ || hasRegexSubscr_) {
    TRACE(StreamsListener, Err,
          "Can not subscribe to partitions after subscribing to topics (%d) or regex (%d)",
          hasTopicSubscr_, hasRegexSubscr_);
    return EINVAL;
  }
  // The previous partitions go first.
  const int unsubscribed = UnsubscribeInternal();
  (void)RefreshTopicSubscriptions(env, DISCOVER_CHANGELIST, StringRef());
  if (unsubscribed != 0) {
    TRACE(StreamsListener, Err, "unsubscribing before subscribe failed, err %d", unsubscribed);
    return EINVAL;
  }
  for (uint32_t i = 0; i < nFeeds; ++i) {
    TovrinTopicFeed* feed = feeds[i];
    const std::string name = FullNameOf(feed);
    // Handles to the same topic share one entry: partitions 0 and 2 of "/s:t" give one entry with
    // two explicit partitions, and a partition listed twice is added once.
    ListenerTopicEntry* topic = LookupTopic(name);
    if (topic == nullptr) {
      topic = new ListenerTopicEntry(name, EXPLICIT_FEED_SUBSCRIPTION);
      topic->AddExplicitFeed(feed->topicFeedID());
      topic->setState(STATE_SUBSCRIBING);
      AddToSubscriptionHashMap(topic);
    } else if (!topic->HasExplicitFeed(feed->topicFeedID())) {
      topic->AddExplicitFeed(feed->topicFeedID());
      topic->setState(STATE_SUBSCRIBING);
    }
  }
  hasFeedSubscr_ = true;
  // Explicit partitions are not subject to a rebalance, so the second refresh starts them with no
  // callback to tell.
  ReplaceRebalanceCallback(env, nullptr);
  firstPollPending_ = true;
  (void)RefreshTopicSubscriptions(env, DISCOVER_CHANGELIST, StringRef());
  return 0;
}

// Marks, refreshes and then, in a group, gives the queued unsubscriptions a limited time to be
// answered.
int ListenerImpl::Unsubscribe(JNIEnv* env) {
  if (int err = RefuseFromRebalanceCallback("Unsubscribe")) return err;
  CallInside inside(this);
  int err = 0;
  {
    MutexLock subscription(subscriptionMtx_);
    MutexLock lock(listenerMtx_);
    err = UnsubscribeInternal();
    (void)RefreshTopicSubscriptions(env, DISCOVER_CHANGELIST, StringRef());
    // Cleared only now, because the refresh above must still see a group subscription to queue the
    // unsubscription for the group instead of merely stopping locally.
    hasTopicSubscr_ = false;
    hasFeedSubscr_ = false;
    hasRegexSubscr_ = false;
  }
  // Outside the block, with both locks released: the wait takes `listenerMtx_` itself and may last
  // long, and other calls must be able to go on meanwhile.
  if (err == 0) AwaitUnsubscriptions();
  return err;
}

// Waits until no unsubscription is unanswered and none is left to be sent again, but no longer
// than `kLeaveWait`. Running out of time is traced and not reported to the caller, for whom the
// local part of the unsubscription is already done.
void ListenerImpl::AwaitUnsubscriptions() {
  if (WriteQueue::OnQueueThread()) return;
  MutexLock lock(listenerMtx_);
  // Unsubscriptions queued later, by another thread, may end the wait early but not prolong it.
  const Deadline deadline = DeadlineAfter(kLeaveWait);
  while (unsubscriptionsUnanswered_ > 0 || !unsubscribeRetries_.empty()) {
    // One refused goes again a heartbeat later, as a member that goes on sends it, which a closed
    // consumer no longer does.
    if (unsubscriptionsUnanswered_ == 0) {
      // The earlier of the two times is used, so a retry due after the deadline does not stretch
      // the wait.
      const Deadline retry =
          std::min(deadline, DeadlineAfter(std::chrono::milliseconds(kHeartbeatIntervalMs)));
      while (MonotonicClock::now() < retry) (void)listenerGrpCV_.WaitUntil(listenerMtx_, retry);
      // If the deadline was the earlier of the two, nothing more is sent.
      if (MonotonicClock::now() >= deadline) break;
      SendUnsubscriptionRetries();
      continue;
    }
    if (!listenerGrpCV_.WaitUntil(listenerMtx_, deadline)) break;
  }
  if (unsubscriptionsUnanswered_ > 0 || !unsubscribeRetries_.empty()) {
    TRACE(StreamsListener, Info,
          "unsubscriptions unanswered or refused after %lld ms; the group may count the member "
          "until it gives up on its silence",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(kLeaveWait).count()));
  }
}

// The caller holds `listenerMtx_`: the counter is changed without taking a lock here, and
// AwaitUnsubscriptions() reads it under that one. Each unsubscription counted must end here
// exactly once, or the waiter leaves too early or waits out its full time.
void ListenerImpl::UnsubscriptionEnded() {
  --unsubscriptionsUnanswered_;
  listenerGrpCV_.SignalAll();
}

// Marks only: nothing is stopped or sent until a change-list refresh runs. This gap lets a new
// subscription take back the topics it shares with the old one. The caller holds `listenerMtx_`.
int ListenerImpl::UnsubscribeInternal() {
  if (closed_) {
    TRACE(StreamsListener, Err, "Unsubscribe failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  // The pattern goes first, or the next refresh would scan with it and subscribe to its topics
  // again.
  delete std::exchange(regexTopicSubscription_, nullptr);
  for (TopicNameToTopic::Iterator it(&topicSubscriptions_); it.IsValid(); it.Next()) {
    it.Value()->setState(STATE_UNSUBSCRIBING);
  }
  return 0;
}

// ---- Refreshes ----

int ListenerImpl::RefreshTopicSubscriptions(JNIEnv* env, DiscoveryType discoveryType,
                                            StringRef streamName) {
  TRACE(StreamsListener, Debug, "RefreshTopicSubscriptions: discoveryType %d, streamName %s",
        discoveryType, streamName.data() != nullptr ? streamName : StringRef("NULL"));
  // Both maps group topics by stream, because a stream is opened once, or has one work queue, for
  // all its topics. Each entry put in carries a reference of its own, which the receiver of the
  // map gives back; it keeps the entry alive while the lock is let go.
  TopicListMap subscrMap;
  TopicListMap unsubscrMap;
  // Read once, so that all topics of this pass take the same route.
  const bool grouped = isGroupManaged();

  TRACE(StreamsListener, Debug, "RefreshTopicSubscriptions: try regex %d",
        regexTopicSubscription_ != nullptr);
  // Comes before the walk, so that topics the pattern finds enter the map as subscribing and are
  // handled in this same pass.
  if (regexTopicSubscription_ != nullptr) {
    TRACE(StreamsListener, Debug, "RefreshTopicSubscriptions: has regex");
    FetchTopicsForRegexAndSubscribe(regexTopicSubscription_);
  }

  TRACE(StreamsListener, Debug, "RefreshTopicSubscriptions: iterate topicnames");
  // The walk runs over a copy, since the loop removes entries from the map and may let the lock go
  // during a callback; either would upset a live iterator.
  std::vector<ListenerTopicEntry*> entries;
  for (TopicNameToTopic::Iterator it(&topicSubscriptions_); it.IsValid(); it.Next()) {
    entries.push_back(it.Value());
  }
  for (ListenerTopicEntry* topic : entries) {
    TRACE(StreamsListener, Debug, "RefreshTopicSubscriptions: topic refresh %s, topic state %d",
          topic->streamTopicName(), topic->state());
    switch (discoveryType) {
      // Acts on the two states that mean a pending change. Topics already subscribed are left as
      // they are.
      case DISCOVER_CHANGELIST:
        if (topic->state() == STATE_SUBSCRIBING) {
          topic->AcquireTopic();
          subscrMap[std::string(topic->streamName())].push_back(topic);
          // Set before the metadata is read, because ApplyTopicMetadata() ignores a topic in any
          // other state.
          topic->setState(STATE_SUBSCRIBED);
        } else if (topic->state() == STATE_UNSUBSCRIBING) {
          // Keeps the entry alive past its removal from the map, which gives up the map's own
          // reference.
          topic->AcquireTopic();
          if (grouped) {
            unsubscrMap[std::string(topic->streamName())].push_back(topic);
            // In a group only the fetching stops here; the buffers stay in the subscription map.
            // The rest is left to the queued work.
            MarkFeedForUnsubscribe(topic->feeds(), topic->nFeeds());
          } else {
            const std::vector<TovrinTopicFeed*> feeds = FeedsOf(topic);
            (void)UnsubscribeLockHeld(env, feeds.data(), static_cast<uint32_t>(feeds.size()),
                                      rebalanceCallback_);
          }
          topic->setState(STATE_UNSUBSCRIBED);
          RemoveFromSubscriptionHashMap(topic);
          // The unsubscription map keeps its own reference; a local stop needs none further.
          if (!grouped) topic->ReleaseTopic();
        }
        break;
      case DISCOVER_ALL:
      case DISCOVER_FOR_STREAM:
        // Topics marked for unsubscription are passed over: they wait for a change-list pass and
        // must not be asked for again.
        if (!topic->IsSubscribingOrSubscribed()) break;
        if (discoveryType == DISCOVER_FOR_STREAM && topic->streamName() != streamName) break;
        topic->AcquireTopic();
        subscrMap[std::string(topic->streamName())].push_back(topic);
        if (topic->state() == STATE_SUBSCRIBING) {
          TRACE(StreamsListener, Debug, "A new regex subscription: %s", topic->streamTopicName());
          topic->setState(STATE_SUBSCRIBED);
        }
        break;
      case DISCOVER_NONE:
        break;
    }
  }

  TRACE(StreamsListener, Debug, "RefreshTopicSubscriptions: Check for subscribework");
  if (!subscrMap.empty()) {
    // Alone, the metadata is read and applied before this call returns. In a group the topics are
    // only queued, as a full discovery for a periodic look at all topics or at one stream, and as
    // a plain subscription for a change.
    if (!grouped) {
      RefreshMetadataFromServer(env, &subscrMap);
    } else if (discoveryType == DISCOVER_ALL || discoveryType == DISCOVER_FOR_STREAM) {
      TRACE(StreamsListener, Debug, "Setting type to FULL_DISCOVERY because discoveryType is %d",
            discoveryType);
      EnqueueSubscriptionWorkItem(FULL_DISCOVERY, &subscrMap);
    } else {
      TRACE(StreamsListener, Debug, "EnqueueSubscriptionWorkItem");
      EnqueueSubscriptionWorkItem(SUBSCRIBE_TOPICS, &subscrMap);
    }
  }
  TRACE(StreamsListener, Debug, "RefreshTopicSubscriptions: Check for unsubscribework");
  // Filled only for a group; without one, the partitions were already stopped in the loop.
  if (!unsubscrMap.empty()) EnqueueSubscriptionWorkItem(UNSUBSCRIBE_TOPICS, &unsubscrMap);
  TRACE(StreamsListener, Debug, "RefreshTopicSubscriptions: delete maps");
  return 0;
}

// The partitions are stopped before the entry is reset, since the stop works on pointers taken
// from that entry. For a topic with no partitions the stop returns at once, without a commit or a
// callback, and just the reset remains.
void ListenerImpl::StopAndResetTopic(JNIEnv* env, ListenerTopicEntry* topic) {
  const std::vector<TovrinTopicFeed*> feeds = FeedsOf(topic);
  (void)UnsubscribeLockHeld(env, feeds.data(), static_cast<uint32_t>(feeds.size()),
                            rebalanceCallback_);
  topic->RestoreTopic();
}

// Treats the topic as a whole: if one partition cannot be started, those already started are
// stopped too and the entry is reset, so that a topic does not run with some of its partitions
// silently left out.
void ListenerImpl::StartTopicFeeds(JNIEnv* env, ListenerTopicEntry* topic) {
  const std::vector<TovrinTopicFeed*> feeds = FeedsOf(topic);
  if (SubscribeLockHeld(env, feeds.data(), static_cast<uint32_t>(feeds.size()), topic,
                        rebalanceCallback_) != 0) {
    StopAndResetTopic(env, topic);
  }
}

// Entered and left with `listenerMtx_` held, but lets it go during the lookups, so callers must
// not rely on what they read from the maps before. It uses up the map, giving back the reference
// on each topic.
void ListenerImpl::RefreshMetadataFromServer(JNIEnv* env, TopicListMap* subscrMap) {
  // Only a consumer that starts at the end needs to know where the end is, and the answer costs
  // one request for each partition measured.
  const bool readMaxSeq = config().autoOffsetReset() == RESET_LATEST_OFFSET;
  for (auto& [stream, topics] : *subscrMap) {
    TovrinStreamInfo* sinfo = nullptr;
    const int openErr = OpenStream(stream, /*canCache=*/true, &sinfo);
    for (size_t done = 0; done < topics.size(); done += kMaxTopicsPerMetaRefresh) {
      // 250 topics go in three batches, of 100, 100 and 50.
      const size_t batch = std::min<size_t>(kMaxTopicsPerMetaRefresh, topics.size() - done);
      TRACE(StreamsListener, Debug,
            "Refreshing topic meta entry for stream %s, numtopics %d, numTopicsProcessedSoFar %d, "
            "numTopicsBeingProcessed %d",
            stream, static_cast<int>(topics.size()), static_cast<int>(done),
            static_cast<int>(batch));
      std::vector<TovrinTopicMetaEntry> rows(batch);
      // If the stream did not open, its error stands for each topic. The loop still runs, so that
      // the topics are handled as failed and their references given back.
      std::vector<int> errs(batch, openErr);
      if (openErr == 0) {
        std::vector<std::string> keys(batch);
        // These point into `keys`, which has its full size from the start; growing it later could
        // move the text they refer to.
        std::vector<StringRef> keyRefs(batch);
        std::vector<StringRef> names(batch);
        for (size_t i = 0; i < batch; ++i) {
          keys[i] = listenerKeyFormat().EncodeTopicMetaKey(topics[done + i]->topicName());
          keyRefs[i] = keys[i];
          names[i] = topics[done + i]->topicName();
        }
        // The last sequence matters only to partitions that start now: those the entries
        // already hold are not measured again.
        std::vector<std::vector<int32_t>> held(batch);
        std::vector<int32_t> heldUniq(batch);
        for (size_t i = 0; i < batch; ++i) {
          const ListenerTopicEntry* topic = topics[done + i];
          for (uint32_t f = 0; f < topic->nFeeds(); ++f) {
            held[i].push_back(topic->feeds()[f]->topicFeedID());
          }
          // Kept beside the partition list, as a partition number means the same partition only
          // while this value is unchanged.
          heldUniq[i] = topic->topicUniq();
        }
        // The lookups may take long and must not block the consumer's other calls. `names` refers
        // to text of the entries themselves, which the references taken by the refresh keep alive.
        listenerMtx_.Unlock();
        const int err = LookupTopicMetaEntries(
            sinfo, keyRefs.data(), names.data(), static_cast<uint32_t>(batch),
            /*populateMaxSeqNum=*/false, rows.data(), errs.data());
        if (readMaxSeq && err == 0) {
          for (size_t i = 0; i < batch; ++i) {
            if (errs[i] != 0 || rows[i].isdeleted()) continue;
            // A different value means the topic was made anew: partition 0 is then another
            // partition with other messages. None counts as held, so all are measured.
            if (rows[i].topicuniq() != heldUniq[i]) held[i].clear();
            ReadLastSeqNums(sinfo, topics[done + i], held[i], &rows[i]);
          }
        }
        listenerMtx_.Lock();
        // A failure of the whole lookup overrides what the single topics report.
        if (err != 0) std::fill(errs.begin(), errs.end(), err);
      }
      for (size_t i = 0; i < batch; ++i) {
        ListenerTopicEntry* topic = topics[done + i];
        // Errors may arrive with either sign, and ApplyTopicMetadata() compares against positive
        // codes.
        const int err = std::abs(errs[i]);
        ApplyTopicMetadata(env, topic, rows[i], err);
        // Gives back the reference taken when the topic was put in the map. The entry may be gone
        // after this.
        topic->ReleaseTopic();
      }
    }
    if (sinfo != nullptr) CloseStream(sinfo, 0);
  }
  subscrMap->clear();
}

// Fills the row's last sequences, which run parallel to its partition ids, for those partitions
// that are about to start. With the ids {0, 1, 2} and {0, 1} held, the list is padded to three
// values and only partition 2 is measured. Called without `listenerMtx_`, as it waits for the
// server.
void ListenerImpl::ReadLastSeqNums(TovrinStreamInfo* sinfo, const ListenerTopicEntry* topic,
                                   const std::vector<int32_t>& held, TovrinTopicMetaEntry* row) {
  const StringRef topicName = topic->topicName();
  const auto uniq = static_cast<uint32_t>(row->topicuniq());
  while (row->perfeedmaxseqnum_size() < row->feedids_size()) row->add_perfeedmaxseqnum(0);
  for (int k = 0; k < row->feedids_size(); ++k) {
    const int32_t feedId = row->feedids(k);
    if (std::find(held.begin(), held.end(), feedId) != held.end()) continue;
    // With explicit partitions the others of the topic are never started, so their ends are not
    // asked for.
    if (topic->type() == EXPLICIT_FEED_SUBSCRIPTION && !topic->HasExplicitFeed(feedId)) continue;
    // The range runs from sequence 0 to the bound the encoder gives when no sequence is named. The
    // topic's uniq is part of both keys, so messages of an earlier topic of the same name are not
    // counted.
    const std::string start = listenerKeyFormat().EncodeMsgKey(topicName, feedId, uniq, 0);
    const std::string end = listenerKeyFormat().EncodeMsgKey(topicName, feedId, uniq);
    TopicFeedStatInfo stat;
    // Unanswered, the partition learns its end again before it starts.
    row->set_perfeedmaxseqnum(
        k, sinfo->tulmClient()->TovrinTopicFeedStat(*sinfo->inode(), start, end, &stat) == 0
               ? stat.maxseq()
               : TovrinTopicFeed::kEndNotKnown);
  }
}

// Reads the metadata row of a single topic, opening and closing the stream around it. It does not
// change the entry, and `row` has meaning only when the result is 0.
int ListenerImpl::ReadTopicRow(const ListenerTopicEntry* topic, TovrinTopicMetaEntry* row) {
  TovrinStreamInfo* sinfo = nullptr;
  if (const int err = OpenStream(topic->streamName(), /*canCache=*/true, &sinfo)) return err;
  const int err =
      LookupTopicMetaEntry(sinfo, listenerKeyFormat().EncodeTopicMetaKey(topic->topicName()),
                           topic->topicName(), /*populateMaxSeqNum=*/false, row);
  CloseStream(sinfo, err);
  return err;
}

// Brings an entry in line with the row just read: it drops the partitions of a topic that is gone
// or refused, restarts one made anew, and starts partitions that were added. `err` is 0 or a
// positive code. The caller holds `listenerMtx_`, which may be let go on the way for a rebalance
// callback.
void ListenerImpl::ApplyTopicMetadata(JNIEnv* env, ListenerTopicEntry* topic,
                                      const TovrinTopicMetaEntry& row, int err) {
  const int32_t uniqBefore = topic->topicUniq();
  // Comes before the state check, so a refusal is reported even if the topic was dropped
  // meanwhile. The limit keeps the list from growing without end when refreshes repeat and nobody
  // takes the reports. Partition 0 is named because the refusal concerns the topic as a whole.
  if (err == EACCES && feedWithErrorList_.size() < kMaxPermissionReports) {
    const StringRef name = topic->streamTopicName();
    AddTopicFeedToFeedWithErrorList(
        new TovrinTopicFeed(name, static_cast<uint32_t>(topic->streamName().size()),
                            static_cast<uint32_t>(topic->topicName().size()), 0,
                            /*copyMem=*/true, /*cacheSendBuffer=*/false),
        EACCES);
  }
  // Another thread may have dropped the topic while the lock was let go.
  if (topic->state() != STATE_SUBSCRIBED) return;
  if (err != 0 || row.isdeleted()) {
    // A read that failed for another reason than a missing topic or a refusal tells nothing
    // about the topic: its partitions hold the only copy of their positions, so they stay, and
    // the next refresh reads again.
    if (err != 0 && err != ENOENT && err != EACCES && topic->nFeeds() > 0) return;
    // Noted for a topic that is truly absent, deleted or not found. A refused topic may well exist
    // and hold old messages, so it does not qualify.
    if (err == 0 || err == ENOENT) topic->NoteFirstLookAbsent();
    StopAndResetTopic(env, topic);
    // From this list ScanUnknownTopics() looks for the topic again. A failed read of a topic with
    // no partitions, say EIO, gets here too, as there is no position to lose.
    AddToUnknownSubscriptionList(topic);
    return;
  }
  // Same name, different topic: the old partitions and their positions do not apply to it, so they
  // are stopped before the new row is taken in.
  if (static_cast<int32_t>(row.topicuniq()) != uniqBefore) StopAndResetTopic(env, topic);
  // Counted after a possible reset, so that the growth is measured against what is still held.
  const uint32_t before = topic->nFeeds();
  topic->UpdateTopic(row, 0);
  if (topic->nFeeds() > before) {
    if (topic->isOnUnknownList()) RemoveFromUnknownSubscriptionList(topic);
    // Passes all the partitions, not just the added ones: when a topic grows from 3 to 5,
    // SubscribeLockHeld() skips the 3 that already have a buffer.
    StartTopicFeeds(env, topic);
  }
}

// ---- Patterns ----

void ListenerImpl::SetRegexFilter(Scanner* scanner, StringRef regexToUse) {
  // The messages are nested from the inside out, pattern in comparator, comparator in row filter,
  // row filter in filter. Each is serialized into the next, so a field set after that step would
  // not be sent.
  RegexStringComparatorProto regex;
  regex.set_pattern(regexToUse.data(), regexToUse.size());
  regex.set_isutf8(true);
  RowFilterProto rowFilter;
  FilterComparatorProto* comparison = rowFilter.mutable_filtercomparator();
  comparison->set_compareop(EQUAL);
  comparison->mutable_comparator()->set_name(kRegexComparatorId);
  comparison->mutable_comparator()->set_serializedcomparator(regex.SerializeAsString());
  FilterMsg filter;
  filter.set_id(kRowFilterId);
  filter.set_serializedstate(rowFilter.SerializeAsString());
  scanner->set_filter(filter);
}

// Turns the topics that match now into entries and starts none of them; the walk in
// RefreshTopicSubscriptions() does that. Runs with both locks held. Topics already subscribed are
// found again on each scan and left alone.
void ListenerImpl::FetchTopicsForRegexAndSubscribe(RegexSubscription* regex) {
  TovrinStreamInfo* sinfo = nullptr;
  bool missing = false;
  if (int err = OpenStream(regex->streamName, /*canCache=*/true, &sinfo, &missing)) {
    TRACE(StreamsListener, Err, "Cannot get inode (err %d), cannot process regex subscription %s",
          err, regex->regexFullPath);
    // A stream that is not there has no topics: this counts as a whole scan, so that every topic
    // of the stream made later is read from its beginning. Any other failure tells nothing.
    if (missing) {
      TRACE(StreamsListener, Err,
            "The stream %s does not exist: the subscription takes its topics once it is made, each "
            "from its beginning",
            regex->streamName);
      regex->firstScanDone = true;
    }
    return;
  }
  TRACE(StreamsListener, Debug, "Fetch topic for regex : %s", regex->regexTopicNameWithPrefix);
  // Rebuilt by each scan, as adding to it would list the same topics again every time. If the
  // stream does not open, the earlier list stays.
  regex->matchingSubscribedTopics.clear();
  bool setupFailed = false;
  const int err = ScanTopicMetaRows(
      sinfo, regex->regexTopicNameWithPrefix, &setupFailed,
      [&](const ScannedRow& /*row*/, StringRef topicName) {
        std::string fullName(regex->streamName);
        fullName += ':';
        fullName.append(topicName.data(), topicName.size());
        TRACE(StreamsListener, Debug, "Regex subscribe %s, found matching topic %s",
              regex->regexFullPath, fullName);
        // Points into `fullName`, and so must not be used after the string is moved into the list
        // below.
        const char* names[] = {fullName.c_str()};
        const std::string normalized = NormalizedName(fullName);
        // Asked before subscribing, since afterwards the entry exists in either case and a new
        // topic could no longer be told from an old one.
        const bool known = LookupTopic(normalized) != nullptr;
        if (int subscribed = SubscribeTopics(nullptr, names, 1, nullptr, true); subscribed == 0) {
          // Everything it holds was sent after the subscription began: it is read from its
          // beginning, whatever the reset policy.
          ListenerTopicEntry* topic = known ? nullptr : LookupTopic(normalized);
          // Topics found by the first whole scan were there when the subscription began and follow
          // the reset policy. One that turns up in a later scan is new.
          if (topic != nullptr && regex->firstScanDone) topic->NoteFirstLookAbsent();
          regex->matchingSubscribedTopics.push_back(std::move(fullName));
        } else {
          TRACE(StreamsListener, Err, "Regex %s subscribe for %s failed, error %d",
                regex->regexFullPath, fullName, subscribed);
        }
        // One topic that cannot be subscribed to does not end the scan for the others.
        return 0;
      });
  if (setupFailed) {
    TRACE(StreamsListener, Err,
          "Cannot initialize scanner (err %d), cannot process regex subscription %s", err,
          regex->regexFullPath);
  }
  if (!setupFailed && std::abs(err) == EINVAL) {
    TRACE(StreamsListener, Err,
          "Regex subscription %s takes no topics: the server refused to scan the stream's topics "
          "with its pattern, as it refuses one that is no valid regular expression",
          regex->regexFullPath);
  }
  // Only a scan that reached its end counts. After a broken one, a topic it had missed would look
  // new next time and be read from its beginning, although it was there all along.
  if (err == 0) regex->firstScanDone = true;
  CloseStream(sinfo, err);
}

// Calls `visit` for each topic row of the stream, or for those the pattern matches if one is
// given. A nonzero result of `visit` ends the scan and is returned. `setupFailed` tells a scanner
// that never started from a scan that broke off, as the callers report the two differently. The
// row is good only during the call.
int ListenerImpl::ScanTopicMetaRows(
    TovrinStreamInfo* sinfo, StringRef pattern, bool* setupFailed,
    const std::function<int(const ScannedRow& row, StringRef topicName)>& visit) {
  *setupFailed = false;
  std::string startKey;
  std::string endKey;
  listenerKeyFormat().EncodeTopicMetaBoundaries(&startKey, &endKey);
  const StringRef start(startKey);
  const StringRef stop(endKey);
  Scanner scanner;
  if (!pattern.empty()) SetRegexFilter(&scanner, pattern);
  RowConstraint constraint;
  int err = scanner.Init(sinfo->tulmClient(), sinfo->inode(), &start, &stop, constraint,
                         /*shouldFlush=*/false, /*shouldDecompress=*/true);
  if (err != 0) {
    *setupFailed = true;
    return err;
  }
  while (true) {
    ScannedRow row;
    int numRows = 0;
    err = scanner.Next(1, &row, &numRows);
    if (err != 0) {
      TRACE(StreamsListener, Err, "Scanner failed to get a row with error %d", err);
      break;
    }
    // No error and no row means the end of the range; the result is then 0.
    if (numRows == 0) break;
    StringRef topicName;
    // A key in the range that is not that of a topic row is passed over, not treated as an error.
    if (!listenerKeyFormat().DecodeTopicMetaKey(StringRef(row.data, row.keyLength), &topicName)) {
      continue;
    }
    err = visit(row, topicName);
    if (err != 0) break;
  }
  (void)scanner.Close();
  return err;
}

// ---- One partition ----

int ListenerImpl::SubscribeLockHeld(JNIEnv* env, TovrinTopicFeed* const* feeds, uint32_t nFeeds,
                                    ListenerTopicEntry* parentTopic,
                                    ListenerRebalanceCallback* callback) {
  // Entered and left with `listenerMtx_` held, but it is let go while the callback runs. A caller
  // must therefore pass a list that a change to the topic cannot touch, as FeedsOf() gives.
  if (closed_) return EINVAL;
  if (nFeeds == 0) return 0;
  for (uint32_t i = 0; i < nFeeds; ++i) {
    TovrinTopicFeed* feed = feeds[i];
    // Already consumed: a second buffer for the same partition would deliver its messages twice.
    if (subscrToFeedBufferMap_.Lookup(feed) != nullptr) continue;
    TRACE(StreamsListener, Info, "Subscribing %s to topic %s partition %d", listenerId_,
          FullNameOf(feed), feed->topicFeedID());
    FeedBuffer* feedBuffer = nullptr;
    if (int err = CreateNewFeedBuffer(feed, parentTopic, nullptr, &feedBuffer)) {
      TRACE(StreamsListener, Err, "CreateNewFeedBuffer failed with err:%lld",
            static_cast<long long>(err));
      // Partitions started earlier in the loop stay started, and the callback is not called.
      // StartTopicFeeds() clears them away.
      return err;
    }
    AddFeedBufferToSubscriptionMap(feedBuffer, nullptr);
  }
  if (callback != nullptr) {
    // The application's code may call methods that take this lock, such as GetAssignmentList(),
    // which already shows the new partitions. The scope below marks the thread, so that calls that
    // would change the subscription are refused instead of waiting for themselves.
    listenerMtx_.Unlock();
    {
      const RebalanceCallbackScope inCallback(this);
      callback->DoPartitionAssignCallback(env, const_cast<TovrinTopicFeed**>(feeds), nFeeds);
    }
    listenerMtx_.Lock();
  }
  return 0;
}

// Works in the reverse order of SubscribeLockHeld(): first the commit and the callback, while the
// partitions are still in the map, then the removal. Without a callback there is no commit here
// either.
int ListenerImpl::UnsubscribeLockHeld(JNIEnv* env, TovrinTopicFeed* const* feeds, uint32_t nFeeds,
                                      ListenerRebalanceCallback* callback) {
  if (closed_) return EINVAL;
  if (nFeeds == 0) return 0;
  if (callback != nullptr) {
    // Let go for both the commit and the callback, so the map may change meanwhile; partitions
    // that have left it by then are ignored by the loop below.
    listenerMtx_.Unlock();
    (void)CommitAll(env, true, nullptr, /*afterAsync=*/false);
    {
      const RebalanceCallbackScope inCallback(this);
      callback->DoPartitionRevokeCallback(env, const_cast<TovrinTopicFeed**>(feeds), nFeeds);
    }
    listenerMtx_.Lock();
  }
  for (uint32_t i = 0; i < nFeeds; ++i) {
    TRACE(StreamsListener, Info, "Unsubscribing %s from topic %s partition %d", listenerId_,
          FullNameOf(feeds[i]), feeds[i]->topicFeedID());
    RemoveFeedFromSubcriptionMap(feeds[i]);
  }
  return 0;
}

// Takes the partitions from their fetchers but leaves the buffers in the subscription map with
// their references. A later RemoveFeedFromSubcriptionMap() finishes the job.
void ListenerImpl::MarkFeedForUnsubscribe(TovrinTopicFeed* const* feeds, uint32_t nFeeds) {
  // A partition that is not consumed (it never started, or already stopped) has nothing to stop;
  // the ones after it still do.
  for (uint32_t i = 0; i < nFeeds; ++i) {
    if (FeedBuffer* feedBuffer = subscrToFeedBufferMap_.Lookup(feeds[i])) {
      RemoveFeedFromMessageFetcherMap(feedBuffer);
    }
  }
}

// Builds the buffer for one partition but puts it in no map. On success the opened stream and a
// reference on the topic pass to the buffer and are not given back here; on failure nothing is
// kept and `*feedBufferp` is null.
int ListenerImpl::CreateNewFeedBuffer(TovrinTopicFeed* feed, ListenerTopicEntry* parentTopic,
                                      const int64_t* startSeqNum, FeedBuffer** feedBufferp) {
  *feedBufferp = nullptr;
  feed->Normalize();
  TovrinStreamInfo* sinfo = nullptr;
  if (int err = OpenStream(feed->normalizedStreamName(), /*canCache=*/true, &sinfo)) {
    TRACE(StreamsListener, Err, "Error OpenStream");
    return err;
  }
  // Taken after the stream has opened, so that the early return above leaves no reference behind.
  // RemoveFeedFromSubcriptionMap() gives it back.
  parentTopic->AcquireTopic();
  const std::string fullName = FullNameOf(feed);
  // The buffer gets a handle of its own, as the entry may drop the one passed in while the
  // partition is still consumed. For "/s:t" the two sizes are 2 and 1. The last sequence is
  // carried over, or the copy would lose the end that was measured for it.
  auto* copy =
      new TovrinTopicFeed(fullName, static_cast<uint32_t>(feed->normalizedStreamName().size()),
                          static_cast<uint32_t>(feed->topicName().size()), feed->topicFeedID(),
                          feed->maxSeqNumAtCreate(), /*copyMem=*/true, /*cacheSendBuffer=*/false);
  copy->Normalize();
  auto* feedBuffer = new FeedBuffer();
  feedBuffer->Init(copy, sinfo, parentTopic, startSeqNum, this);
  *feedBufferp = feedBuffer;
  return 0;
}

void ListenerImpl::AddFeedBufferToSubscriptionMap(FeedBuffer* feedBuffer,
                                                  const int64_t* startSeqNum) {
  // The key is the buffer's own handle and not the caller's, so it lives as long as the buffer.
  // The map's reference is the one counted next.
  subscrToFeedBufferMap_.Insert(feedBuffer->feedInfo(), feedBuffer);
  feedBuffer->IncRefCount();
  feedBuffer->setSubscribed(true);
  // A new partition has no server bindings yet, so it begins with the fetcher for an empty set of
  // them.
  feedBuffer->setBindings(nullptr, 0);
  MessageFetcher* fetcher = LookupAndCreate(nullptr, 0, nullptr);
  // Done before the fetcher learns of the partition, so that it does not meet a buffer whose start
  // was given but whose scanner is not set up.
  if (startSeqNum != nullptr) feedBuffer->InitNewScanner();
  fetcher->AddFeed(feedBuffer);
  TRACE(StreamsListener, Debug, "Added feed %p", static_cast<void*>(feedBuffer));
}

// Undoes both CreateNewFeedBuffer() and AddFeedBufferToSubscriptionMap(). A partition that is not
// in the map is ignored, which lets callers pass a topic's whole list even if some partitions
// never started.
void ListenerImpl::RemoveFeedFromSubcriptionMap(TovrinTopicFeed* feed) {
  FeedBuffer* feedBuffer = subscrToFeedBufferMap_.Lookup(feed);
  if (feedBuffer == nullptr) return;
  RemoveFeedFromMessageFetcherMap(feedBuffer);
  feedBuffer->parentTopic()->ReleaseTopic();
  TRACE(StreamsListener, Debug, "Removing feed %p", static_cast<void*>(feedBuffer));
  // Removed by the buffer's own handle and before the reference is dropped: that reference may be
  // the last, and the key would go with the buffer.
  subscrToFeedBufferMap_.Remove(feedBuffer->feedInfo());
  feedBuffer->DecRefCount();
}

void ListenerImpl::RemoveFeedFromMessageFetcherMap(FeedBuffer* feedBuffer) {
  // Makes a second call do nothing, as when a partition is first marked for unsubscription and
  // later removed.
  if (!feedBuffer->subscribed()) return;
  // The fetcher is found through the buffer's present bindings, so they may be cleared only after
  // this.
  if (MessageFetcher* fetcher = LookupFetcher(feedBuffer->bindings(), feedBuffer->numBindings(),
                                              feedBuffer->tulmClnt())) {
    fetcher->RemoveFeedFromAllLists(feedBuffer);
    fetcher->RemoveFeed(feedBuffer);
  }
  feedBuffer->setSubscribed(false);
  feedBuffer->setBindings(nullptr, 0);
}

// ---- The topic map and the unknown topics ----

void ListenerImpl::AddToSubscriptionHashMap(ListenerTopicEntry* topic) {
  TRACE(StreamsListener, Debug, "%s:Adding topic %s to topic hash map", listenerId_,
        topic->streamTopicName());
  // The map holds a reference of its own, which RemoveFromSubscriptionHashMap() gives back.
  topic->AcquireTopic();
  topicSubscriptions_.Insert(topic->streamTopicName(), topic);
}

void ListenerImpl::RemoveFromSubscriptionHashMap(ListenerTopicEntry* topic) {
  TRACE(StreamsListener, Debug, "%s:Removing topic %s from topic hash  map", listenerId_,
        topic->streamTopicName());
  // The list of unknown topics holds no reference, so an entry must leave it before the map's
  // reference goes; otherwise it could be left pointing to a deleted entry.
  if (topic->isOnUnknownList()) RemoveFromUnknownSubscriptionList(topic);
  topicSubscriptions_.Remove(topic->streamTopicName());
  // May delete the entry. A caller that still needs it takes a reference first, as the refresh
  // does.
  topic->ReleaseTopic();
}

// The name must be in normalized form, as that is how entries are stored. No reference is taken,
// so the result is good only while the lock is held or the caller takes one.
ListenerTopicEntry* ListenerImpl::LookupTopic(StringRef streamTopicName) {
  return topicSubscriptions_.Lookup(streamTopicName);
}

void ListenerImpl::AddToUnknownSubscriptionList(ListenerTopicEntry* topic) {
  // Adding a topic twice is allowed, as each refresh that still fails to find it comes here again.
  if (unknownTopics_.Lookup(topic->streamTopicName()) == nullptr) {
    unknownTopics_.Insert(topic->streamTopicName(), topic);
  }
  // Mirrors membership in the list, so that other code can tell without a lookup; the two must
  // change together.
  topic->setOnUnknownList(true);
}

void ListenerImpl::RemoveFromUnknownSubscriptionList(ListenerTopicEntry* topic) {
  unknownTopics_.Remove(topic->streamTopicName());
  topic->setOnUnknownList(false);
}

// Looks again for each listed topic and starts those that have appeared. One that is still
// missing, or whose read fails, simply stays listed for the next call.
void ListenerImpl::ScanUnknownTopics(JNIEnv* env) {
  MutexLock subscription(subscriptionMtx_);
  MutexLock lock(listenerMtx_);
  std::vector<ListenerTopicEntry*> listed;
  for (TopicNameToTopic::Iterator it(&unknownTopics_); it.IsValid(); it.Next()) {
    // The references keep the listed entries alive while the lock is let go below; the copied list
    // is needed because topics that are found leave the map during the loop.
    it.Value()->AcquireTopic();
    listed.push_back(it.Value());
  }
  const bool grouped = isGroupManaged();
  for (ListenerTopicEntry* topic : listed) {
    // Released for the server reads of each topic. `subscriptionMtx_` stays held, so the
    // subscription calls cannot interfere.
    listenerMtx_.Unlock();
    TovrinStreamInfo* sinfo = nullptr;
    TovrinTopicMetaEntry row;
    int err = OpenStream(topic->streamName(), /*canCache=*/true, &sinfo);
    if (err == 0) {
      err = LookupTopicMetaEntry(sinfo, listenerKeyFormat().EncodeTopicMetaKey(topic->topicName()),
                                 topic->topicName(), /*populateMaxSeqNum=*/false, &row);
    }
    listenerMtx_.Lock();
    // The state and `closed_` are tested only now, after the lock is back, since either may have
    // changed during the read.
    if (err == 0 && !row.isdeleted() && topic->state() == STATE_SUBSCRIBED && !closed_) {
      if (!grouped) {
        const uint32_t before = topic->nFeeds();
        topic->UpdateTopic(row, 0);
        if (topic->nFeeds() > before) {
          // Taken off the list only when there are partitions to start, so a row that adds none is
          // looked at again.
          RemoveFromUnknownSubscriptionList(topic);
          StartTopicFeeds(env, topic);
        }
      } else {
        TopicListMap map;
        // A second reference, for the work item. The one from the copied list is given back at the
        // end of this round.
        topic->AcquireTopic();
        map[std::string(topic->streamName())].push_back(topic);
        TRACE(StreamsListener, Debug, "EnqueueSubscriptionWorkItem");
        // In a group the consumer does not start the partitions it found; it asks for the topic
        // again and leaves the assignment to the group.
        EnqueueSubscriptionWorkItem(SUBSCRIBE_TOPICS, &map);
      }
    }
    topic->ReleaseTopic();
    if (sinfo != nullptr) CloseStream(sinfo, err);
  }
}

// ---- Subscription work and heartbeat items ----

void ListenerImpl::EnqueueSubscriptionWorkItem(SubscriptionWorkItemType type,
                                               TopicListMap* topicListMap) {
  for (auto& [stream, topics] : *topicListMap) {
    // The item takes over the list and with it the references on the topics, so the caller must
    // not release them again.
    auto* wi = new SubscrWorkItem(type, std::move(topics));
    SubscrWorkQueue* workQ = perStreamSubscrWorkQMap_.Lookup(StringRef(stream));
    if (workQ == nullptr) {
      Fid fid;
      if (GetStreamFid(stream, &fid) != 0) {
        // Lost until the next periodic refresh asks again.
        wi->FreeTopicList();
        delete wi;
        continue;
      }
      workQ = new SubscrWorkQueue(this, stream, fid);
      // The key is the queue's own copy of the name, because `stream` belongs to the map that is
      // cleared below.
      perStreamSubscrWorkQMap_.Insert(workQ->streamName(), workQ);
    }
    TRACE(StreamsListener, Debug, "Created wi with %d topics. type %d",
          static_cast<int>(wi->topicList().size()), type);
    // From here the queue has the item, which may be worked off at any time. That is why the trace
    // that reads it comes first.
    workQ->AddWorkItem(wi);
  }
  topicListMap->clear();
}

// Ties a stream's queue to the heartbeat item of the meta server that serves it now. Streams with
// the same server and client share one item. If the server or the stream cannot be found, the
// present tie is kept.
void ListenerImpl::UpdateStreamHeartbeatWI(SubscrWorkQueue* workQ) {
  RpcBinding* binding = nullptr;
  if (FindMetaServerBinding(workQ->streamName(), &binding) != 0) return;
  TovrinStreamInfo* sinfo = nullptr;
  if (OpenStream(workQ->streamName(), /*canCache=*/true, &sinfo) != 0) return;
  MetaServerHBWorkItem* current = workQ->heartbeatWI();
  // The server has not changed, so the stream stays where it is; it only has to be closed again.
  if (current != nullptr && current->binding() == binding) {
    CloseStream(sinfo, 0);
    return;
  }
  // The stream leaves its old item before it joins the new one, so that it is not counted in two
  // heartbeats. `current` is not touched after this.
  if (current != nullptr) current->RemoveStream(workQ);
  const RpcBindingAndTulmClient key{sinfo->tulmClient(), binding};
  MetaServerHBWorkItem* item = perServerHBWorkItemMap_.Lookup(&key);
  if (item == nullptr) {
    item = new MetaServerHBWorkItem(this, binding, sinfo->tulmClient());
    // Stored under the item's own key, as the one used for the lookup lives on the stack and ends
    // with this call.
    perServerHBWorkItemMap_.Insert(item->key(), item);
  }
  item->AddStream(workQ);
  CloseStream(sinfo, 0);
}

void ListenerImpl::RemoveHeartbeatWI(MetaServerHBWorkItem* wi) {
  // The heartbeat that may be queued takes `subscriptionMtx_`, which this caller may hold: it is
  // not waited for here, but deletes the item as it ends and counts as subscription work until
  // then, so that the consumer's deletion waits for it.
  perServerHBWorkItemMap_.Remove(wi->key());
  if (wi->hbEnqueued()) {
    wi->Retire();
    ++nSubscrWorkItems_;
  } else {
    // No heartbeat is queued that could still use the item, so it need not wait to be deleted.
    delete wi;
  }
}

}  // namespace vesk::fs

#include "stream/subscription_work.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/clock.h"
#include "client/tulm_client.h"
#include "stream/feed_buffer.h"
#include "stream/listener_topic_entry.h"
#include "stream/topic_feed.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The pending update that an answer's entry for one topic makes.
std::unique_ptr<SubscriptionUpdateWorkItem> UpdateFrom(const TopicSubscription& sub) {
  auto update = std::make_unique<SubscriptionUpdateWorkItem>();
  update->err = static_cast<int32_t>(sub.error());
  if (update->err == 0) {
    update->updateSeqNum = sub.assignseqnum();
    update->topicUniq = sub.topicuniq();
    update->newTopic = sub.newtopic();
    update->feedArr.assign(sub.feedids().begin(), sub.feedids().end());
  }
  return update;
}

bool Holds(const std::vector<int32_t>& ids, int32_t id) {
  return std::ranges::find(ids, id) != ids.end();
}

// The partitions of `topic` that `update` leaves with the member but that cannot go on from where
// the member stopped them, leaving out those in `told`: another member has written the cursor, or
// the group's spread has changed since the member stopped them unheard, so that another may have
// read them meanwhile.
std::vector<TovrinTopicFeed*> RestartsOf(ListenerImpl* listener, ListenerTopicEntry* topic,
                                         const SubscriptionUpdateWorkItem& update,
                                         const std::vector<int32_t>& told)
    REQUIRES(listener->listenerMtx()) {
  std::vector<TovrinTopicFeed*> restarts;
  for (uint32_t i = 0; i < topic->nFeeds(); ++i) {
    TovrinTopicFeed* feed = topic->feeds()[i];
    if (!Holds(update.feedArr, feed->topicFeedID()) || Holds(told, feed->topicFeedID())) continue;
    const FeedBuffer* kept = listener->subscrToFeedBufferMap()->Lookup(feed);
    if (kept == nullptr || kept->parentTopic() != topic) continue;
    if (kept->cursorTakenOver() ||
        (kept->unheardAtSeq() >= 0 && kept->unheardAtSeq() != update.updateSeqNum)) {
      restarts.push_back(feed);
    }
  }
  return restarts;
}

}  // namespace

// ---- The per-stream queue ----

SubscrWorkQueue::SubscrWorkQueue(ListenerImpl* listener, StringRef streamName, const Fid& fid)
    : listener_(listener), streamName_(streamName), fid_(fid) {}

SubscrWorkQueue::~SubscrWorkQueue() = default;

void SubscrWorkQueue::AddWorkItem(SubscrWorkItem* wi) {
  listener_->listenerMtx().AssertHeld();
  listener_->IncNSubscrWorkItems();
  if (wi->type() == UNSUBSCRIBE_TOPICS) listener_->UnsubscriptionQueued();
  wi->parentQ_ = this;
  wi->listener_ = listener_;
  if (!workInProgress_) {
    ScheduleWorkItem(wi);
  } else {
    waiting_.push_back(wi);
  }
}

void SubscrWorkQueue::ScheduleWorkItem(SubscrWorkItem* wi) {
  workInProgress_ = true;
  wi->rbuf_ = g_WriteQueue().ScheduleAsyncRequest([wi](JNIEnv* env) { wi->DoWork(env); });
}

void SubscrWorkQueue::DeleteThisWIAndActivateNextWI() {
  workInProgress_ = false;
  if (deleting_ || waiting_.empty()) return;
  SubscrWorkItem* next = waiting_.front();
  waiting_.pop_front();
  ScheduleWorkItem(next);
}

void SubscrWorkQueue::FreeWorkItem(SubscrWorkItem* wi) {
  ListenerImpl* listener = wi->listener_;
  AsyncReqBuffer::Handle rbuf;
  {
    MutexLock lock(listener->listenerMtx());
    wi->parentQ_->DeleteThisWIAndActivateNextWI();
    if (listener->nSubscrWorkItems() <= 0) VESK_FAIL("nSubscrWorkItems_ > 0");
    wi->FreeTopicList();
    rbuf = std::move(wi->rbuf_);
    delete wi;
    // Last: the deletion of the consumer may go on from here.
    listener->DecNSubscrWorkItems();
  }
}

void SubscrWorkQueue::DeleteWorkQueue(SubscrWorkQueue* workQ) {
  workQ->deleting_ = true;
  ListenerImpl* listener = workQ->listener_;
  listener->listenerMtx().AssertHeld();
  while (workQ->workInProgress_) listener->listenerGrpCV().Wait(listener->listenerMtx());
  TRACE(StreamsListener, Debug, "deleting subsc Q for %s", workQ->streamName_);
  // Items that never ran hold references on their topics.
  for (SubscrWorkItem* wi : workQ->waiting_) {
    if (wi->type() == UNSUBSCRIBE_TOPICS) listener->UnsubscriptionEnded();
    wi->FreeTopicList();
    delete wi;
    listener->DecNSubscrWorkItems();
  }
  delete workQ;
}

// ---- One item ----

void SubscrWorkItem::FreeTopicList() {
  for (ListenerTopicEntry* topic : topicList_) topic->ReleaseTopic();
  topicList_.clear();
}

void SubscrWorkItem::DoWork(JNIEnv* env) {
  bool closed = false;
  {
    MutexLock lock(listener_->listenerMtx());
    closed = listener_->closed();
  }
  // A closed consumer still tells the server what it no longer reads.
  if (!closed || type_ == UNSUBSCRIBE_TOPICS) {
    if (type_ == PROCESS_UPDATE) {
      ProcessUpdateWorkItems(env);
    } else {
      const int err = ProcessSubscriptionRequest(env);
      if (type_ == UNSUBSCRIBE_TOPICS) {
        MutexLock lock(listener_->listenerMtx());
        listener_->UnsubscriptionEnded();
      }
      if (err != 0) {
        TRACE(StreamsListener, Debug, "Got an err %d from ProcessSubscriptionRequest", err);
      }
      // A failed full discovery has stored its error on the topics, which applying removes.
      if (err == 0 || type_ == FULL_DISCOVERY) ProcessUpdateWorkItems(env);
      if (type_ == UNSUBSCRIBE_TOPICS) StopUnsubscribedTopics();
    }
  }
  SubscrWorkQueue::FreeWorkItem(this);
}

int SubscrWorkItem::ProcessSubscriptionRequest(JNIEnv* env) {
  const StringRef stream = parentQ_->streamName();
  if (type_ == UNSUBSCRIBE_TOPICS) CommitBeforeLeaving(env);
  SubscriptionRequest req;
  req.set_listenerid(std::string(listener_->listenerId()));
  req.set_listenergrpid(std::string(listener_->config().groupId()));
  req.set_clientid(std::string(listener_->clientId()));
  req.set_clientpid(listener_->pid());
  req.set_fulldiscovery(type_ == FULL_DISCOVERY);
  TRACE(StreamsListener, Debug, "Full rediscovery rpc %d for %s", type_ == FULL_DISCOVERY, stream);
  for (ListenerTopicEntry* topic : topicList_) {
    if (type_ == UNSUBSCRIBE_TOPICS) {
      TRACE(StreamsListener, Debug, "sending unsubscription request for topic %s",
            topic->topicName());
      req.add_unsubscriptiontopics(std::string(topic->topicName()));
    } else {
      TRACE(StreamsListener, Debug, "sending subscription request for topic %s",
            topic->topicName());
      req.add_subscriptiontopics(std::string(topic->topicName()));
    }
  }
  SubscriptionResponse resp;
  const uint64_t sentMs = MonotonicMillis();
  int err = listener_->TovrinSubscriptionRequest(stream, &req, &resp);
  if (err == 0) err = resp.status();
  err = std::abs(err);

  MutexLock subscription(listener_->subscriptionMtx());
  MutexLock lock(listener_->listenerMtx());
  if (listener_->closed()) {
    // The close sends it again while it waits (ListenerImpl::AwaitUnsubscriptions).
    if (err != 0 && type_ == UNSUBSCRIBE_TOPICS) listener_->RetryUnsubscription(topicList_);
    return err;
  }
  if (err != 0) {
    HandleFailedRequest(env, err);
    return err;
  }
  // The group has heard of the member, as by a heartbeat: while heartbeats reach a server that no
  // longer coordinates the stream, these requests are what keep it in its group.
  if (MetaServerHBWorkItem* heartbeats = parentQ_->heartbeatWI()) heartbeats->Heard(sentMs);
  for (const TopicSubscription& sub : resp.subscriptions()) {
    auto found = std::find_if(topicList_.begin(), topicList_.end(), [&](ListenerTopicEntry* t) {
      return t->topicName() == StringRef(sub.topic());
    });
    if (found == topicList_.end()) {
      TRACE(StreamsListener, Err, "Server sent an unknown topic %s", sub.topic());
      continue;
    }
    ListenerTopicEntry* topic = *found;
    // Only a higher sequence replaces a pending update.
    if (topic->SetUpdateWorkItem(UpdateFrom(sub), sub.assignseqnum())) {
      TRACE(StreamsListener, Debug, "Server assignSeqNum %ld, nFeeds %d",
            static_cast<long>(sub.assignseqnum()), sub.feedids_size());
    }
    listener_->StopDeliveringWhatTheUpdateTakes(topic);
  }
  // A first subscription registers the stream's heartbeats as a discovery does: without them no
  // rebalance would reach this member.
  if (type_ == FULL_DISCOVERY || type_ == SUBSCRIBE_TOPICS) {
    listener_->UpdateStreamHeartbeatWI(parentQ_);
  }
  return 0;
}

void SubscrWorkItem::CommitBeforeLeaving(JNIEnv* env) {
  // The meta server hands the partitions on once it has carried the unsubscription out, which may
  // be long before its answer comes, or the answer is lost and the call sent again: committed only
  // when the answer is applied, their positions would come too late for the next owner, who would
  // read again what this member had read. A member that listens to its rebalances commits as its
  // revoke would.
  bool listens = false;
  {
    MutexLock lock(listener_->listenerMtx());
    listens = !listener_->closed() && listener_->getCallbackObject() != nullptr;
  }
  if (listens) (void)listener_->CommitAll(env, /*sync=*/true, nullptr, /*afterAsync=*/false);
}

void SubscrWorkItem::HandleFailedRequest(JNIEnv* env, int err) {
  const StringRef stream = parentQ_->streamName();
  TRACE(StreamsListener, Debug,
        "Got a %d error from server, calling full rediscovery for  stream %s", err, stream);
  if (type_ == FULL_DISCOVERY) {
    for (ListenerTopicEntry* topic : topicList_) {
      if (topic->hasWorkItem()) continue;
      auto update = std::make_unique<SubscriptionUpdateWorkItem>();
      update->err = err;
      (void)topic->SetUpdateWorkItem(std::move(update));
    }
    return;
  }
  // Until the meta server has taken the unsubscription, the group counts this member as following
  // the topics, and the partitions it holds of them are read by nobody: it is sent again.
  if (type_ == UNSUBSCRIBE_TOPICS) listener_->RetryUnsubscription(topicList_);
  // The queue's name outlives the refresh, which may queue behind this item.
  const std::string streamName(stream);
  (void)listener_->RefreshTopicSubscriptions(env, DISCOVER_FOR_STREAM, streamName);
}

void SubscrWorkItem::ProcessUpdateWorkItems(JNIEnv* env) {
  ListenerImpl* listener = listener_;
  MutexLock subscription(listener->subscriptionMtx());
  MutexLock lock(listener->listenerMtx());
  if (listener->closed()) return;
  for (ListenerTopicEntry* topic : topicList_) {
    if (!topic->hasWorkItem()) continue;
    SubscriptionUpdateWorkItem* update = topic->updateWorkItem();
    TRACE(StreamsListener, Debug, "%s:Processing for topic %s updateSeqNum %ld",
          listener->listenerId(), topic->topicName(), static_cast<long>(update->updateSeqNum));
    bool newTopic = update->newTopic;
    int32_t err = update->err;
    // A new incarnation shares no partition with the old one, whose scanners would go on reading
    // the dead topic: every partition stops and the assigned ones start afresh. An error takes
    // every partition away as well.
    std::vector<TovrinTopicFeed*> removed;
    std::vector<TovrinTopicFeed*> added;
    if (err != 0 || (topic->IsTopicUniqInited() && update->topicUniq != topic->topicUniq())) {
      // They stop, and commit where they are, while the entry still names their incarnation and
      // assignment: an error carries neither, and a new incarnation's cursors are not theirs.
      std::vector<TovrinTopicFeed*> old;
      topic->TakeAllFeeds(&old);
      listener->DisablePolling(old.data(), static_cast<uint32_t>(old.size()));
      ListenerRebalanceCallback* callback = listener->getCallbackObject();
      if (callback != nullptr) callback->IncRefCount();
      (void)listener->UnsubscribeLockHeld(env, old.data(), static_cast<uint32_t>(old.size()),
                                          callback);
      for (TovrinTopicFeed* feed : old) delete feed;
      ListenerRebalanceCallback::Release(callback, env);
      if (listener->closed()) return;
      // A heartbeat may have stored a later share while the callback ran: that is the one applied,
      // to a topic that holds no partition now.
      update = topic->updateWorkItem();
      newTopic = update->newTopic;
      err = update->err;
    }
    // A partition the member had stopped and that the answer leaves with it is read on from where
    // it stopped, unless another member may have read it meanwhile: then it starts afresh at the
    // group's cursor, which may lie before what the member handed out. The program is told first,
    // as by any rebalance that takes a partition away and gives it back: its revoke runs, after
    // a commit that the cursor's condition refuses if another member has written it since, and
    // its assign follows. The callback may let a later share in, which is checked again.
    std::vector<int32_t> told;
    for (std::vector<TovrinTopicFeed*> restarts = RestartsOf(listener, topic, *update, told);
         !restarts.empty(); restarts = RestartsOf(listener, topic, *update, told)) {
      for (TovrinTopicFeed* feed : restarts) told.push_back(feed->topicFeedID());
      listener->DisablePolling(restarts.data(), static_cast<uint32_t>(restarts.size()));
      ListenerRebalanceCallback* callback = listener->getCallbackObject();
      if (callback != nullptr) callback->IncRefCount();
      (void)listener->UnsubscribeLockHeld(env, restarts.data(),
                                          static_cast<uint32_t>(restarts.size()), callback);
      ListenerRebalanceCallback::Release(callback, env);
      if (listener->closed()) return;
      update = topic->updateWorkItem();
      newTopic = update->newTopic;
      err = update->err;
    }
    topic->UpdateTopicFromWorkItem(&added, &removed);
    // What the member has told the program it lost is not taken away again.
    std::erase_if(removed, [&](TovrinTopicFeed* feed) {
      if (!Holds(told, feed->topicFeedID())) return false;
      delete feed;
      return true;
    });
    std::vector<TovrinTopicFeed*> restarted;
    for (uint32_t i = 0; i < topic->nFeeds(); ++i) {
      TovrinTopicFeed* feed = topic->feeds()[i];
      if (Holds(told, feed->topicFeedID())) {
        restarted.push_back(feed);
        continue;
      }
      FeedBuffer* kept = listener->subscrToFeedBufferMap()->Lookup(feed);
      if (kept != nullptr && kept->parentTopic() == topic) listener->ResumeDelivering(kept);
    }
    added.insert(added.end(), restarted.begin(), restarted.end());
    TRACE(StreamsListener, Debug, "%s:Adding %d feeds and removing %d feeds. newTopic %d. err %d",
          listener->listenerId(), static_cast<int>(added.size()), static_cast<int>(removed.size()),
          newTopic, err);
    listener->DisablePolling(removed.data(), static_cast<uint32_t>(removed.size()));
    ListenerRebalanceCallback* callback = listener->getCallbackObject();
    if (callback != nullptr) callback->IncRefCount();

    // The partitions that the topic has at the member's first look at it start where the reset
    // policy says; those that appear later start at their beginning (GetStartOffset). A failed
    // look is taken again with the next assignment.
    if (err == ENOENT) topic->NoteFirstLookAbsent();
    const bool firstLook = err == 0 && !topic->firstLookTaken();
    const bool measure =
        listener->config().autoOffsetReset() == RESET_LATEST_OFFSET && !added.empty();
    if (firstLook || measure) {
      const int32_t topicUniq = topic->topicUniq();
      lock.Unlock();
      TovrinTopicMetaEntry row;
      const int lookErr = firstLook ? std::abs(listener->ReadTopicRow(topic, &row)) : 0;
      for (TovrinTopicFeed* feed : measure ? added : std::vector<TovrinTopicFeed*>()) {
        if (newTopic) continue;
        int64_t lastSeq = 0;
        // Unanswered, the partition learns its end again before it starts.
        feed->SetMaxSeqNumAtCreate(listener->FindLastSeqNum(feed, topicUniq, &lastSeq) == 0
                                       ? lastSeq
                                       : TovrinTopicFeed::kEndNotKnown);
      }
      lock.Lock();
      if (firstLook && (lookErr == ENOENT || (lookErr == 0 && row.isdeleted()))) {
        topic->NoteFirstLookAbsent();
      } else if (firstLook && lookErr == 0) {
        topic->NoteFirstLook(static_cast<int32_t>(row.topicuniq()),
                             std::vector<int32_t>(row.feedids().begin(), row.feedids().end()));
      }
      if (listener->closed()) {
        for (TovrinTopicFeed* feed : removed) delete feed;
        ListenerRebalanceCallback::Release(callback, env);
        return;
      }
    }
    (void)listener->UnsubscribeLockHeld(env, removed.data(), static_cast<uint32_t>(removed.size()),
                                        callback);
    (void)listener->SubscribeLockHeld(env, added.data(), static_cast<uint32_t>(added.size()), topic,
                                      callback);
    for (TovrinTopicFeed* feed : removed) delete feed;
    ListenerRebalanceCallback::Release(callback, env);
    // The unknown list holds no reference: only an entry still in the topic map may go there.
    if (err != 0 && topic->IsSubscribingOrSubscribed())
      listener->AddToUnknownSubscriptionList(topic);
    if (listener->closed()) return;
  }
  lock.Unlock();
  subscription.Unlock();
  if (type_ == UNSUBSCRIBE_TOPICS) return;

  SubscriptionUpdateAck ack;
  ack.set_listenerid(std::string(listener->listenerId()));
  ack.set_listenergrpid(std::string(listener->config().groupId()));
  {
    MutexLock relock(listener->listenerMtx());
    for (ListenerTopicEntry* topic : topicList_) {
      TopicSubscription* entry = ack.add_topicacks();
      entry->set_topic(std::string(topic->topicName()));
      entry->set_assignseqnum(topic->updateSeqNum());
    }
  }
  // A failed acknowledgement changes nothing here. The meta server repeats a share until it is
  // acknowledged, each heartbeat's answer brings it again, and applying it again starts and stops
  // nothing. The topics keep the sequence of the share applied, which every cursor condition of
  // their partitions carries: any other would make the member's own commits look like those of a
  // member that the partitions went to since, refused, and the partitions restarted at the cursor.
  (void)listener->TovrinSubscriptionAck(parentQ_->streamName(), &ack);
}

void SubscrWorkItem::StopUnsubscribedTopics() {
  // Whatever the answer said, the topics are no longer subscribed: partitions they still hold
  // would otherwise be listed and fetched for ever.
  MutexLock subscription(listener_->subscriptionMtx());
  MutexLock lock(listener_->listenerMtx());
  if (listener_->closed()) return;
  for (ListenerTopicEntry* topic : topicList_) {
    if (topic->state() != STATE_UNSUBSCRIBED || topic->nFeeds() == 0) continue;
    for (uint32_t i = 0; i < topic->nFeeds(); ++i) {
      // A later subscription of the topic has partitions of its own under the same names.
      FeedBuffer* feedBuffer = listener_->subscrToFeedBufferMap()->Lookup(topic->feeds()[i]);
      if (feedBuffer != nullptr && feedBuffer->parentTopic() == topic) {
        listener_->RemoveFeedFromSubcriptionMap(topic->feeds()[i]);
      }
    }
    topic->RestoreTopic();
  }
}

// ---- Heartbeats ----

MetaServerHBWorkItem::MetaServerHBWorkItem(ListenerImpl* listener, RpcBinding* binding,
                                           TulmClient* client)
    : listener_(listener),
      rpcBindingAndTulmClientStruct_{client, binding},
      lastAnswerMs_(MonotonicMillis()) {
  TRACE(StreamsListener, Info, "Created heartbeat WI for server %p", static_cast<void*>(binding));
}

MetaServerHBWorkItem::~MetaServerHBWorkItem() {
  deleting_ = true;
  TRACE(StreamsListener, Info, "Stopping heartbeats for server %p", static_cast<void*>(binding()));
  while (!streams_.empty()) RemoveStream(streams_.back());
}

void MetaServerHBWorkItem::AddStream(SubscrWorkQueue* workQ) {
  for (SubscrWorkQueue* registered : streams_) {
    if (registered->fid() == workQ->fid()) return;
  }
  streams_.push_back(workQ);
  workQ->setHeartbeatWI(this);
  ++nStreams_;
}

void MetaServerHBWorkItem::RemoveStream(SubscrWorkQueue* workQ) {
  auto found = std::find(streams_.begin(), streams_.end(), workQ);
  if (found == streams_.end()) return;
  streams_.erase(found);
  workQ->setHeartbeatWI(nullptr);
  --nStreams_;
  if (nStreams_ == 0 && !deleting_) listener_->RemoveHeartbeatWI(this);
}

void MetaServerHBWorkItem::EnqueuHeartbeat() {
  listener_->listenerMtx().AssertHeld();
  StopReadingWhileUnheard();
  if (hbEnqueued_) return;
  hbHandle_.reset();
  hbEnqueued_ = true;
  hbHandle_ = g_WriteQueue().ScheduleAsyncRequest([this](JNIEnv* env) { SendHeartbeat(env); });
}

void MetaServerHBWorkItem::SendHeartbeat(JNIEnv* env) {
  ListenerImpl* listener = listener_;
  HeartbeatRequest req;
  bool send = false;
  {
    MutexLock lock(listener->listenerMtx());
    send = !listener->closed() && !streams_.empty() && !retired_;
    if (send) {
      req.set_listenerid(std::string(listener->listenerId()));
      req.set_listenergrpid(std::string(listener->config().groupId()));
      for (SubscrWorkQueue* workQ : streams_) workQ->fid().CopyTo(req.add_streamfids());
    }
  }
  // Sent with no consumer lock: a meta server that does not answer would otherwise hold every
  // subscription change and Close for as long as the call may take. Answers carry rising
  // sequences, so an assignment stored a little later is applied as it would have been.
  HeartbeatResponse resp;
  int err = 0;
  // The meta server hears of the member when the call arrives, which is after it leaves.
  const uint64_t sentMs = MonotonicMillis();
  if (send) {
    TRACE(StreamsListener, Debug, "Sending heartbeat to server %p", static_cast<void*>(binding()));
    err =
        std::abs(rpcBindingAndTulmClientStruct_.tulmclient->TovrinHeartbeat(binding(), req, &resp));
  }
  // A rebalance callback runs under `subscriptionMtx_` for as long as the application takes, and
  // this heartbeat does not wait for it: the next one goes out only once this one has ended, and a
  // member that fell silent would be dropped while it still reads. What the answer brings needs
  // `listenerMtx_` alone: an assignment waits on its topic, and its work item on the stream's
  // queue, behind the callback's; the partitions it takes, or all those of a group that has dropped
  // the member, stop being handed out at once. The meta server hands on a partition only once the
  // member has acknowledged a share without it, which comes after the callback. Asking for a
  // rediscovery needs the subscription's lock; without it the rediscovery is owed, and asked for by
  // the first heartbeat that has the lock.
  if (listener_->subscriptionMtx().TryLock()) {
    listener_->listenerMtx().Lock();
    if (TakeAnswer(send, err, resp, sentMs)) {
      AskForOwedRediscoveries(env, /*answered=*/err == 0);
    }
    listener_->subscriptionMtx().Unlock();
  } else {
    listener_->listenerMtx().Lock();
    (void)TakeAnswer(send, err, resp, sentMs);
  }
  // The consumer's deletion goes on once it sees this heartbeat end, which it checks under
  // `listenerMtx_`: that lock goes last, and nothing of the consumer is touched after it.
  MutexLock lock(listener_->listenerMtx(), std::adopt_lock);
  hbEnqueued_ = false;
  if (listener->closed()) listener->listenerGrpCV().SignalAll();
  if (retired_) {
    // The item left the consumer's map while this heartbeat was queued.
    AsyncReqBuffer::Handle handle = std::move(hbHandle_);
    delete this;
    listener->DecNSubscrWorkItems();
  }
}

bool MetaServerHBWorkItem::TakeAnswer(bool sent, int err, const HeartbeatResponse& resp,
                                      uint64_t sentMs) {
  // Streams may have left, or the item the consumer's map, while the call was out.
  if (!sent || listener_->closed() || retired_) return false;
  if (err != 0) {
    HandleFailedHeartbeat(err);
  } else {
    missedServerHB_ = 0;
    if (ApplyHeartbeatAnswer(resp)) Heard(sentMs);
  }
  return true;
}

void MetaServerHBWorkItem::Heard(uint64_t sentMs) {
  listener_->listenerMtx().AssertHeld();
  lastAnswerMs_ = std::max(lastAnswerMs_, sentMs);
  unheard_ = false;
}

void MetaServerHBWorkItem::StopReadingWhileUnheard() {
  // A heartbeat held by the server, or failing, leaves the member silent to its groups while it
  // reads on; it stops before the server can drop it, and is not the only reader of its
  // partitions for longer than that.
  if (unheard_ || MonotonicMillis() - lastAnswerMs_ < kUnansweredHeartbeatsMs) return;
  unheard_ = true;
  TRACE(StreamsListener, Err, "Server %p has not answered heartbeats for %llu ms",
        static_cast<void*>(binding()),
        static_cast<unsigned long long>(MonotonicMillis() - lastAnswerMs_));
  for (SubscrWorkQueue* workQ : streams_) {
    listener_->StopDeliveringWhileUnheard(workQ->streamName());
    workQ->OweRediscovery();
  }
}

void MetaServerHBWorkItem::AskForOwedRediscoveries(JNIEnv* env, bool answered) {
  std::vector<std::string> names;
  for (SubscrWorkQueue* workQ : streams_) {
    // A stream's own debt waits for an answer, as a discovery that fails takes its partitions
    // away, unless every stream is asked for anyway.
    const bool owed = (answered || rediscoverAll_) && workQ->TakeOwedRediscovery();
    if (rediscoverAll_ || owed) names.emplace_back(workQ->streamName());
  }
  rediscoverAll_ = false;
  for (const std::string& name : names) {
    TRACE(StreamsListener, Debug, "Enqueuing a DISCOVER_FOR_STREAM work item for %s", name);
    (void)listener_->RefreshTopicSubscriptions(env, DISCOVER_FOR_STREAM, name);
  }
}

void MetaServerHBWorkItem::HandleFailedHeartbeat(int err) {
  TRACE(StreamsListener, Debug, "Got a heartbeat error %d from server %p", err,
        static_cast<void*>(binding()));
  const int32_t missed = ++missedServerHB_;
  // Unknown to the meta server, the member has been dropped from its groups, and what it reads
  // may be another's already.
  if (err == ENOENT) {
    for (SubscrWorkQueue* workQ : streams_) listener_->DroppedFromGroup(workQ->streamName());
  }
  if (err != ENOENT && missed <= kMaxMissedHeartbeats) return;
  if (err == ENOENT || (missed - kMaxMissedHeartbeats) % 60 == 1) {
    TRACE(StreamsListener, Err,
          "Running full rediscovery because server %p sent err %d and missHBs %d",
          static_cast<void*>(binding()), err, missed);
  }
  rediscoverAll_ = true;
}

bool MetaServerHBWorkItem::ApplyHeartbeatAnswer(const HeartbeatResponse& resp) {
  TopicListMap updates;
  bool heard = true;
  for (const SubscriptionResponse& answer : resp.perstreamsubscrresp()) {
    const Fid fid = Fid::From(answer.fid());
    auto found = std::find_if(streams_.begin(), streams_.end(),
                              [&](SubscrWorkQueue* q) { return q->fid() == fid; });
    if (found == streams_.end()) {
      TRACE(StreamsListener, Err,
            "Tovrinserver sent subscription updates for an unknown stream. Fid %llu.%llu.%llu",
            FID_ARGS(fid));
      continue;
    }
    const std::string stream((*found)->streamName());
    if (answer.status() != 0) {
      TRACE(StreamsListener, Debug, "Got stream err %d on hb response for stream %s",
            answer.status(), stream);
      // A server that is not, or no longer, the stream's coordinator answers for it without its
      // group hearing of the member.
      heard = false;
      if (std::abs(answer.status()) == ENOENT) listener_->DroppedFromGroup(stream);
      (*found)->OweRediscovery();
      continue;
    }
    for (const TopicSubscription& sub : answer.subscriptions()) {
      std::string fullName = stream;
      fullName += ':';
      fullName += sub.topic();
      ListenerTopicEntry* topic = listener_->LookupTopic(fullName);
      if (topic == nullptr) continue;
      // A share the topic holds already, at this sequence or a later one, has its work item on
      // the queue: the meta server repeats a share at every heartbeat until it is acknowledged, so
      // while a callback holds the queue, an item for each repeat would pile up behind it.
      if (!topic->SetUpdateWorkItem(UpdateFrom(sub), sub.assignseqnum())) continue;
      // The update waits for its turn on the stream's queue; what it takes away is another
      // member's as soon as that member has been told of it.
      listener_->StopDeliveringWhatTheUpdateTakes(topic);
      topic->AcquireTopic();
      updates[stream].push_back(topic);
    }
  }
  if (!updates.empty()) listener_->EnqueueSubscriptionWorkItem(PROCESS_UPDATE, &updates);
  return heard;
}

}  // namespace vesk::fs

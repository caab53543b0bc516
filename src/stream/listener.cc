// The consumer's life: construction with its background threads, the heartbeat pass, waking a
// poll, closing and the deletion that follows.
#include "stream/listener.h"

#include <jni.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/guid.h"
#include "base/handle_registry.h"
#include "base/thread.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "client/user_database.h"
#include "security.pb.h"
#include "stream/feed_buffer.h"
#include "stream/listener_topic_entry.h"
#include "stream/message_fetcher.h"
#include "stream/subscription_work.h"
#include "trace/trace.h"

namespace vesk::fs {

namespace {

// A zero or negative period would make a background thread spin; it waits this long instead.
constexpr int64_t kMinBackgroundPeriodMs = 100;

// Zero and negative settings both become 100 ms, so -1 gives 100 while 5000 stays 5000. The loops
// below take their configured periods through here once, before their first turn.
int64_t BackgroundPeriod(int64_t periodMs) {
  return periodMs > 0 ? periodMs : kMinBackgroundPeriodMs;
}

// The thread's Java environment, attached as a daemon; null in a process without Java. A thread
// that cannot attach ends the process, as the write queue's do.
JNIEnv* AttachListenerThread() {
  // The null returned here without a Java VM is also what DetachListenerThread checks, so the two
  // pair up on a thread that was never attached.
  JavaVM* jvm = Settings().jvm;
  if (jvm == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  if (const jint err = jvm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr)) {
    fprintf(stderr, "Failed to attach TimeBasedFlusher to JVM, error %d\n", err);
    exit(EXIT_FAILURE);
  }
  return env;
}

void DetachListenerThread(JNIEnv* env) {
  if (JavaVM* jvm = Settings().jvm; jvm != nullptr && env != nullptr) jvm->DetachCurrentThread();
}

}  // namespace

// Every key with null bindings must hash to 0 whatever its client, because the equality below
// treats all such keys as one. The sum ignores order: the same bindings in another order share a
// hash but still compare unequal, which costs a collision and not a wrong match.
uint64_t RpcBindingsAndTulmClientHash(const RpcBindingsAndTulmClient* key) {
  if (key->bindings == nullptr) return 0;
  uint64_t hash = reinterpret_cast<uint64_t>(key->tulmclient);
  for (int32_t i = 0; i < key->numBindings; ++i)
    hash += reinterpret_cast<uint64_t>(key->bindings[i]);
  return hash;
}

bool RpcBindingsAndTulmClientEquals(const RpcBindingsAndTulmClient* a,
                                    const RpcBindingsAndTulmClient* b) {
  // With a null on either side the keys are equal just when both are null. This also keeps
  // std::equal away from a null array.
  if (a->bindings == nullptr || b->bindings == nullptr) return a->bindings == b->bindings;
  return a->tulmclient == b->tulmclient && a->numBindings == b->numBindings &&
         std::equal(a->bindings, a->bindings + a->numBindings, b->bindings);
}

uint64_t RpcBindingAndTulmClientHash(const RpcBindingAndTulmClient* key) {
  if (key->binding == nullptr) return 0;
  return reinterpret_cast<uint64_t>(key->binding) + reinterpret_cast<uint64_t>(key->tulmclient);
}

bool RpcBindingAndTulmClientEquals(const RpcBindingAndTulmClient* a,
                                   const RpcBindingAndTulmClient* b) {
  // Two null bindings match even under different clients, in step with the hash of 0 above. If one
  // alone is null, the comparison below finds the bindings different.
  if (a->binding == nullptr && b->binding == nullptr) return true;
  return a->tulmclient == b->tulmclient && a->binding == b->binding;
}

bool TovrinStringRefEq(StringRef a, StringRef b) { return a == b; }

// ---- Construction ----

ListenerImpl::ListenerImpl(const TovrinConfig* config, JNIEnv* env, jobject javaObj)
    : TovrinClient(config, kMagic, env),
      clientId_(this->config().clientId()),
      keyFormat_(&TovrinDefaults()),
      msgFetcherMap_(kMsgFetcherMapSz, RpcBindingsAndTulmClientHash,
                     RpcBindingsAndTulmClientEquals),
      subscrToFeedBufferMap_(kSubscrToFeedBufferMapSz, TovrinTopicFeed::FeedHashFunction,
                             TovrinTopicFeed::Equals),
      topicSubscriptions_(kTopicSubscriptionMapSz, TovrinStrRefHashFunction, TovrinStringRefEq),
      perStreamSubscrWorkQMap_(kPerStreamSubscrSz, TovrinStrRefHashFunction, TovrinStringRefEq),
      unknownTopics_(kUnknownTopicsSz, TovrinStrRefHashFunction, TovrinStringRefEq),
      perServerHBWorkItemMap_(kPerServerHBSz, RpcBindingAndTulmClientHash,
                              RpcBindingAndTulmClientEquals) {
  // A local reference would end with the native call that passed it in, so the consumer takes a
  // global one, which DeleteListenerImpl gives back.
  if (env != nullptr && javaObj != nullptr) javaObj_ = env->NewGlobalRef(javaObj);

  char guid[64] = {};
  GenerateGuidAsString(guid);
  listenerId_ = guid;
  TRACE(StreamsListener, Debug, "Set the listener id to %s", listenerId_);
  pid_ = getpid();
  StartThreads();
  if (clientId_.empty()) SetClientIdFromCredentials();
  TRACE(StreamsListener, Debug, "(client id %s) starting", clientId_);
}

// Fills in a missing client id with the name of the user whose uid is in the client's credentials.
// On either failure the id stays empty and construction goes on.
void ListenerImpl::SetClientIdFromCredentials() {
  TulmClient* client = GetDefaultTulmClient();
  if (client == nullptr) {
    TRACE(StreamsListener, Err, "invalid tulm client");
    return;
  }
  CredentialsMsg creds;
  if (const int err = client->AddCredentials(&creds)) {
    TRACE(StreamsListener, Err, "get creds failed, err:%lld", static_cast<long long>(err));
    return;
  }
  clientId_ = GetUserName(static_cast<int>(creds.uid()));
}

// The thread keeps a bare `this`, which stays valid because the destructor joins the thread before
// the members go. Without `attachToJava` the body gets a null environment, and the detach at the
// end then does nothing.
int ListenerImpl::StartListenerThread(const char* name, bool attachToJava,
                                      void (ListenerImpl::*body)(JNIEnv*), std::thread* thread) {
  return StartThread(
      name,
      [this, attachToJava, body] {
        JNIEnv* env = attachToJava ? AttachListenerThread() : nullptr;
        (this->*body)(env);
        DetachListenerThread(env);
      },
      thread);
}

// Each flag records that its thread exists, and the destructor joins by these flags. Joining a
// std::thread that never started would throw, so a new thread here needs both a flag and a join
// there.
void ListenerImpl::StartThreads() {
  // The flags are written before the threads run and read after they end.
  if (config().autoCommitEnabled()) {
    const int err =
        StartListenerThread("vesk-commit", true, &ListenerImpl::CursorAutoCommit, &autoCommitter_);
    autoCommitThreadEnabled_ = err == 0;
    if (err != 0)
      TRACE(StreamsListener, Err, "Could not start auto committer thread, err:%lld",
            static_cast<long long>(err));
  }
  if (const int err = StartListenerThread(
          "vesk-subrefresh", true, &ListenerImpl::RefreshTopicSubscriptionsLoop, &refreshMeta_)) {
    TRACE(StreamsListener, Err, "Could not start metadata refresher thread, err:%lld",
          static_cast<long long>(err));
  } else {
    refreshTopicMetaEnabled_ = true;
  }
  // Without a group id no heartbeat thread runs, and so no periodic pass sends refused
  // unsubscriptions again. The body gets a null environment, as it is started without Java.
  if (!config().groupId().empty()) {
    if (const int err = StartListenerThread("vesk-heartbeat", false,
                                            &ListenerImpl::HeartbeatToMetaserver, &heartbeater_)) {
      TRACE(StreamsListener, Err, "Could not start heartbeat thread, err:%lld",
            static_cast<long long>(err));
    } else {
      heartbeaterEnabled_ = true;
    }
  }
  if (const int err = StartListenerThread(
          "vesk-topicscan", true, &ListenerImpl::UnknownTopicRefresher, &unknownTopicRefresher_)) {
    TRACE(StreamsListener, Err, "Could not start unknownTopicRefresher, err:%lld",
          static_cast<long long>(err));
  } else {
    unknownTopicRefresherEnabled_ = true;
  }
}

// ---- Background threads ----

bool ListenerImpl::ConditionalWaitMSLockHeld(int64_t milliSeconds, CondVar& condvar) {
  // This is a single wait with no look at `closed_`, so it can return before the time is up. The
  // caller must check its own condition again afterwards.
  return condvar.WaitUntil(listenerMtx_, DeadlineAfter(std::chrono::milliseconds(milliSeconds)));
}

bool ListenerImpl::ConditionalWaitMS(int64_t milliSeconds, CondVar& condvar) {
  MutexLock lock(listenerMtx_);
  // The deadline is fixed once, so signals meant for others on the same variable do not stretch or
  // shorten the wait: a 1000 ms wait signalled at 300 ms goes on for the other 700. Only closing
  // ends it early, and a consumer already closed does not wait at all.
  const Deadline deadline = DeadlineAfter(std::chrono::milliseconds(milliSeconds));
  while (!closed_) {
    if (!condvar.WaitUntil(listenerMtx_, deadline)) return false;
  }
  return true;
}

// Waits before it commits, so the first commit comes one period after the start. The result is
// dropped because the next period commits again. A consumer closed during the wait leaves the loop
// without a last commit from here.
void ListenerImpl::CursorAutoCommit(JNIEnv* env) {
  const int64_t period = BackgroundPeriod(config().autoCommitIntervalMS());
  while (true) {
    ConditionalWaitMS(period, commitCV_);
    if (closed()) break;
    (void)CommitAll(env, true, nullptr);
  }
}

void ListenerImpl::HeartbeatToMetaserver(JNIEnv* /*env*/) {
  while (true) {
    // The pass comes before the wait, so the first one runs as soon as the thread starts, and
    // later ones follow about a second apart.
    Heartbeat();
    ConditionalWaitMS(kHeartbeatIntervalMs, genericCV_);
    MutexLock lock(listenerMtx_);
    if (closed_) break;
  }
}

void ListenerImpl::Heartbeat() {
  MutexLock lock(listenerMtx_);
  if (closed_) return;
  for (ServerIdToHBWorkItem::Iterator it(&perServerHBWorkItemMap_); it.IsValid(); it.Next()) {
    it.Value()->EnqueuHeartbeat();
  }
  // Kept unsubscriptions go out in the same pass, which limits a failing one to about one attempt
  // a second from this thread.
  SendUnsubscriptionRetries();
}

void ListenerImpl::SendUnsubscriptionRetries() {
  if (unsubscribeRetries_.empty()) return;
  TopicListMap retries;
  // Swapping leaves the member empty before anything is queued, so a retry that fails again is
  // collected in a fresh map and not in the one being sent.
  retries.swap(unsubscribeRetries_);
  for (auto& [stream, topics] : retries) {
    // A topic subscribed again has an entry of its own, whose subscription this would undo.
    std::erase_if(topics, [this](ListenerTopicEntry* topic) {
      // A name no longer in the topic map still has to be unsubscribed, so its entry stays.
      // Otherwise the entry is dropped from the list together with the reference that
      // RetryUnsubscription took for it.
      if (LookupTopic(topic->streamTopicName()) == nullptr) return false;
      topic->ReleaseTopic();
      return true;
    });
  }
  // One work item is made for each stream in the map, so a stream whose topics were all subscribed
  // again must leave it, or an item with no topics would be queued.
  std::erase_if(retries, [](const auto& entry) { return entry.second.empty(); });
  if (!retries.empty()) EnqueueSubscriptionWorkItem(UNSUBSCRIBE_TOPICS, &retries);
}

void ListenerImpl::RetryUnsubscription(const std::vector<ListenerTopicEntry*>& topics) {
  for (ListenerTopicEntry* topic : topics) {
    // The reference keeps the entry alive while it waits, even after it has left the topic map.
    // SendUnsubscriptionRetries passes it on or releases it, and the deletion releases what is
    // still kept.
    topic->AcquireTopic();
    unsubscribeRetries_[std::string(topic->streamName())].push_back(topic);
  }
}

void ListenerImpl::RefreshTopicSubscriptionsLoop(JNIEnv* env) {
  const int64_t period = BackgroundPeriod(config().maxMetadataAgeMillis());
  while (true) {
    {
      // Both locks are taken in the class's order and end with this block. The wait below takes
      // `listenerMtx_` itself, and Close needs both locks to get in between two refreshes.
      MutexLock subscription(subscriptionMtx_);
      MutexLock lock(listenerMtx_);
      if (closed_) break;
      TRACE(StreamsListener, Debug, "Calling DISCOVER_ALL on all streams");
      (void)RefreshTopicSubscriptions(env, DISCOVER_ALL, StringRef());
    }
    ConditionalWaitMS(period, genericCV_);
  }
}

void ListenerImpl::UnknownTopicRefresher(JNIEnv* env) {
  const int64_t period = BackgroundPeriod(config().unknownTopicsScanInterval());
  while (true) {
    // Unlike the subscription refresh, this loop waits first, so a topic that could not be found
    // is not looked for again at once.
    ConditionalWaitMS(period, genericCV_);
    if (closed()) break;
    ScanUnknownTopics(env);
  }
}

// ---- Application calls ----

void ListenerImpl::EnterCall() {
  MutexLock lock(listenerMtx_);
  ++callsInside_;
}

void ListenerImpl::LeaveCall() {
  MutexLock lock(listenerMtx_);
  LeaveCallLocked();
}

// The count drops before the test, so the last call to leave a closed consumer is the one that
// signals. While the consumer is open nobody waits for the count, and reaching zero means nothing.
void ListenerImpl::LeaveCallLocked() {
  // Signalled with the lock held: the deletion may free the variable as soon as it wakes.
  if (--callsInside_ == 0 && closed_) callsDoneCV_.SignalAll();
}

// The count is taken before the registry is asked, so the LeaveCall handed to it can never come
// first. On a refusal the count is given back here; left in place, it would keep the deletion
// waiting forever.
int ListenerImpl::EndHandle(const void* handle, const HandleKind& kind) {
  // One call of the consumer's own stands for the registry's calls, until the last of them leaves.
  EnterCall();
  const int err = CloseHandleWhenFree(handle, kind, [this] { LeaveCall(); });
  if (err != 0) LeaveCall();
  return err;
}

ListenerImpl::CallInside::CallInside(ListenerImpl* listener) : listener_(listener) {
  listener_->EnterCall();
}

ListenerImpl::CallInside::~CallInside() { listener_->LeaveCall(); }

void ListenerImpl::Wakeup() {
  MutexLock lock(listenerMtx_);
  if (closed_) {
    TRACE(StreamsListener, Err, "Wakeup failed as ListenerImpl is marked for close");
    return;
  }
  // The flag is set before the signal and under the lock, so a poll that wakes finds it, and one
  // that has not begun to wait yet does not miss it.
  wakeup_ = true;
  listenerFetchDataCv_.SignalAll();
}

// Signals at every step and not just at zero; the waits on this variable test their own condition
// again each time.
void ListenerImpl::DecNSubscrWorkItems() {
  --nSubscrWorkItems_;
  listenerGrpCV_.SignalAll();
}

// ---- Close and deletion ----

void ListenerImpl::WakeAllWaiters() {
  // Close calls this once `closed_` is set, and the destructor calls it again after dropping the
  // partitions. `callsDoneCV_` is not among these variables, since WaitForCallsAndWork wakes by
  // itself every 100 ms.
  for (ServerIdToMsgFetcher::Iterator it(&msgFetcherMap_); it.IsValid(); it.Next()) {
    MessageFetcher* fetcher = it.Value();
    fetcher->activefeedCV().SignalAll();
    fetcher->mainWI()->memClaimCV().SignalAll();
  }
  for (FetcherWorkItem* wi : pendingFetcherWIs_) wi->memClaimCV().SignalAll();
  commitCV_.SignalAll();
  genericCV_.SignalAll();
  listenerFetchDataCv_.SignalAll();
  listenerGrpCV_.SignalAll();
}

int ListenerImpl::Close(JNIEnv* env) {
  // Checked before any lock is taken: a rebalance callback runs under `subscriptionMtx_`, and
  // taking that again on the same thread would never return.
  if (int err = RefuseFromRebalanceCallback("Close")) return err;
  ListenerRebalanceCallback* callback = nullptr;
  {
    MutexLock subscription(subscriptionMtx_);
    MutexLock lock(listenerMtx_);
    if (closing_) return 0;
    // Set before the wait for commits lets `listenerMtx_` go. A second Close then returns 0 here,
    // so the deletion is started once.
    closing_ = true;
    // A commit under way, of another thread, ends first: the unsubscription frees the topics
    // that it reads once it has the lock again. Commits do not need the subscription's lock.
    while (commitsWriting_ > 0) commitCV_.Wait(listenerMtx_);
    // Marks the topics for dropping, and the refresh after it carries that out. Both must come
    // before `closed_` is set, since UnsubscribeInternal refuses a closed consumer with EINVAL.
    UnsubscribeInternal();
    (void)RefreshTopicSubscriptions(env, DISCOVER_CHANGELIST, StringRef());
    closed_ = true;
    // Taken out of the member under the lock but released after both locks are gone, because the
    // release may reach into the application.
    callback = std::exchange(rebalanceCallback_, nullptr);
  }
  ListenerRebalanceCallback::Release(callback, env);
  AwaitUnsubscriptions();

  MutexLock lock(listenerMtx_);
  WakeAllWaiters();
  // A commit whose callback calls Close ends after it, and so do the commits queued behind it,
  // whose jobs come after it and, the consumer closed, write nothing; the deletion waits for them.
  const bool onOwnCallback = commitCallbackOnThisThread == this;
  // If this thread is in the callback of a commit with two more queued behind it, three are
  // outstanding and the limit is 1 + 2 = 3, so Close does not wait for itself. On any other thread
  // the limit is 0 and all three must end. The queue's size is read anew at each turn.
  while (outstandingAsyncCommits_ >
         (onOwnCallback ? 1 + static_cast<int32_t>(asyncCommits_.size()) : 0)) {
    commitCV_.Wait(listenerMtx_);
  }
  // Let go before the deletion is started: from then on the consumer, this mutex included, can be
  // freed at any time, so nothing after the start may touch a member.
  lock.Unlock();

  // The deletion waits for helper round trips, heartbeats and subscription items, which run on
  // the write queue: waiting on one of its threads could take the last free one.
  if (StartDetachedThread("vesk-consclose", [this] { DeleteListenerImpl(this); }) != 0) {
    // If no thread can be made, the write queue runs the deletion after all, as the consumer would
    // otherwise never be freed.
    g_WriteQueue().ScheduleAsyncRequest([this](JNIEnv*) { DeleteListenerImpl(this); });
  }
  return 0;
}

void ListenerImpl::DeleteListenerImpl(ListenerImpl* listener) {
  JNIEnv* env = nullptr;
  // A write-queue thread keeps its own Java attachment, so its environment is just looked up and
  // must not be detached at the end. A thread made for the deletion attaches here and detaches
  // after the delete.
  const bool attached = WriteQueue::OnQueueThread();
  if (!attached) env = AttachListenerThread();
  if (attached) {
    if (JavaVM* jvm = Settings().jvm) jvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  }
  if (env != nullptr && listener->javaObj_ != nullptr) env->DeleteGlobalRef(listener->javaObj_);
  listener->javaObj_ = nullptr;
  delete listener;
  if (!attached) DetachListenerThread(env);
}

void ListenerImpl::WaitForCallsAndWork() {
  while (callsInside_ != 0 || outstandingAsyncCommits_ != 0) {
    // A poll that began to wait after Close's broadcast sees `closed_` at its next turn.
    listenerFetchDataCv_.SignalAll();
    // The limit of 100 ms makes the loop signal the polls again and read the count of asynchronous
    // commits again, even if nobody signals this variable.
    callsDoneCV_.WaitFor(listenerMtx_, std::chrono::milliseconds(100));
  }
}

// The order matters: application calls and commits leave first, then the background threads, then
// the partitions, whose removal lets the fetcher threads end. After that the fetchers, heartbeat
// items, topic entries and work queues can be freed, as what used them has stopped.
ListenerImpl::~ListenerImpl() {
  {
    MutexLock lock(listenerMtx_);
    WaitForCallsAndWork();
  }
  // The joins run without `listenerMtx_`, which these threads need in order to see `closed_` and
  // leave.
  if (autoCommitThreadEnabled_) autoCommitter_.join();
  if (refreshTopicMetaEnabled_) refreshMeta_.join();
  if (heartbeaterEnabled_) heartbeater_.join();
  if (unknownTopicRefresherEnabled_) unknownTopicRefresher_.join();

  {
    MutexLock lock(listenerMtx_);
    // The keys are copied first because removing a partition changes the map that the iterator
    // walks.
    std::vector<TovrinTopicFeed*> feeds;
    for (TopicFeedToFeedBuffer::Iterator it(&subscrToFeedBufferMap_); it.IsValid(); it.Next())
      feeds.push_back(it.Key());
    for (TovrinTopicFeed* feed : feeds) RemoveFeedFromSubcriptionMap(feed);
    WakeAllWaiters();
  }

  // The fetcher threads leave once every helper of theirs is idle. No fetcher starts once closed.
  std::vector<std::thread> fetcherThreads;
  {
    MutexLock lock(listenerMtx_);
    // Moved out under the lock and joined without it, since a fetcher thread takes the lock on its
    // way out.
    fetcherThreads.swap(fetcherThreads_);
  }
  for (std::thread& thread : fetcherThreads) {
    if (thread.joinable()) thread.join();
  }
  {
    MutexLock lock(listenerMtx_);
    std::vector<MessageFetcher*> fetchers;
    for (ServerIdToMsgFetcher::Iterator it(&msgFetcherMap_); it.IsValid(); it.Next())
      fetchers.push_back(it.Value());
    // The map's keys point into `fetcherKeys_`, and the fetchers point at the binding arrays those
    // keys own. So the map entries go first, then the fetchers, and the keys last.
    for (const auto& key : fetcherKeys_) msgFetcherMap_.Remove(key.get());
    for (MessageFetcher* fetcher : fetchers) delete fetcher;
    fetcherKeys_.clear();
    delete regexTopicSubscription_;
    regexTopicSubscription_ = nullptr;

    // A heartbeat queued or running still uses its item.
    while (true) {
      // A new iterator for each item, because waiting for its heartbeat lets the lock go and
      // removing it changes the map.
      ServerIdToHBWorkItem::Iterator it(&perServerHBWorkItemMap_);
      if (!it.IsValid()) break;
      MetaServerHBWorkItem* item = it.Value();
      while (item->hbEnqueued()) listenerGrpCV_.Wait(listenerMtx_);
      perServerHBWorkItemMap_.Remove(it.Key());
      delete item;
    }
    while (nSubscrWorkItems_ != 0) listenerGrpCV_.Wait(listenerMtx_);
    // Last, as an unsubscription refused after the close is kept to be sent again.
    ReleaseTopicEntriesAtDeletion();
    while (true) {
      StreamToSubscrWorkQ::Iterator it(&perStreamSubscrWorkQMap_);
      if (!it.IsValid()) break;
      SubscrWorkQueue* workQ = it.Value();
      perStreamSubscrWorkQMap_.Remove(it.Key());
      SubscrWorkQueue::DeleteWorkQueue(workQ);
    }
  }
  ReleaseMemForBufferList(GetFreedBuffers());
  CloseClient(nullptr);
  TRACE(StreamsListener, Debug, "Closed ListenerImpl %llu",
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  // An error that no poll has picked up still owns its partition handle, so it is freed here.
  for (TovrinTopicFeedErrorElem& elem : feedWithErrorList_) delete elem.topicFeed;
  feedWithErrorList_.clear();
  pendingFetcherWIs_.clear();
}

void ListenerImpl::ReleaseTopicEntriesAtDeletion() {
  std::vector<ListenerTopicEntry*> topics;
  for (TopicNameToTopic::Iterator it(&topicSubscriptions_); it.IsValid(); it.Next())
    topics.push_back(it.Value());
  for (ListenerTopicEntry* topic : topics) RemoveFromSubscriptionHashMap(topic);
  // The list is used again for the unknown topics; entries left in it from the first round would
  // be let go twice.
  topics.clear();
  for (TopicNameToTopic::Iterator it(&unknownTopics_); it.IsValid(); it.Next())
    topics.push_back(it.Value());
  for (ListenerTopicEntry* topic : topics) RemoveFromUnknownSubscriptionList(topic);
  // These are the references taken by RetryUnsubscription for topics whose unsubscription was
  // never sent again.
  for (auto& [stream, retries] : unsubscribeRetries_) {
    for (ListenerTopicEntry* topic : retries) topic->ReleaseTopic();
  }
  unsubscribeRetries_.clear();
}

}  // namespace vesk::fs

// The stream consumer behind the C and Java consumer interfaces: subscriptions in, polled
// messages and committed cursors out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/callback_scope.h"
#include "base/clock.h"
#include "base/hash_table.h"
#include "base/mutex.h"
#include "base/string_ref.h"
#include "client/jni_types.h"
#include "client/write_queue.h"
#include "stream/listener_callbacks.h"
#include "stream/topic_feed.h"
#include "stream/tovrin_client.h"
#include "table/scanner.h"

namespace vesk::fs {

class FeedBuffer;
struct HandleKind;
class FetcherWorkItem;
class ListenerResultSet;
class ListenerResultSetFeed;
class ListenerTopicEntry;
class MessageFetcher;
class MessageFetchResponse_FeedInfo;
class MetaServerHBWorkItem;
class RpcBinding;
class SubscrWorkQueue;
class TulmClient;
struct AsyncCommitWI;
struct CommitBatch;
struct CommitCtx;
struct RegexSubscription;
enum SubscriptionWorkItemType : int;

// Subscribed topic entries by stream name, each listed entry with one reference for the list.
using TopicListMap = std::map<std::string, std::vector<ListenerTopicEntry*>, std::less<>>;

// What a refresh of the subscription looks at.
enum DiscoveryType {
  DISCOVER_NONE = 0,
  DISCOVER_ALL = 1,
  DISCOVER_CHANGELIST = 2,
  DISCOVER_FOR_STREAM = 3,
};

// The server set of a message fetcher. Bindings live as long as the process, so fetchers are
// told apart by the bindings in their set, in order; every partition whose servers are not known
// yet shares the fetcher whose `bindings` is null, whatever its cluster. A lookup key points at
// the caller's array; the key a fetcher is stored under owns a copy, which the fetcher and its
// partitions point at.
struct RpcBindingsAndTulmClient {
  TulmClient* tulmclient = nullptr;
  RpcBinding* const* bindings = nullptr;
  int32_t numBindings = 0;
  std::vector<RpcBinding*> owned;
};
uint64_t RpcBindingsAndTulmClientHash(const RpcBindingsAndTulmClient* key);
bool RpcBindingsAndTulmClientEquals(const RpcBindingsAndTulmClient* a,
                                    const RpcBindingsAndTulmClient* b);

// The meta server a heartbeat item talks to, by identity of its binding.
struct RpcBindingAndTulmClient {
  TulmClient* tulmclient = nullptr;
  RpcBinding* binding = nullptr;
};
uint64_t RpcBindingAndTulmClientHash(const RpcBindingAndTulmClient* key);
bool RpcBindingAndTulmClientEquals(const RpcBindingAndTulmClient* a,
                                   const RpcBindingAndTulmClient* b);

// An error, or with -1 an end-of-partition marker, that the next poll reports for a partition.
// The element owns `topicFeed` until a poll hands it to its result set.
struct TovrinTopicFeedErrorElem {
  TovrinTopicFeed* topicFeed = nullptr;
  int32_t error = 0;
};
inline constexpr int32_t kEndOfPartitionReport = -1;

// A new handle of the same partition, made from its normalized full name so that its stream and
// topic names both read back; owns its strings.
TovrinTopicFeed* NewFeedCopy(TovrinTopicFeed* feed);

// The next-key function of a partition's scanner: the key after a message row's key.
char* TovrinScanNextKey(StringRef lastKey, size_t* nextKeyLength);

// The equality of the maps keyed by name.
bool TovrinStringRefEq(StringRef a, StringRef b);

using ServerIdToMsgFetcher =
    HashTable<const RpcBindingsAndTulmClient*, MessageFetcher*,
              uint64_t (*)(const RpcBindingsAndTulmClient*),
              bool (*)(const RpcBindingsAndTulmClient*, const RpcBindingsAndTulmClient*)>;
using TopicFeedToFeedBuffer = HashTable<TovrinTopicFeed*, FeedBuffer*>;
using TopicNameToTopic = HashTable<StringRef, ListenerTopicEntry*>;
using StreamToSubscrWorkQ = HashTable<StringRef, SubscrWorkQueue*>;
using ServerIdToHBWorkItem =
    HashTable<const RpcBindingAndTulmClient*, MetaServerHBWorkItem*,
              uint64_t (*)(const RpcBindingAndTulmClient*),
              bool (*)(const RpcBindingAndTulmClient*, const RpcBindingAndTulmClient*)>;

// One application consumer. It keeps the subscribed topics and their partitions, one FeedBuffer
// per consumed partition, one MessageFetcher (with a thread of its own) per server set that holds
// them, the subscription work queues and meta-server heartbeats of a consumer group, the buffer
// budget of its fetches, and its commits.
//
// Thread-safe. Locks, outermost first: `subscriptionMtx_` (changes of the subscription),
// `listenerMtx_` (everything else), then the client's `openStreamMutex_`. Every condition
// variable waits with `listenerMtx_`. The lock is let go around network calls and around every
// call into the application.
//
// Close is called once; it returns once the meta servers have taken the unsubscription (or
// kLeaveWait has passed), and the consumer is deleted on a thread of its own, after every
// application call still inside has left (a blocked poll returns 22) and every helper, heartbeat
// and subscription item has ended.
class ListenerImpl final : public TovrinClient {
 public:
  static constexpr int32_t kMagic = 0x33333333;
  static constexpr uint32_t kMsgFetcherMapSz = 127;
  static constexpr uint32_t kSubscrToFeedBufferMapSz = 127;
  static constexpr uint32_t kTopicSubscriptionMapSz = 127;
  static constexpr uint32_t kPerStreamSubscrSz = 127;
  static constexpr uint32_t kPerServerHBSz = 127;
  static constexpr uint32_t kUnknownTopicsSz = 127;
  static constexpr int64_t kHeartbeatIntervalMs = 1000;
  static constexpr int64_t kIdleFetcherSleepIntervalMs = 10000;
  // Poll waits: at most this long at a time, and with no time-out this long.
  static constexpr int64_t kMaxPollWaitMs = 100000;
  static constexpr int64_t kUnlimitedPollWaitMs = 10000;
  // The longest that Unsubscribe and Close wait for the meta servers to answer an unsubscription.
  // A process that exits once they return has told its group that it left, unless the meta server
  // did not answer by then; the group then gives up on the member's silence instead.
  static constexpr Duration kLeaveWait = std::chrono::seconds(5);
  // Reports beyond this many waiting drop end-of-partition markers.
  static constexpr size_t kMaxErrorListForEof = 100;

  // `config` may be null (the defaults) and is copied; `env` and `javaObj` are null for a C
  // caller. Threads that cannot start are logged and left out.
  ListenerImpl(const TovrinConfig* config, JNIEnv* env, jobject javaObj);

  // Ends the subscription and hands the consumer to its deletion. The caller must not use it
  // again; a second call while the first still runs returns at once. Waits for the unsubscription
  // as Unsubscribe does (AwaitUnsubscriptions). 0; EDEADLK (traced), the consumer going on, from
  // one of its rebalance callbacks (RebalanceCallbackScope).
  int Close(JNIEnv* env);
  // A poll that is blocked, or the next wait of one under way, returns EINTR. Forgotten when no
  // poll runs.
  void Wakeup();

  // Counts an application call from entry to return, so that the deletion waits for it. Every
  // public operation but Close holds one, and every poll result set from its making to its end.
  void EnterCall() EXCLUDES(listenerMtx_);
  void LeaveCall() EXCLUDES(listenerMtx_);
  void LeaveCallLocked() REQUIRES(listenerMtx_);

  // Ends `handle`, this consumer's handle of `kind` in the registry of handles, before a Close:
  // new calls are refused from here on, and the deletion waits until the registry has let the
  // last call that it let in go, including one that has not yet counted itself with EnterCall.
  // It does not wait for those calls itself: the Close that follows is what ends a poll that is
  // blocked. 0, or the registry's refusal, with which the consumer is left as it was.
  int EndHandle(const void* handle, const HandleKind& kind) EXCLUDES(listenerMtx_);
  class CallInside {
   public:
    explicit CallInside(ListenerImpl* listener);
    ~CallInside();
    CallInside(const CallInside&) = delete;
    CallInside& operator=(const CallInside&) = delete;

   private:
    ListenerImpl* const listener_;
  };

  // Marks this thread as inside a rebalance callback of the consumer. Those run under
  // `subscriptionMtx_`, which every change of the subscription and Close take first: such a call
  // from the callback would wait for itself, and for the heartbeats that need the lock too, so it
  // is refused with EDEADLK at once.
  using RebalanceCallbackScope = CallbackScope<ListenerImpl>;
  // EDEADLK, with one error line naming `call`, when this thread is inside a rebalance callback of
  // the consumer; else 0.
  int RefuseFromRebalanceCallback(const char* call) const;

  // ---- Poll, fetch scheduling and positions (listener_poll.cc, listener_fetch.cc) ----

  // 0, EINTR after Wakeup, or EINVAL once closed. `timeoutMs` 0 means no limit.
  int Poll(ListenerResultSet* resultSet, int64_t timeoutMs);
  // Offset 0 is the beginning of a partition and INT64_MAX its end. ENOENT, changing nothing,
  // when a partition is not consumed; otherwise the first failure.
  int Seek(TovrinTopicFeed** feeds, const int64_t* offsets, uint32_t numFeeds);
  // The next offset to read; ENOENT for a partition not consumed.
  int QueryPosition(TovrinTopicFeed* feed, int64_t* offset);
  int Pause(TovrinTopicFeed** feeds, uint32_t numFeeds);
  int Resume(TovrinTopicFeed** feeds, uint32_t numFeeds);
  // The last sequence number of the partition; no lock.
  int FindLastSeqNum(TovrinTopicFeed* feed, int32_t topicUniq, int64_t* seqNum);

  void PollLockHeld(ListenerResultSet* resultSet) REQUIRES(listenerMtx_);
  int AddScannedRow(ListenerResultSet* resultSet, ListenerResultSetFeed* resultFeed,
                    FeedBuffer* feed, ScannedRow* srow, bool* exceededMaxBufSizep);
  // With `listenerMtx_`: pause and resume the partitions that are consumed; others are skipped.
  void DisablePolling(TovrinTopicFeed** feeds, uint32_t numFeeds) REQUIRES(listenerMtx_);
  void EnablePolling(TovrinTopicFeed** feeds, uint32_t numFeeds) REQUIRES(listenerMtx_);
  void AddFeedToHasDataList(FeedBuffer* feed);
  void RemoveFeedFromHasDataList(FeedBuffer* feed);
  // With `listenerMtx_`: the poll stops handing out, or goes on handing out, messages of a
  // partition that another member may hold now (FeedBuffer::handedOn).
  void StopDelivering(FeedBuffer* feed) REQUIRES(listenerMtx_);
  void ResumeDelivering(FeedBuffer* feed) REQUIRES(listenerMtx_);
  // With `listenerMtx_`: the partitions of `topic` that its pending update takes away stop being
  // handed out now, before the update is applied.
  void StopDeliveringWhatTheUpdateTakes(ListenerTopicEntry* topic) REQUIRES(listenerMtx_);
  // With `listenerMtx_`: the meta server no longer counts the member in its group for
  // `streamName`, so every partition of that stream it reads may have gone to another member
  // (MarkCursorTakenOver).
  void DroppedFromGroup(StringRef streamName) REQUIRES(listenerMtx_);
  // With `listenerMtx_`: the member's meta server has not answered it for long enough that the
  // group may drop it soon, so the poll stops handing out the partitions of `streamName` that the
  // group hands out (FeedBuffer::unheardAtSeq).
  void StopDeliveringWhileUnheard(StringRef streamName) REQUIRES(listenerMtx_);
  // Takes over `topicFeed`, which it normalizes.
  void AddTopicFeedToFeedWithErrorList(TovrinTopicFeed* topicFeed, int32_t error);
  size_t numFeedWithErrors() const { return feedWithErrorList_.size(); }
  void AddToFreedBuffers(Scanner::BufferInfo* binfo);
  Scanner::BufferInfo* GetFreedBuffers();
  static void ReleaseMemForBufferList(Scanner::BufferInfo* bufList);
  // With `listenerMtx_`. True when the item got partitions and runs (or, a helper, is queued).
  bool CheckAndScheduleFetcherWI(FetcherWorkItem* wi) REQUIRES(listenerMtx_);
  // With `listenerMtx_`, for an item that holds its first reservation: fills it, makes the
  // reservation what its partitions' reply may take, and queues a helper that got partitions.
  // Returns as CheckAndScheduleFetcherWI does.
  bool FillReservedWI(FetcherWorkItem* wi) REQUIRES(listenerMtx_);
  // With `listenerMtx_`: gives bytes back to the budget (a negative amount charges it) and hands
  // freed room to waiting work items.
  void ReleaseBufferMemClaim(int64_t claimSzLeft) REQUIRES(listenerMtx_);
  // With `listenerMtx_`: counts bytes that came beyond a reservation. Use only grows, so no waiting
  // item is let go.
  void ChargeBufferMem(int64_t bytes) REQUIRES(listenerMtx_) { curBufferMemoryInUse_ += bytes; }
  bool ScheduleMessageFetcherHelper(MessageFetcher* fetcher) REQUIRES(listenerMtx_);
  // With `listenerMtx_`: the fetcher of the server set, made and started when missing; null once
  // the consumer is closed.
  MessageFetcher* LookupAndCreate(RpcBinding* const* bindings, int32_t numBindings,
                                  TulmClient* tulmclient);
  // With `listenerMtx_` and `openStreamMutex_`: the partition that a server named to `asked`
  // but that another fetcher holds, with that fetcher in `owner`; null when none does.
  FeedBuffer* LookupFeedInOtherFetchers(const MessageFetcher* asked,
                                        const MessageFetchResponse_FeedInfo& info,
                                        MessageFetcher** owner)
      REQUIRES(listenerMtx_, openStreamMutex());
  // With `listenerMtx_`: a round trip of `failed` went without its reply, which may have carried
  // the news of partitions parked by any fetcher of its cluster: a server tells whichever fetcher
  // asks it next of a partition parked on any container that it holds a copy of, and tells it
  // once. Every partition parked by a fetcher of that cluster is scanned again.
  void RescanParkedFeedsOfCluster(const MessageFetcher* failed) REQUIRES(listenerMtx_);
  // Round trips that failed so far; an idle word in the reply of a request filled before the last
  // of them is not trusted. With `listenerMtx_`.
  uint64_t fetchFailures() const { return fetchFailures_; }
  // With `listenerMtx_`; null when there is none.
  MessageFetcher* LookupFetcher(RpcBinding* const* bindings, int32_t numBindings,
                                TulmClient* tulmclient);
  void FetchData(RpcBinding* const* bindings, int32_t numBindings, TulmClient* tulmclient);
  // The body of a fetcher's thread: FetchData until the consumer closes.
  static void FetcherThread(MessageFetcher* fetcher);
  void FetcherMessageFetchCB(JNIEnv* env, FetcherWorkItem* wi);
  // Without `listenerMtx_`: rescans the partitions of a failed round trip (linked through their
  // `fnext_`) and moves each to the fetcher of the servers that hold it.
  void RetryFeedsAndMoveToCorrectFetcher(FetcherWorkItem* wi, FeedBuffer* retryScanList);
  int64_t curBufferMemoryInUse() const { return curBufferMemoryInUse_; }

  // ---- Offset commits and cursor rows (listener_commit.cc) ----

  // A callback runs (and is deleted) on every path but an asynchronous one that was queued, which
  // calls it when the commit has run. A commit of given partitions gives ENOENT, unless a write
  // failed first, when one of them is not consumed here; the others are committed. A synchronous
  // commit lands after the asynchronous ones made before it, unless `afterAsync` is false (the
  // revoke, which may hold `subscriptionMtx_` while a commit's callback waits for it).
  int CommitAll(JNIEnv* env, bool sync, ListenerCommitCallback* callback, bool afterAsync = true);
  int CommitFeeds(JNIEnv* env, TovrinTopicFeed** feeds, const int64_t* offsets, uint32_t numFeeds,
                  bool sync, ListenerCommitCallback* callback);
  // With `listenerMtx_`, which it lets go while rows are written. Takes over one reference on
  // each FeedBuffer given; null entries (partitions not consumed) are skipped and make the
  // result ENOENT when nothing else failed. `chosen` is the commit's place in the order of
  // choosing: 0 for one chosen now, else what an asynchronous commit was given when it was made.
  int Commit(JNIEnv* env, FeedBuffer** feedBuf, const int64_t* offsets, uint32_t numFeeds,
             bool sync, ListenerCommitCallback* callback, uint64_t chosen = 0)
      REQUIRES(listenerMtx_);
  // 0, ENOENT, EINVAL, ENOMSG when no cursor is stored, or the read's error.
  int FetchCursor(TovrinTopicFeed* feed, int32_t topicUniq, int64_t* offset);
  // With `listenerMtx_`, which it may let go: the offset a starting partition reads from.
  int GetStartOffset(FeedBuffer* feed, int64_t* offset) REQUIRES(listenerMtx_);
  // With `listenerMtx_`, which it lets go: a group member that starts a partition the group gave
  // it, where the group keeps no cursor, records that start as the group's cursor before it reads,
  // whatever its reset policy, or takes the cursor of a member that did so first. So the member
  // that gets the partition next finds a cursor that is never ahead of what this one read, however
  // late this one commits. EAGAIN when the start could not be recorded or the other member's cursor
  // could not be read; a member that may not write cursors starts where it would have without.
  int ClaimStartCursor(FeedBuffer* feed, int64_t* offset) REQUIRES(listenerMtx_);
  // With `listenerMtx_`, which it lets go: the partition's last sequence number, asked again
  // because the first question went unanswered. EINVAL when the partition was dropped meanwhile.
  int MeasureEnd(FeedBuffer* feed) REQUIRES(listenerMtx_);
  // With `listenerMtx_`, which it lets go: reads the partition's topic row as the topic's first
  // look, which an earlier read left untaken.
  int TakeFirstLook(FeedBuffer* feed) REQUIRES(listenerMtx_);
  // With `listenerMtx_`, which it lets go while `ask` asks the servers, holding the partition
  // meanwhile: false when the partition was dropped in that time, and `ask`'s answer is void.
  template <typename Ask>
  [[nodiscard]] bool AskWithoutLock(FeedBuffer* feed, Ask ask) REQUIRES(listenerMtx_);
  // EAGAIN: the partition waits for the fetcher's next turn to learn its start; the first such
  // failure `err` of the partition is reported through a poll.
  int StartNotKnownYet(FeedBuffer* feed, int err) REQUIRES(listenerMtx_);
  int QueryCommitted(TovrinTopicFeed* feed, int64_t* offset);
  // The topic's incarnation and, when `updateSeqNum` is given, its change counter.
  int FetchTopicUniq(TovrinTopicFeed* feed, int32_t* topicUniqp, int64_t* updateSeqNum);
  int32_t outstandingAsyncCommits() const { return outstandingAsyncCommits_; }

  // ---- Subscriptions and assignment (listener_subscribe.cc) ----

  // Full topic names, stream path, ':' and topic. Invalid names are skipped. EINVAL once closed
  // or after a subscription of partitions or (unless it comes from the pattern scan) a pattern.
  // The pattern scan holds both locks and passes `fromRegexSubscription`.
  int SubscribeTopics(JNIEnv* env, const char* const* streamTopics, uint32_t nTopics,
                      ListenerRebalanceCallback* callback, bool fromRegexSubscription = false);
  // A full name whose topic part is a regular expression over topic names of that stream.
  int SubscribeRegex(JNIEnv* env, const char* regexTopic, ListenerRebalanceCallback* callback);
  // Explicit partitions; no group, no rebalance callback.
  int SubscribeFeeds(JNIEnv* env, TovrinTopicFeed* const* feeds, uint32_t nFeeds);
  // Drops the subscription and, in a group, waits as AwaitUnsubscriptions does.
  int Unsubscribe(JNIEnv* env);
  // Without the consumer's locks: until the meta servers have taken every unsubscription queued,
  // sending those refused again a heartbeat later, for kLeaveWait at most, so that a program that
  // exits next has told its group. On a write-queue thread, such as an asynchronous commit's
  // callback, it does not wait: the unsubscriptions need a thread of that queue.
  void AwaitUnsubscriptions() EXCLUDES(listenerMtx_);
  // With both locks: marks every topic for dropping and forgets the pattern. EINVAL once closed.
  int UnsubscribeInternal();
  // With both locks: turns the subscription into partitions. `streamName` counts only for
  // DISCOVER_FOR_STREAM.
  int RefreshTopicSubscriptions(JNIEnv* env, DiscoveryType discoveryType, StringRef streamName)
      REQUIRES(listenerMtx_);
  // With both locks; lets `listenerMtx_` go while rows are read.
  void ScanUnknownTopics(JNIEnv* env);

  // With `listenerMtx_` (and `subscriptionMtx_` on every path that has it); both let
  // `listenerMtx_` go around the callback. Partitions already consumed are skipped, but the
  // assign callback gets the whole list.
  int SubscribeLockHeld(JNIEnv* env, TovrinTopicFeed* const* feeds, uint32_t nFeeds,
                        ListenerTopicEntry* parentTopic, ListenerRebalanceCallback* callback)
      REQUIRES(listenerMtx_);
  // With a callback, every position is committed before the revoke callback runs.
  int UnsubscribeLockHeld(JNIEnv* env, TovrinTopicFeed* const* feeds, uint32_t nFeeds,
                          ListenerRebalanceCallback* callback) REQUIRES(listenerMtx_);
  // With `listenerMtx_`: the partitions stop being fetched while the meta server is told.
  void MarkFeedForUnsubscribe(TovrinTopicFeed* const* feeds, uint32_t nFeeds);
  // With `listenerMtx_`. `startSeqNum` may be null.
  int CreateNewFeedBuffer(TovrinTopicFeed* feed, ListenerTopicEntry* parentTopic,
                          const int64_t* startSeqNum, FeedBuffer** feedBufferp);
  void AddFeedBufferToSubscriptionMap(FeedBuffer* feedBuffer, const int64_t* startSeqNum);
  void RemoveFeedFromSubcriptionMap(TovrinTopicFeed* feed);
  void RemoveFeedFromMessageFetcherMap(FeedBuffer* feedBuffer);

  // The topic map and the list of topics that could not be found; with `listenerMtx_`.
  void AddToSubscriptionHashMap(ListenerTopicEntry* topic);
  void RemoveFromSubscriptionHashMap(ListenerTopicEntry* topic);
  ListenerTopicEntry* LookupTopic(StringRef streamTopicName);
  void AddToUnknownSubscriptionList(ListenerTopicEntry* topic);
  void RemoveFromUnknownSubscriptionList(ListenerTopicEntry* topic);

  // With `listenerMtx_`: one work item per stream of the map, which it consumes.
  void EnqueueSubscriptionWorkItem(SubscriptionWorkItemType type, TopicListMap* topicListMap);
  // With `listenerMtx_`: the unsubscription of these topics failed; the heartbeat thread sends it
  // again (once a second, while it fails), or a close or unsubscribe that waits for it, unless the
  // topic is subscribed again meanwhile. Each topic gets one more reference until then.
  void RetryUnsubscription(const std::vector<ListenerTopicEntry*>& topics) REQUIRES(listenerMtx_);
  // Queues the unsubscriptions kept by RetryUnsubscription.
  void SendUnsubscriptionRetries() REQUIRES(listenerMtx_);
  // With `listenerMtx_`: registers the stream with the heartbeats of its current meta server.
  void UpdateStreamHeartbeatWI(SubscrWorkQueue* workQ);
  // With `listenerMtx_`: the item's last stream left. It leaves the map; a heartbeat still queued
  // or running deletes it as it ends.
  void RemoveHeartbeatWI(MetaServerHBWorkItem* wi);
  bool isGroupManaged() const;
  // The helpers of the subscription calls; with both locks.
  // A subscribe call's checks and topic entries, without the refresh.
  int AddSubscribedTopics(const char* const* streamTopics, uint32_t nTopics,
                          bool fromRegexSubscription);
  void ReplaceRebalanceCallback(JNIEnv* env, ListenerRebalanceCallback* callback);
  void RefreshMetadataFromServer(JNIEnv* env, TopicListMap* subscrMap) REQUIRES(listenerMtx_);
  void ApplyTopicMetadata(JNIEnv* env, ListenerTopicEntry* topic, const TovrinTopicMetaEntry& row,
                          int err) REQUIRES(listenerMtx_);
  // Without `listenerMtx_`: the last sequence of each partition of `row` that the topic does not
  // hold yet (`held`), for a consumer that starts at the end.
  void ReadLastSeqNums(TovrinStreamInfo* sinfo, const ListenerTopicEntry* topic,
                       const std::vector<int32_t>& held, TovrinTopicMetaEntry* row);
  // Without `listenerMtx_`: the topic's metadata row, for a group member's first look at a topic
  // whose partitions the meta server hands out.
  int ReadTopicRow(const ListenerTopicEntry* topic, TovrinTopicMetaEntry* row);
  // Stops every partition of the topic and forgets its incarnation.
  void StopAndResetTopic(JNIEnv* env, ListenerTopicEntry* topic) REQUIRES(listenerMtx_);
  // Starts every partition of the topic; a failure stops them all again.
  void StartTopicFeeds(JNIEnv* env, ListenerTopicEntry* topic) REQUIRES(listenerMtx_);
  void FetchTopicsForRegexAndSubscribe(RegexSubscription* regex);
  // Only rows whose key matches `regexToUse` come back.
  static void SetRegexFilter(Scanner* scanner, StringRef regexToUse);
  // Reads the topic-metadata rows of a stream one at a time, only those whose key matches
  // `pattern` unless it is empty, and hands each with its topic name to `visit`, whose first
  // non-zero result ends the scan. Returns that result, the scanner's read error, or its setup
  // error, which `setupFailed` tells apart.
  int ScanTopicMetaRows(
      TovrinStreamInfo* sinfo, StringRef pattern, bool* setupFailed,
      const std::function<int(const ScannedRow& row, StringRef topicName)>& visit);

  // ---- Subscription and topic queries (listener_queries.cc) ----

  // These take only `listenerMtx_`, so that a rebalance callback may ask them. Arrays are made
  // with new[], each string too; the caller frees them with delete[] and the handles with delete.
  // `topicNameSizes` may be null.
  int GetSubscriptionList(JNIEnv* env, char*** topicNames, int32_t** topicNameSizes,
                          uint32_t* topicNamesSz);
  int GetAssignmentList(JNIEnv* env, TovrinTopicFeed*** topicFeed, uint32_t* nFeeds);
  // The topics of a stream, all of them or those that a pattern in the name matches, with their
  // numbers of partitions. A null name or one without a leading '/' uses the default stream.
  int GetTopicsFromStream(JNIEnv* env, const char* streamNameInput, char*** topics,
                          int32_t** topicsSizes, int32_t** numPartitions, uint32_t* numTopics);
  // The number of partitions, -1 for an invalid name, or the negated error.
  int32_t FeedCount(StringRef streamTopicName);

  // ---- Subscription work and heartbeats (subscription_work.cc) ----

  // Subscription items and retired heartbeats still queued or running; the deletion waits for 0.
  int32_t nSubscrWorkItems() const { return nSubscrWorkItems_; }
  // An unsubscription item was queued, and has had its answer or failed (or never ran).
  void UnsubscriptionQueued() REQUIRES(listenerMtx_) { ++unsubscriptionsUnanswered_; }
  void UnsubscriptionEnded() REQUIRES(listenerMtx_);

  // ---- State for the consumer's parts ----

  void LockListener() ACQUIRE(listenerMtx_) { listenerMtx_.Lock(); }
  void UnlockListener() RELEASE(listenerMtx_) { listenerMtx_.Unlock(); }
  void LockSubscription() ACQUIRE(subscriptionMtx_) { subscriptionMtx_.Lock(); }
  void UnlockSubscription() RELEASE(subscriptionMtx_) { subscriptionMtx_.Unlock(); }
  Mutex& listenerMtx() RETURN_CAPABILITY(listenerMtx_) { return listenerMtx_; }
  Mutex& subscriptionMtx() RETURN_CAPABILITY(subscriptionMtx_) { return subscriptionMtx_; }
  CondVar& listenerFetchDataCv() { return listenerFetchDataCv_; }
  CondVar& genericCV() { return genericCV_; }
  CondVar& commitCV() { return commitCV_; }
  CondVar& listenerGrpCV() { return listenerGrpCV_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  StringRef listenerId() const { return listenerId_; }
  // The configured client id, or the name of the calling user.
  StringRef clientId() const { return clientId_; }
  pid_t pid() const { return pid_; }
  jobject getJavaObject() const { return javaObj_; }
  ListenerRebalanceCallback* getCallbackObject() const { return rebalanceCallback_; }
  void IncNSubscrWorkItems() { ++nSubscrWorkItems_; }
  void DecNSubscrWorkItems();
  void IncNumAllocatedFeedbuffers() { ++numAllocatedFeedbuffers_; }
  void DecNumAllocatedFeedbuffers() { --numAllocatedFeedbuffers_; }
  int32_t numAllocatedFeedbuffers() const { return numAllocatedFeedbuffers_; }
  const TovrinKeyFormat& listenerKeyFormat() const { return keyFormat_; }
  bool firstPollPending() const { return firstPollPending_; }
  void setFirstPollPending() { firstPollPending_ = true; }

  // Waits on `condvar` with `listenerMtx_` (taken here) for at most `milliSeconds`, unless the
  // consumer is closed. Returns false once the time is up.
  bool ConditionalWaitMS(int64_t milliSeconds, CondVar& condvar) EXCLUDES(listenerMtx_);
  bool ConditionalWaitMSLockHeld(int64_t milliSeconds, CondVar& condvar) REQUIRES(listenerMtx_);
  // The heartbeat thread's pass: every heartbeat item queues one heartbeat.
  void Heartbeat() EXCLUDES(listenerMtx_);

  // The maps, for the consumer's parts; all under `listenerMtx_`.
  ServerIdToMsgFetcher* msgFetcherMap() { return &msgFetcherMap_; }
  TopicFeedToFeedBuffer* subscrToFeedBufferMap() { return &subscrToFeedBufferMap_; }
  TopicNameToTopic* topicSubscriptions() { return &topicSubscriptions_; }
  TopicNameToTopic* unknownTopics() { return &unknownTopics_; }
  StreamToSubscrWorkQ* perStreamSubscrWorkQMap() { return &perStreamSubscrWorkQMap_; }
  ServerIdToHBWorkItem* perServerHBWorkItemMap() { return &perServerHBWorkItemMap_; }

 private:
  friend class CallInside;

  ~ListenerImpl() override;

  void StartThreads();
  // Runs `body` on a thread of its own, attached to the Java VM first when `attachToJava`.
  // Returns 0 or the error of the thread's creation.
  int StartListenerThread(const char* name, bool attachToJava, void (ListenerImpl::*body)(JNIEnv*),
                          std::thread* thread);
  void CursorAutoCommit(JNIEnv* env);
  void RefreshTopicSubscriptionsLoop(JNIEnv* env);
  void HeartbeatToMetaserver(JNIEnv* env);
  void UnknownTopicRefresher(JNIEnv* env);
  // Lets go of the topic entries that are still listed.
  void ReleaseTopicEntriesAtDeletion() REQUIRES(listenerMtx_);
  void SetClientIdFromCredentials();
  // Waits for what still runs inside the consumer and deletes it; on a thread of its own, since
  // it waits for work that needs the write queue's threads.
  static void DeleteListenerImpl(ListenerImpl* listener);
  void WaitForCallsAndWork() REQUIRES(listenerMtx_);
  // Wakes every wait that must see `closed_`.
  void WakeAllWaiters() REQUIRES(listenerMtx_);

  // The poll with the lock held; hands the buffers it emptied to the caller.
  int PollUntilDone(ListenerResultSet* resultSet, int64_t timeoutMs, Scanner::BufferInfo** emptied)
      EXCLUDES(listenerMtx_);
  void MoveErrorListToResultSet(ListenerResultSet* resultSet) REQUIRES(listenerMtx_);
  // One partition's turn in a poll; `*freedBytes` gathers what emptied buffers held.
  void ServeFeed(ListenerResultSet* resultSet, FeedBuffer* fb, int64_t* freedBytes,
                 bool* bufferFull) REQUIRES(listenerMtx_);
  void ReportEndOfPartition(FeedBuffer* fb) REQUIRES(listenerMtx_);
  // Pauses or resumes, at its fetcher, each given partition that is consumed.
  void SetPolling(TovrinTopicFeed** feeds, uint32_t numFeeds,
                  void (MessageFetcher::*change)(FeedBuffer*)) REQUIRES(listenerMtx_);
  int CommitAllToServer(JNIEnv* env, bool sync, ListenerCommitCallback* callback, bool afterAsync);
  int CommitAllToMemory(JNIEnv* env, ListenerCommitCallback* callback);
  int CommitFeedsToServer(JNIEnv* env, TovrinTopicFeed** feeds, const int64_t* offsets,
                          uint32_t numFeeds, bool sync, ListenerCommitCallback* callback);
  int CommitFeedsToMemory(JNIEnv* env, TovrinTopicFeed** feeds, const int64_t* offsets,
                          uint32_t numFeeds, ListenerCommitCallback* callback);
  // With `listenerMtx_`, which it may let go: waits until the asynchronous commits made so far
  // have ended, so that a synchronous commit lands after them.
  void WaitForEarlierAsyncCommits() REQUIRES(listenerMtx_);
  // Queues the job that writes `wi`; the job deletes it.
  void QueueAsyncCommit(AsyncCommitWI* wi) REQUIRES(listenerMtx_);
  // Writes one asynchronous commit, calls it back and queues the job of the one waiting after it;
  // the consumer may be gone once it returns.
  void ProcessAsynCommitRequests(JNIEnv* env, AsyncCommitWI* wi) EXCLUDES(listenerMtx_);
  // Writes one stream's cursor rows with the lock let go; returns the first row's failure, ESTALE
  // for a refused condition.
  int WriteCommitBatch(CommitBatch* batch) REQUIRES(listenerMtx_);
  // The end of one row: the committed offset moves only when the row was written.
  void CursorCommitClbk(CommitCtx* ctx, int putErr) REQUIRES(listenerMtx_);
  // Another member may have read `feed`'s partition and committed past the member's position:
  // the partition stops being handed out, and an assignment that gives it back starts it at the
  // group's cursor. False, changing nothing, for a partition the group does not hand out.
  bool MarkCursorTakenOver(FeedBuffer* feed) REQUIRES(listenerMtx_);
  // A commit of `feed` was refused as written at an older assignment than the cursor's: the
  // partition's cursor is taken over, and its stream asks the meta server what the member holds.
  void HandedOnByRefusal(FeedBuffer* feed) REQUIRES(listenerMtx_);

  jobject javaObj_ = nullptr;  // The consumer's own global reference, or null.
  std::string clientId_;
  ListenerRebalanceCallback* rebalanceCallback_ = nullptr;
  std::string listenerId_;
  pid_t pid_ = 0;
  std::thread autoCommitter_;
  bool autoCommitThreadEnabled_ = false;
  int32_t outstandingAsyncCommits_ = 0;
  // Calls of Commit past their check, on any thread. Each lets `listenerMtx_` go for its turn and
  // its writes and reads its partitions' topics after them, so Close waits for them before the
  // unsubscription frees those topics.
  int32_t commitsWriting_ GUARDED_BY(listenerMtx_) = 0;
  // Asynchronous commits waiting for the one being written, in the order made. One write-queue job
  // at a time writes one of them, and its end queues the next one's, so that a later commit of a
  // partition never lands before an earlier one; `asyncCommitRunning_` while such a job is queued
  // or runs.
  std::deque<AsyncCommitWI*> asyncCommits_;
  bool asyncCommitRunning_ = false;
  // Asynchronous commits made and ended, under `listenerMtx_`; they end in the order made.
  uint64_t asyncCommitsMade_ = 0;
  uint64_t asyncCommitsEnded_ = 0;
  // Commits write their cursors one at a time, in the order they chose them, each to its end: a
  // commit whose write lost its reply reads its cursors back, and a later commit of the member
  // landing meanwhile would read as its own write never having landed. A starting partition reads
  // or records its cursor in a turn of its own too: a commit landing while that read is out would
  // otherwise have its offset replaced by the older cursor read. Under `listenerMtx_`;
  // `commitTurnCV_` is signalled as each turn ends.
  class CommitTurn;
  uint64_t commitTurnsTaken_ = 0;
  uint64_t commitTurnsEnded_ = 0;
  CondVar commitTurnCV_;
  // The turns follow the choosing but for an asynchronous commit, which chose when it was made
  // and takes its turn when it runs: a commit on a write-queue thread (before a leave, at a
  // revoke, from a callback) does not wait for it, and may write first. Each commit is numbered
  // as it chooses, and a partition that a later-chosen commit may have written is left to it.
  uint64_t commitsChosen_ = 0;
  TovrinKeyFormat keyFormat_;
  Mutex subscriptionMtx_;
  Mutex listenerMtx_;
  CondVar commitCV_;
  CondVar genericCV_;
  std::thread refreshMeta_;
  bool refreshTopicMetaEnabled_ = false;
  CondVar listenerFetchDataCv_;
  int32_t totalOutstandingCommits_ = 0;
  ServerIdToMsgFetcher msgFetcherMap_;
  TopicFeedToFeedBuffer subscrToFeedBufferMap_;
  TopicNameToTopic topicSubscriptions_;
  RegexSubscription* regexTopicSubscription_ = nullptr;
  StreamToSubscrWorkQ perStreamSubscrWorkQMap_;
  int32_t nSubscrWorkItems_ = 0;
  bool hasTopicSubscr_ = false;
  bool hasFeedSubscr_ = false;
  bool hasRegexSubscr_ = false;
  std::thread heartbeater_;
  bool heartbeaterEnabled_ = false;
  CondVar listenerGrpCV_;
  std::thread unknownTopicRefresher_;
  bool unknownTopicRefresherEnabled_ = false;
  TopicNameToTopic unknownTopics_;
  // Unsubscription items queued whose request has not yet had its answer; AwaitUnsubscriptions
  // waits on `listenerGrpCV_` for 0.
  int32_t unsubscriptionsUnanswered_ = 0;
  // Topics whose unsubscription is to be sent again, by stream, each with one reference.
  TopicListMap unsubscribeRetries_;
  ServerIdToHBWorkItem perServerHBWorkItemMap_;
  // Written under `listenerMtx_`; fetcher threads read it without.
  std::atomic<bool> closed_ = false;
  bool closing_ = false;  // Close has begun.
  bool wakeup_ = false;
  int64_t curBufferMemoryInUse_ = 0;
  uint64_t fetchFailures_ = 0;
  int32_t numAllocatedFeedbuffers_ = 0;
  std::deque<FetcherWorkItem*> pendingFetcherWIs_;
  Scanner::BufferInfo* freedBuffers_ = nullptr;
  FeedBuffer* hasDataHead_ = nullptr;
  FeedBuffer* hasDataTail_ = nullptr;
  bool firstPollPending_ = true;
  std::vector<TovrinTopicFeedErrorElem> feedWithErrorList_;
  // One thread per fetcher, and the fetchers' map keys; joined and freed by the deletion.
  std::vector<std::thread> fetcherThreads_;
  std::vector<std::unique_ptr<RpcBindingsAndTulmClient>> fetcherKeys_;
  // Application calls inside (CallInside); the deletion waits on `callsDoneCV_` until none is,
  // and until every asynchronous commit has ended.
  int32_t callsInside_ = 0;
  CondVar callsDoneCV_;
  // The consumer whose asynchronous commit calls back on this thread, or null.
  static inline thread_local ListenerImpl* commitCallbackOnThisThread = nullptr;
};

}  // namespace vesk::fs

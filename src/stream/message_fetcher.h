// The consumer's fetcher for one server set: it batches the scans of the partitions those servers
// hold into message fetch calls, up to 16 in flight, and parks partitions that the servers report
// idle until they report new messages.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/hash_table.h"
#include "base/iov.h"
#include "base/mutex.h"
#include "client/write_queue.h"
#include "security.pb.h"
#include "stream/stream_keys.h"
#include "tovrinserver.pb.h"

namespace vesk::fs {

class FeedBuffer;
class Inode;
class ListenerImpl;
class MessageFetcher;
class RpcBinding;
class ScanResponse;
class TovrinClient;
class TovrinTopicFeed;
class TulmClient;
struct ScannedRow;
class Arena;

// One of a fetcher's round-trip slots: the main item (on the fetcher thread, a long poll) or a
// helper (on the write queue). Its request and response are reused for every round trip.
class FetcherWorkItem {
 public:
  FetcherWorkItem() = default;
  FetcherWorkItem(const FetcherWorkItem&) = delete;
  FetcherWorkItem& operator=(const FetcherWorkItem&) = delete;

  // Ends a round trip: the reservation less what went into partition buffers goes back to the
  // consumer's budget, and the item is empty again. With `listenerMtx_`.
  void ReleaseMem();
  // Counts the rows that came beyond the reservation against the budget at once, so that a poll
  // never hands out bytes that the budget does not hold yet: a round trip may go on for long (its
  // rescans) after its first rows are out. With `listenerMtx_`.
  void ChargeRowsBeyondReservation();

  MessageFetcher* fetcher() const { return fetcher_; }
  bool helper() const { return helper_; }
  int32_t numFeeds() const { return numFeeds_; }
  FeedBuffer* feedList() const { return feedList_; }
  int32_t memRsvd() const { return memRsvd_; }
  // What the filled item's reply may take once its rows are decoded (MessageFetcher::MemNeededFor).
  int64_t MemNeeded() const;
  void set_memRsvd(int32_t bytes) { memRsvd_ = bytes; }
  int32_t claimUsed() const { return claimUsed_; }
  void AddClaimUsed(int32_t bytes) { claimUsed_ += bytes; }
  CondVar& memClaimCV() { return memClaimCV_; }
  uint64_t prevNotificationThreadSeq() const { return prevNotificationThreadSeq_; }
  MessageFetchRequest* req() const { return req_; }
  MessageFetchResponse* resp() const { return resp_; }
  IovArray& iovArray() { return iovArray_; }

  // The write-queue request running a helper round trip; empty when none.
  AsyncReqBuffer::Handle rbuf_;
  // Idle-list links.
  FetcherWorkItem* inext_ = nullptr;
  FetcherWorkItem* iprev_ = nullptr;

 private:
  friend class MessageFetcher;

  TulmClient* tulmClnt_ = nullptr;
  MessageFetcher* fetcher_ = nullptr;
  MessageFetchRequest* req_ = nullptr;
  MessageFetchResponse* resp_ = nullptr;
  FeedBuffer* feedList_ = nullptr;  // In request order, through `fnext_`.
  IovArray iovArray_;
  int32_t numFeeds_ = 0;
  uint64_t prevNotificationThreadSeq_ = 0;
  // The consumer's failed round trips when the item was filled (ListenerImpl::fetchFailures).
  uint64_t fetchFailuresAtFill_ = 0;
  int32_t memRsvd_ = 0;
  int32_t claimUsed_ = 0;
  bool helper_ = false;
  CondVar memClaimCV_;
};

// Unless said otherwise every method is called with the consumer's `listenerMtx_` held. Lock
// order: `listenerMtx_`, then the client's `openStreamMutex_`.
class MessageFetcher {
 public:
  // Work items: the main one and 15 helpers.
  static constexpr int32_t kMaxParallelRpcs = 16;
  // 1 KiB slots of one request; a partition takes 1 to 64 of them.
  static constexpr int32_t kMaxMsgFetchSlots = 64;
  // Budget reserved for one round trip before its item is filled; also each scan's buffer size.
  static constexpr int32_t kMemoryNeededPerRPC = 65536;
  static constexpr uint32_t kRequestBufSz = 262144;
  static constexpr uint32_t kFeedMapSz = 127;

  MessageFetcher();
  MessageFetcher(const MessageFetcher&) = delete;
  MessageFetcher& operator=(const MessageFetcher&) = delete;
  ~MessageFetcher();

  // `bindings` (may be null: servers not known yet) stays valid for the fetcher's life. Returns 0.
  int Init(RpcBinding* const* bindings, int32_t numBindings, TulmClient* tulmClnt,
           ListenerImpl* listener);

  // What a reply to a request of these partitions (linked through `fnext_`; a request takes 64
  // at most) may take once its rows are decoded: a page for each, at what a page of the
  // partition's rows took at its last reply when that was more, and no more than a reply's worth
  // of pages of the largest.
  static int64_t MemNeededFor(const FeedBuffer* head);
  // What a partition's next page may take once decoded, from a page of `pageBytes` that took
  // `added`: as much again per byte over a full page, and no less than it took, since a row
  // larger than a page comes whole.
  static int64_t PageClaimOf(int64_t added, int64_t pageBytes);
  // What the next round trip reserves before it is filled: what its reply may take if it is
  // filled from the active list as it stands, and at least a page.
  int32_t NextReservation() const;

  // ---- Partitions ----

  // Adopts a partition: active when its start is known, else on the start-offset list.
  void AddFeed(FeedBuffer* feed);
  void AddFeedToHashMap(FeedBuffer* feed);
  // Off the partition map (not off the lists).
  void RemoveFeed(FeedBuffer* feed);
  // The partition a server names by stream table and row-key prefix; null for an unknown stream
  // or partition or an older incarnation of the topic. With the client's `openStreamMutex_`.
  FeedBuffer* LookupFeedHashMap(TovrinClient* client, const MessageFetchResponse_FeedInfo& info);

  void AddToActiveFeeds(FeedBuffer* feed);
  void RemoveFeedFromActiveList(FeedBuffer* feed);
  void AddInactiveFeed(FeedBuffer* feed);
  void RemoveFeedFromInactiveList(FeedBuffer* feed);
  void MarkFeedInFilling(FeedBuffer* feed);
  void RemoveFeedFromInFilling(FeedBuffer* feed);
  void ActivateFeed(FeedBuffer* feed);
  void DeactivateFeed(FeedBuffer* feed);
  void ActivateAndAddToActiveFeeds(FeedBuffer* feed);
  void MoveAllInactiveFeedsToActive();
  // A partition in filling stays on its work item's list; its round trip drops it.
  void RemoveFeedFromAllLists(FeedBuffer* feed);
  void DisablePolling(FeedBuffer* feed);
  void EnablePolling(FeedBuffer* feed);
  void MoveFeedToFetcher(FeedBuffer* feed, MessageFetcher* dstFetcher);
  // Without `listenerMtx_`, which it takes: finds the start of every waiting partition whose topic
  // is known and starts its scan.
  void FetchStartOffsets();

  // ---- Work items ----

  void AddFetcherWIToIdleList(FetcherWorkItem* wi);
  void RemoveFetcherWIFromIdleList(FetcherWorkItem* wi);
  // The first idle helper, taken off the list, or null.
  FetcherWorkItem* TakeIdleWI();

  // Fills the item's request from the active list.
  void PopulateFetcherWorkItem(FetcherWorkItem* wi);
  // Whether a partition expecting `expectedSize` bytes still fits a request of which
  // `*slotsReserved` slots are taken; charges its slots when it does.
  static bool CanAddFeedToWorkItem(int32_t nemptyscans, int32_t expectedSize,
                                   int32_t* slotsReserved);
  // Without `listenerMtx_`, and returns without it: sends the item's request and applies the
  // answer. 0, or the failed round trip's error.
  int FetchMessagesForWI(FetcherWorkItem* wi);
  // An item filled that will not be sent: its partitions still subscribed go back to the active
  // list, and their references and its room are given back.
  void GiveBackUnsent(FetcherWorkItem* wi);
  // Lets the mutex go while rows move into scanners. True when some partition got rows.
  bool UpdateFetcherWithResponse(FetcherWorkItem* wi, IovArray* iovArray,
                                 FeedBuffer** retryScanList);
  // Without `listenerMtx_`: queues one scan's rows in the partition's scanner, then the
  // end-of-partition report when it ran dry.
  static void UpdateFeedBuffer(FeedBuffer* feed, const ScanResponse* resp, iovec* iov,
                               bool* needsRefill, int32_t* sizeAdded);
  // The row decoder of partition scanners: 0, or EINVAL for a row that is not a message row.
  static int DecodeScannedRow(Inode* inode, Arena* arena, ScannedRow* row);

  // ---- Accessors ----

  FetcherWorkItem* mainWI() { return mainWI_; }
  int32_t nIdleWI() const { return nIdleWI_; }
  bool notificationThreadStarted() const { return notificationThreadStarted_; }
  void set_notificationThreadStarted(bool started) { notificationThreadStarted_ = started; }
  CondVar& activefeedCV() { return activefeedCV_; }
  CondVar& helperwiCV() { return helperwiCV_; }
  bool hasInactiveFeeds() const { return inactiveHead_ != nullptr; }
  bool hasActiveFeeds() const { return activeHead_ != nullptr; }
  bool hasStartOffsetFeeds() const { return fetchStartOffHead_ != nullptr; }
  RpcBinding* const* bindings() const { return bindings_; }
  int32_t numBindings() const { return numBindings_; }
  // The first binding, or null.
  RpcBinding* binding() const { return numBindings_ > 0 ? bindings_[0] : nullptr; }
  TulmClient* tulmClnt() const { return tulmClnt_; }
  ListenerImpl* listener() const { return listener_; }
  uint64_t notificationThreadSeqProcessed() const { return notificationThreadSeqProcessed_; }
  bool notificationThreadInError() const { return notificationThreadInError_; }
  uint32_t feedCount() const { return feedMap_.size(); }

  // The consumer's ordered list of fetchers.
  MessageFetcher* next_ = nullptr;

 private:
  using FeedMap = HashTable<TovrinTopicFeed*, FeedBuffer*>;

  void AppendToStartOffsetList(FeedBuffer* feed);
  void RemoveFromStartOffsetList(FeedBuffer* feed);
  // Chooses the server of the next round trip.
  RpcBinding* NextBinding();

  RpcBinding* const* bindings_ = nullptr;
  int32_t numBindings_ = 0;
  ListenerImpl* listener_ = nullptr;
  TovrinKeyFormat keyFormat_;
  CredentialsMsg creds_;
  TulmClient* tulmClnt_ = nullptr;
  MessageFetchRequest req_[kMaxParallelRpcs];
  MessageFetchResponse resp_[kMaxParallelRpcs];
  FetcherWorkItem fetcherWI_[kMaxParallelRpcs];
  FetcherWorkItem* mainWI_ = nullptr;
  bool notificationThreadStarted_ = false;
  FetcherWorkItem* idleWIHead_ = nullptr;
  FetcherWorkItem* idleWITail_ = nullptr;
  int32_t nIdleWI_ = 0;
  FeedBuffer* activeHead_ = nullptr;
  FeedBuffer* activeTail_ = nullptr;
  FeedBuffer* inactiveHead_ = nullptr;
  FeedBuffer* inactiveTail_ = nullptr;
  FeedBuffer* fetchStartOffHead_ = nullptr;
  FeedBuffer* fetchStartOffTail_ = nullptr;
  uint64_t notificationThreadSeqProcessed_ = 0;
  bool notificationThreadInError_ = false;
  // `notificationThreadSeqProcessed_` when the last notification request failed.
  uint64_t notificationFailureSeq_ = 0;
  FeedMap feedMap_;
  CondVar activefeedCV_;
  CondVar helperwiCV_;
  // Advanced by concurrent round trips outside the mutex; it only spreads them over the servers.
  std::atomic<uint32_t> bindingIdx_ = 0;
};

}  // namespace vesk::fs

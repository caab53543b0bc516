// A consumer group's traffic with the meta servers of its streams: subscription requests, one
// stream at a time and in order, and a heartbeat per meta server that brings assignment changes.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/string_ref.h"
#include "client/fid.h"
#include "client/jni_types.h"
#include "client/write_queue.h"
#include "stream/listener.h"

namespace vesk::fs {

class HeartbeatResponse;
class ListenerTopicEntry;
class RpcBinding;
class SubscrWorkQueue;
class TulmClient;

enum SubscriptionWorkItemType : int {
  SUBSCRIBE_TOPICS = 0,
  UNSUBSCRIBE_TOPICS = 1,
  FULL_DISCOVERY = 2,  // All of this member's assignments in the stream, again.
  PROCESS_UPDATE = 3,  // Apply the assignments stored on the topic entries.
};

// One request (or one round of applying assignments) for one stream. Holds a reference on each
// listed topic entry until it is freed.
class SubscrWorkItem {
 public:
  SubscrWorkItem(SubscriptionWorkItemType type, std::vector<ListenerTopicEntry*> topicList)
      : type_(type), topicList_(std::move(topicList)) {}
  SubscrWorkItem(const SubscrWorkItem&) = delete;
  SubscrWorkItem& operator=(const SubscrWorkItem&) = delete;

  SubscriptionWorkItemType type() const { return type_; }
  const std::vector<ListenerTopicEntry*>& topicList() const { return topicList_; }
  SubscrWorkQueue* parentQ() const { return parentQ_; }

  // The body of the write-queue request; frees the item at its end.
  void DoWork(JNIEnv* env);
  // Sends the request and stores the answer's assignments on the topic entries. Returns the
  // call's result.
  int ProcessSubscriptionRequest(JNIEnv* env);
  // Starts and stops partitions as the stored assignments say, and acknowledges them.
  void ProcessUpdateWorkItems(JNIEnv* env);
  // Drops the item's reference on every listed entry.
  void FreeTopicList();

 private:
  friend class SubscrWorkQueue;

  // Before an unsubscription is sent, without the consumer's locks.
  void CommitBeforeLeaving(JNIEnv* env);
  // With both consumer locks, after a failed request.
  void HandleFailedRequest(JNIEnv* env, int err) REQUIRES(listener_->listenerMtx());
  // Stops what the item's topics still hold once an unsubscription has run.
  void StopUnsubscribedTopics();

  const SubscriptionWorkItemType type_;
  std::vector<ListenerTopicEntry*> topicList_;
  SubscrWorkQueue* parentQ_ = nullptr;
  AsyncReqBuffer::Handle rbuf_;
  ListenerImpl* listener_ = nullptr;
};

class MetaServerHBWorkItem;

// The work of one stream: one item at a time, in order, on the process write queue. Guarded by
// the consumer's `listenerMtx_`.
class SubscrWorkQueue {
 public:
  SubscrWorkQueue(ListenerImpl* listener, StringRef streamName, const Fid& fid);
  SubscrWorkQueue(const SubscrWorkQueue&) = delete;
  SubscrWorkQueue& operator=(const SubscrWorkQueue&) = delete;

  // With `listenerMtx_`. Takes over `wi`, which runs now or after the items before it.
  void AddWorkItem(SubscrWorkItem* wi);
  // The end of every item: starts the next one and frees `wi`. Takes `listenerMtx_`.
  static void FreeWorkItem(SubscrWorkItem* wi);
  // With `listenerMtx_`: waits for the running item, starts no other, and deletes the queue.
  static void DeleteWorkQueue(SubscrWorkQueue* workQ);

  ListenerImpl* listener() const { return listener_; }
  StringRef streamName() const { return streamName_; }
  // The stream's table, which names the stream in heartbeats.
  const Fid& fid() const { return fid_; }
  MetaServerHBWorkItem* heartbeatWI() const { return heartbeatWI_; }
  void setHeartbeatWI(MetaServerHBWorkItem* wi) { heartbeatWI_ = wi; }
  bool workInProgress() const { return workInProgress_; }
  size_t numWaiting() const { return waiting_.size(); }
  // With `listenerMtx_`: the member's assignment in the stream is in doubt (a commit refused as
  // another member's, a heartbeat's answer for the stream an error); the next heartbeat that is
  // answered and has the subscription's lock asks the meta server for it.
  void OweRediscovery() { rediscoveryOwed_ = true; }
  bool TakeOwedRediscovery() { return std::exchange(rediscoveryOwed_, false); }

 private:
  ~SubscrWorkQueue();

  void ScheduleWorkItem(SubscrWorkItem* wi);
  void DeleteThisWIAndActivateNextWI();

  ListenerImpl* const listener_;
  const std::string streamName_;
  bool workInProgress_ = false;
  bool deleting_ = false;
  bool rediscoveryOwed_ = false;
  std::deque<SubscrWorkItem*> waiting_;
  MetaServerHBWorkItem* heartbeatWI_ = nullptr;
  const Fid fid_;
};

// The heartbeats to one meta server, naming every stream of the consumer it serves. Guarded by
// the consumer's `listenerMtx_`.
class MetaServerHBWorkItem {
 public:
  static constexpr uint32_t kSubscrQMapSz = 16;
  // Failed heartbeats in a row after which every failure rediscovers.
  static constexpr int32_t kMaxMissedHeartbeats = 10;
  // A member that the meta server has not answered for this long stops handing out what it holds
  // of its groups: the server drops a member it has not heard of for 10 s and hands its
  // partitions on.
  static constexpr uint64_t kUnansweredHeartbeatsMs = 5000;

  MetaServerHBWorkItem(ListenerImpl* listener, RpcBinding* binding, TulmClient* client);
  // Unregisters every stream; the consumer waits for a queued heartbeat first.
  ~MetaServerHBWorkItem();
  MetaServerHBWorkItem(const MetaServerHBWorkItem&) = delete;
  MetaServerHBWorkItem& operator=(const MetaServerHBWorkItem&) = delete;

  // The item's key in the consumer's map.
  const RpcBindingAndTulmClient* key() const { return &rpcBindingAndTulmClientStruct_; }
  RpcBinding* binding() const { return rpcBindingAndTulmClientStruct_.binding; }

  void AddStream(SubscrWorkQueue* workQ);
  // The last stream to go hands the item back to the consumer.
  void RemoveStream(SubscrWorkQueue* workQ);
  int32_t nStreams() const { return nStreams_; }

  // Queues one heartbeat unless one is queued or running. With `listenerMtx_`, asserted: the
  // consumer names the lock as its own, not through the item's pointer to it.
  void EnqueuHeartbeat();
  bool hbEnqueued() const { return hbEnqueued_; }
  int32_t missedServerHB() const { return missedServerHB_; }
  // The item has left the consumer's map; the heartbeat that still runs deletes it.
  void Retire() { retired_ = true; }

  // The body of the write-queue request.
  void SendHeartbeat(JNIEnv* env);
  // The stream's coordinator has answered a call of the member sent at `sentMs` (a heartbeat, or
  // a subscription request), and so heard of it no earlier. With `listenerMtx_`, asserted: the
  // subscription work names the lock through its own consumer pointer.
  void Heard(uint64_t sentMs);

 private:
  // With `listenerMtx_`; `subscriptionMtx_` may be held by a rebalance callback meanwhile, so
  // none of these asks for a rediscovery: they leave it owed. False when the heartbeat was not
  // sent, or the consumer closed or the item left its map while it was out: the answer is dropped.
  bool TakeAnswer(bool sent, int err, const HeartbeatResponse& resp, uint64_t sentMs)
      REQUIRES(listener_->listenerMtx());
  void HandleFailedHeartbeat(int err) REQUIRES(listener_->listenerMtx());
  // Past kUnansweredHeartbeatsMs without an answer, the member stops handing out its partitions
  // of the item's streams, and each stream owes a rediscovery. A partition that its share keeps
  // goes on from where it stopped if the group's spread has not changed since; otherwise it starts
  // again at the group's cursor, after a revoke and an assign.
  void StopReadingWhileUnheard() REQUIRES(listener_->listenerMtx());
  // Whether every stream's answer came from its coordinator, which then heard of the member.
  bool ApplyHeartbeatAnswer(const HeartbeatResponse& resp) REQUIRES(listener_->listenerMtx());
  // With both consumer locks: every stream asks its meta server for this member's assignments
  // again when the heartbeats owe it, and, after an answer (`answered`), each stream that owes one
  // of its own (SubscrWorkQueue::OweRediscovery).
  void AskForOwedRediscoveries(JNIEnv* env, bool answered)
      REQUIRES(listener_->subscriptionMtx(), listener_->listenerMtx());

  ListenerImpl* const listener_;
  RpcBindingAndTulmClient rpcBindingAndTulmClientStruct_;
  int32_t missedServerHB_ = 0;
  AsyncReqBuffer::Handle hbHandle_;
  bool hbEnqueued_ = false;
  std::vector<SubscrWorkQueue*> streams_;  // Registered, by the fid of the stream's table.
  int32_t nStreams_ = 0;
  bool deleting_ = false;
  bool retired_ = false;
  bool rediscoverAll_ = false;  // Every stream, once the subscription's lock is free.
  // When the last call that the streams' coordinators answered was sent, or the item was made.
  uint64_t lastAnswerMs_;
  bool unheard_ = false;  // StopReadingWhileUnheard has stopped the streams' partitions.
};

}  // namespace vesk::fs

// How a consumer tells its caller about rebalances and finished commits. The C and Java front ends
// derive their own holders from these two.
#pragma once

#include <atomic>
#include <cstdint>

#include "client/jni_types.h"

namespace vesk::fs {

class TovrinTopicFeed;

// The assign and revoke callback of one subscription. The consumer calls it only while it holds a
// reference; the last reference to go runs CleanUp and deletes the holder (Release).
//
// The callbacks run with no consumer lock held, on an application or a consumer thread; they
// must neither change the subscription nor close the consumer.
class ListenerRebalanceCallback {
 public:
  ListenerRebalanceCallback() = default;
  ListenerRebalanceCallback(const ListenerRebalanceCallback&) = delete;
  ListenerRebalanceCallback& operator=(const ListenerRebalanceCallback&) = delete;
  virtual ~ListenerRebalanceCallback() = default;

  // The handles belong to the consumer and live until the call returns.
  virtual void DoPartitionAssignCallback(JNIEnv* env, TovrinTopicFeed** feeds, uint32_t count) = 0;
  virtual void DoPartitionRevokeCallback(JNIEnv* env, TovrinTopicFeed** feeds, uint32_t count) = 0;
  // Lets go of what the holder keeps (Java global references); runs before the delete.
  virtual void CleanUp(JNIEnv* env) = 0;

  void IncRefCount() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  uint32_t refCount() const { return refCount_.load(std::memory_order_acquire); }
  // Drops one reference; the last runs CleanUp and deletes the holder. Null is ignored.
  static void Release(ListenerRebalanceCallback* callback, JNIEnv* env);

 private:
  std::atomic<uint32_t> refCount_ = 0;
};

// The completion callback of one commit. The consumer calls OnCommitCompletion once, then
// CleanUp, then deletes the holder (Complete).
//
// When the caller named no partitions, the consumer hands the holder new arrays of the partitions
// and offsets it committed (SetFeeds); those arrays and the handles in them then belong to the
// holder, whose destructor frees them. Arrays a caller supplied stay the caller's.
class ListenerCommitCallback {
 public:
  ListenerCommitCallback() = default;
  // For a commit of the caller's own partitions; the arrays must outlive the holder.
  ListenerCommitCallback(TovrinTopicFeed** feeds, const int64_t* offsets, uint32_t numFeeds)
      : feeds_(feeds), offsets_(offsets), numFeeds_(numFeeds), feedsSet_(true) {}
  ListenerCommitCallback(const ListenerCommitCallback&) = delete;
  ListenerCommitCallback& operator=(const ListenerCommitCallback&) = delete;
  // Frees what SetFeeds handed over.
  virtual ~ListenerCommitCallback() { FreeConsumerFeeds(); }

  // `err` is the commit's result: 0, or the first failure.
  virtual void OnCommitCompletion(JNIEnv* env, int32_t err) = 0;
  virtual void CleanUp(JNIEnv* env) = 0;

  TovrinTopicFeed** feeds() const { return feeds_; }
  const int64_t* offsets() const { return offsets_; }
  uint32_t numFeeds() const { return numFeeds_; }
  bool feedsSet() const { return feedsSet_; }

  // The consumer's report of what it committed: arrays made with new[] of handles made with new.
  // Any arrays it handed over before are freed first.
  void SetFeeds(TovrinTopicFeed** feeds, int64_t* offsets, uint32_t numFeeds);
  // Frees what SetFeeds handed over; a caller's arrays are left alone.
  void FreeConsumerFeeds();

  // OnCommitCompletion, CleanUp and delete. Null is ignored.
  static void Complete(ListenerCommitCallback* callback, JNIEnv* env, int32_t err);

 protected:
  TovrinTopicFeed** feeds_ = nullptr;
  const int64_t* offsets_ = nullptr;
  uint32_t numFeeds_ = 0;
  bool feedsSet_ = false;

 private:
  bool consumerFeeds_ = false;  // The arrays came from SetFeeds.
};

}  // namespace vesk::fs

/*
 * Ends callback holders: a rebalance holder goes with its last reference, a commit holder right
 * after its completion, along with any arrays SetFeeds gave it.
 */
#include "stream/listener_callbacks.h"

#include "stream/topic_feed.h"

namespace vesk::fs {

void ListenerRebalanceCallback::Release(ListenerRebalanceCallback* callback, JNIEnv* env) {
  if (callback == nullptr) return;
  // fetch_sub returns the count before the drop: 2 means another reference remains, 1 that this
  // was the last.
  if (callback->refCount_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  callback->CleanUp(env);
  delete callback;
}

void ListenerCommitCallback::SetFeeds(TovrinTopicFeed** feeds, int64_t* offsets,
                                      uint32_t numFeeds) {
  // Frees through the old feeds_ and numFeeds_, so it must precede the assignments.
  FreeConsumerFeeds();
  feeds_ = feeds;
  offsets_ = offsets;
  numFeeds_ = numFeeds;
  feedsSet_ = true;
  consumerFeeds_ = true;
}

void ListenerCommitCallback::FreeConsumerFeeds() {
  if (!consumerFeeds_) return;
  for (uint32_t i = 0; i < numFeeds_; ++i) delete feeds_[i];
  delete[] feeds_;
  delete[] offsets_;
  feeds_ = nullptr;
  offsets_ = nullptr;
  numFeeds_ = 0;
  // Makes a repeated call, such as the destructor's, a no-op.
  consumerFeeds_ = false;
}

void ListenerCommitCallback::Complete(ListenerCommitCallback* callback, JNIEnv* env, int32_t err) {
  if (callback == nullptr) return;
  callback->OnCommitCompletion(env, err);
  callback->CleanUp(env);
  delete callback;
}

}  // namespace vesk::fs

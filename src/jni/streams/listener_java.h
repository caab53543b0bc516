// How a Java consumer hears from the native one: partition lists written into NativeData objects,
// topic-name lists handed to a result object's SetStringArrayElements, and rebalance and commit
// events delivered to the Java callback objects of TovrinJniListener's callers.
#pragma once

#include <jni.h>

#include <cstdint>
#include <vector>

#include "base/mutex.h"
#include "stream/listener_callbacks.h"

namespace vesk::fs {
class TovrinTopicFeed;
}

namespace vesk::fs::jni {

// Guards the first lookups of the Java ids the consumer's natives cache for the process.
Mutex* ListenerJavaCacheMutex();

// Marks the thread as a Java caller's inside a TovrinJniListener native. A callback that throws
// on such a thread leaves the exception to the caller and no further Java call is made until the
// native returns; on the consumer's own threads it is traced and cleared.
class OnJavaCallersThread {
 public:
  OnJavaCallersThread();
  ~OnJavaCallersThread();
  OnJavaCallersThread(const OnJavaCallersThread&) = delete;
  OnJavaCallersThread& operator=(const OnJavaCallersThread&) = delete;

 private:
  const bool outer_;
};

// Writes `count` partitions into `nativeData`: five longs each (stream name length and offset,
// topic name length and offset, partition id) in `long_data`, and the names back to back in
// `byte_data`. Returns 0 or ENOMEM.
int FeedToNativeResult(JNIEnv* env, TovrinTopicFeed* const* feeds, uint32_t count,
                       jobject nativeData);

// Calls `result.SetStringArrayElements(names, lengths, partitions, count)`: the names back to back
// in one string, their lengths, and their partition counts (null when `partitions` is).
void TopicsToTovrinStringArrayWrapper(JNIEnv* env, char* const* names, const int32_t* lengths,
                                      const int32_t* partitions, uint32_t count, jobject result);

// The rebalance callbacks of one Java subscription: `onPartitionsAssigned` and
// `onPartitionsRevoked` of a Java object, each given a NativeData of the partitions. Without an
// object nothing is called.
class ListenerRebalanceCallbackJNI final : public ListenerRebalanceCallback {
 public:
  // On the caller's thread. When the object lacks a method, Java's error is pending and the
  // holder calls nothing.
  ListenerRebalanceCallbackJNI(JNIEnv* env, jobject callback);

  void DoPartitionAssignCallback(JNIEnv* env, TovrinTopicFeed** feeds, uint32_t count) override;
  void DoPartitionRevokeCallback(JNIEnv* env, TovrinTopicFeed** feeds, uint32_t count) override;
  void CleanUp(JNIEnv* env) override;

 private:
  void Report(JNIEnv* env, jmethodID method, TovrinTopicFeed** feeds, uint32_t count,
              const char* what);

  jobject callbackObj_ = nullptr;  // A global reference.
  jmethodID assignCbID_ = nullptr;
  jmethodID revokeCbID_ = nullptr;
};

// The completion callback of one Java commit: `onComplete` of a Java object, given the partitions
// as a NativeData, their offsets and the error.
//
// For a commit of chosen partitions the holder owns the handles made from the Java arrays and a
// copy of the Java offsets; for a commit of every position the consumer fills in what it
// committed.
class ListenerCommitCallbackJNI final : public ListenerCommitCallback {
 public:
  // Every position.
  ListenerCommitCallbackJNI(JNIEnv* env, jobject callback);
  // One offset for each handle.
  ListenerCommitCallbackJNI(JNIEnv* env, jobject callback, std::vector<TovrinTopicFeed*> feeds,
                            std::vector<int64_t> offsets);

  void OnCommitCompletion(JNIEnv* env, int32_t err) override;
  void CleanUp(JNIEnv* env) override;

 private:
  void FindCallback(JNIEnv* env, jobject callback);

  jobject callbackObj_ = nullptr;  // A global reference.
  jmethodID cbID_ = nullptr;
  std::vector<TovrinTopicFeed*> ownFeeds_;
  std::vector<int64_t> ownOffsets_;
};

}  // namespace vesk::fs::jni

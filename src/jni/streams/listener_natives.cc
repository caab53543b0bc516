// The natives of TovrinJniListener: a Java consumer's calls, with partitions passed as arrays of
// full names and ids, results written into NativeData and result objects, and rebalance and commit
// events delivered to Java callback objects (listener_java.h). No native throws of its own.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jni/streams/listener_java.h"
#include "jni/streams/stream_handles.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/references.h"
#include "jni/support/strings.h"
#include "stream/listener.h"
#include "stream/result_set.h"
#include "stream/stream_keys.h"
#include "stream/streams_config.h"
#include "stream/topic_feed.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// A partition handle made from a Java full name, normalized; null, with the trace, for a name
// that breaks the naming rules.
std::unique_ptr<TovrinTopicFeed> FeedFromName(StringRef name, int32_t id) {
  // Filled in by the check with the lengths of the stream and topic parts, which the handle needs
  // besides the full name.
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  if (CheckFullPathIsValid(name, &streamSz, &topicSz) != 0) return nullptr;
  // The name points into the caller's JavaString, which can be gone while the handle lives on, as
  // it does in a commit's holder; the handle therefore asks for its own copy.
  auto feed = std::make_unique<TovrinTopicFeed>(name, streamSz, topicSz, id, /*copyMem=*/true,
                                                /*cacheSendBuffer=*/false);
  feed->Normalize();
  return feed;
}

// The partitions of a name array and an id array, owned until released.
class JavaFeeds {
 public:
  JavaFeeds() = default;
  // The destructor deletes raw pointers, so a copy of this object would delete the same handles
  // twice.
  JavaFeeds(const JavaFeeds&) = delete;
  JavaFeeds& operator=(const JavaFeeds&) = delete;
  // Frees what Read made, also after a read that stopped halfway or an early return from a native.
  // After release() the list is empty and nothing is deleted.
  ~JavaFeeds() {
    for (TovrinTopicFeed* feed : feeds_) delete feed;
  }

  // Element i of `ids` names partition i of topic element i of `names`. 0, or EINVAL with the
  // handles made so far kept.
  // Every native that takes partitions comes through here, so a missing array is refused alike
  // on all of them: read as no partitions, it would pass for a call that did its work.
  int Read(JNIEnv* env, jobjectArray names, jintArray ids) {
    if (ids == nullptr) {
      TRACE(StreamsListener, Err, "Feeds array is invalid");
      return EINVAL;
    }
    if (names == nullptr) {
      TRACE(StreamsListener, Err, "StreamTopicNames array is invalid");
      return EINVAL;
    }
    // The id array decides how many partitions there are: 2 ids with 3 names use the first 2
    // names, while 3 ids with 2 names are refused below.
    const jsize count = LengthOf(env, ids);
    // A shorter name array would be read past its end.
    if (count > LengthOf(env, names)) {
      TRACE(StreamsListener, Err, "getFeedFromJniData failed: %d names for %d partitions",
            LengthOf(env, names), count);
      return EINVAL;
    }
    const std::vector<uint32_t> partitionIds = ReadInts(env, ids);
    // With the room taken up front, the push_back below does not reallocate, so it cannot throw
    // between the handle's release() and its being stored, which would leak the handle.
    feeds_.reserve(count);
    for (jsize i = 0; i < count; ++i) {
      // Scoped to one turn of the loop, so that a long array does not pile up local references
      // until the native returns.
      const LocalRef<jstring> element(env,
                                      static_cast<jstring>(env->GetObjectArrayElement(names, i)));
      UnwindIfJavaThrew(env);
      const JavaString name(env, element.get());
      if (!name) {
        TRACE(StreamsListener, Err, "getFeedFromJniData failed:  null streamTopicName");
        return EINVAL;
      }
      // ReadInts yields unsigned values, and the cast turns them back into what Java passed: an id
      // of -1 is read as 4294967295 and becomes -1 again.
      std::unique_ptr<TovrinTopicFeed> feed =
          FeedFromName(name.str(), static_cast<int32_t>(partitionIds[i]));
      if (!feed) {
        TRACE(StreamsListener, Err, "Creating TovrinTopicFeed for %s failed with %d", name.str(),
              EINVAL);
        return EINVAL;
      }
      feeds_.push_back(feed.release());
    }
    return 0;
  }

  TovrinTopicFeed** data() { return feeds_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(feeds_.size()); }
  // The exchange leaves an empty list behind, so the caller owns the handles and the destructor
  // deletes none. It also makes size() 0, so a caller that still needs the count must take it
  // first.
  std::vector<TovrinTopicFeed*> release() { return std::exchange(feeds_, {}); }

 private:
  std::vector<TovrinTopicFeed*> feeds_;
};

// The feeds, or the code and the trace of a conversion that failed.
int ReadFeeds(JNIEnv* env, jobjectArray names, jintArray ids, JavaFeeds* feeds) {
  const int err = feeds->Read(env, names, ids);
  if (err != 0) TRACE(StreamsListener, Err, "Error readin Java data");
  return err;
}

// An offset array must cover every partition.
bool CoversPartitions(JNIEnv* env, jlongArray offsets, uint32_t count) {
  // A longer array passes and a null one is refused, even for no partitions at all: 5 offsets for
  // 3 partitions are accepted, 2 for 3 are not.
  if (offsets != nullptr && static_cast<uint32_t>(LengthOf(env, offsets)) >= count) return true;
  TRACE(StreamsListener, Err, "Error readin Java data: %d offsets for %u partitions",
        LengthOf(env, offsets), count);
  return false;
}

// A Java int native: the thread is a Java caller's while the consumer runs.
template <typename Body>
jint Native(JNIEnv* env, Body body) {
  return Guarded(env, [&]() -> jint {
    // Made inside the guarded body, so the mark is taken off before Guarded regains control,
    // whether the body returns or is left by a C++ exception.
    const OnJavaCallersThread callersThread;
    return body();
  });
}

// Frees the lists the consumer hands out, made with new[].
void FreeNames(char** names, uint32_t count) {
  // The count must belong to the array, as it alone says how many names to delete. A null array
  // with a count of 0 is accepted and nothing is done.
  for (uint32_t i = 0; i < count; ++i) delete[] names[i];
  delete[] names;
}

// QueryCursor and QueryPosition: one partition by name, one offset back.
template <typename Query>
jint QueryOne(JNIEnv* env, jlong clntPtr, jstring jname, jint id, jobject result, const char* what,
              Query query) {
  return Native(env, [&]() -> jint {
    const JavaConsumerHandle listener(clntPtr, what);
    if (!listener) return listener.error();
    if (jname == nullptr) {
      TRACE(StreamsListener, Debug, "%s failed, streamTopicName is null", what);
      return EINVAL;
    }
    const JavaString name(env, jname);
    std::unique_ptr<TovrinTopicFeed> feed = FeedFromName(name.str(), id);
    if (!feed) {
      TRACE(StreamsListener, Err, "%s failed, invalid topic name, err %d", what, EINVAL);
      return EINVAL;
    }
    int64_t offset = 0;
    const int err = query(listener.get(), feed.get(), &offset);
    if (err != 0) {
      // The two natives word their traces apart.
      if (std::string_view(what) == "QueryCursor") {
        TRACE(StreamsListener, Debug, "QueryCursor failed, err%d", err);
      } else {
        TRACE(StreamsListener, Debug, "QueryPosition failed, err %d", err);
      }
      return err;
    }
    // Tested only after the query, so a query that fails returns its own code even when the result
    // object is missing too.
    if (result == nullptr) return EINVAL;
    // Writes a single long, the offset, and no name bytes, unlike the five longs that a partition
    // takes in a list.
    return setListenerNativeData(env, result, ListenerJavaCacheMutex(), &offset, 1, nullptr, 0);
  });
}

// `holder`, or null when making it left Java's error pending (a callback object without the
// method); such a holder is cleaned up and deleted here.
template <typename Holder>
Holder* UsableOrGone(JNIEnv* env, Holder* holder) {
  // A constructor returns no code, so Java's pending error is the sign that the holder did not
  // find its method or class.
  if (!env->ExceptionCheck()) return holder;
  // Must come before the delete: the global reference and the commit's handles are given up in
  // CleanUp, and the holder has no destructor that would do it.
  holder->CleanUp(env);
  delete holder;
  return nullptr;
}

// Subscribes with a holder of the Java callback object, which the consumer keeps only when it
// accepts the subscription. `what` names the subscription in the trace of a refusal.
template <typename Subscribe>
int SubscribeWithCallbacks(JNIEnv* env, jobject callback, const char* what, Subscribe subscribe) {
  // Made even when Java passed no callback. Such a holder has no object to call, so the consumer
  // can be given a holder in either case.
  auto* holder = new ListenerRebalanceCallbackJNI(env, callback);
  // A callback object without the methods: the caller sees Java's error.
  const int err = env->ExceptionCheck() ? EINVAL : subscribe(holder);
  // Both failures end here, a refusal by the consumer and a holder that could not be completed,
  // which was never offered to it. With 0 the consumer has the holder, and it must not be touched
  // again from here.
  if (err != 0) {
    TRACE(StreamsListener, Err, "%s failed with error: %d", what, err);
    holder->CleanUp(env);
    delete holder;
  }
  return err;
}

// The common course of Pause and Resume: resolve the handle, read the partitions, run the
// operation. The partition handles are deleted when the body returns, so an operation must not
// hold on to the pointers it is given.
template <typename Operation>
jint OnPartitions(JNIEnv* env, const char* native, jlong clntPtr, jobjectArray names, jintArray ids,
                  Operation operation) {
  return Native(env, [&]() -> jint {
    const JavaConsumerHandle listener(clntPtr, native);
    if (!listener) return listener.error();
    JavaFeeds feeds;
    if (const int err = ReadFeeds(env, names, ids, &feeds)) return err;
    return operation(listener.get(), feeds.data(), feeds.size());
  });
}

}  // namespace

extern "C" {

// Returns the new consumer's handle, or 0 when it is refused. The settings are checked before the
// consumer is constructed, so a refusal over them leaves nothing to close.
JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_TovrinJniListener_OpenListener(
    JNIEnv* env, jobject self, jstring clientId, jstring groupId, jint rpcTimeout,
    jboolean hardMount, jboolean autoCommit, jlong autoCommitIntervalMs, jlong metadataMaxAge,
    jint fetchMaxBytesPerPartition, jint fetchMinBytes, jint fetchMaxWaitMs,
    jstring autoOffsetReset, jstring defaultStream, jlong bufferMaxSize, jboolean zeroOffsetOnEof) {
  // Asked first, before a Java string is read or a setting is made, because a refusal needs none
  // of them.
  if (CreateRefused("OpenListener") != 0) return 0;
  return Guarded(env, [&]() -> jlong {
    const JavaString client(env, clientId);
    const JavaString group(env, groupId);
    const JavaString reset(env, autoOffsetReset);
    // A JavaString tests false for a null string. The default stream is not among these, because
    // it may be left out.
    if (!client || !group || !reset) {
      TRACE(StreamsListener, Err, "OpenListener: client id, group id and offset reset are needed");
      return 0;
    }
    TovrinConfig config;
    config.SetClientId(client.str());
    config.SetGroupId(group.str());
    config.SetHardMount(hardMount != JNI_FALSE);
    config.SetAutoCommitEnabled(autoCommit != JNI_FALSE);
    // The braces run all the setters in order before the loop looks at the first code, so one
    // value out of range does not keep the later setters from running. The half-filled config is
    // then dropped with the return.
    for (const int err :
         {config.SetRpcTimeout(rpcTimeout),
          config.SetAutoCommitIntervalMillis(autoCommitIntervalMs),
          config.SetMetadataMaxAgeMillis(metadataMaxAge),
          config.SetFetchMsgMaxBytesPerPartition(fetchMaxBytesPerPartition),
          config.SetFetchMsgMinBytes(fetchMinBytes), config.SetFetchMaxWaitMs(fetchMaxWaitMs),
          config.SetBufferMaxSize(bufferMaxSize)}) {
      if (err != 0) {
        TRACE(StreamsListener, Err, "OpenListener: a setting is out of range");
        return 0;
      }
    }
    // Any other text keeps the default: the comparison is exact.
    (void)config.SetAutoOffsetReset(reset.str());
    // Without a default stream the setting is left untouched, not set to an empty text.
    if (defaultStream != nullptr) config.SetConsumerStream(JavaString(env, defaultStream).str());
    config.SetZeroOffsetOnEof(zeroOffsetOnEof != JNI_FALSE);
    // Native serves natives that return a jint, so this one marks the thread itself. It does so
    // before the constructor, which is given the JNIEnv and the Java object.
    const OnJavaCallersThread callersThread;
    // The consumer keeps a global reference to the Java object until it is deleted.
    return HandOut(new ListenerImpl(&config, env, self), kJavaConsumerKind);
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_AssignmentList(JNIEnv* env, jobject,
                                                                             jlong clntPtr,
                                                                             jobject result) {
  return Native(env, [&]() -> jint {
    const JavaConsumerHandle listener(clntPtr, "AssignmentList");
    if (!listener) return listener.error();
    TovrinTopicFeed** feeds = nullptr;
    uint32_t count = 0;
    int err = listener->GetAssignmentList(env, &feeds, &count);
    if (err != 0) return err;
    err = result != nullptr ? FeedToNativeResult(env, feeds, count, result) : EINVAL;
    // After a successful call the array and the handles in it belong to this native. They are
    // freed whether or not they could be written to the result object.
    for (uint32_t i = 0; i < count; ++i) delete feeds[i];
    delete[] feeds;
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_SubscriptionList(JNIEnv* env, jobject,
                                                                               jlong clntPtr,
                                                                               jobject result) {
  return Native(env, [&]() -> jint {
    const JavaConsumerHandle listener(clntPtr, "SubscriptionList");
    if (!listener) return listener.error();
    char** names = nullptr;
    int32_t* lengths = nullptr;
    uint32_t count = 0;
    const int err = listener->GetSubscriptionList(env, &names, &lengths, &count);
    // A null result object is no error here: the names are dropped and 0 is returned, where
    // AssignmentList returns EINVAL.
    if (err == 0 && result != nullptr) {
      // The wrapper returns no code. If one of its Java calls fails, err stays 0 and the pending
      // exception is what tells the Java caller.
      TopicsToTovrinStringArrayWrapper(env, names, lengths, nullptr, count, result);
    }
    // Reached after a failure as well. The pointers and the count start as null and 0, so this
    // does nothing for a call that filled in none of them.
    FreeNames(names, count);
    delete[] lengths;
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_SubscribeRegex(JNIEnv* env, jobject,
                                                                             jlong clntPtr,
                                                                             jstring regex,
                                                                             jobject callback) {
  return Native(env, [&]() -> jint {
    const JavaConsumerHandle listener(clntPtr, "SubscribeRegex");
    if (!listener) return listener.error();
    if (regex == nullptr) {
      TRACE(StreamsListener, Err, "Regex topic name is invalid");
      return EINVAL;
    }
    // The pointer passed on below goes into this object, which therefore has to last until the
    // subscription call has returned.
    const JavaString pattern(env, regex);
    return SubscribeWithCallbacks(env, callback, "RegexSubscription",
                                  [&](ListenerRebalanceCallback* holder) {
                                    return listener->SubscribeRegex(env, pattern.c_str(), holder);
                                  });
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_SubscribeTopics(JNIEnv* env, jobject,
                                                                              jlong clntPtr,
                                                                              jobjectArray topics,
                                                                              jobject callback) {
  return Native(env, [&]() -> jint {
    const JavaConsumerHandle listener(clntPtr, "SubscribeTopics");
    if (!listener) return listener.error();
    if (topics == nullptr) {
      TRACE(StreamsListener, Err, "StreamTopicNames array is invalid");
      return EINVAL;
    }
    const jsize count = LengthOf(env, topics);
    // Copies of the names, because each JavaString ends with its turn of the loop while the
    // consumer is given all the names at once.
    std::vector<std::string> names;
    names.reserve(count);
    for (jsize i = 0; i < count; ++i) {
      const LocalRef<jstring> element(env,
                                      static_cast<jstring>(env->GetObjectArrayElement(topics, i)));
      UnwindIfJavaThrew(env);
      const JavaString name(env, element.get());
      if (!name) {
        TRACE(StreamsListener, Err, "Received null string for topic subscription %d/%d", i, count);
        TRACE(StreamsListener, Err, "TopicSubscription failed with error: %d", EINVAL);
        return EINVAL;
      }
      names.push_back(name.str());
    }
    // Filled in a second pass, when names no longer changes: a std::string that is moved can take
    // its characters with it, and pointers taken earlier would then dangle.
    std::vector<const char*> texts;
    texts.reserve(count);
    for (const std::string& name : names) texts.push_back(name.c_str());

    return SubscribeWithCallbacks(
        env, callback, "TopicSubscription", [&](ListenerRebalanceCallback* holder) {
          // The count equals the number of texts, since a null element ends the call above and is
          // not skipped. An empty array arrives here as a count of 0.
          return listener->SubscribeTopics(env, texts.data(), static_cast<uint32_t>(count), holder,
                                           /*fromRegexSubscription=*/false);
        });
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_AssignFeeds(JNIEnv* env, jobject,
                                                                          jlong clntPtr,
                                                                          jobjectArray names,
                                                                          jintArray ids) {
  return Native(env, [&]() -> jint {
    const JavaConsumerHandle listener(clntPtr, "AssignFeeds");
    if (!listener) return listener.error();
    JavaFeeds feeds;
    if (const int err = ReadFeeds(env, names, ids, &feeds)) return err;
    // The handles stay with feeds and are deleted on return, whatever the result, so the consumer
    // must copy what it wants to keep of them.
    const int err = listener->SubscribeFeeds(env, feeds.data(), feeds.size());
    if (err != 0) TRACE(StreamsListener, Err, "TopicFeedSubscription failed with error %d", err);
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_Unsubscribe(JNIEnv* env, jobject,
                                                                          jlong clntPtr) {
  return Native(env, [&]() -> jint {
    const JavaConsumerHandle listener(clntPtr, "Unsubscribe");
    if (!listener) return listener.error();
    return listener->Unsubscribe(env);
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_Poll(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jlong timeout,
                                                                   jobject result) {
  return Native(env, [&]() -> jint {
    const JavaConsumerHandle listener(clntPtr, "Poll");
    if (!listener) return listener.error();
    if (result == nullptr) {
      TRACE(StreamsListener, Err, "NativeResult to be used for resultset is not valid");
      return EINVAL;
    }
    // Refused before a result set is made or the consumer is asked. A timeout of 0 goes through to
    // Poll.
    if (timeout < 0) {
      TRACE(StreamsListener, Err, "Timout for Listener::Poll cannot be -ve");
      return EINVAL;
    }
    const std::unique_ptr<ListenerResultSet> resultSet(new ListenerResultSet(listener.get()));
    const int err = listener->Poll(resultSet.get(), timeout);
    // Runs whatever Poll returned, and Poll's code wins: a Poll of 0 with an encoding that gives
    // ENOMEM returns ENOMEM, while a Poll that fails returns its own code even if the encoding
    // gives 0.
    const int encoded = resultSet->EncodeJniResultSet(env, result, ListenerJavaCacheMutex());
    // Messages the poll took and Java did not get must not read as a poll that found nothing.
    return err != 0 ? err : encoded;
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_TovrinJniListener_Wakeup(JNIEnv* env, jobject,
                                                                     jlong clntPtr) {
  Guarded(env, [&] {
    // The native returns void, so there is no code to give for a handle that does not resolve; the
    // call then does nothing.
    if (const JavaConsumerHandle listener(clntPtr, "Wakeup"); listener) listener->Wakeup();
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_Commit(
    JNIEnv* env, jobject, jlong clntPtr, jobjectArray names, jintArray ids, jlongArray offsets,
    jboolean sync, jobject callback) {
  return Native(env, [&]() -> jint {
    const JavaConsumerHandle listener(clntPtr, "Commit");
    if (!listener) return listener.error();
    JavaFeeds feeds;
    if (const int err = ReadFeeds(env, names, ids, &feeds)) return err;
    if (!CoversPartitions(env, offsets, feeds.size())) return EINVAL;
    // A copy, since an asynchronous commit reads the offsets after this call has returned.
    const std::vector<uint64_t> positions = ReadLongs(env, offsets);
    // Cut to the number of partitions, so 5 offsets for 3 partitions keep the first 3.
    // CoversPartitions has made sure that there are enough. The conversion back to signed keeps a
    // negative offset as Java passed it.
    std::vector<int64_t> copied(positions.begin(), positions.begin() + feeds.size());
    // Taken before release() empties feeds, after which size() would be 0 and the commit would
    // name no partitions.
    const uint32_t count = feeds.size();
    int err = 0;
    if (callback != nullptr) {
      // The holder owns the handles and the offsets from here, on every path.
      auto* holder = UsableOrGone(
          env, new ListenerCommitCallbackJNI(env, callback, feeds.release(), std::move(copied)));
      // Java's error is still pending and is what the caller sees. The holder is already deleted,
      // and the partition handles went with it.
      if (holder == nullptr) return EINVAL;
      // The pointers come from the holder, because feeds and copied were emptied when it was made.
      err = listener->CommitFeeds(env, holder->feeds(), holder->offsets(), count, sync != JNI_FALSE,
                                  holder);
    } else {
      err = listener->CommitFeeds(env, feeds.data(), copied.data(), count, sync != JNI_FALSE,
                                  nullptr);
    }
    if (err != 0) TRACE(StreamsListener, Err, "Commit failed with err:%d", err);
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_CommitAll(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jboolean sync,
                                                                        jobject callback) {
  return Native(env, [&]() -> jint {
    const JavaConsumerHandle listener(clntPtr, "CommitAll");
    if (!listener) return listener.error();
    // Stays null when Java passed no callback, so the consumer gets no holder at all, whereas a
    // subscription without one gets a holder that calls nothing.
    ListenerCommitCallbackJNI* holder = nullptr;
    if (callback != nullptr) {
      holder = UsableOrGone(env, new ListenerCommitCallbackJNI(env, callback));
      if (holder == nullptr) return EINVAL;
    }
    return listener->CommitAll(env, sync != JNI_FALSE, holder);
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_Seek(
    JNIEnv* env, jobject, jlong clntPtr, jobjectArray names, jintArray ids, jlongArray offsets) {
  return Native(env, [&]() -> jint {
    const JavaConsumerHandle listener(clntPtr, "Seek");
    if (!listener) return listener.error();
    JavaFeeds feeds;
    if (const int err = ReadFeeds(env, names, ids, &feeds)) return err;
    if (!CoversPartitions(env, offsets, feeds.size())) return EINVAL;
    const std::vector<uint64_t> positions = ReadLongs(env, offsets);
    // Surplus offsets are copied too, but the count passed below is that of the partitions, so the
    // consumer is told of the leading ones only.
    std::vector<int64_t> signedPositions(positions.begin(), positions.end());
    const int err = listener->Seek(feeds.data(), signedPositions.data(), feeds.size());
    if (err != 0) TRACE(StreamsListener, Err, "Seek failed with err:%d", err);
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_QueryCursor(JNIEnv* env, jobject,
                                                                          jlong clntPtr,
                                                                          jstring name, jint id,
                                                                          jobject result) {
  return QueryOne(env, clntPtr, name, id, result, "QueryCursor",
                  [](ListenerImpl* listener, TovrinTopicFeed* feed, int64_t* offset) {
                    // The offset asked for is the committed one. This call is what sets the native
                    // apart from QueryPosition, along with the wording of its traces.
                    return listener->QueryCommitted(feed, offset);
                  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_QueryPosition(JNIEnv* env, jobject,
                                                                            jlong clntPtr,
                                                                            jstring name, jint id,
                                                                            jobject result) {
  return QueryOne(env, clntPtr, name, id, result, "QueryPosition",
                  [](ListenerImpl* listener, TovrinTopicFeed* feed, int64_t* offset) {
                    return listener->QueryPosition(feed, offset);
                  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_TovrinJniListener_CloseListener(JNIEnv* env, jobject,
                                                                            jlong clntPtr) {
  Guarded(env, [&] {
    // The consumer lets go of its reference to the Java object as it is deleted. A close from a
    // rebalance callback is carried out once the callback has returned.
    CloseJavaConsumer(env, clntPtr);
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_GetTopicInfo(JNIEnv* env, jobject,
                                                                           jlong clntPtr,
                                                                           jstring topic) {
  return Native(env, [&]() -> jint {
    const JavaConsumerHandle listener(clntPtr, "GetTopicInfo");
    // Errors are negated in this native, because a positive result is a count: 3 means three
    // partitions, and a plain error number would read as one too.
    if (!listener) return -listener.error();
    if (topic == nullptr) {
      TRACE(StreamsListener, Err, "GetTopicInfo, streamTopicName is null");
      return -EINVAL;
    }
    const JavaString name(env, topic);
    // Returned as it comes, so a failure in FeedCount has to be negative already to be told from a
    // count.
    return listener->FeedCount(name.str());
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_GetTopicsFromStream(
    JNIEnv* env, jobject, jlong clntPtr, jstring stream, jobject result) {
  return Native(env, [&]() -> jint {
    const JavaConsumerHandle listener(clntPtr, "GetTopicsFromStream");
    if (!listener) return listener.error();
    const JavaString name(env, stream);
    char** names = nullptr;
    int32_t* lengths = nullptr;
    int32_t* partitions = nullptr;
    uint32_t count = 0;
    const int err =
        listener->GetTopicsFromStream(env, name.c_str(), &names, &lengths, &partitions, &count);
    if (err == 0 && result != nullptr) {
      // Passes the partition counts along with the names, so Java gets an array as the third
      // argument where SubscriptionList gives it null.
      TopicsToTovrinStringArrayWrapper(env, names, lengths, partitions, count, result);
    }
    // The names are an array of arrays and need FreeNames; the lengths and partition counts are
    // single arrays and are deleted directly.
    FreeNames(names, count);
    delete[] lengths;
    delete[] partitions;
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_Pause(JNIEnv* env, jobject,
                                                                    jlong clntPtr,
                                                                    jobjectArray names,
                                                                    jintArray ids) {
  return OnPartitions(env, "Pause", clntPtr, names, ids,
                      [](ListenerImpl* listener, TovrinTopicFeed** feeds, uint32_t count) {
                        return listener->Pause(feeds, count);
                      });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniListener_Resume(JNIEnv* env, jobject,
                                                                     jlong clntPtr,
                                                                     jobjectArray names,
                                                                     jintArray ids) {
  // The arrays are read as for Pause: a null id array gives EINVAL and does not stand for all
  // partitions, while an empty one reaches the consumer with a count of 0.
  return OnPartitions(env, "Resume", clntPtr, names, ids,
                      [](ListenerImpl* listener, TovrinTopicFeed** feeds, uint32_t count) {
                        return listener->Resume(feeds, count);
                      });
}

}  // extern "C"
}  // namespace vesk::fs::jni

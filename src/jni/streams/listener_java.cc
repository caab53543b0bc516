/*
 * Carries a Java consumer's partition lists, topic names and rebalance and commit events to Java
 * objects. Partitions are flattened into one array of longs and one run of name bytes, stored in
 * the caller's NativeData or one made for an event. A callback holder finds its method ids and
 * takes a global reference when constructed, delivers events through them later, and gives the
 * reference up in CleanUp. The NativeData class must be cached before an event can build a list,
 * so the holders' constructors do that. A thread-local flag decides whether Java's exceptions stay
 * pending or are cleared.
 */
#include "jni/streams/listener_java.h"

#include <atomic>
#include <cerrno>
#include <string>

#include "jni/support/guarded.h"
#include "jni/support/java_class.h"
#include "jni/support/references.h"
#include "stream/result_set.h"
#include "stream/topic_feed.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

constinit JavaClass nativeClass("com/vesk/fs/jni/NativeData");
constinit JavaConstructor nativeCtor(nativeClass, "()V", "Cannot find NativeData()",
                                     JavaConstructor::kTrace);
// Null until a topic list is first delivered. Stored with release and loaded with acquire, so a
// thread that sees the id can use it without taking the mutex.
std::atomic<jmethodID> jniSetStringArrayMethod = nullptr;

constexpr char kPartitionsSignature[] = "(Lcom/vesk/fs/jni/NativeData;)V";
constexpr char kCommitSignature[] = "(Lcom/vesk/fs/jni/NativeData;[JI)V";

// Kept per thread, so a library thread that delivers an event still reads false while Java callers
// are inside natives on theirs.
thread_local bool onCallersThread = false;

// True when Java has thrown and the event must make no further Java call. A library thread has
// nobody to hand the exception to, so it is traced and cleared there.
bool JavaThrew(JNIEnv* env, const char* what) {
  if (!env->ExceptionCheck()) return false;
  if (!onCallersThread) {
    // Cleared at once, because the thread may go on to deliver other events and MayCallJava would
    // drop them while an exception is pending.
    env->ExceptionClear();
    TRACE(StreamsListener, Err, "Java threw when the consumer tried to %s", what);
  }
  return true;
}

// A Java call may begin only when no exception is pending from an earlier one on the caller's
// thread, and there is a Java VM to call.
bool MayCallJava(JNIEnv* env) { return env != nullptr && !env->ExceptionCheck(); }

// NativeData objects are made on library threads too, whose class loader may not see the class:
// the class is found on the caller's thread, when a holder is made.
void CacheNativeData(JNIEnv* env) {
  if (nativeClass.get() != nullptr) return;
  MutexLock lock(*ListenerJavaCacheMutex());
  if (nativeClass.Cache(env) != JavaClass::Outcome::kCached) {
    // A failed lookup is only traced here. While the class stays null, NewPartitionList returns
    // nothing and events are not delivered.
    TRACE(StreamsListener, Err, "Cannot find class %s", nativeClass.name());
  }
}

// A new NativeData holding the partitions; null when Java threw.
LocalRef<> NewPartitionList(JNIEnv* env, TovrinTopicFeed* const* feeds, uint32_t count,
                            const char* what) {
  if (nativeClass.get() == nullptr) return {};
  LocalRef<> nativeData = nativeCtor.New(env);
  if (!nativeData) {
    JavaThrew(env, what);
    return {};
  }
  if (FeedToNativeResult(env, feeds, count, nativeData.get()) != 0 || JavaThrew(env, what)) {
    return {};
  }
  return nativeData;
}

}  // namespace

Mutex* ListenerJavaCacheMutex() {
  // Never deleted, so a library thread still running while the process exits does not meet a
  // destroyed mutex.
  static auto* const mutex = new Mutex();
  return mutex;
}

// The old value is saved and put back, not reset to false: when a callback made by one native
// calls another, the end of the inner one must leave the thread marked for the outer one.
OnJavaCallersThread::OnJavaCallersThread() : outer_(onCallersThread) { onCallersThread = true; }
OnJavaCallersThread::~OnJavaCallersThread() { onCallersThread = outer_; }

int FeedToNativeResult(JNIEnv* env, TovrinTopicFeed* const* feeds, uint32_t count,
                       jobject nativeData) {
  size_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    total += feeds[i]->normalizedStreamName().size() + feeds[i]->topicName().size();
  }
  std::string names;
  names.reserve(total);
  std::vector<int64_t> values(5 * size_t{count});
  for (uint32_t i = 0; i < count; ++i) {
    const StringRef stream = feeds[i]->normalizedStreamName();
    const StringRef topic = feeds[i]->topicName();
    // Each offset is the size of the bytes so far, so it is taken before the append. For stream /s
    // with topics ab (id 0) and abc (id 1) the entries are 2, 0, 2, 2, 0 and 2, 4, 3, 6, 1, over
    // the bytes /sab/sabc.
    int64_t* const entry = &values[5 * size_t{i}];
    entry[0] = static_cast<int64_t>(stream.size());
    entry[1] = static_cast<int64_t>(names.size());
    names.append(stream.data(), stream.size());
    entry[2] = static_cast<int64_t>(topic.size());
    entry[3] = static_cast<int64_t>(names.size());
    names.append(topic.data(), topic.size());
    entry[4] = feeds[i]->topicFeedID();
  }
  // An empty list still replaces `byte_data`: the bytes are never null.
  return setListenerNativeData(env, nativeData, ListenerJavaCacheMutex(), values.data(),
                               static_cast<uint32_t>(values.size()), names.data(),
                               static_cast<uint32_t>(names.size()));
}

void TopicsToTovrinStringArrayWrapper(JNIEnv* env, char* const* names, const int32_t* lengths,
                                      const int32_t* partitions, uint32_t count, jobject result) {
  jmethodID method = jniSetStringArrayMethod.load(std::memory_order_acquire);
  if (method == nullptr) {
    MutexLock lock(*ListenerJavaCacheMutex());
    // Read again under the mutex, since another thread may have stored the id while this one
    // waited.
    method = jniSetStringArrayMethod.load(std::memory_order_acquire);
    if (method == nullptr) {
      const LocalRef<jclass> cls(env, env->GetObjectClass(result));
      method = env->GetMethodID(cls.get(), "SetStringArrayElements", "(Ljava/lang/String;[I[II)V");
      if (method == nullptr) return;  // NoSuchMethodError is pending.
      jniSetStringArrayMethod.store(method, std::memory_order_release);
    }
  }

  std::string joined;
  // No separator is added, so the lengths alone mark where a name ends: a and bcd become abcd with
  // lengths 1 and 3.
  for (uint32_t i = 0; i < count; ++i) joined.append(names[i], lengths[i]);
  const LocalRef<jstring> text(env, env->NewStringUTF(joined.c_str()));
  // A failed allocation leaves Java's error pending, so the rest is skipped and the error reaches
  // Java when the native returns.
  if (!text) return;
  const LocalRef<jintArray> sizes(env, env->NewIntArray(static_cast<jsize>(count)));
  if (!sizes) return;
  env->SetIntArrayRegion(sizes.get(), 0, static_cast<jsize>(count), lengths);
  LocalRef<jintArray> counts;
  if (partitions != nullptr) {
    counts = LocalRef<jintArray>(env, env->NewIntArray(static_cast<jsize>(count)));
    if (!counts) return;
    env->SetIntArrayRegion(counts.get(), 0, static_cast<jsize>(count), partitions);
  }
  env->CallVoidMethod(result, method, text.get(), sizes.get(), counts.get(),
                      static_cast<jint>(count));
}

ListenerRebalanceCallbackJNI::ListenerRebalanceCallbackJNI(JNIEnv* env, jobject callback) {
  CacheNativeData(env);
  if (callback == nullptr || env->ExceptionCheck()) return;
  const LocalRef<jclass> cls(env, env->GetObjectClass(callback));
  assignCbID_ = env->GetMethodID(cls.get(), "onPartitionsAssigned", kPartitionsSignature);
  if (assignCbID_ == nullptr) return;
  revokeCbID_ = env->GetMethodID(cls.get(), "onPartitionsRevoked", kPartitionsSignature);
  if (revokeCbID_ == nullptr) return;
  // Taken last, after both ids are known: a non-null callbackObj_ therefore means that both
  // methods can be called.
  callbackObj_ = env->NewGlobalRef(callback);
  TRACE(StreamsListener, Debug,
        "Assign callback %p, Revoke callback %p, callback listener object %p",
        static_cast<void*>(assignCbID_), static_cast<void*>(revokeCbID_),
        static_cast<void*>(callbackObj_));
}

void ListenerRebalanceCallbackJNI::DoPartitionAssignCallback(JNIEnv* env, TovrinTopicFeed** feeds,
                                                             uint32_t count) {
  Report(env, assignCbID_, feeds, count, "report assigned partitions");
}

void ListenerRebalanceCallbackJNI::DoPartitionRevokeCallback(JNIEnv* env, TovrinTopicFeed** feeds,
                                                             uint32_t count) {
  Report(env, revokeCbID_, feeds, count, "report revoked partitions");
}

void ListenerRebalanceCallbackJNI::Report(JNIEnv* env, jmethodID method, TovrinTopicFeed** feeds,
                                          uint32_t count, const char* what) {
  if (callbackObj_ == nullptr || !MayCallJava(env)) return;
  // Library threads never return to Java, so the references go here.
  const LocalRef<> nativeData = NewPartitionList(env, feeds, count, what);
  if (!nativeData) return;
  CallJavaBack(env, callbackObj_, method, nativeData.get());
  JavaThrew(env, what);
}

void ListenerRebalanceCallbackJNI::CleanUp(JNIEnv* env) {
  if (callbackObj_ != nullptr && env != nullptr) env->DeleteGlobalRef(callbackObj_);
  // Nulled so that a second CleanUp deletes nothing twice and a late event finds no object to
  // call.
  callbackObj_ = nullptr;
}

ListenerCommitCallbackJNI::ListenerCommitCallbackJNI(JNIEnv* env, jobject callback) {
  FindCallback(env, callback);
}

// The base class is constructed before the members, so it reads data() and size() while the
// parameters still hold their elements.
ListenerCommitCallbackJNI::ListenerCommitCallbackJNI(JNIEnv* env, jobject callback,
                                                     std::vector<TovrinTopicFeed*> feeds,
                                                     std::vector<int64_t> offsets)
    : ListenerCommitCallback(feeds.data(), offsets.data(), static_cast<uint32_t>(feeds.size())),
      ownFeeds_(std::move(feeds)),
      ownOffsets_(std::move(offsets)) {
  // Aimed at the member vectors, which live as long as the holder. CleanUp compares feeds_ with
  // ownFeeds_.data() to tell these from positions that the consumer filled in.
  feeds_ = ownFeeds_.data();
  offsets_ = ownOffsets_.data();
  feedsSet_ = numFeeds_ != 0;
  FindCallback(env, callback);
}

void ListenerCommitCallbackJNI::FindCallback(JNIEnv* env, jobject callback) {
  CacheNativeData(env);
  if (callback == nullptr || env->ExceptionCheck()) return;
  const LocalRef<jclass> cls(env, env->GetObjectClass(callback));
  cbID_ = env->GetMethodID(cls.get(), "onComplete", kCommitSignature);
  if (cbID_ == nullptr) return;
  callbackObj_ = env->NewGlobalRef(callback);
}

void ListenerCommitCallbackJNI::OnCommitCompletion(JNIEnv* env, int32_t err) {
  if (callbackObj_ == nullptr || !MayCallJava(env)) return;
  constexpr char kWhat[] = "report a commit";
  const LocalRef<> nativeData = NewPartitionList(env, feeds_, numFeeds_, kWhat);
  if (!nativeData) return;
  const LocalRef<jlongArray> offsets(env, env->NewLongArray(static_cast<jsize>(numFeeds_)));
  if (!offsets) {
    JavaThrew(env, kWhat);
    return;
  }
  // A commit of no partitions still hands Java an empty array and not null; only the copy is
  // skipped.
  if (numFeeds_ > 0) {
    env->SetLongArrayRegion(offsets.get(), 0, static_cast<jsize>(numFeeds_),
                            reinterpret_cast<const jlong*>(offsets_));
  }
  CallJavaBack(env, callbackObj_, cbID_, nativeData.get(), offsets.get(), static_cast<jint>(err));
  JavaThrew(env, kWhat);
}

void ListenerCommitCallbackJNI::CleanUp(JNIEnv* env) {
  // Allowed while an exception is pending, as every call here is.
  if (env != nullptr && callbackObj_ != nullptr) env->DeleteGlobalRef(callbackObj_);
  callbackObj_ = nullptr;
  // Pointers into the holder's own vectors are dropped before those vectors are emptied below.
  // Positions that the consumer filled in are left as they are.
  if (feeds_ == ownFeeds_.data()) {
    feeds_ = nullptr;
    offsets_ = nullptr;
    numFeeds_ = 0;
  }
  for (TovrinTopicFeed* feed : ownFeeds_) delete feed;
  ownFeeds_.clear();
  ownOffsets_.clear();
}

}  // namespace vesk::fs::jni

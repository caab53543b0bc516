/*
 * Gathers the messages of one poll by partition and hands them out as an array of records for C
 * callers or as a long array and a byte array for Java. AddMessage copies keys, values and
 * producer names into one growing byte buffer and notes their offsets, which stay right when the
 * buffer moves; accessors and encoders turn them back into data. Partition records and message
 * infos live in the arena, so the destructor runs the records' destructors by hand. The set counts
 * as a call in progress on its consumer from construction to destruction.
 */
#include "stream/result_set.h"

#include <jni.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/no_destructor.h"
#include "stream/feed_buffer.h"
#include "stream/listener.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vesk::fs {

namespace {

// The buffer grows in these steps, so that a poll of small messages copies its bytes few times.
constexpr uint32_t kBufferGrowthStep = 131072;
// Header values of one partition in the Java encoding, and values of one message.
constexpr uint32_t kJniFeedHeaderValues = 7;
// Both counts must match what EncodeJniResultSet writes, because it sizes its array from them
// before filling it. A partition with 3 messages takes 7 + 8 * 3 = 31 values.
constexpr uint32_t kJniValuesPerMessage = 8;

}  // namespace

// ---- One partition's share ----

ListenerResultSetFeed::ListenerResultSetFeed(ListenerResultSet* parent, FeedBuffer* feedBuffer,
                                             TovrinTopicFeed* feed)
    : TovrinMagic(kMagic), parentResultSet_(parent), feedBuffer_(feedBuffer), topicFeed_(feed) {
  // Held until the record's destructor runs. The pointer may be null, for a partition known only
  // through a report.
  if (feedBuffer_ != nullptr) feedBuffer_->IncRefCount();
  msgList_.reserve(256);
}

ListenerResultSetFeed::~ListenerResultSetFeed() {
  if (feedBuffer_ != nullptr) feedBuffer_->DecRefCount();
  feedBuffer_ = nullptr;
}

void ListenerResultSetFeed::GetMsgKey(uint32_t index, const char** key, uint32_t* keyLen) const {
  // The key returned points into the shared buffer and is valid only until that grows, which
  // adding messages or encoding for Java can cause. An empty key comes back as null with length 0.
  const MessageInfo* info = msgList_.at(index);
  *keyLen = info->keySz_;
  *key = info->keySz_ == 0 ? nullptr : parentResultSet_->buf() + info->keyOff_;
}

void ListenerResultSetFeed::GetMsgValue(uint32_t index, const char** value,
                                        uint32_t* valueLen) const {
  const MessageInfo* info = msgList_.at(index);
  *valueLen = info->valueSz_;
  *value = info->valueSz_ == 0 ? nullptr : parentResultSet_->buf() + info->valueOff_;
}

void ListenerResultSetFeed::GetMsgOffset(uint32_t index, int64_t* offset) const {
  *offset = msgList_.at(index)->seq_;
}

void ListenerResultSetFeed::GetMsgTimestamp(uint32_t index, int64_t* timestamp) const {
  *timestamp = msgList_.at(index)->timestamp_;
}

void ListenerResultSetFeed::GetMsgProducer(uint32_t index, StringRef* producer) const {
  const MessageInfo* info = msgList_.at(index);
  // The size leaves out the terminating zero that AddMessage stores behind the name.
  if (info->producerSz_ == 0) {
    *producer = StringRef();
    return;
  }
  *producer = StringRef(parentResultSet_->buf() + info->producerOff_, info->producerSz_);
}

// ---- The result set ----

ListenerResultSet::ListenerResultSet(ListenerImpl* listener)
    : feedToMessages_(kFeedToMessagesSz, TovrinTopicFeed::FeedHashFunction,
                      TovrinTopicFeed::Equals),
      fetchMinBytes_(static_cast<uint32_t>(listener->config().fetchMinBytes())),
      fetchSize_(static_cast<uint32_t>(listener->config().fetchMsgMaxBytesPerPartition())),
      arena_(ArenaDbg::TagMisc),
      listener_(listener) {
  // The consumer outlives its result sets: its deletion waits for them.
  listener_->EnterCall();
}

ListenerResultSet::~ListenerResultSet() {
  TRACE(StreamsListener, Debug, "--- ~ListenerResultSet called ---");
  buf_.reset();
  {
    // Partition references change only under the consumer's lock.
    MutexLock lock(listener_->listenerMtx());
    for (decltype(feedToMessages_)::Iterator it(&feedToMessages_); it.IsValid(); it.Next()) {
      // The arena owns the memory, so only the destructor is run, to give back the feed buffer's
      // reference.
      it.Value()->~ListenerResultSetFeed();
    }
    // Kept until now because the map's keys and the records point to these partitions.
    for (TovrinTopicFeed* feed : freedTopicsFeeds_) delete feed;
    freedTopicsFeeds_.clear();
    // Comes after the last use of the partitions: it ends the call begun in the constructor, for
    // which the consumer's deletion waits.
    listener_->LeaveCallLocked();
  }
}

ListenerResultSetFeed* ListenerResultSet::LookupOrCreateFeed(TovrinTopicFeed* feed,
                                                             FeedBuffer* feedBuffer) {
  // The printable name is built only if the trace will use it.
  if (TRACE_ENABLED(StreamsListener, Debug)) {
    char name[65];
    DumpPrintableString(feed->topicFullName(), name, sizeof(name));
    TRACE(StreamsListener, Debug,
          "ListenerResultSet::LookupOrCreateFeed called for[%s] TopicFeedId %d", name,
          feed->topicFeedID());
  }
  ListenerResultSetFeed* rfeed = feedToMessages_.Lookup(feed);
  if (rfeed != nullptr) {
    // A partition first seen through a report alone gains its state when its rows come.
    if (rfeed->feedBuffer_ == nullptr && feedBuffer != nullptr) {
      rfeed->feedBuffer_ = feedBuffer;
      // Matches the reference the constructor takes when it gets a buffer at once, as the
      // destructor drops one either way. A buffer already set is not replaced.
      feedBuffer->IncRefCount();
    }
    return rfeed;
  }
  void* place = arena_.AllocateAligned(sizeof(ListenerResultSetFeed));
  rfeed = new (place) ListenerResultSetFeed(this, feedBuffer, feed);
  feedToMessages_.Insert(feed, rfeed);
  return rfeed;
}

// Appends the bytes and returns their offset. `bytes` must not point into buf_ itself, since
// growing frees the old buffer before the new bytes are copied.
int32_t ListenerResultSet::AddBytesToBuffer(const char* bytes, uint32_t length) {
  // Summed in 64 bits, so that the comparison cannot be fooled by a 32-bit wrap.
  const uint64_t needed = static_cast<uint64_t>(curBufOff_) + length;
  if (needed > maxBufSz_) {
    // Rounds up to whole steps: 100 bytes needed give 131072, and 131073 give 262144.
    const uint64_t size = (needed + kBufferGrowthStep - 1) / kBufferGrowthStep * kBufferGrowthStep;
    std::unique_ptr<char[]> grown(new char[size]);
    // buf_ is replaced only after the copy, so a failed allocation, which throws, leaves the old
    // contents in place.
    if (curBufOff_ != 0) std::memcpy(grown.get(), buf_.get(), curBufOff_);
    buf_ = std::move(grown);
    maxBufSz_ = static_cast<uint32_t>(size);
  }
  const uint32_t at = curBufOff_;
  if (length != 0) std::memcpy(buf_.get() + at, bytes, length);
  curBufOff_ += length;
  return static_cast<int32_t>(at);
}

int ListenerResultSet::AddMessage(ListenerResultSetFeed* feed, BinaryValue key, BinaryValue value,
                                  StringRef producer, int64_t offset, int64_t timestamp,
                                  bool* bufferFull) {
  const int64_t msgBytes = static_cast<int64_t>(key.len) + value.len;
  // The first message of a poll goes in whatever its size, so that no message blocks a partition
  // for ever.
  if (curBufOff_ != 0 && static_cast<int64_t>(curBufOff_) + msgBytes > kMaxPollBufferBytes) {
    *bufferFull = true;
    // The flag tells a full poll from a full partition, which returns ENOSPC below without setting
    // it.
    return ENOSPC;
  }
  // Reaching the limit exactly is allowed. With fetchSize_ at 1000 and 900 bytes held, a message
  // of 100 goes in and one of 101 gets ENOSPC.
  if (static_cast<uint64_t>(static_cast<uint32_t>(feed->numMsgBytes_)) +
          static_cast<uint64_t>(msgBytes) >
      fetchSize_) {
    // With nothing held for the partition the message alone is over the limit, so a later poll
    // with the same limit could not take it either: E2BIG instead of ENOSPC.
    return feed->numMsgBytes_ <= 0 ? E2BIG : ENOSPC;
  }

  // Both limits are tested before anything is stored, so a refused message leaves buffer and list
  // as they were.
  MessageInfo* info = new (arena_.AllocateAligned(sizeof(MessageInfo))) MessageInfo();
  if (key.len != 0) {
    info->keyOff_ = AddBytesToBuffer(key.data, key.len);
    info->keySz_ = key.len;
  }
  // An empty value is stored as the end-of-partition marker's is, at offset 0, whatever the
  // message's offset.
  if (value.len != 0) {
    info->valueOff_ = AddBytesToBuffer(value.data, value.len);
    info->valueSz_ = value.len;
  }
  if (!producer.empty()) {
    // Neighbouring messages of one producer share a stored name. Only the latest is remembered, so
    // producers A, A, B, A store three names. Offset 0 counts as none stored yet; a name that
    // landed there is stored again for the next message.
    if (curProducerOffset_ == 0 || producer != curProducer_) {
      // This copy stays put when buf_ grows, so curProducer_ can be compared with the names of
      // later messages.
      char* copy = arena_.Allocate(producer.size() + 1);
      std::memcpy(copy, producer.data(), producer.size());
      copy[producer.size()] = '\0';
      curProducerOffset_ = AddBytesToBuffer(copy, static_cast<uint32_t>(producer.size() + 1));
      curProducer_ = StringRef(copy, producer.size());
    }
    info->producerOff_ = curProducerOffset_;
    info->producerSz_ = static_cast<uint32_t>(producer.size());
  }
  info->seq_ = offset;
  info->timestamp_ = timestamp;
  feed->msgList_.push_back(info);
  // Counts key and value only, while curBufOff_ and the poll's limit also cover producer names.
  feed->numMsgBytes_ += static_cast<int32_t>(msgBytes);
  return 0;
}

bool ListenerResultSet::ShouldWaitForMoreRows(bool fetchWaitTimeExpired) const {
  // With a minimum of 100 and 40 bytes held, the poll waits until the time expires. With no bytes
  // it goes on waiting even then, unless the minimum is 0.
  if (fetchWaitTimeExpired && curBufOff_ >= 1) return false;
  return curBufOff_ < fetchMinBytes_;
}

// A partition whose tablet moved (ESTALE) is reported with its messages, which the read position
// has passed already; only the error stays hidden, since the consumer finds the tablet again.
bool ListenerResultSet::Reported(const ListenerResultSetFeed* feed) {
  return !feed->msgList_.empty() || (feed->error_ != 0 && feed->error_ != ESTALE);
}

int64_t ListenerResultSet::ByteSize(uint32_t* numMsgs) const {
  int64_t bytes = 0;
  uint32_t msgs = 0;
  for (decltype(feedToMessages_)::Iterator it(&feedToMessages_); it.IsValid(); it.Next()) {
    const ListenerResultSetFeed* feed = it.Value();
    if (!Reported(feed)) continue;
    // Producer names are left out of the sum, so it can be smaller than the bytes in the buffer.
    for (const MessageInfo* info : feed->msgList_) bytes += info->keySz_ + info->valueSz_;
    msgs += feed->numMsgs();
  }
  if (numMsgs != nullptr) *numMsgs = msgs;
  return bytes;
}

void ListenerResultSet::EncodeCResultSet(ListenerResultSetFeed*** records, uint32_t* count) {
  uint32_t reported = 0;
  for (decltype(feedToMessages_)::Iterator it(&feedToMessages_); it.IsValid(); it.Next()) {
    // Both passes must apply the same test, as this count sizes the array that the second one
    // fills.
    if (Reported(it.Value())) ++reported;
  }
  *records = nullptr;
  *count = 0;
  if (reported == 0) return;
  auto** array = reinterpret_cast<ListenerResultSetFeed**>(
      arena_.AllocateAligned(sizeof(ListenerResultSetFeed*) * reported));
  uint32_t n = 0;
  for (decltype(feedToMessages_)::Iterator it(&feedToMessages_); it.IsValid(); it.Next()) {
    ListenerResultSetFeed* feed = it.Value();
    if (!Reported(feed)) continue;
    if (feed->error_ != 0 && feed->error_ != ESTALE) {
      // C callers have no accessor for a record's error.
      TRACE(StreamsListener, Err, "Stream: [%s] Topic: [%s] feedid %d reports error %d",
            feed->topicFeed_->normalizedStreamName(), feed->topicFeed_->topicName(),
            feed->topicFeed_->topicFeedID(), feed->error_);
    }
    array[n++] = feed;
    // Counts one reference on the set for each record handed out.
    ++refCount_;
  }
  *records = array;
  *count = n;
}

void ListenerResultSet::AddFreedTopicFeed(TovrinTopicFeed* feed) {
  // Takes over ownership: the partition is deleted together with the result set.
  freedTopicsFeeds_.push_back(feed);
}

int ListenerResultSet::EncodeJniResultSet(JNIEnv* env, jobject nativeData, Mutex* fieldCacheMutex) {
  // A first pass counts the values and a second writes them, partition after partition, each
  // header followed by its messages. With one message in the first partition, its header takes
  // values 0 to 6, the message 7 to 14, and the next header starts at 15.
  uint64_t total = 0;
  for (decltype(feedToMessages_)::Iterator it(&feedToMessages_); it.IsValid(); it.Next()) {
    const ListenerResultSetFeed* feed = it.Value();
    TRACE(StreamsListener, Debug, "Number of elements %u", feed->numMsgs());
    if (!Reported(feed)) continue;
    total += kJniFeedHeaderValues + static_cast<uint64_t>(kJniValuesPerMessage) * feed->numMsgs();
  }
  TRACE(StreamsListener, Debug, "Allocating buffer of size %llu",
        static_cast<unsigned long long>(total));
  // A Java array's length is a signed 32-bit number, so a larger total cannot be passed on.
  if (total > INT32_MAX) return ENOMEM;
  std::unique_ptr<int64_t[]> values(new (std::nothrow) int64_t[total == 0 ? 1 : total]);
  if (!values) return ENOMEM;

  uint64_t at = 0;
  for (decltype(feedToMessages_)::Iterator it(&feedToMessages_); it.IsValid(); it.Next()) {
    const ListenerResultSetFeed* feed = it.Value();
    if (!Reported(feed)) continue;
    // The names go behind the message bytes in the same buffer and are found by offset like these.
    // Each encoding appends them anew.
    const StringRef stream = feed->topicFeed_->normalizedStreamName();
    const StringRef topic = feed->topicFeed_->topicName();
    int32_t streamOff = 0;
    int32_t topicOff = 0;
    if (!stream.empty())
      streamOff = AddBytesToBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
    if (!topic.empty())
      topicOff = AddBytesToBuffer(topic.data(), static_cast<uint32_t>(topic.size()));
    values[at++] = static_cast<int64_t>(stream.size());
    values[at++] = streamOff;
    values[at++] = static_cast<int64_t>(topic.size());
    values[at++] = topicOff;
    values[at++] = feed->topicFeed_->topicFeedID();
    values[at++] = feed->error_ == ESTALE ? 0 : feed->error_;
    values[at++] = static_cast<int64_t>(feed->numMsgs());
    for (const MessageInfo* info : feed->msgList_) {
      values[at++] = info->seq_;
      values[at++] = info->timestamp_;
      values[at++] = static_cast<int64_t>(info->keySz_);
      values[at++] = info->keyOff_;
      values[at++] = static_cast<int64_t>(info->valueSz_);
      values[at++] = info->valueOff_;
      values[at++] = static_cast<int64_t>(info->producerSz_);
      values[at++] = info->producerOff_;
    }
  }
  // buf_ is read only here, after the last name is in, because appending may have moved it.
  return setListenerNativeData(env, nativeData, fieldCacheMutex, values.get(),
                               static_cast<uint32_t>(total), curBufOff_ == 0 ? nullptr : buf_.get(),
                               curBufOff_);
}

// ---- The Java arrays ----

namespace {

struct TovrinNativeDataFieldsInfo {
  jfieldID FID_NATIVEDATAlongData = nullptr;
  jfieldID FID_NATIVEDATAbyteData = nullptr;

  // Looked up on the class of the first object, and kept for the life of the process.
  static const TovrinNativeDataFieldsInfo* GetInfo(JNIEnv* env, jobject obj, Mutex* mutex);
};

// Null until a lookup succeeds, then set for good.
std::atomic<const TovrinNativeDataFieldsInfo*> JavaNativeData = nullptr;

Mutex& DefaultFieldCacheMutex() {
  // Serves callers that pass no mutex. NoDestructor keeps it usable while the process shuts down.
  static NoDestructor<Mutex> mutex;
  return *mutex;
}

const TovrinNativeDataFieldsInfo* TovrinNativeDataFieldsInfo::GetInfo(JNIEnv* env, jobject obj,
                                                                      Mutex* mutex) {
  // The acquire pairs with the release store below, so a thread that sees the pointer also sees
  // both field ids. Later objects must have the fields of the class looked up first.
  if (const auto* info = JavaNativeData.load(std::memory_order_acquire)) return info;
  MutexLock lock(mutex != nullptr ? *mutex : DefaultFieldCacheMutex());
  // Looked at again because another thread may have filled it while this one waited for the lock.
  if (const auto* info = JavaNativeData.load(std::memory_order_acquire)) return info;
  jclass cls = env->GetObjectClass(obj);
  if (cls == nullptr) return nullptr;
  auto info = std::make_unique<TovrinNativeDataFieldsInfo>();
  info->FID_NATIVEDATAlongData = env->GetFieldID(cls, "long_data", "[J");
  // Skipped after a failed first lookup, since JNI forbids GetFieldID while an exception is
  // pending.
  if (info->FID_NATIVEDATAlongData != nullptr)
    info->FID_NATIVEDATAbyteData = env->GetFieldID(cls, "byte_data", "[B");
  env->DeleteLocalRef(cls);
  if (info->FID_NATIVEDATAlongData == nullptr || info->FID_NATIVEDATAbyteData == nullptr) {
    // A NoSuchFieldError is pending for the caller.
    return nullptr;
  }
  // Reached only with both ids found. After a failure nothing is stored, and the next call looks
  // them up again.
  JavaNativeData.store(info.release(), std::memory_order_release);
  return JavaNativeData.load(std::memory_order_acquire);
}

}  // namespace

int setListenerNativeData(JNIEnv* env, jobject nativeData, Mutex* fieldCacheMutex,
                          const int64_t* values, uint32_t numValues, const char* bytes,
                          uint32_t numBytes) {
  const TovrinNativeDataFieldsInfo* info =
      TovrinNativeDataFieldsInfo::GetInfo(env, nativeData, fieldCacheMutex);
  if (info == nullptr) return EINVAL;
  jlongArray longs = env->NewLongArray(static_cast<jsize>(numValues));
  // NewLongArray has left an OutOfMemoryError pending in this case.
  if (longs == nullptr) return ENOMEM;
  if (numValues != 0) {
    env->SetLongArrayRegion(longs, 0, static_cast<jsize>(numValues),
                            reinterpret_cast<const jlong*>(values));
  }
  // Null bytes leave the object's byte_data field as it was.
  if (bytes != nullptr) {
    jbyteArray byteArray = env->NewByteArray(static_cast<jsize>(numBytes));
    if (byteArray == nullptr) {
      // Neither field has been set at this point, so the object is unchanged on failure.
      env->DeleteLocalRef(longs);
      return ENOMEM;
    }
    env->SetByteArrayRegion(byteArray, 0, static_cast<jsize>(numBytes),
                            reinterpret_cast<const jbyte*>(bytes));
    env->SetObjectField(nativeData, info->FID_NATIVEDATAbyteData, byteArray);
    env->DeleteLocalRef(byteArray);
  }
  env->SetObjectField(nativeData, info->FID_NATIVEDATAlongData, longs);
  // Frees the local reference at once rather than when the native method returns; the object's
  // field keeps the array alive.
  env->DeleteLocalRef(longs);
  return 0;
}

}  // namespace vesk::fs

// What one poll hands out: the messages of several partitions, their keys, values and producer
// names copied once into one buffer, encoded for C callers as per-partition records and for Java
// as two flat arrays.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/arena.h"
#include "base/hash_table.h"
#include "base/mutex.h"
#include "base/string_ref.h"
#include "client/jni_types.h"
#include "rowformat/doc_value.h"
#include "stream/topic_feed.h"
#include "stream/tovrin_magic.h"

namespace vesk::fs {

class FeedBuffer;
class ListenerImpl;
class ListenerResultSet;

// Where one message lies in the poll's buffer. An absent key, value or producer name has size 0
// and offset 0.
struct MessageInfo {
  int32_t keyOff_ = 0;
  uint32_t keySz_ = 0;
  int32_t valueOff_ = 0;
  uint32_t valueSz_ = 0;
  int32_t producerOff_ = 0;
  uint32_t producerSz_ = 0;
  int64_t seq_ = 0;
  int64_t timestamp_ = 0;
};

// One partition's share of one poll: the `streams_consumer_record_t` of C callers. Lives in its
// result set's arena and is destroyed, never deleted, with it.
class ListenerResultSetFeed final : public TovrinMagic {
 public:
  static constexpr int32_t kMagic = 0x44444444;

  // Holds a reference on `feedBuffer` (may be null) from here to its destruction, which needs the
  // consumer's `listenerMtx_`.
  ListenerResultSetFeed(ListenerResultSet* parent, FeedBuffer* feedBuffer, TovrinTopicFeed* feed);
  ~ListenerResultSetFeed() override;

  ListenerResultSet* parentResultSet() const { return parentResultSet_; }
  FeedBuffer* feedBuffer() const { return feedBuffer_; }
  // The handle under which the poll reported the partition (the result set's table key).
  TovrinTopicFeed* topicFeed() const { return topicFeed_; }
  int32_t error() const { return error_; }
  void setError(int32_t err) { error_ = err; }
  int32_t numMsgBytes() const { return numMsgBytes_; }
  uint32_t numMsgs() const { return static_cast<uint32_t>(msgList_.size()); }
  const std::vector<MessageInfo*>& msgList() const { return msgList_; }

  // `index` must be below numMsgs(); one beyond throws std::out_of_range, so callers check first.
  void GetMsgKey(uint32_t index, const char** key, uint32_t* keyLen) const;
  void GetMsgValue(uint32_t index, const char** value, uint32_t* valueLen) const;
  void GetMsgOffset(uint32_t index, int64_t* offset) const;
  void GetMsgTimestamp(uint32_t index, int64_t* timestamp) const;
  // Null and empty when the message has none; the bytes end with a NUL.
  void GetMsgProducer(uint32_t index, StringRef* producer) const;

 private:
  friend class ListenerResultSet;

  ListenerResultSet* const parentResultSet_;
  FeedBuffer* feedBuffer_;
  TovrinTopicFeed* const topicFeed_;
  int32_t error_ = 0;
  int32_t numMsgBytes_ = 0;
  std::vector<MessageInfo*> msgList_;
};

// The result of one poll. Filled and encoded by the polling thread; the C records of one poll may
// be read from any thread, but their destruction (a plain count) must be serialized by the caller.
// Every result set of a consumer is destroyed before the consumer.
class ListenerResultSet {
 public:
  static constexpr uint32_t kFeedToMessagesSz = 127;
  // A poll stops adding messages beyond this many bytes; the first message is taken whatever its
  // size, and the buffer grows in steps of this size.
  static constexpr int64_t kMaxPollBufferBytes = 131072;

  // Copies the two fetch settings of the consumer.
  explicit ListenerResultSet(ListenerImpl* listener);
  ListenerResultSet(const ListenerResultSet&) = delete;
  ListenerResultSet& operator=(const ListenerResultSet&) = delete;
  // Takes the consumer's `listenerMtx_` to let go of the partitions.
  ~ListenerResultSet();

  // The partition's share, made on first use. `feedBuffer` may be null (a report alone). The
  // handle must outlive the result set (a consumer's record, or one given to AddFreedTopicFeed).
  ListenerResultSetFeed* LookupOrCreateFeed(TovrinTopicFeed* feed, FeedBuffer* feedBuffer);
  // 0; ENOSPC when there is no room now (`*bufferFull` is set when the poll's buffer is full);
  // E2BIG when one message alone is larger than a partition's share.
  int AddMessage(ListenerResultSetFeed* feed, BinaryValue key, BinaryValue value,
                 StringRef producer, int64_t offset, int64_t timestamp, bool* bufferFull);
  // Where in the buffer the bytes now lie.
  int32_t AddBytesToBuffer(const char* bytes, uint32_t length);
  bool ShouldWaitForMoreRows(bool fetchWaitTimeExpired) const;
  // Key and value bytes of the reported partitions; their message count in `*numMsgs` if given.
  int64_t ByteSize(uint32_t* numMsgs) const;
  // The records of the reported partitions (null and 0 when none), each counted in `refCount_`.
  void EncodeCResultSet(ListenerResultSetFeed*** records, uint32_t* count);
  // Fills `long_data` and `byte_data` of the Java object. Returns 0 or ENOMEM.
  int EncodeJniResultSet(JNIEnv* env, jobject nativeData, Mutex* fieldCacheMutex);
  // The result set deletes the handle with itself.
  void AddFreedTopicFeed(TovrinTopicFeed* feed);
  // One C record has been destroyed; true when it was the last, and the caller deletes the set.
  bool ReleaseRecord() { return --refCount_ == 0; }

  ListenerImpl* listener() const { return listener_; }
  const char* buf() const { return buf_.get(); }
  uint32_t curBufOff() const { return curBufOff_; }
  int32_t refCount() const { return refCount_; }

 private:
  static bool Reported(const ListenerResultSetFeed* feed);

  HashTable<TovrinTopicFeed*, ListenerResultSetFeed*> feedToMessages_;
  uint32_t curBufOff_ = 0;
  uint32_t maxBufSz_ = 0;
  std::unique_ptr<char[]> buf_;
  const uint32_t fetchMinBytes_;
  const uint32_t fetchSize_;
  int32_t refCount_ = 0;
  StringRef curProducer_;
  int32_t curProducerOffset_ = 0;
  Arena arena_;
  ListenerImpl* const listener_;
  std::vector<TovrinTopicFeed*> freedTopicsFeeds_;
};

// Writes the two arrays of a Java NativeData: `values` into `long_data` and, when `bytes` is not
// null, `bytes` into `byte_data`. The field ids are looked up once, under `fieldCacheMutex`.
int setListenerNativeData(JNIEnv* env, jobject nativeData, Mutex* fieldCacheMutex,
                          const int64_t* values, uint32_t numValues, const char* bytes,
                          uint32_t numBytes);

}  // namespace vesk::fs

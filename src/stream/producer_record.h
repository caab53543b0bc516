// The records a producer sends, and how they hear of the outcome.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/string_ref.h"
#include "client/jni_types.h"
#include "stream/buffer_pool.h"
#include "stream/tovrin_magic.h"

namespace vesk::fs {

class ProducerRecordBatch;
class ProducerRecordCommon;
class PutResponse;
class TovrinTopicFeed;

// Runs once per accepted record: the error (0 when written), the record, the partition index and
// the record's offset in its partition (-1 on error).
using ProducerCallback = void (*)(int32_t err, ProducerRecordCommon* record, int32_t partition,
                                  int64_t offset, void* ctx);

// A record's place in its batch, and whom to tell about it.
struct RecordCallbackCtx {
  ProducerRecordCommon* record_ = nullptr;
  ProducerCallback cb_ = nullptr;
  void* ctx_ = nullptr;
  RecordCallbackCtx* next_ = nullptr;  // The next record of the same batch.
};

// A record as the producer sees it: where it goes, its bytes, and how a whole flush job's records
// are told of their outcome. The front ends derive their own records from it.
//
// The producer owns the claim and the callback context from a successful Send until the record's
// callback starts; the record itself and its bytes stay the caller's.
class ProducerRecordCommon : public TovrinMagic {
 public:
  ~ProducerRecordCommon() override;

  // Called when the producer is done with the record.
  virtual void ReleaseMem(JNIEnv* env) = 0;
  // The caller's topic-partition handle, or null when the record names its topic itself.
  virtual TovrinTopicFeed* topicFeed() const = 0;
  // Stream path, ':' and topic; normalized when the record has a handle.
  virtual StringRef topicFullName() const = 0;
  // The partition index, or -1 to let the producer choose.
  virtual int32_t topicFeedID() const = 0;
  virtual const void* key() const = 0;
  virtual uint32_t keySz() const = 0;
  virtual const void* value() const = 0;
  virtual uint32_t valueSz() const = 0;
  // Called on the first record of a job's first batch: reports every record of the `numBatches`
  // batches chained from `first`. `response` may be null (nothing was written).
  virtual void DoCallbacks(const PutResponse* response, ProducerRecordBatch* first,
                           int32_t numBatches, int32_t partition, int32_t err, JNIEnv* env) = 0;

  uint32_t size() const { return claim_.claimSz_; }
  BufferPoolClaim* claim() { return &claim_; }
  RecordCallbackCtx* cbCtx() { return &cbCtx_; }

 protected:
  explicit ProducerRecordCommon(int32_t magic) : TovrinMagic(magic) {}

 private:
  BufferPoolClaim claim_;
  RecordCallbackCtx cbCtx_;
};

// A record of the C interface: it points at the caller's handle, key and value, which must stay
// valid and unchanged until its callback runs.
class ProducerRecordC : public ProducerRecordCommon {
 public:
  static constexpr int32_t kMagic = 0x66666666;

  ProducerRecordC(TovrinTopicFeed* feed, const void* key, uint32_t keySz, const void* value,
                  uint32_t valueSz)
      : ProducerRecordCommon(kMagic),
        feed_(feed),
        key_(key),
        keySz_(keySz),
        value_(value),
        valueSz_(valueSz) {}

  void ReleaseMem(JNIEnv*) override {}
  TovrinTopicFeed* topicFeed() const override { return feed_; }
  StringRef topicFullName() const override;
  int32_t topicFeedID() const override;
  const void* key() const override { return key_; }
  uint32_t keySz() const override { return keySz_; }
  const void* value() const override { return value_; }
  uint32_t valueSz() const override { return valueSz_; }
  void DoCallbacks(const PutResponse* response, ProducerRecordBatch* first, int32_t numBatches,
                   int32_t partition, int32_t err, JNIEnv* env) override;

  // From a successful hand-over until just before the callback; the callback's thread clears it.
  // Marks it in use unless it was: whether this call did.
  bool TryMarkAsInUse() { return !inUse_.exchange(true, std::memory_order_acq_rel); }
  void ResetInUse() { inUse_.store(false, std::memory_order_release); }
  bool inUse() const { return inUse_.load(std::memory_order_acquire); }

 private:
  TovrinTopicFeed* feed_;
  const void* key_;
  uint32_t keySz_;
  const void* value_;
  uint32_t valueSz_;
  std::atomic<bool> inUse_ = false;
};

}  // namespace vesk::fs

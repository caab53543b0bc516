// The records of a Java producer. One Send carries many records in one byte array, which is copied
// once; each record is a slice of that copy, and they are handed back to the Java producer object
// that sent them in chunks, through its handleJniCallbacks.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/string_ref.h"
#include "stream/producer_record.h"
#include "stream/send_buffer.h"

namespace vesk::fs::jni {

// What the records of one Send share. The last record to be reported frees it.
class ProducerJavaData {
 public:
  // Copies the first `size` bytes of `records`; holds global references to the object and the
  // array. `recordCount` is at least 1.
  ProducerJavaData(JNIEnv* env, jobject producer, int64_t producerId, jbyteArray records,
                   uint32_t size, jobjectArray contexts, uint32_t recordCount);
  ProducerJavaData(const ProducerJavaData&) = delete;
  ProducerJavaData& operator=(const ProducerJavaData&) = delete;

  jobject producer() const { return jproducer_; }
  int64_t producerId() const { return producerId_; }
  jobjectArray contexts() const { return jctxArray_; }
  StringRef bytes() const { return {topicKeyValue_.get(), topicKeyValueSize_}; }

  // One record is done with the copy; the last frees it. Safe while a Java exception is pending.
  void DecRefCount(JNIEnv* env);

 private:
  ~ProducerJavaData() = default;

  const jobject jproducer_;
  const int64_t producerId_;
  const jobjectArray jctxArray_;
  const std::unique_ptr<char[]> topicKeyValue_;
  const uint32_t topicKeyValueSize_;
  std::atomic<uint32_t> refCount_;
};

// One record of a Java Send: slices of the shared copy, and its place in the call's context array.
class ProducerRecordJNI final : public ProducerRecordCommon {
 public:
  ProducerRecordJNI(ProducerJavaData* javaData, StringRef topicFullName, int32_t topicFeedID,
                    StringRef key, StringRef value, int32_t ctxIdx);

  void ReleaseMem(JNIEnv* env) override;
  TovrinTopicFeed* topicFeed() const override { return nullptr; }
  StringRef topicFullName() const override { return topicFullName_; }
  int32_t topicFeedID() const override { return topicFeedID_; }
  const void* key() const override { return keyVoid_; }
  uint32_t keySz() const override { return keySz_; }
  const void* value() const override { return valueVoid_; }
  uint32_t valueSz() const override { return valueSz_; }

  // Reports every record of the batches to Java, then releases and deletes them all, this one
  // last. Runs on a library thread, where an exception of Java's is traced and cleared.
  void DoCallbacks(const PutResponse* resp, ProducerRecordBatch* batches, int32_t numBatches,
                   int32_t partitionIndex, int32_t err, JNIEnv* env) override;

  // The same for records refused on the caller's thread, where an exception of Java's ends the
  // report and stays pending for the caller.
  void ReportRefused(ProducerRecordBatch* batch, int32_t err, JNIEnv* env);

  const ProducerJavaData& javaData() const { return *javaData_; }
  int32_t ctxIdx() const { return ctxIdx_; }

 private:
  void Report(const PutResponse* resp, ProducerRecordBatch* batches, int32_t numBatches,
              int32_t partitionIndex, int32_t err, JNIEnv* env, bool onCallersThread);

  ProducerJavaData* const javaData_;
  const StringRef topicFullName_;
  const int32_t topicFeedID_;
  const uint32_t keySz_;
  const uint32_t valueSz_;
  const void* const keyVoid_;
  const void* const valueVoid_;
  const int32_t ctxIdx_;
};

// Tells the Java producer `producer` that `count` records, whose contexts are the first elements
// of `contexts`, were refused with `err`: what a Send without a native producer does. Leaves an
// exception of Java's pending.
void ReportUnsent(JNIEnv* env, jobject producer, jobjectArray contexts, int32_t count, int32_t err);

// The class of the records' contexts and the producer class's method that takes the reports,
// looked up once and kept until the last streams client closes.
void CacheProducerJavaHandles(JNIEnv* env);

}  // namespace vesk::fs::jni

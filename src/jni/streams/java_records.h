// The records of a Java producer. One Send carries many records in one byte array, which is copied
// once; each record is a slice of that copy, and they are handed back to the Java producer object
// that sent them in chunks, through its handleJniCallbacks.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/string_ref.h"
#include "jni/support/references.h"
#include "stream/producer_record.h"
#include "stream/send_buffer.h"

namespace vesk::fs::jni {

class ProducerRecordJNI;

// The class of the records' contexts and the method that takes a report, for a report that the
// caller's thread makes once its Send has let the producer go. A close of the last streams client
// may then let the cached class go, and this local reference keeps it.
struct ReportHandles {
  LocalRef<jclass> resultClass;
  jmethodID callbacks = nullptr;
};

// Taken while the producer is sure to be open; empty, with Java's error pending, when the class or
// the method cannot be had.
ReportHandles HoldReportHandles(JNIEnv* env, jobject producer);

// What the records of one Send share: the copy of their bytes, and the room that they are built
// in, so that a Send allocates once however many records it carries. The last record to be
// released frees it, on whichever thread that is.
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

  // Builds the Send's record `ctxIdx`, once, in its room.
  ProducerRecordJNI* MakeRecord(int32_t ctxIdx, StringRef topicFullName, int32_t topicFeedID,
                                StringRef key, StringRef value);

  // One record is done with the copy; the last frees it. Safe while a Java exception is pending.
  void DecRefCount(JNIEnv* env);

 private:
  struct FreeRoom {
    void operator()(void* room) const { ::operator delete(room); }
  };

  ~ProducerJavaData() = default;

  const jobject jproducer_;
  const int64_t producerId_;
  const jobjectArray jctxArray_;
  const std::unique_ptr<char[]> topicKeyValue_;
  const uint32_t topicKeyValueSize_;
  const std::unique_ptr<void, FreeRoom> recordRoom_;
  // Apart from what the reports read for every record, which the threads of other partitions'
  // jobs would otherwise take from each other at each release.
  alignas(64) std::atomic<uint32_t> refCount_;
};

// One record of a Java Send: slices of the shared copy, and its place in the call's context array.
class ProducerRecordJNI final : public ProducerRecordCommon {
 public:
  ProducerRecordJNI(ProducerJavaData* javaData, StringRef topicFullName, int32_t topicFeedID,
                    StringRef key, StringRef value, int32_t ctxIdx);

  // Ends the record where its Send's data built it, and drops its reference on that data.
  void ReleaseMem(JNIEnv* env) override;
  TovrinTopicFeed* topicFeed() const override { return nullptr; }
  StringRef topicFullName() const override { return topicFullName_; }
  int32_t topicFeedID() const override { return topicFeedID_; }
  const void* key() const override { return keyVoid_; }
  uint32_t keySz() const override { return keySz_; }
  const void* value() const override { return valueVoid_; }
  uint32_t valueSz() const override { return valueSz_; }

  // Reports every record of the batches to Java, then releases them all, this one last. Runs on a
  // library thread, where an exception of Java's is traced and cleared.
  void DoCallbacks(const PutResponse* resp, ProducerRecordBatch* batches, int32_t numBatches,
                   int32_t partitionIndex, int32_t err, JNIEnv* env) override;

  // The same for records refused on the caller's thread, through handles held for it, where an
  // exception of Java's ends the report and stays pending for the caller.
  void ReportRefused(ProducerRecordBatch* batch, int32_t err, const ReportHandles& handles,
                     JNIEnv* env);

  const ProducerJavaData& javaData() const { return *javaData_; }
  int32_t ctxIdx() const { return ctxIdx_; }

 private:
  // With null `held`, the handles are looked up.
  void Report(const PutResponse* resp, ProducerRecordBatch* batches, int32_t numBatches,
              int32_t partitionIndex, int32_t err, JNIEnv* env, bool onCallersThread,
              const ReportHandles* held);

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

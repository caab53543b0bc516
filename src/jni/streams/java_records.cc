#include "jni/streams/java_records.h"

#include <jni.h>

#include <array>
#include <cinttypes>
#include <mutex>

#include "base/check.h"
#include "jni/support/guarded.h"
#include "jni/support/references.h"
#include "stream/tovrin_client.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

constexpr char kProducerClass[] = "com/vesk/fs/jni/TovrinJniProducer";
constexpr char kResultClass[] = "com/vesk/fs/jni/TovrinProducerResult";
constexpr char kCallbacks[] = "handleJniCallbacks";
constexpr char kCallbacksSignature[] = "(I[J[Lcom/vesk/fs/jni/TovrinProducerResult;II)V";

// Records a report carries at most, so that each crossing into Java has a bounded cost.
constexpr jsize kChunkRecords = 400;

// What every report needs of Java.
struct JavaHandles {
  jclass resultClass = nullptr;
  jmethodID callbacks = nullptr;
};

// Written under the mutex, read without it by the reports of live producers, which cannot
// outlast the release: that runs only once no streams client is left.
std::mutex handlesMutex;
std::atomic<jclass> cachedResultClass = nullptr;
std::atomic<jmethodID> cachedCallbacks = nullptr;

void ReleaseProducerJavaHandles(JNIEnv* env) {
  const std::lock_guard lock(handlesMutex);
  if (jclass resultClass = cachedResultClass.exchange(nullptr)) env->DeleteGlobalRef(resultClass);
  cachedCallbacks.store(nullptr);
}

// The cached handles, or else the ones of `producer`'s class, which `scratch` then holds. Null
// handles leave Java's error pending.
JavaHandles HandlesFor(JNIEnv* env, jobject producer, LocalRef<jclass>* scratch) {
  JavaHandles handles{cachedResultClass.load(), cachedCallbacks.load()};
  if (handles.resultClass != nullptr && handles.callbacks != nullptr) return handles;
  *scratch = LocalRef<jclass>(env, env->FindClass(kResultClass));
  if (!*scratch) return {};
  const LocalRef<jclass> producerClass(env, env->GetObjectClass(producer));
  return {scratch->get(), env->GetMethodID(producerClass.get(), kCallbacks, kCallbacksSignature)};
}

// Gathers (context, offset) pairs and hands them to Java in chunks, each of one producer object
// and id and of one error. Every local reference it makes is gone when the chunk has been
// delivered: flush threads never return to Java to have them freed.
class JavaReport {
 public:
  JavaReport(JNIEnv* env, JavaHandles handles, int32_t partition, bool onCallersThread)
      : env_(env), handles_(handles), partition_(partition), onCallersThread_(onCallersThread) {}

  JavaReport(const JavaReport&) = delete;
  JavaReport& operator=(const JavaReport&) = delete;

  void Add(jobject producer, int64_t producerId, jobjectArray contexts, jsize ctxIdx,
           int64_t offset, int32_t err) {
    if (stopped_) return;
    if (started_ && (count_ == kChunkRecords || producerId != producerId_ || err != err_)) {
      Deliver();
      if (stopped_) return;
      started_ = false;
    }
    if (!started_) Start(producer, producerId, err);
    if (stopped_) return;
    LocalRef<> context(env_, env_->GetObjectArrayElement(contexts, ctxIdx));
    if (Threw("read a context")) return;
    env_->SetObjectArrayElement(contextArray_.get(), count_, context.get());
    if (Threw("keep a context")) return;
    offsets_[count_++] = offset;
  }

  // Delivers the last chunk, even an empty one, to `producer` if nothing was added.
  void Finish(jobject producer, int64_t producerId, int32_t err) {
    if (stopped_) return;
    if (!started_) Start(producer, producerId, err);
    if (!stopped_) Deliver();
  }

 private:
  void Start(jobject producer, int64_t producerId, int32_t err) {
    target_ = producer;
    producerId_ = producerId;
    err_ = err;
    count_ = 0;
    // The Java side may keep the arrays of a chunk, so each chunk has its own.
    offsetArray_ = LocalRef<jlongArray>(env_, env_->NewLongArray(kChunkRecords));
    contextArray_ = LocalRef<jobjectArray>(
        env_, env_->NewObjectArray(kChunkRecords, handles_.resultClass, nullptr));
    if (!offsetArray_ || !contextArray_) {
      // Out of memory: nothing more can be told.
      Threw("make the arrays of a report");
      stopped_ = true;
      return;
    }
    started_ = true;
  }

  void Deliver() {
    env_->SetLongArrayRegion(offsetArray_.get(), 0, count_, offsets_.data());
    CallJavaBack(env_, target_, handles_.callbacks, count_, offsetArray_.get(), contextArray_.get(),
                 partition_, err_);
    Threw("report records");
    offsetArray_ = {};
    contextArray_ = {};
  }

  // On the caller's thread the exception is the caller's to see, and no JNI call may follow it;
  // a library thread has nobody to hand it to.
  bool Threw(const char* what) {
    if (!env_->ExceptionCheck()) return false;
    if (onCallersThread_) {
      stopped_ = true;
      return true;
    }
    env_->ExceptionClear();
    TRACE(StreamsClient, Err, "Java threw when the producer tried to %s; partition %d, err %d",
          what, partition_, err_);
    return false;
  }

  JNIEnv* const env_;
  const JavaHandles handles_;
  const int32_t partition_;
  const bool onCallersThread_;
  bool stopped_ = false;
  bool started_ = false;
  jobject target_ = nullptr;
  int64_t producerId_ = 0;
  int32_t err_ = 0;
  jsize count_ = 0;
  LocalRef<jlongArray> offsetArray_;
  LocalRef<jobjectArray> contextArray_;
  std::array<jlong, kChunkRecords> offsets_{};
};

}  // namespace

ProducerJavaData::ProducerJavaData(JNIEnv* env, jobject producer, int64_t producerId,
                                   jbyteArray records, uint32_t size, jobjectArray contexts,
                                   uint32_t recordCount)
    : jproducer_(env->NewGlobalRef(producer)),
      producerId_(producerId),
      jctxArray_(static_cast<jobjectArray>(env->NewGlobalRef(contexts))),
      topicKeyValue_(new char[size]),
      topicKeyValueSize_(size),
      recordRoom_(::operator new(sizeof(ProducerRecordJNI) * recordCount)),
      refCount_(recordCount) {
  if (size > 0) {
    env->GetByteArrayRegion(records, 0, static_cast<jsize>(size),
                            reinterpret_cast<jbyte*>(topicKeyValue_.get()));
  }
}

ProducerRecordJNI* ProducerJavaData::MakeRecord(int32_t ctxIdx, StringRef topicFullName,
                                                int32_t topicFeedID, StringRef key,
                                                StringRef value) {
  void* const place = static_cast<ProducerRecordJNI*>(recordRoom_.get()) + ctxIdx;
  return new (place) ProducerRecordJNI(this, topicFullName, topicFeedID, key, value, ctxIdx);
}

void ProducerJavaData::DecRefCount(JNIEnv* env) {
  const uint32_t before = refCount_.fetch_sub(1, std::memory_order_acq_rel);
  VESK_CHECK(before != 0);
  if (before != 1) return;
  // Both calls are allowed while an exception is pending.
  env->DeleteGlobalRef(jproducer_);
  env->DeleteGlobalRef(jctxArray_);
  delete this;
}

ProducerRecordJNI::ProducerRecordJNI(ProducerJavaData* javaData, StringRef topicFullName,
                                     int32_t topicFeedID, StringRef key, StringRef value,
                                     int32_t ctxIdx)
    : ProducerRecordCommon(ProducerRecordC::kMagic),
      javaData_(javaData),
      topicFullName_(topicFullName),
      topicFeedID_(topicFeedID),
      keySz_(static_cast<uint32_t>(key.size())),
      valueSz_(static_cast<uint32_t>(value.size())),
      keyVoid_(key.empty() ? nullptr : key.data()),
      valueVoid_(value.data()),
      ctxIdx_(ctxIdx) {}

void ProducerRecordJNI::ReleaseMem(JNIEnv* env) {
  ProducerJavaData* const data = javaData_;
  this->~ProducerRecordJNI();
  data->DecRefCount(env);
}

ReportHandles HoldReportHandles(JNIEnv* env, jobject producer) {
  LocalRef<jclass> scratch;
  const JavaHandles handles = HandlesFor(env, producer, &scratch);
  if (handles.resultClass == nullptr || handles.callbacks == nullptr) return {};
  if (!scratch) {
    scratch = LocalRef<jclass>(env, static_cast<jclass>(env->NewLocalRef(handles.resultClass)));
  }
  return {std::move(scratch), handles.callbacks};
}

void ProducerRecordJNI::DoCallbacks(const PutResponse* resp, ProducerRecordBatch* batches,
                                    int32_t numBatches, int32_t partitionIndex, int32_t err,
                                    JNIEnv* env) {
  Report(resp, batches, numBatches, partitionIndex, err, env, /*onCallersThread=*/false,
         /*held=*/nullptr);
}

void ProducerRecordJNI::ReportRefused(ProducerRecordBatch* batch, int32_t err,
                                      const ReportHandles& handles, JNIEnv* env) {
  Report(nullptr, batch, 1, -1, err, env, /*onCallersThread=*/true, &handles);
}

void ProducerRecordJNI::Report(const PutResponse* resp, ProducerRecordBatch* batches,
                               int32_t numBatches, int32_t partitionIndex, int32_t err, JNIEnv* env,
                               bool onCallersThread, const ReportHandles* held) {
  const ProducerJavaData& first = *javaData_;
  {
    LocalRef<jclass> scratch;
    const JavaHandles handles = held != nullptr
                                    ? JavaHandles{held->resultClass.get(), held->callbacks}
                                    : HandlesFor(env, first.producer(), &scratch);
    if (handles.resultClass == nullptr || handles.callbacks == nullptr) {
      if (!onCallersThread) env->ExceptionClear();
      TRACE(StreamsClient, Err, "Cannot report %d batches to Java: no %s", numBatches, kCallbacks);
    } else {
      JavaReport report(env, handles, partitionIndex, onCallersThread);
      ProducerRecordBatch* batch = batches;
      for (int32_t b = 0; b < numBatches && batch != nullptr; ++b, batch = batch->next()) {
        const BatchOutcome outcome = batch->Outcome(resp, b, err);
        int64_t offset = outcome.firstOffset;
        for (RecordCallbackCtx* ctx = batch->records(); ctx != nullptr; ctx = ctx->next_) {
          const auto* record = static_cast<ProducerRecordJNI*>(ctx->record_);
          const ProducerJavaData& data = *record->javaData_;
          report.Add(data.producer(), data.producerId(), data.contexts(), record->ctxIdx_, offset,
                     outcome.err);
          if (outcome.err == 0) ++offset;
        }
      }
      report.Finish(first.producer(), first.producerId(), err);
    }
  }

  // This record goes last: the others' walk runs through batches that it may head.
  ProducerRecordBatch* batch = batches;
  for (int32_t b = 0; b < numBatches && batch != nullptr; ++b, batch = batch->next()) {
    RecordCallbackCtx* ctx = batch->records();
    while (ctx != nullptr) {
      RecordCallbackCtx* const next = ctx->next_;
      if (ctx->record_ != this) ctx->record_->ReleaseMem(env);
      ctx = next;
    }
  }
  ReleaseMem(env);
}

void ReportUnsent(JNIEnv* env, jobject producer, jobjectArray contexts, int32_t count,
                  int32_t err) {
  LocalRef<jclass> scratch;
  const JavaHandles handles = HandlesFor(env, producer, &scratch);
  if (handles.resultClass == nullptr || handles.callbacks == nullptr) return;
  JavaReport report(env, handles, -1, /*onCallersThread=*/true);
  for (jsize i = 0; i < count; ++i) report.Add(producer, 0, contexts, i, -1, err);
  report.Finish(producer, 0, err);
}

void CacheProducerJavaHandles(JNIEnv* env) {
  if (cachedCallbacks.load() != nullptr) return;
  // Not under `handlesMutex`: the release runs under the streams clients' own mutex, which comes
  // first.
  static const bool registered = [] {
    SetTovrinJavaCacheRelease(&ReleaseProducerJavaHandles);
    return true;
  }();
  (void)registered;
  const std::lock_guard lock(handlesMutex);
  if (cachedCallbacks.load() != nullptr) return;
  // The producer class's own method rather than that of the first producer's class: an id taken
  // from one subclass must not be called on an object of another, and this one reaches every
  // override.
  const LocalRef<jclass> producerClass(env, env->FindClass(kProducerClass));
  if (!producerClass) return;  // NoClassDefFoundError is pending.
  const jmethodID callbacks =
      env->GetMethodID(producerClass.get(), kCallbacks, kCallbacksSignature);
  if (callbacks == nullptr) return;  // NoSuchMethodError is pending.
  const LocalRef<jclass> resultClass(env, env->FindClass(kResultClass));
  if (!resultClass) return;
  cachedResultClass.store(static_cast<jclass>(env->NewGlobalRef(resultClass.get())));
  cachedCallbacks.store(callbacks);
}

}  // namespace vesk::fs::jni

// The natives of TovrinJniProducer: a Java producer sends records in bulk, and hears of them, and
// of its topics, through its own methods (java_records.h).

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "jni/streams/java_records.h"
#include "jni/streams/stream_handles.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/pinned.h"
#include "jni/support/references.h"
#include "jni/support/strings.h"
#include "stream/producer.h"
#include "stream/send_buffer.h"
#include "stream/streams_config.h"
#include "stream/tovrin_client.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// Where record i's name starts, and where its name, key and value end.
struct Bounds {
  int64_t start, topicEnd, keyEnd, valueEnd;
};
Bounds BoundsOf(const PinnedInts& boundaries, int64_t i) {
  return {i == 0 ? 0 : boundaries[3 * i - 1], boundaries[3 * i], boundaries[3 * i + 1],
          boundaries[3 * i + 2]};
}

// Java hands over lengths and offsets as it likes: they are all checked here, before any record
// is made, so that no record reaches past the arrays and a Send is refused whole or not at all.
bool DescribesRecords(JNIEnv* env, jbyteArray records, jint size, const PinnedInts& boundaries,
                      const PinnedInts& ids, jobjectArray contexts, jint count) {
  const char* wrong = nullptr;
  if (count < 0) {
    wrong = "a negative record count";
  } else if (size < 0 || size > LengthOf(env, records)) {
    wrong = "a byte count beyond the records";
  } else if (boundaries.size() < 3 * int64_t{count}) {
    wrong = "too few boundaries";
  } else if (ids.size() < count) {
    wrong = "too few partition ids";
  } else if (LengthOf(env, contexts) < count) {
    wrong = "too few contexts";
  }
  for (jint i = 0; wrong == nullptr && i < count; ++i) {
    const Bounds b = BoundsOf(boundaries, i);
    if (b.start < 0 || b.topicEnd < b.start || b.keyEnd < b.topicEnd || b.valueEnd < b.keyEnd ||
        b.valueEnd > size) {
      wrong = "boundaries that do not run forward inside the records";
    }
  }
  if (wrong == nullptr) return true;
  TRACE(StreamsClient, Err, "----- jni Send: %s (%d records, %d bytes) -----", wrong, count, size);
  return false;
}

// Record i's name, key and value, in boundaries that DescribesRecords has checked.
struct Slices {
  StringRef topic;
  StringRef key;
  StringRef value;
};
Slices SliceRecord(StringRef bytes, const PinnedInts& boundaries, int64_t i) {
  const Bounds b = BoundsOf(boundaries, i);
  return {bytes.substr(b.start, b.topicEnd - b.start),
          bytes.substr(b.topicEnd, b.keyEnd - b.topicEnd),
          bytes.substr(b.keyEnd, b.valueEnd - b.keyEnd)};
}

// The records that a Send could not hand over, told to Java together before Send returns.
class RefusedRecords {
 public:
  // A record that its send buffer turned away still holds its bytes of the pool: they go back
  // now, while the producer is sure to be there.
  void Add(ProducerRecordJNI* record, int err) {
    if (BufferPool* pool = record->claim()->myPool_) pool->ReleaseClaim(record->claim());
    if (!batch_) batch_ = std::make_unique<ProducerRecordBatch>(-1);
    RecordCallbackCtx* ctx = record->cbCtx();
    *ctx = {.record_ = record, .cb_ = nullptr, .ctx_ = nullptr, .next_ = nullptr};
    batch_->AddRecordToBatch(ctx);
    if (first_ == nullptr) first_ = record;
    err_ = err;
  }

  // While the Send still holds the producer: what the report after it needs of Java.
  void HoldHandles(JNIEnv* env, jobject producer) {
    if (first_ != nullptr) handles_ = HoldReportHandles(env, producer);
  }

  void Report(JNIEnv* env) {
    if (first_ != nullptr) first_->ReportRefused(batch_.get(), err_, handles_, env);
  }

 private:
  ReportHandles handles_;
  std::unique_ptr<ProducerRecordBatch> batch_;
  ProducerRecordJNI* first_ = nullptr;
  int err_ = 0;
};

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_TovrinJniProducer_OpenProducer(
    JNIEnv* env, jobject self, jstring clientId, jint rpcTimeout, jboolean hardMount,
    jboolean parallelFlushers, jlong bufferMemory, jlong bufferMaxMillis, jlong metadataMaxAge,
    jstring /*unused*/) {
  if (CreateRefused("OpenProducer") != 0) return 0;
  return Guarded(env, [&]() -> jlong {
    CacheProducerJavaHandles(env);
    if (env->ExceptionCheck()) return 0;
    const JavaString id(env, clientId);
    if (!id) {
      TRACE(StreamsClient, Err, "OpenProducer: the client id is null");
      return 0;
    }
    TovrinConfig config;
    config.SetClientId(id.str());
    config.SetHardMount(hardMount != JNI_FALSE);
    config.SetParallelFlushers(parallelFlushers != JNI_FALSE);
    for (const int err : {config.SetRpcTimeout(rpcTimeout), config.SetBufferMaxSize(bufferMemory),
                          config.SetBufferMaxMillis(bufferMaxMillis),
                          config.SetMetadataMaxAgeMillis(metadataMaxAge)}) {
      if (err != 0) {
        TRACE(StreamsClient, Err, "OpenProducer: a setting is out of range");
        return 0;
      }
    }
    auto* producer = new TovrinProducer(&config, self, env);
    TRACE(StreamsClient, Debug, "----- Exiting jni OpenProducer -----");
    return HandOut(producer, kJavaProducerKind);
  });
}

JNIEXPORT jstring JNICALL
Java_com_vesk_fs_jni_TovrinJniProducer_GetDefaultClusterPath(JNIEnv* env, jobject, jlong clntPtr) {
  return Guarded(env, [&]() -> jstring {
    const JavaHandle<TovrinProducer> producer(clntPtr, kJavaProducerKind, "GetDefaultClusterPath");
    if (!producer) return nullptr;
    const std::string prefix = TovrinClient::GetDefaultClusterPrefixInfo();
    if (prefix.empty()) return nullptr;
    LocalRef<jstring> path = TryNewString(env, prefix.c_str());
    if (!path) {
      TRACE(StreamsClient, Err, "----- jni GetDefaultClusterPath: failed create string %s", prefix);
    }
    return path.release();
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniProducer_Send(
    JNIEnv* env, jobject self, jlong clntPtr, jlong producerId, jbyteArray records, jint size,
    jintArray boundaries, jintArray ids, jobjectArray contexts, jint count) {
  return Guarded(env, [&]() -> jint {
    TRACE(StreamsClient, Debug, "----- Entering jni Send -----");
    const JavaHandle<TovrinProducer> producer(clntPtr, kJavaProducerKind, "Send");
    if (!producer) {
      const jint known = std::max(0, std::min(count, LengthOf(env, contexts)));
      ReportUnsent(env, self, contexts, known, EINVAL);
      return EINVAL;
    }
    // A failed pin unwinds with OutOfMemoryError pending.
    const PinnedInts partitions(env, ids);
    const PinnedInts ends(env, boundaries);
    if (!DescribesRecords(env, records, size, ends, partitions, contexts, count)) return EINVAL;
    TRACE(StreamsClient, Debug, "----- Entering jni Send %d records -----", count);
    if (count == 0) return 0;

    RefusedRecords refused;
    {
      // One Send for Close to wait for, from the first record to the last: Close ends the
      // producer once no Send is under way. The refusals are told after it, so that a callback may
      // close the producer, through handles of Java's held before it.
      const TovrinProducer::SendInProgress sending(producer.get());
      auto* data = new ProducerJavaData(env, self, producerId, records, static_cast<uint32_t>(size),
                                        contexts, static_cast<uint32_t>(count));
      for (jint i = 0; i < count; ++i) {
        const Slices slices = SliceRecord(data->bytes(), ends, i);
        ProducerRecordJNI* const record =
            data->MakeRecord(i, slices.topic, partitions[i], slices.key, slices.value);
        const int err = producer->Send(record, nullptr, nullptr, self, env);
        if (err != 0) {
          TRACE(StreamsClient, Err,
                "----- jni Send:  error on message %d out of %d, error %d -----", i, count, err);
          refused.Add(record, err);
        }
      }
      refused.HoldHandles(env, self);
    }
    refused.Report(env);
    TRACE(StreamsClient, Debug, "----- Exiting jni Send -----");
    return 0;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniProducer_Flush(JNIEnv* env, jobject,
                                                                    jlong clntPtr) {
  return Guarded(env, [&]() -> jint {
    TRACE(StreamsClient, Debug, "----- Entering jni Flush -----");
    // A zero or closed handle must not read as flushed.
    const JavaHandle<TovrinProducer> producer(clntPtr, kJavaProducerKind, "Flush");
    if (!producer) return producer.error();
    TRACE(StreamsClient, Debug, "----- Exiting jni Flush -----");
    return producer->Flush(env);
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_TovrinJniProducer_GetTopicInfo(JNIEnv* env, jobject,
                                                                           jlong clntPtr,
                                                                           jstring topic) {
  return Guarded(env, [&]() -> jint {
    const JavaHandle<TovrinProducer> producer(clntPtr, kJavaProducerKind, "GetTopicInfo");
    if (!producer) return -producer.error();
    const JavaString name(env, topic);
    if (!name) {
      TRACE(StreamsClient, Err, "GetTopicInfo, streamTopicName is null");
      return -EINVAL;
    }
    int32_t partitions = 0;
    const int err = producer->GetNumPartitions(name.str(), &partitions, env);
    return err == 0 ? partitions : -std::abs(err);
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_TovrinJniProducer_CloseProducer(JNIEnv* env, jobject,
                                                                            jlong clntPtr) {
  Guarded(env, [&] {
    TRACE(StreamsClient, Debug, "----- Enter JNI CloseProducer -----");
    CloseJavaProducer(env, clntPtr);
    TRACE(StreamsClient, Debug, "----- Exit JNI CloseProducer -----");
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni

// Drives the Java row adapters the way the table layer does, on rows built here, so that the Java
// tests see exactly what the adapters hand to Java and what they make of Java's objects.

#include <jni.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbfilters.pb.h"
#include "dbserver.pb.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/references.h"
#include "jni/support/strings.h"
#include "jni/table_tools/counter_adapters.h"
#include "jni/table_tools/put_adapter.h"
#include "jni/table_tools/read_adapters.h"
#include "jni/table_tools/result_adapter.h"
#include "rowformat/parsed_row.h"
#include "rowformat/row_decoder.h"
#include "rowformat/row_encoder.h"
#include "table/bulk_load_row.h"
#include "table/json_codec.h"
#include "table/row_encoding.h"
#include "table/scanner.h"

namespace vesk::fs::jni {
namespace {

// Rows handed over as direct buffers must outlive the native call, as the scanner's pages do.
std::vector<std::string>& KeptRows() {
  static std::vector<std::string> rows;
  return rows;
}

const char* Keep(JNIEnv* env, jbyteArray bytes) {
  return KeptRows().emplace_back(ReadBytes(env, bytes).value_or("")).data();
}

std::vector<int32_t> Ints(JNIEnv* env, jintArray array) {
  const std::vector<uint32_t> values = ReadInts(env, array);
  return {values.begin(), values.end()};
}

std::string Hex(StringRef bytes) {
  std::string text;
  char digits[3];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

jstring Text(JNIEnv* env, const std::string& text) { return env->NewStringUTF(text.c_str()); }

// A family's tokens as text: "name" opens a column, "@ts" a value ("@ts." the column's last),
// "=bytes" a value, "!del" and "!exact" deletes.
std::string DecodeTokens(StringRef family) {
  static const TokenCallbacks callbacks = [] {
    TokenCallbacks cbs;
    cbs.StartColumn = [](void* arg, StringRef name) {
      *static_cast<std::string*>(arg) += " " + std::string(name);
    };
    cbs.StartValue = [](void* arg, const RowColTime* time, bool isLast) {
      *static_cast<std::string*>(arg) += "@" + std::to_string(time->CellTS()) + (isLast ? "." : "");
    };
    cbs.GetBinary = [](void* arg, StringRef data) {
      *static_cast<std::string*>(arg) += "=" + std::string(data);
    };
    cbs.GetDelete = [](void* arg) { *static_cast<std::string*>(arg) += "!del"; };
    cbs.GetDeleteExact = [](void* arg) { *static_cast<std::string*>(arg) += "!exact"; };
    return cbs;
  }();
  RowColDecoder decoder;
  decoder.Init(&callbacks, false);
  std::string text;
  if (decoder.Decode(family, &text) != 0) text += " <malformed>";
  return text;
}

struct Sink {
  std::string bytes;
  size_t count = 0;
};

void Print(void* arg, const char* bytes, size_t len) {
  auto* sink = static_cast<Sink*>(arg);
  sink->bytes.append(bytes, len);
  sink->count += len;
}

// What encodeRow made of a put: "status" then, per family, "|id:tokens" for a binary row, where
// the tokens decode the family's bytes, or "|id:length:hex" for a JSON one; a bulk-load row also
// shows its time range ("[min,max]") before them.
std::string EncodeRow(VeskJniPut& put, bool json, bool bulk) {
  Sink sink;
  RowColEncoder encoder;
  encoder.Init(Print, &sink, 0, false, json, false, nullptr);
  CompressedRow crow;
  auto brow = std::make_unique<BulkLoadRow>();
  const int status = put.encodeRow(bulk ? nullptr : &crow, bulk ? brow.get() : nullptr, &encoder, 0,
                                   &sink.count, json);
  std::string text = std::to_string(status);
  size_t offset = 0;
  const auto family = [&](int id, size_t len, const std::string& extra) {
    const StringRef bytes = StringRef(sink.bytes).substr(offset, len);
    offset += len;
    text += "|" + std::to_string(id) + ":" + (json ? std::to_string(len) + ":" : "") + extra +
            (json            ? Hex(bytes)
             : bytes.empty() ? ""
                             : DecodeTokens(bytes));
  };
  if (bulk) {
    for (int f = 0; f < brow->nFam; ++f) {
      const BulkLoadRow::FamilyInfo& info = brow->famInfos[f];
      family(info.id, static_cast<size_t>(info.len),
             "[" + std::to_string(info.timeRange.mints_) + "," +
                 std::to_string(info.timeRange.maxts_) + "]");
    }
  } else {
    for (const FamilyValueIndex& index : crow.families()) family(index.id(), index.length(), "");
  }
  return text;
}

// What the check-and-put encodeRow made of a put, in the form of EncodeRow.
std::string EncodeCheckAndPut(VeskJniPut& put) {
  std::vector<char> bytes(4096);
  TempBuf out{bytes.data(), bytes.size(), 0};
  RowColEncoder encoder;
  encoder.Init(CopyTempBytes, &out);
  CheckAndPutRequest req;
  std::string text = std::to_string(put.encodeRow(&encoder, &out, &req, false));
  size_t offset = 0;
  for (const FamilyValueIndex& index : req.putfamilies()) {
    text += "|" + std::to_string(index.id()) + ":" +
            DecodeTokens(StringRef(bytes.data() + offset, index.length()));
    offset += index.length();
  }
  return text;
}

// The message as text, fields in declaration order, absent ones left out.
std::string ShowConstraint(const RowConstraint& rc) {
  std::string text;
  if (rc.has_mintimestamp()) text += " min=" + std::to_string(rc.mintimestamp());
  if (rc.has_maxtimestamp()) text += " max=" + std::to_string(rc.maxtimestamp());
  if (rc.has_maxversions()) text += " versions=" + std::to_string(rc.maxversions());
  for (const Qualifier& q : rc.qualifiers()) {
    text += " " + std::to_string(q.family()) + "[";
    for (int i = 0; i < q.qualifiers_size(); ++i) text += (i > 0 ? "," : "") + q.qualifiers(i);
    text += "]";
  }
  if (rc.has_getdeletes()) text += std::string(" deletes=") + (rc.getdeletes() ? "1" : "0");
  if (rc.has_readallcfs()) text += std::string(" readAll=") + (rc.readallcfs() ? "1" : "0");
  if (rc.has_idonlyprojection()) {
    text += std::string(" idOnly=") + (rc.idonlyprojection() ? "1" : "0");
  }
  return text.empty() ? text : text.substr(1);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_RowAdaptersTest_scannedRow(JNIEnv* env, jclass, jobject result,
                                                       jbyteArray data, jint keyLength,
                                                       jintArray ids, jintArray lengths,
                                                       jboolean json) {
  return Guarded(env, [&] {
    std::vector<int32_t> fIds = Ints(env, ids);
    std::vector<int32_t> fLengths = Ints(env, lengths);
    ScannedRow row;
    row.data = const_cast<char*>(Keep(env, data));
    row.keyLength = static_cast<size_t>(keyLength);
    row.rowLength = static_cast<size_t>(env->GetArrayLength(data) - keyLength);
    row.fIds = fIds.data();
    row.fLengths = fLengths.data();
    row.families = static_cast<int32_t>(fIds.size());
    ParsedRow parsed;
    VeskJniResult adapter(env, env->NewLocalRef(result));
    return adapter.parseScannedRow(row, parsed, json != JNI_FALSE);
  });
}

JNIEXPORT jint JNICALL Java_RowAdaptersTest_getRow(JNIEnv* env, jclass, jobject result,
                                                   jbyteArray reply, jint offset, jintArray ids,
                                                   jintArray lengths, jboolean json) {
  return Guarded(env, [&] {
    GetResponse_Row row;
    row.set_offset(static_cast<uint32_t>(offset));
    const std::vector<int32_t> fIds = Ints(env, ids);
    const std::vector<int32_t> fLengths = Ints(env, lengths);
    for (size_t i = 0; i < fIds.size(); ++i) {
      FamilyValueIndex* value = row.add_values();
      value->set_id(fIds[i]);
      value->set_length(static_cast<uint32_t>(fLengths[i]));
    }
    VeskJniResult adapter(env, env->NewLocalRef(result));
    return adapter.extractResult(Keep(env, reply), row, json != JNI_FALSE);
  });
}

JNIEXPORT jint JNICALL Java_RowAdaptersTest_encodedRow(JNIEnv* env, jclass, jobject result,
                                                       jbyteArray rowBytes, jint keyLength,
                                                       jboolean isDelete, jintArray ids,
                                                       jintArray lengths, jboolean json) {
  return Guarded(env, [&] {
    CompressedRow row;
    row.set_compressedkeylength(static_cast<uint32_t>(keyLength));
    row.set_isdelete(isDelete != JNI_FALSE);
    const std::vector<int32_t> fIds = Ints(env, ids);
    const std::vector<int32_t> fLengths = Ints(env, lengths);
    for (size_t i = 0; i < fIds.size(); ++i) {
      FamilyValueIndex* family = row.add_families();
      family->set_id(fIds[i]);
      family->set_length(static_cast<uint32_t>(fLengths[i]));
    }
    VeskJniResult adapter(env, env->NewLocalRef(result));
    return adapter.extractResult(Keep(env, rowBytes), &row, json != JNI_FALSE);
  });
}

JNIEXPORT jstring JNICALL Java_RowAdaptersTest_encodePut(JNIEnv* env, jclass, jobject put,
                                                         jboolean json, jboolean bulk) {
  return Guarded(env, [&] {
    VeskJniPut adapter(env, env->NewLocalRef(put));
    return Text(env, EncodeRow(adapter, json != JNI_FALSE, bulk != JNI_FALSE));
  });
}

JNIEXPORT jstring JNICALL Java_RowAdaptersTest_checkAndPutRow(JNIEnv* env, jclass, jobject put) {
  return Guarded(env, [&] {
    VeskJniPut adapter(env, env->NewLocalRef(put));
    return Text(env, EncodeCheckAndPut(adapter));
  });
}

// Each index in turn through one adapter: "bad", "none", or the bytes in hex.
JNIEXPORT jobjectArray JNICALL Java_RowAdaptersTest_encodedBuffers(JNIEnv* env, jclass, jobject put,
                                                                   jintArray indexes) {
  return Guarded(env, [&] {
    VeskJniPut adapter(env, env->NewLocalRef(put));
    const std::vector<int32_t> wanted = Ints(env, indexes);
    const LocalRef<jclass> stringClass(env, env->FindClass("java/lang/String"));
    jobjectArray texts =
        env->NewObjectArray(static_cast<jsize>(wanted.size()), stringClass.get(), nullptr);
    for (size_t i = 0; i < wanted.size(); ++i) {
      int size = 0;
      bool bad = false;
      const char* bytes = adapter.getEncodedBuffer(wanted[i], size, &bad);
      const std::string text = bad                ? "bad"
                               : bytes == nullptr ? "none"
                                                  : Hex({bytes, static_cast<size_t>(size)});
      const LocalRef<jstring> element(env, Text(env, text));
      env->SetObjectArrayElement(texts, static_cast<jsize>(i), element.get());
    }
    return texts;
  });
}

JNIEXPORT jstring JNICALL Java_RowAdaptersTest_familyDeleteDocument(JNIEnv* env, jclass) {
  initJsonCFDeleteBuf();
  return Text(env, Hex({jsondeleteCFBuf, jsondeleteCFBufSize}));
}

// An append's request, as readKeyValues fills it: the constraint, then "=" and the values.
JNIEXPORT jstring JNICALL Java_RowAdaptersTest_appendRequest(JNIEnv* env, jclass, jobject put) {
  return Guarded(env, [&] {
    VeskJniPut adapter(env, env->NewLocalRef(put));
    RowConstraint rc;
    AppendRequest req;
    const int status = adapter.readKeyValues(&rc, &req, false);
    std::string text = std::to_string(status) + " " + ShowConstraint(rc) + " =";
    for (const std::string& value : req.values()) text += " " + value;
    return Text(env, text);
  });
}

// Completes two puts the way a flush does, on a thread of its own that attaches as a daemon:
// chained, one callBack on the first. Returns whether Java's error was left pending there.
JNIEXPORT jboolean JNICALL Java_RowAdaptersTest_completeOnWriteThread(JNIEnv* env, jclass,
                                                                      jobject first, jobject second,
                                                                      jint status) {
  return Guarded(env, [&] {
    auto head = std::make_unique<VeskJniPut>(env, env->NewLocalRef(first));
    auto tail = std::make_unique<VeskJniPut>(env, env->NewLocalRef(second));
    (void)head->getKeyValue(0);  // A cached local reference, which must not cross.
    head->acquireGlobalReference();
    tail->acquireGlobalReference();
    JavaVM* jvm = nullptr;
    env->GetJavaVM(&jvm);
    bool pending = false;
    std::thread([&] {
      JNIEnv* threadEnv = nullptr;
      jvm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&threadEnv), nullptr);
      head->setEnv(threadEnv);
      tail->setEnv(threadEnv);
      tail->setNext(nullptr);
      head->setNext(tail.get());
      head->callBack(status);
      pending = threadEnv->ExceptionCheck() != JNI_FALSE;
      head->releaseAsyncBufferedInternalReference();
      tail->releaseAsyncBufferedInternalReference();
      head.reset();
      tail.reset();
      jvm->DetachCurrentThread();
    }).join();
    return static_cast<jboolean>(pending);
  });
}

// Encodes a put the way a flush does: taken over on this thread, encoded on a thread of its own
// that attaches as a daemon and never returns to Java.
JNIEXPORT jstring JNICALL Java_RowAdaptersTest_encodeOnWriteThread(JNIEnv* env, jclass, jobject put,
                                                                   jboolean json) {
  return Guarded(env, [&] {
    auto adapter = std::make_unique<VeskJniPut>(env, env->NewLocalRef(put));
    adapter->acquireGlobalReference();
    JavaVM* jvm = nullptr;
    env->GetJavaVM(&jvm);
    std::string text;
    std::thread([&] {
      JNIEnv* threadEnv = nullptr;
      jvm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&threadEnv), nullptr);
      adapter->setEnv(threadEnv);
      text = EncodeRow(*adapter, json != JNI_FALSE, false);
      adapter.reset();
      jvm->DetachCurrentThread();
    }).join();
    return Text(env, text);
  });
}

// A completion that comes after the row gave its reference back, as a synchronous row's would.
JNIEXPORT void JNICALL Java_RowAdaptersTest_completeAfterRelease(JNIEnv* env, jclass, jobject put,
                                                                 jint status) {
  Guarded(env, [&] {
    VeskJniPut adapter(env, env->NewLocalRef(put));
    adapter.releaseInternalReference();
    adapter.callBack(status);
  });
}

JNIEXPORT jstring JNICALL Java_RowAdaptersTest_rowConstraint(JNIEnv* env, jclass, jobject rcObj,
                                                             jboolean json, jboolean stream,
                                                             jboolean maxVersions) {
  return Guarded(env, [&] {
    VeskJniRowConstraint adapter(env, env->NewLocalRef(rcObj), maxVersions != JNI_FALSE);
    RowConstraint rc;
    adapter.encodeRowConstraintMsg(&rc, json != JNI_FALSE, stream != JNI_FALSE);
    return Text(env, ShowConstraint(rc));
  });
}

JNIEXPORT jint JNICALL Java_RowAdaptersTest_checkRowConstraint(JNIEnv* env, jclass, jobject rcObj) {
  return Guarded(env, [&] { return VeskJniRowConstraint::Check(env, rcObj); });
}

// A get's filter as the layer sees it after prepare: "refused", "none" or the kind's id.
JNIEXPORT jstring JNICALL Java_RowAdaptersTest_getFilter(JNIEnv* env, jclass, jobject get) {
  return Guarded(env, [&] {
    VeskJniGet adapter(env, env->NewLocalRef(get));
    if (adapter.prepare() != 0) return Text(env, "refused");
    std::unique_ptr<FilterMsg> filter(adapter.getFilterMsg());
    return Text(env, filter == nullptr ? "null" : filter->has_id() ? filter->id() : "none");
  });
}

// A fetched row handed to a get that wants a direct buffer; the table is a binary one.
JNIEXPORT jint JNICALL Java_RowAdaptersTest_encodedGetOfBinaryRow(JNIEnv* env, jclass,
                                                                  jobject get) {
  return Guarded(env, [&] {
    VeskJniGet adapter(env, env->NewLocalRef(get));
    GetResponse_Row row;
    row.add_values()->set_length(1);
    return adapter.setResult(nullptr, row, /*isJson=*/false, nullptr);
  });
}

// Increments as the layer drives them: the constraint, the amounts, then the answer given here.
// Returns "prepare status" or "constraint / amounts / response status".
JNIEXPORT jstring JNICALL Java_RowAdaptersTest_increment(JNIEnv* env, jclass, jobject inc,
                                                         jintArray statuses, jlongArray values,
                                                         jlong timestamp) {
  return Guarded(env, [&] {
    VeskJniIncrement adapter(env, env->NewLocalRef(inc));
    if (int err = adapter.prepare()) return Text(env, "prepare " + std::to_string(err));
    RowConstraint rc;
    adapter.encodeRowConstraintMsg(&rc, false, false);
    IncrementRequest req;
    adapter.encodeIncDeltas(&req);
    std::string text = ShowConstraint(rc) + " /";
    for (int64_t amount : req.amount()) text += " " + std::to_string(amount);
    IncrementResponse resp;
    resp.set_status(0);
    resp.set_timestamp(timestamp);
    const std::vector<int32_t> cellStatus = Ints(env, statuses);
    const std::vector<uint64_t> newValues = ReadLongs(env, values);
    for (size_t i = 0; i < cellStatus.size(); ++i) {
      IncrementResponse_Cell* cell = resp.add_cells();
      cell->set_status(cellStatus[i]);
      cell->set_newvalue(static_cast<int64_t>(newValues[i]));
    }
    text += " / " + std::to_string(adapter.processResponse(&resp));
    return Text(env, text);
  });
}

// An update-and-get answer of rows (condition status, update status), as the layer hands it over.
JNIEXPORT jint JNICALL Java_RowAdaptersTest_updateAnswer(JNIEnv* env, jclass, jobject result,
                                                         jintArray conditions, jintArray updates,
                                                         jboolean conditionHeld, jint status) {
  return Guarded(env, [&] {
    VeskJniUpdateAndGet adapter(env, env->NewLocalRef(result));
    UpdateAndGetResponse resp;
    resp.set_status(0);
    const std::vector<int32_t> cond = Ints(env, conditions);
    const std::vector<int32_t> upd = Ints(env, updates);
    for (size_t i = 0; i < cond.size(); ++i) {
      UpdateAndGetResponse_Row* row = resp.add_rows();
      row->set_condition_status(cond[i]);
      row->set_update_status(upd[i]);
    }
    const int answer = adapter.processResponse(&resp, 0);
    if (conditionHeld == JNI_FALSE) adapter.setConditionSuccess(false);
    adapter.setStatus(status);
    return answer;
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni

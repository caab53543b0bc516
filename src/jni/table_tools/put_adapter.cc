#include "jni/table_tools/put_adapter.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "client/settings.h"
#include "dbserver.pb.h"
#include "jni/common/classes.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/table_tools/pinned_arrays.h"
#include "jni/table_tools/row_keys.h"
#include "rowformat/row_decoder.h"
#include "rowformat/row_encoder.h"
#include "table/bulk_load_row.h"
#include "table/family_columns.h"
#include "table/json_codec.h"
#include "table/row_encoding.h"
#include "table/slow_op_timer.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// Type codes that the row enum does not name.
constexpr char kDeleteSync = 20;

enum class CellEncoder { kNone, kAsync, kSync };

CellEncoder EncoderOf(char type) {
  switch (type) {
    case kPutAsync:
    case kDeleteColumnsAsync:
    case kDeleteExactAsync:
      return CellEncoder::kAsync;
    case kPutSync:
    case kPutBuffered:
    case kDeleteSync:
    case kDeleteColumnsBuffered:
      return CellEncoder::kSync;
    default:
      return CellEncoder::kNone;
  }
}

// Rows whose cells are deletions rather than values.
bool IsDeletion(char type) {
  return type == kDeleteSync || type == kDeleteColumnsAsync || type == kDeleteColumnsBuffered ||
         type == kDeleteExactAsync;
}

// The part [off, off + len) of an array of `size` bytes, when it lies inside.
bool Inside(int64_t off, int64_t len, int64_t size) {
  return off >= 0 && len >= 0 && off + len <= size;
}

// The length of a byte array; -1 for none.
jsize LengthOf(JNIEnv* env, const LocalRef<jbyteArray>& array) {
  return array ? env->GetArrayLength(array.get()) : -1;
}

// A JNI call failed and left Java's error pending. Write-queue threads never return to Java, so
// the error is cleared here on every thread and the row fails instead.
int ClearedFailure(JNIEnv* env, int err) {
  env->ExceptionClear();
  return err;
}

// A row's family ids and cell counts, pinned while the row is encoded or read.
class FamilyCounts {
 public:
  // `status` is 0, or 22 when the counts do not fit the arrays: `numFamilies` negative or past
  // either array (the cell counts only when `withCells`), a negative cell count, or more cells
  // than `numCells`, by which the put buffers sized the row.
  FamilyCounts(JNIEnv* env, jobject put, const PutFieldsInfo& fields, bool withCells)
      : numFamilies_(fields.FID_PUTnumFamilies.Get(env, put)),
        perFamily_(env, fields.FID_PUTcellsPerFamily.Get(env, put)),
        // After a failed pin Java's error is pending, and no JNI call may come before it is
        // cleared.
        families_(env, perFamily_.failed() ? LocalRef<jintArray>()
                                           : fields.FID_PUTfamilies.Get(env, put)) {
    if (perFamily_.failed() || families_.failed()) {
      status_ = ClearedFailure(env, ENOMEM);
      return;
    }
    const jint numCells = fields.FID_PUTnumCells.Get(env, put);
    bool fits = numFamilies_ >= 0 && numFamilies_ <= families_.size() &&
                (!withCells || numFamilies_ <= perFamily_.size());
    int64_t cells = 0;
    for (jint f = 0; fits && withCells && f < numFamilies_; ++f) {
      fits = perFamily_[f] >= 0;
      cells += perFamily_[f];
    }
    if (!fits || cells > numCells) {
      TRACE(ApiCommon, Err,
            "Row of %lld families and %lld cells has %lld family ids, %lld cell counts and %lld "
            "cells counted",
            numFamilies_, numCells, families_.size(), perFamily_.size(), cells);
      status_ = EINVAL;
    }
  }

  int status() const { return status_; }
  jint size() const { return numFamilies_; }
  jint id(jint f) const { return families_[f]; }
  jint cells(jint f) const { return perFamily_[f]; }

 private:
  const jint numFamilies_;
  const AdapterPinnedInts perFamily_;
  const AdapterPinnedInts families_;
  int status_ = 0;
};

// The Java puts that are in a call of the table layer. A Java put is behind a new adapter at every
// call, so the adapter's own claim cannot see it handed in twice: its Java object is claimed here,
// found by its identity hash and told apart from others of that hash by IsSameObject. Each entry
// holds a global reference of its own, so that it can be compared from any thread.
class JavaPutsInCall {
 public:
  // True with the put's hash in `*hash` and a new global reference to it in `*ref`; false when it
  // is in a call already, or when no hash or reference can be had (Java's error then tells).
  bool Claim(JNIEnv* env, jobject put, jint* hash, jobject* ref) EXCLUDES(mutex_) {
    *hash = IdentityHash(env, put);
    if (env->ExceptionCheck()) return false;
    *ref = env->NewGlobalRef(put);
    if (*ref == nullptr) return false;
    {
      MutexLock lock(mutex_);
      const auto [from, to] = claimed_.equal_range(*hash);
      bool busy = false;
      for (auto it = from; it != to && !busy; ++it) busy = env->IsSameObject(it->second, put);
      if (!busy) {
        claimed_.emplace(*hash, *ref);
        return true;
      }
    }
    env->DeleteGlobalRef(*ref);
    *ref = nullptr;
    return false;
  }

  void Release(JNIEnv* env, jint hash, jobject ref) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      const auto [from, to] = claimed_.equal_range(hash);
      for (auto it = from; it != to; ++it) {
        if (it->second == ref) {
          claimed_.erase(it);
          break;
        }
      }
    }
    env->DeleteGlobalRef(ref);
  }

 private:
  static jint IdentityHash(JNIEnv* env, jobject object) {
    // java.lang.System is the boot loader's, which every thread's FindClass reaches.
    static const jclass system = [env] {
      const LocalRef<jclass> found(env, env->FindClass("java/lang/System"));
      return found ? static_cast<jclass>(env->NewGlobalRef(found.get())) : nullptr;
    }();
    static const jmethodID identityHashCode =
        system != nullptr
            ? env->GetStaticMethodID(system, "identityHashCode", "(Ljava/lang/Object;)I")
            : nullptr;
    if (identityHashCode == nullptr) return 0;
    return env->CallStaticIntMethod(system, identityHashCode, object);
  }

  Mutex mutex_;
  std::unordered_multimap<jint, jobject> claimed_ GUARDED_BY(mutex_);
};

// Process-wide, never destroyed: write-queue threads release claims until the process ends.
JavaPutsInCall& PutsInCall() {
  static auto* const puts = new JavaPutsInCall;
  return *puts;
}

}  // namespace

// ---- Cells --------------------------------------------------------------------------------------

VeskJniKeyValue::~VeskJniKeyValue() {
  if (kvObj != nullptr) jniEnv->DeleteLocalRef(kvObj);
}

void VeskJniKeyValue::updateValue(const std::string& newValue) {
  const auto len = static_cast<jsize>(newValue.size());
  const LocalRef<jbyteArray> value(jniEnv, jniEnv->NewByteArray(len));
  if (!value) {
    ClearedFailure(jniEnv, ENOMEM);
    return;
  }
  jniEnv->SetByteArrayRegion(value.get(), 0, len, reinterpret_cast<const jbyte*>(newValue.data()));
  kvFieldsInfo->FID_KVvalue.Set(jniEnv, kvObj, value.get());
}

// ---- The row ------------------------------------------------------------------------------------

VeskJniPut::VeskJniPut(JNIEnv* env, jobject obj)
    : jniEnv(env),
      putObj(obj),
      putFieldsInfo(&PutFieldsInfo::Of(env, obj)),
      type(static_cast<char>(putFieldsInfo->FID_PUTtype.Get(env, obj))) {}

VeskJniPut::~VeskJniPut() {
  releaseRow();
  if (key != nullptr) releaseKey();
  jniReleaseKey(tableUuid);
  dropLocalCaches();
  releaseInternalReference();
}

void VeskJniPut::dropLocalCaches() {
  veskKeyValues.clear();
  if (keyvalArray != nullptr) jniEnv->DeleteLocalRef(keyvalArray);
  keyvalArray = nullptr;
  totalKeyValues = 0;
  keyvalsFetched = false;
  dropEncodedBuffers();
}

void VeskJniPut::dropEncodedBuffers() {
  for (size_t i = 0; i < encBuffers.size(); ++i) {
    if (encOwned[i]) delete[] encBuffers[i];
  }
  if (encBuffersArray != nullptr) jniEnv->DeleteLocalRef(encBuffersArray);
  encBuffers.clear();
  encBuffersSize.clear();
  encOwned.clear();
  encPositions.clear();
  encLimits.clear();
  encBuffersArray = nullptr;
  totalEncBuffers = 0;
  kindKnown = 0;
  isJniDirect = false;
  encFetched = false;
}

StringRef* VeskJniPut::getTableUuid() {
  if (tableUuid == nullptr) {
    tableUuid = new StringRef();
    getTableUuid(tableUuid);
  }
  return tableUuid;
}

void VeskJniPut::getTableUuid(StringRef* tuuid) {
  if (putObj == nullptr) return;
  const LocalRef<jbyteArray> uuid = putFieldsInfo->FID_PUTtableUuid.Get(jniEnv, putObj);
  if (uuid) jniCopyKey(jniEnv, uuid.get(), tuuid);
}

void VeskJniPut::setTimeStamp(int64_t ts) {
  if (putObj != nullptr) putFieldsInfo->FID_PUTrowTimeStamp.Set(jniEnv, putObj, ts);
}

int64_t VeskJniPut::getTimeStamp() {
  return putObj != nullptr ? putFieldsInfo->FID_PUTrowTimeStamp.Get(jniEnv, putObj) : 0;
}

int VeskJniPut::getNumCells() {
  return putObj != nullptr ? putFieldsInfo->FID_PUTnumCells.Get(jniEnv, putObj) : 0;
}

int VeskJniPut::getNumFamilies() {
  return putObj != nullptr ? putFieldsInfo->FID_PUTnumFamilies.Get(jniEnv, putObj) : 0;
}

int64_t VeskJniPut::rowTotalBytes() {
  return putObj != nullptr ? putFieldsInfo->FID_PUTrowTotalBytes.Get(jniEnv, putObj) : 0;
}

bool VeskJniPut::rowSizeFits() {
  const int64_t bytes = rowTotalBytes();
  return bytes >= 0 && bytes <= kMostRowBytes;
}

int VeskJniPut::checkDeclaredSize(bool isJson, const std::string& table) {
  if (IsWholeRowDelete(type)) return 0;
  size_t encoded = 0;
  RowColEncoder counter;
  counter.Init([](void* total, const char*, size_t len) { *static_cast<size_t*>(total) += len; },
               &encoded);
  CompressedRow scratch;
  // Only the lengths of the values are read: what the encoder writes does not depend on their
  // bytes. Deletions are read whole, since their columns are grouped by name.
  sizing = true;
  const int err = encodeRow(&scratch, nullptr, &counter, 0, &encoded, isJson);
  sizing = false;
  if (err != 0) {
    TRACE(JniCommon, Err, "Put for table %s refused, its row does not encode", table);
    return EINVAL;
  }
  const int64_t holds = static_cast<int64_t>(encoded) + keyLength();
  const int64_t declares =
      std::max(getNumFamilies(), 0) + 7 * int64_t{std::max(getNumCells(), 0)} + getRowSize();
  if (holds <= declares) return 0;
  TRACE(JniCommon, Err,
        "Put for table %s refused, its row holds %lld bytes, more than the %lld it "
        "declares",
        table, holds, declares);
  return EINVAL;
}

int VeskJniPut::getRowSize() {
  // Natives refuse rows outside this range before the put paths size anything by it.
  return static_cast<int>(std::clamp<int64_t>(rowTotalBytes(), 0, kMostRowBytes));
}

void VeskJniPut::getKey(StringRef* out) {
  *out = {};
  if (putObj != nullptr) jniGetKey(jniEnv, putObj, putFieldsInfo->FID_PUTkey.id(), out);
}

const StringRef* VeskJniPut::getKey() {
  if (key == nullptr) {
    key = new StringRef();
    getKey(key);
  }
  return key;
}

void VeskJniPut::releaseKey() {
  jniReleaseKey(key);
  key = nullptr;
}

// Both read the cached copy, so that the length and the bytes come from one read of Java's array.
int VeskJniPut::keyLength() { return static_cast<int>(getKey()->size()); }

int VeskJniPut::copyKey(char* out) {
  const StringRef* copy = getKey();
  if (!copy->empty()) std::memcpy(out, copy->data(), copy->size());
  return static_cast<int>(copy->size());
}

// ---- References and completion ------------------------------------------------------------------

// The thread's own environment: a row may be dropped on a thread that never got setEnv, such as
// one that discards a buffer without flushing it. Only a global reference can be deleted there.
JNIEnv* VeskJniPut::globalEnv() const {
  JNIEnv* env = nullptr;
  JavaVM* const jvm = Settings().jvm;
  if (jvm != nullptr && jvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) {
    return env;
  }
  return jniEnv;
}

void VeskJniPut::releaseInternalReference() {
  if (putObj == nullptr) return;
  if (globalRef) {
    globalEnv()->DeleteGlobalRef(putObj);
  } else {
    jniEnv->DeleteLocalRef(putObj);
  }
  putObj = nullptr;
  globalRef = false;
}

void VeskJniPut::detach() {
  if (putObj != nullptr && globalRef) globalEnv()->DeleteGlobalRef(putObj);
  putObj = nullptr;
  globalRef = false;
}

void VeskJniPut::acquireGlobalReference() {
  if (putObj == nullptr || globalRef) return;
  // Nothing of the caller's frame may reach the thread that flushes the row.
  dropLocalCaches();
  const jobject local = putObj;
  putObj = jniEnv->NewGlobalRef(local);
  globalRef = putObj != nullptr;
  if (!globalRef) {
    // No memory for the reference. The caller's reference dies with its frame and means nothing on
    // another thread, so the row goes on without Java: it fails to encode, and nothing is called.
    ClearedFailure(jniEnv, ENOMEM);
    TRACE(ApiCommon, Err, "No global reference for a put; the row is dropped");
  }
  jniEnv->DeleteLocalRef(local);
}

bool VeskJniPut::claimRow() {
  if (putObj == nullptr) return true;
  if (PutsInCall().Claim(jniEnv, putObj, &claimHash, &claimRef)) return true;
  if (jniEnv->ExceptionCheck()) ClearedFailure(jniEnv, ENOMEM);
  TRACE(ApiCommon, Err, "A Java put is handed in while it is already being put");
  return false;
}

void VeskJniPut::releaseRow() {
  if (claimRef == nullptr) return;
  PutsInCall().Release(globalEnv(), claimHash, std::exchange(claimRef, nullptr));
}

void VeskJniPut::setStatus(int status) {
  if (putObj != nullptr) putFieldsInfo->FID_PUTstatus.Set(jniEnv, putObj, status);
}

void VeskJniPut::setNext(ApiCommonPut* next) {
  auto* const javaNext = dynamic_cast<VeskJniPut*>(next);
  nextOfFlush = javaNext;
  if (putObj == nullptr) return;
  putFieldsInfo->FID_PUTnext.Set(jniEnv, putObj, javaNext != nullptr ? javaNext->putObj : nullptr);
}

void VeskJniPut::callBack(int status) {
  // Java's done() walks the chain and reads each row's status: each row is given its own first.
  for (VeskJniPut* row = nextOfFlush; row != nullptr; row = row->nextOfFlush) {
    row->setStatus(row->flushRowStatusOr(status));
  }
  status = flushRowStatusOr(status);
  if (putObj == nullptr) return;
  const PutDoneMethod* done = PutDoneMethod::GetInfo(jniEnv, putObj);
  if (done == nullptr) {
    // The failed lookup left Java's error pending; it goes before the status is written.
    jniEnv->ExceptionClear();
    TRACE(ApiCommon, Err, "JniCallBack: the put class has no done(), status %lld", status);
    setStatus(status);
    return;
  }
  setStatus(status);
  TRACE(ApiCommon, Debug, "JniCallBack start %lld", status);
  CallJavaBack(jniEnv, putObj, done->done.id());
  if (jniEnv->ExceptionCheck()) {
    // This is a write-queue thread: an exception left pending would spoil its next JNI calls.
    TRACE(ApiCommon, Err, "JniCallBack: done() threw, status %lld", status);
    jniEnv->ExceptionClear();
  }
  TRACE(ApiCommon, Debug, "JniCallBack end %lld done", status);
}

void VeskJniPut::gatewayCallback(int status) {
  TRACE(ApiCommon, Err, "gatewayCallback on a Java put, which carries no encoded row, status %lld",
        status);
}

// ---- Cells of the row ---------------------------------------------------------------------------

ApiCommonKeyValue* VeskJniPut::getKeyValue(int index) {
  if (!keyvalsFetched) {
    if (putObj == nullptr) return nullptr;
    keyvalsFetched = true;
    keyvalArray = putFieldsInfo->FID_PUTkeyvals.Get(jniEnv, putObj).release();
    totalKeyValues = keyvalArray != nullptr ? jniEnv->GetArrayLength(keyvalArray) : 0;
    veskKeyValues.resize(static_cast<size_t>(totalKeyValues));
  }
  if (index < 0 || index >= totalKeyValues) return nullptr;
  std::unique_ptr<VeskJniKeyValue>& slot = veskKeyValues[static_cast<size_t>(index)];
  if (slot != nullptr) return slot.get();
  const jobject cell = jniEnv->GetObjectArrayElement(keyvalArray, index);
  if (cell == nullptr) {
    TRACE(ApiCommon, Err, "Mismatch in number of key values received index = %lld", index);
    return nullptr;
  }
  const KVFieldsInfo* fields = KVFieldsInfo::GetInfo(jniEnv, cell);
  if (fields == nullptr) {
    TRACE(ApiCommon, Err, "The cell class lacks a field, index = %lld", index);
    jniEnv->DeleteLocalRef(cell);
    jniEnv->ExceptionClear();
    return nullptr;
  }
  slot = std::make_unique<VeskJniKeyValue>(jniEnv, cell, fields);
  return slot.get();
}

VeskJniKeyValue* VeskJniPut::cellAt(int index) {
  auto* cell = static_cast<VeskJniKeyValue*>(getKeyValue(index));
  if (cell == nullptr && (index < 0 || index >= totalKeyValues)) {
    TRACE(ApiCommon, Err, "Mismatch in number of key values received index = %lld", index);
  }
  return cell;
}

void VeskJniPut::releaseKeyValue(ApiCommonKeyValue* kv) {
  if (needResult() || kv == nullptr) return;
  for (std::unique_ptr<VeskJniKeyValue>& slot : veskKeyValues) {
    if (slot.get() == kv) {
      slot.reset();
      return;
    }
  }
}

void VeskJniPut::releaseAllKeyValues() {
  for (std::unique_ptr<VeskJniKeyValue>& slot : veskKeyValues) slot.reset();
}

// ---- Cell encoders ------------------------------------------------------------------------------

VeskJniPut::CellPlace VeskJniPut::placeOf(const VeskJniKeyValue& kv) {
  const KVFieldsInfo& kf = kv.fields();
  return {kf.FID_KVtimestamp.Get(jniEnv, kv.object()),
          kf.FID_KVfirstCell.Get(jniEnv, kv.object()) != JNI_FALSE,
          kf.FID_KVlastCell.Get(jniEnv, kv.object()) != JNI_FALSE};
}

int VeskJniPut::encodeAsyncHBaseFormat(FamilyValueWriter* values, const VeskJniKeyValue& kv,
                                       const CellPlace& at) {
  const KVFieldsInfo& f = kv.fields();
  if (sizing) {
    const jsize name = LengthOf(jniEnv, f.FID_KVqualifier.Get(jniEnv, kv.object()));
    if (name < 0) {
      TRACE(ApiCommon, Err, "Cell without qualifier, type %lld", type);
      return EINVAL;
    }
    const jsize value = LengthOf(jniEnv, f.FID_KVvalue.Get(jniEnv, kv.object()));
    if (value < 0) {
      TRACE(ApiCommon, Err, "Cell without value, type %lld", type);
      return EINVAL;
    }
    const int err = values->WriteLengths(static_cast<size_t>(name), at.firstCell, at.lastCell,
                                         at.ts, static_cast<size_t>(value));
    if (err != 0) TRACE(ApiCommon, Err, "Put KV failed %lld", err);
    return err;
  }
  const AdapterPinnedBytes qualifier(jniEnv, f.FID_KVqualifier.Get(jniEnv, kv.object()));
  if (qualifier.failed()) return ClearedFailure(jniEnv, ENOMEM);
  if (qualifier.isNull()) {
    TRACE(ApiCommon, Err, "Cell without qualifier, type %lld", type);
    return EINVAL;
  }
  const StringRef name = qualifier.bytes();
  const AdapterPinnedBytes value(jniEnv, f.FID_KVvalue.Get(jniEnv, kv.object()));
  if (value.failed()) return ClearedFailure(jniEnv, ENOMEM);
  if (value.isNull()) {
    TRACE(ApiCommon, Err, "Cell without value, type %lld", type);
    return EINVAL;
  }
  TRACE(ApiCommon, Debug, "Async Put qual='%s' qual='%s' ", name, name);
  TRACE(ApiCommon, Debug, " len=%lld val=%s vlen=%lld fCell=%lld lcell=%lld", name.size(),
        value.bytes(), value.bytes().size(), at.firstCell, at.lastCell);
  const int err = values->Write(name, at.firstCell, at.lastCell, at.ts, value.bytes());
  if (err != 0) TRACE(ApiCommon, Err, "Put KV failed %lld", err);
  return err;
}

int VeskJniPut::readSerializedCell(const VeskJniKeyValue& kv, bool withValue,
                                   CellLengths* lengths) {
  const KVFieldsInfo& f = kv.fields();
  const jobject cell = kv.object();
  const jint columnOff = f.FID_KVcoffset.Get(jniEnv, cell);
  const jint columnLen = f.FID_KVclength.Get(jniEnv, cell);
  const LocalRef<jbyteArray> serialized = f.FID_KVbytebuf.Get(jniEnv, cell);
  const jsize size = serialized ? jniEnv->GetArrayLength(serialized.get()) : 0;
  const jint valueOff = withValue ? f.FID_KVvoffset.Get(jniEnv, cell) : 0;
  const jint valueLen = withValue ? f.FID_KVvlength.Get(jniEnv, cell) : 0;
  if (!serialized || !Inside(columnOff, columnLen, size) || !Inside(valueOff, valueLen, size)) {
    TRACE(ApiCommon, Err,
          "Serialized cell of %lld bytes does not hold column %lld+%lld or value %lld+%lld", size,
          columnOff, columnLen, valueOff, valueLen);
    return EINVAL;
  }
  if (lengths != nullptr) {
    *lengths = {columnLen, valueLen};
    return 0;
  }
  nameScratch.resize(static_cast<size_t>(columnLen));
  jniEnv->GetByteArrayRegion(serialized.get(), columnOff, columnLen,
                             reinterpret_cast<jbyte*>(nameScratch.data()));
  valueScratch.resize(static_cast<size_t>(valueLen));
  jniEnv->GetByteArrayRegion(serialized.get(), valueOff, valueLen,
                             reinterpret_cast<jbyte*>(valueScratch.data()));
  return 0;
}

int VeskJniPut::encodeSyncHBaseFormat(FamilyValueWriter* values, const VeskJniKeyValue& kv,
                                      const CellPlace& at) {
  if (sizing) {
    CellLengths lengths{};
    if (int err = readSerializedCell(kv, /*withValue=*/true, &lengths)) return err;
    const int err = values->WriteLengths(static_cast<size_t>(lengths.column), at.firstCell,
                                         at.lastCell, at.ts, static_cast<size_t>(lengths.value));
    if (err != 0) TRACE(ApiCommon, Err, "PutRow Enc failed %lld", err);
    return err;
  }
  if (int err = readSerializedCell(kv, /*withValue=*/true)) return err;
  TRACE(ApiCommon, Debug, "Putting qual='%s' val='%s'%lld", nameScratch, valueScratch,
        valueScratch.size());
  TRACE(ApiCommon, Debug, " len=%lld vlen=%lld fCell=%lld lcell=%lld delC=%lld", nameScratch.size(),
        valueScratch.size(), at.firstCell, at.lastCell, false);
  const int err = values->Write(nameScratch, at.firstCell, at.lastCell, at.ts, valueScratch);
  if (err != 0) TRACE(ApiCommon, Err, "PutRow Enc failed %lld", err);
  return err;
}

int VeskJniPut::readDeletion(const VeskJniKeyValue& kv, int64_t ts, size_t cell,
                             std::vector<std::string>* names,
                             std::vector<FamilyDeletion>* deletions) {
  FamilyDeletion::Kind kind;
  if (EncoderOf(type) == CellEncoder::kAsync) {
    const AdapterPinnedBytes qualifier(jniEnv,
                                       kv.fields().FID_KVqualifier.Get(jniEnv, kv.object()));
    if (qualifier.failed()) return ClearedFailure(jniEnv, ENOMEM);
    if (qualifier.isNull()) {
      TRACE(ApiCommon, Err, "Cell without qualifier, type %lld", type);
      return EINVAL;
    }
    names->emplace_back(qualifier.bytes());
    if (type == kDeleteExactAsync) {
      // An exact deletion without a name has no column to delete from.
      if (names->back().empty()) return 0;
      kind = FamilyDeletion::kExact;
    } else {
      // An empty name stands for the whole family.
      kind = names->back().empty() ? FamilyDeletion::kFamily : FamilyDeletion::kUpTo;
    }
  } else {
    if (int err = readSerializedCell(kv, /*withValue=*/false)) return err;
    names->push_back(nameScratch);
    const bool exact = kv.fields().FID_KVdeleteColumn.Get(jniEnv, kv.object()) != JNI_FALSE;
    TRACE(ApiCommon, Debug, "Deleting qual='%s' len=%lld delC=%lld", nameScratch,
          nameScratch.size(), exact);
    kind = exact                 ? FamilyDeletion::kExact
           : nameScratch.empty() ? FamilyDeletion::kFamily
                                 : FamilyDeletion::kUpTo;
  }
  deletions->push_back({kind, ts, names->back(), cell});
  return 0;
}

// ---- Whole rows ---------------------------------------------------------------------------------

int VeskJniPut::columnOf(const VeskJniKeyValue& kv, std::string* name) {
  if (EncoderOf(type) == CellEncoder::kAsync) {
    const LocalRef<jbyteArray> qualifier = kv.fields().FID_KVqualifier.Get(jniEnv, kv.object());
    const jsize length = LengthOf(jniEnv, qualifier);
    if (length < 0) {
      TRACE(ApiCommon, Err, "Cell without qualifier, type %lld", type);
      return EINVAL;
    }
    name->resize(static_cast<size_t>(length));
    jniEnv->GetByteArrayRegion(qualifier.get(), 0, length, reinterpret_cast<jbyte*>(name->data()));
    return 0;
  }
  if (int err = readSerializedCell(kv, /*withValue=*/false)) return err;
  *name = nameScratch;
  return 0;
}

// Java's cells come in the caller's order, with marks that the caller set: they are read for their
// columns and versions first, and written in the order the row is stored in, as the C rows are.
int VeskJniPut::orderFamilyCells(jint cells, int first, RowFamilies* written,
                                 std::vector<std::string>* names, std::vector<FamilyCell>* ordered,
                                 jint* failedCell) {
  // Views into the names stay valid: the vector never grows past what it holds now.
  names->reserve(static_cast<size_t>(cells));
  ordered->reserve(static_cast<size_t>(cells));
  for (jint c = 0; c < cells; ++c) {
    *failedCell = c;
    VeskJniKeyValue* kv = cellAt(first + c);
    if (kv == nullptr) return EINVAL;
    const int64_t ts = kv->fields().FID_KVtimestamp.Get(jniEnv, kv->object());
    const int err = columnOf(*kv, &names->emplace_back());
    releaseKeyValue(kv);
    if (err != 0) return err;
    if (written != nullptr) written->Widen(ts);
    ordered->push_back({names->back(), ts, static_cast<size_t>(c)});
  }
  OrderFamilyCells(*ordered);
  return 0;
}

int VeskJniPut::encodeFamilyValues(RowColEncoder* rowEncoder, jint cells, int first,
                                   RowFamilies* written, jint* failedCell) {
  std::vector<std::string> names;
  std::vector<FamilyCell> ordered;
  if (int err = orderFamilyCells(cells, first, written, &names, &ordered, failedCell)) return err;
  FamilyValueWriter values(rowEncoder);
  for (size_t i = 0; i < ordered.size(); ++i) {
    const FamilyCell& cell = ordered[i];
    *failedCell = static_cast<jint>(cell.cell);
    if (i + 1 < ordered.size() &&
        FamilyValueWriter::Superseded(cell.lastCell, cell.ts, [&] { return ordered[i + 1].ts; })) {
      continue;
    }
    VeskJniKeyValue* kv = cellAt(first + static_cast<int>(cell.cell));
    if (kv == nullptr) return EINVAL;
    const SlowOpTimer timer;
    const CellPlace at = {cell.ts, cell.firstCell, cell.lastCell};
    TRACE(ApiCommon, Debug,
          "index = %lld, firstCell = %lld, lastCell = %lld, timestamp = %lld type=%lld",
          first + static_cast<int>(cell.cell), at.firstCell, at.lastCell, at.ts, type);
    const int err = EncoderOf(type) == CellEncoder::kAsync
                        ? encodeAsyncHBaseFormat(&values, *kv, at)
                        : encodeSyncHBaseFormat(&values, *kv, at);
    // A flusher holds each cell's reference for as long as the cell is encoded, no longer.
    releaseKeyValue(kv);
    if (const int64_t ms = timer.SlowMs(); ms >= 0) {
      TRACE(ApiCommon, Err, "Encoding took %lld ms", ms);
    }
    if (err != 0) return err;
  }
  return 0;
}

bool VeskJniPut::changesNothing() { return namesNoColumn(0, getNumCells()); }

bool VeskJniPut::namesNoColumn(int first, int cells) {
  // An exact deletion without a name deletes nothing; any cell that cannot be read is left to the
  // encoder to refuse.
  if (type != kDeleteExactAsync) return false;
  std::string name;
  for (int c = first; c < first + cells; ++c) {
    VeskJniKeyValue* kv = cellAt(c);
    if (kv == nullptr) return false;
    const int err = columnOf(*kv, &name);
    releaseKeyValue(kv);
    if (err != 0 || !name.empty()) return false;
  }
  return cells > 0;
}

int VeskJniPut::encodeFamilyDeletions(RowColEncoder* rowEncoder, jint cells, int first,
                                      RowFamilies* written, jint* failedCell) {
  std::vector<FamilyDeletion> deletions;
  std::vector<std::string> names;
  deletions.reserve(static_cast<size_t>(cells));
  // Views into the names stay valid: the vector never grows past what it holds now.
  names.reserve(static_cast<size_t>(cells));
  for (jint c = 0; c < cells; ++c) {
    *failedCell = c;
    VeskJniKeyValue* kv = cellAt(first + c);
    if (kv == nullptr) return EINVAL;
    const CellPlace at = placeOf(*kv);
    TRACE(ApiCommon, Debug,
          "index = %lld, firstCell = %lld, lastCell = %lld, timestamp = %lld type=%lld", first + c,
          at.firstCell, at.lastCell, at.ts, type);
    if (written != nullptr) written->Widen(at.ts);
    const int err = readDeletion(*kv, at.ts, static_cast<size_t>(c), &names, &deletions);
    releaseKeyValue(kv);
    if (err != 0) return err;
  }
  size_t failed = 0;
  const int err = WriteFamilyDeletions(rowEncoder, deletions, &failed);
  if (err == 0) return 0;
  *failedCell = static_cast<jint>(failed);
  if (type == kDeleteColumnsAsync) {
    TRACE(ApiCommon, Err, "Del async failed %lld", err);
  } else if (type == kDeleteExactAsync) {
    TRACE(ApiCommon, Err, "Del exact async failed %lld", err);
  } else {
    TRACE(ApiCommon, Err, "Delete Encoder failed%lld", err);
  }
  return err;
}

int VeskJniPut::encodeFamilyCells(RowColEncoder* rowEncoder, jint f, jint cells, int* p,
                                  RowFamilies* written, bool checkAndPut) {
  rowEncoder->Reset();
  const int first = *p;
  *p += cells;
  jint c = 0;
  int err = 0;
  switch (EncoderOf(type)) {
    case CellEncoder::kNone:
      TRACE(ApiCommon, Err, "A row of type %lld carries cells, which it cannot encode", type);
      err = EINVAL;
      break;
    case CellEncoder::kAsync:
    case CellEncoder::kSync:
      err = IsDeletion(type) ? encodeFamilyDeletions(rowEncoder, cells, first, written, &c)
                             : encodeFamilyValues(rowEncoder, cells, first, written, &c);
      break;
  }
  if (err == 0) return 0;
  if (checkAndPut) {
    TRACE(ApiCommon, Err, "read key values failed @ %lld : %lld cellpos %lld err=%lld", f, c,
          first + c, err);
  } else {
    TRACE(ApiCommon, Err, "read key values failed @ %lld : %lld cellpos %lld err %lld", f, c,
          first + c, err);
  }
  return err;
}

int VeskJniPut::encodeRow(CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* rowEncoder,
                          size_t start, size_t* counter, bool isJson) {
  if (putObj == nullptr) return EINVAL;
  if (isJson && crow == nullptr) {
    // A JSON row's families are recorded in the put request's row alone.
    TRACE(ApiCommon, Err, "A JSON row cannot be encoded for a bulk load");
    return EINVAL;
  }
  int err = 0;
  {
    const FamilyCounts families(jniEnv, putObj, *putFieldsInfo, !isJson);
    RowFamilies written(crow, brow, start, counter);
    err = families.status();
    int p = 0;
    for (jint f = 0; f < families.size() && err == 0; ++f) {
      if (isJson) {
        int len = 0;
        bool bad = false;
        const char* bytes = getEncodedBuffer(f, len, &bad);
        if (bad) {
          err = EINVAL;
          break;
        }
        if (len <= 0) continue;
        const StringRef document(bytes, static_cast<size_t>(len));
        // Java's bytes go to the server as they are, so they are checked once, on the caller's
        // thread, when the row is sized.
        if (sizing && RowColDecoder::CheckJsonDocToStore(document) != 0) {
          TRACE(ApiCommon, Err, "Family %lld of a JSON row is no document in key order", f);
          err = EINVAL;
          break;
        }
        (void)written.Open(families.id(f));
        err = rowEncoder->CopyEncodedBuffer(document);
        if (err != 0) break;
        written.Close();
        rowEncoder->Reset();
        continue;
      }
      const jint cells = families.cells(f);
      if (cells == 0) continue;
      // A family that would be written empty is left out, as the server refuses it.
      if (namesNoColumn(p, cells)) {
        p += cells;
        continue;
      }
      TRACE(ApiCommon, Debug, "encodeRow cf_id=%lld cells=%lld typ=%lld", f, cells, type);
      if (!written.Open(families.id(f))) {
        TRACE(ApiCommon, Err, "Bulk load row with more than %lld families",
              BulkLoadRow::kMaxFamilies);
        err = EINVAL;
        break;
      }
      err = encodeFamilyCells(rowEncoder, f, cells, &p, &written, /*checkAndPut=*/false);
      if (err != 0) break;
      written.Close();
    }
  }
  // Encoded rows need nothing of Java until their completion; a later encoding fetches anew.
  dropLocalCaches();
  return err;
}

int VeskJniPut::encodeRow(RowColEncoder* rowEncoder, TempBuf* tempBuf, CheckAndPutRequest* cnpReq,
                          bool isJson) {
  if (isJson) {
    TRACE(ApiCommon, Err, "Check-and-put of a JSON row");
    return EINVAL;
  }
  if (putObj == nullptr) return EINVAL;
  int err = 0;
  {
    const FamilyCounts families(jniEnv, putObj, *putFieldsInfo, /*withCells=*/true);
    err = families.status();
    int p = 0;
    size_t before = 0;
    for (jint f = 0; f < families.size() && err == 0; ++f) {
      const jint cells = families.cells(f);
      if (cells == 0) continue;
      err = encodeFamilyCells(rowEncoder, f, cells, &p, nullptr, /*checkAndPut=*/true);
      if (err != 0) break;
      FamilyValueIndex* index = cnpReq->add_putfamilies();
      index->set_id(families.id(f));
      index->set_length(static_cast<uint32_t>(tempBuf->off - before));
      before = tempBuf->off;
    }
  }
  releaseAllKeyValues();
  return err;
}

int VeskJniPut::readKeyValues(RowConstraint* rc, AppendRequest* appendReq, bool isJson) {
  if (isJson) {
    TRACE(ApiCommon, Err, "Append to a JSON row");
    return EINVAL;
  }
  if (putObj == nullptr) return EINVAL;
  const FamilyCounts families(jniEnv, putObj, *putFieldsInfo, /*withCells=*/true);
  if (families.status() != 0) return families.status();
  int p = 0;
  for (jint f = 0; f < families.size(); ++f) {
    const jint cells = families.cells(f);
    if (cells == 0) continue;
    Qualifier* qualifier = rc->add_qualifiers();
    qualifier->set_family(families.id(f));
    for (jint c = 0; c < cells; ++c, ++p) {
      VeskJniKeyValue* kv = cellAt(p);
      if (kv == nullptr) return EINVAL;
      const KVFieldsInfo& kf = kv->fields();
      const AdapterPinnedBytes serialized(jniEnv, kf.FID_KVbytebuf.Get(jniEnv, kv->object()));
      if (serialized.failed()) return ClearedFailure(jniEnv, ENOMEM);
      if (!serialized.isNull()) {
        const StringRef bytes = serialized.bytes();
        const jint columnOff = kf.FID_KVcoffset.Get(jniEnv, kv->object());
        const jint columnLen = kf.FID_KVclength.Get(jniEnv, kv->object());
        const jint valueOff = kf.FID_KVvoffset.Get(jniEnv, kv->object());
        const jint valueLen = kf.FID_KVvlength.Get(jniEnv, kv->object());
        const auto size = static_cast<jsize>(bytes.size());
        if (!Inside(columnOff, columnLen, size) || !Inside(valueOff, valueLen, size)) {
          TRACE(ApiCommon, Err, "Append cell of %lld bytes does not hold %lld+%lld and %lld+%lld",
                size, columnOff, columnLen, valueOff, valueLen);
          return EINVAL;
        }
        qualifier->add_qualifiers(bytes.data() + columnOff, static_cast<size_t>(columnLen));
        appendReq->add_values(bytes.data() + valueOff, static_cast<size_t>(valueLen));
      } else {
        const AdapterPinnedBytes name(jniEnv, kf.FID_KVqualifier.Get(jniEnv, kv->object()));
        if (name.failed()) return ClearedFailure(jniEnv, ENOMEM);
        const AdapterPinnedBytes value(jniEnv, kf.FID_KVvalue.Get(jniEnv, kv->object()));
        if (value.failed()) return ClearedFailure(jniEnv, ENOMEM);
        if (name.isNull() || value.isNull()) {
          TRACE(ApiCommon, Err, "Append cell %lld without qualifier or value", p);
          return EINVAL;
        }
        qualifier->add_qualifiers(name.bytes().data(), name.bytes().size());
        appendReq->add_values(value.bytes().data(), value.bytes().size());
      }
      releaseKeyValue(kv);
    }
  }
  return 0;
}

void VeskJniPut::processResponse(AppendResponse* appendResp) {
  setTimeStamp(appendResp->timestamp());
  for (int i = 0; i < appendResp->newvalues_size(); ++i) {
    ApiCommonKeyValue* kv = getKeyValue(i);
    if (kv == nullptr) continue;
    kv->updateValue(appendResp->newvalues(i));
    releaseKeyValue(kv);
  }
}

// ---- Family buffers of JSON rows ----------------------------------------------------------------

const char* VeskJniPut::getEncodedBuffer(int index, int& capacity, bool* bad) {
  bool ignored = false;
  bool& unusable = bad != nullptr ? *bad : ignored;
  unusable = false;
  capacity = 0;
  if (putObj == nullptr) return nullptr;
  if (!encFetched) {
    encFetched = true;
    encBuffersArray = putFieldsInfo->FID_PUTencBuffers.Get(jniEnv, putObj).release();
    totalEncBuffers = encBuffersArray != nullptr ? jniEnv->GetArrayLength(encBuffersArray) : 0;
    encBuffers.assign(static_cast<size_t>(totalEncBuffers), nullptr);
    encBuffersSize.assign(static_cast<size_t>(totalEncBuffers), 0);
    encOwned.assign(static_cast<size_t>(totalEncBuffers), false);
    if (totalEncBuffers > 0) {
      // Copies, since they serve every later buffer of the row, on this thread or a flusher's.
      encPositions = ReadInts(jniEnv, putFieldsInfo->FID_PUTencPositions.Get(jniEnv, putObj).get());
      encLimits = ReadInts(jniEnv, putFieldsInfo->FID_PUTencLimits.Get(jniEnv, putObj).get());
    }
  }
  // A family past the buffers has none to send: the row would go out without it.
  if (index < 0 || index >= totalEncBuffers) {
    TRACE(ApiCommon, Err, "Invalid index - %lld, limit=%lld", index, totalEncBuffers);
    unusable = true;
    return nullptr;
  }
  const auto slot = static_cast<size_t>(index);
  if (encBuffers[slot] != nullptr) {
    capacity = encBuffersSize[slot];
    return encBuffers[slot];
  }
  // The reference goes when this call ends: the put, which holds the buffer, keeps a direct one's
  // memory in place, and a thread that never returns to Java has room for few references.
  const LocalRef<> buffer(jniEnv, jniEnv->GetObjectArrayElement(encBuffersArray, index));
  if (!buffer) {
    TRACE(ApiCommon, Debug, "del @ fam idx %d\n", index);
    initJsonCFDeleteBuf();
    encBuffers[slot] = jsondeleteCFBuf;
    encBuffersSize[slot] = static_cast<int>(jsondeleteCFBufSize);
    capacity = encBuffersSize[slot];
    return encBuffers[slot];
  }
  if (slot >= encPositions.size() || slot >= encLimits.size()) {
    TRACE(ApiCommon, Err, "Buf @ %lld has no position or limit: %lld positions, %lld limits", index,
          encPositions.size(), encLimits.size());
    unusable = true;
    return nullptr;
  }
  const auto pos = static_cast<jint>(encPositions[slot]);
  const auto lim = static_cast<jint>(encLimits[slot]);
  if (pos >= lim || pos < 0) {
    TRACE(ApiCommon, Err, "Buf @ %lld, limit=%lld should be > than position=%lld", index, lim, pos);
    // An empty buffer only leaves its family out.
    unusable = pos != lim || pos < 0;
    return nullptr;
  }
  const ByteBufferMethods* methods = ByteBufferMethods::GetInfo(jniEnv);
  if (methods == nullptr) {
    ClearedFailure(jniEnv, ENOSYS);
    unusable = true;
    return nullptr;
  }
  // Each buffer is asked: the first one's kind says nothing of the others.
  const bool direct =
      jniEnv->CallBooleanMethod(buffer.get(), methods->bytebufferIsDirectMethod.id()) != JNI_FALSE;
  if (jniEnv->ExceptionCheck()) {
    ClearedFailure(jniEnv, EINVAL);
    unusable = true;
    return nullptr;
  }
  if (kindKnown == 0) {
    kindKnown = direct ? 1 : 2;
    isJniDirect = direct;
  } else if (direct != isJniDirect) {
    TRACE(ApiCommon, Err, "Buf @ %lld is %s, the row's first buffer is not", index,
          direct ? "direct" : "on the heap");
    unusable = true;
    return nullptr;
  }
  const int size = lim - pos;
  if (direct) {
    TRACE(ApiCommon, Err, "JNI expects buffer to be nonDirectBuffer");
    auto* address = static_cast<const char*>(jniEnv->GetDirectBufferAddress(buffer.get()));
    const jlong bufferCapacity = jniEnv->GetDirectBufferCapacity(buffer.get());
    if (address == nullptr || bufferCapacity < 0 || lim > bufferCapacity) {
      TRACE(ApiCommon, Err, "Direct buf @ %lld at %p of capacity %lld cannot hold limit %lld",
            index, address, bufferCapacity, lim);
      unusable = true;
      return nullptr;
    }
    encBuffers[slot] = address + pos;
  } else {
    const jint arrayOffset =
        jniEnv->CallIntMethod(buffer.get(), methods->bytebufferArrayOffsetMethod.id());
    if (jniEnv->ExceptionCheck()) {
      // A read-only heap buffer lends no array.
      ClearedFailure(jniEnv, EINVAL);
      unusable = true;
      return nullptr;
    }
    const LocalRef<jbyteArray> array(
        jniEnv, static_cast<jbyteArray>(
                    jniEnv->CallObjectMethod(buffer.get(), methods->bytebufferArrayMethod.id())));
    if (jniEnv->ExceptionCheck() || !array) {
      ClearedFailure(jniEnv, EINVAL);
      unusable = true;
      return nullptr;
    }
    const jsize arrayLength = jniEnv->GetArrayLength(array.get());
    if (arrayOffset < 0 || !Inside(int64_t{arrayOffset} + pos, size, arrayLength)) {
      TRACE(ApiCommon, Err, "Heap buf @ %lld of %lld bytes cannot hold %lld+%lld", index,
            arrayLength, static_cast<int64_t>(arrayOffset) + pos, size);
      unusable = true;
      return nullptr;
    }
    auto* copy = new char[static_cast<size_t>(size)];
    jniEnv->GetByteArrayRegion(array.get(), arrayOffset + pos, size,
                               reinterpret_cast<jbyte*>(copy));
    encBuffers[slot] = copy;
    encOwned[slot] = true;
  }
  encBuffersSize[slot] = size;
  capacity = size;
  TRACE(ApiCommon, Debug, "encoded buffer capacity=%d @ fam idx %d\n", size, index);
  return encBuffers[slot];
}

}  // namespace vesk::fs::jni

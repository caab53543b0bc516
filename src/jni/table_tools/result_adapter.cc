#include "jni/table_tools/result_adapter.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "dbserver.pb.h"
#include "jni/support/references.h"
#include "table/scanner.h"

namespace vesk::fs::jni {
namespace {

// The id and offset arrays of one row, made together: either both or neither.
struct FamilyArrays {
  FamilyArrays(JNIEnv* env, jsize families) : ids(env, env->NewIntArray(families)) {
    // A failed allocation leaves Java's error pending, and no JNI call may follow it but clearing.
    if (ids) offsets = LocalRef<jintArray>(env, env->NewIntArray(families));
    if (!offsets) {
      env->ExceptionClear();
      ids = {};
    }
  }
  explicit operator bool() const { return static_cast<bool>(ids); }

  LocalRef<jintArray> ids;
  LocalRef<jintArray> offsets;
};

}  // namespace

VeskJniResult::VeskJniResult(JNIEnv* env, jobject result)
    : jniEnv(env), resultObj(env, result), resultFieldsInfo(&ResultFieldsInfo::Of(env, result)) {}

bool VeskJniResult::handOver(const char* bytes, jint size, bool isJson) {
  if (isJson) {
    // The bytes stay native: Java reads them where the scanner or the get's arenas keep them.
    const LocalRef<> buffer(
        jniEnv, jniEnv->NewDirectByteBuffer(const_cast<char*>(bytes), static_cast<jlong>(size)));
    if (!buffer) {
      jniEnv->ExceptionClear();
      return false;
    }
    resultFieldsInfo->FID_RESULTbbuf.Set(jniEnv, resultObj.get(), buffer.get());
  } else {
    const LocalRef<jbyteArray> copy(jniEnv, jniEnv->NewByteArray(size));
    if (!copy) {
      jniEnv->ExceptionClear();
      return false;
    }
    jniEnv->SetByteArrayRegion(copy.get(), 0, size, reinterpret_cast<const jbyte*>(bytes));
    resultFieldsInfo->FID_RESULTbufBytes.Set(jniEnv, resultObj.get(), copy.get());
  }
  resultFieldsInfo->FID_RESULTbufSize.Set(jniEnv, resultObj.get(), size);
  return true;
}

int VeskJniResult::parseScannedRow(ScannedRow& srow, ParsedRow& /*prow*/, bool isJson) {
  const auto keyLength = static_cast<jint>(srow.keyLength);
  const auto size = static_cast<jint>(srow.keyLength + srow.rowLength);
  if (!handOver(srow.data, size, isJson)) return ENOMEM;
  resultFieldsInfo->FID_RESULTkeyLength.Set(jniEnv, resultObj.get(), keyLength);
  const jsize families = srow.families;
  FamilyArrays arrays(jniEnv, families);
  if (!arrays) return ENOMEM;
  std::vector<jint> offsets(static_cast<size_t>(families));
  jint offset = keyLength;
  for (jsize i = 0; i < families; ++i) {
    offsets[static_cast<size_t>(i)] = offset;
    offset += srow.fLengths[i];
  }
  jniEnv->SetIntArrayRegion(arrays.offsets.get(), 0, families, offsets.data());
  jniEnv->SetIntArrayRegion(arrays.ids.get(), 0, families, srow.fIds);
  resultFieldsInfo->FID_RESULTcfIds.Set(jniEnv, resultObj.get(), arrays.ids.get());
  resultFieldsInfo->FID_RESULTfamilyOffsets.Set(jniEnv, resultObj.get(), arrays.offsets.get());
  return 0;
}

int VeskJniResult::extractResult(const char* startRow, const CompressedRow* crow) {
  return extractResult(startRow, crow, /*isJson=*/false);
}

int VeskJniResult::extractResult(const char* startRow, const CompressedRow* crow, bool isJson) {
  const auto keyLength = static_cast<jint>(crow->compressedkeylength());
  resultFieldsInfo->FID_RESULTkeyLength.Set(jniEnv, resultObj.get(), keyLength);
  jint size = keyLength;
  if (crow->isdelete()) {
    resultFieldsInfo->FID_RESULTisRowDel.Set(jniEnv, resultObj.get(), JNI_TRUE);
  } else {
    const jsize families = crow->families_size();
    FamilyArrays arrays(jniEnv, families);
    if (!arrays) return -1;
    std::vector<jint> offsets(static_cast<size_t>(families));
    std::vector<jint> ids(static_cast<size_t>(families));
    for (jsize i = 0; i < families; ++i) {
      offsets[static_cast<size_t>(i)] = size;
      ids[static_cast<size_t>(i)] = crow->families(i).id();
      size += static_cast<jint>(crow->families(i).length());
    }
    jniEnv->SetIntArrayRegion(arrays.offsets.get(), 0, families, offsets.data());
    jniEnv->SetIntArrayRegion(arrays.ids.get(), 0, families, ids.data());
    resultFieldsInfo->FID_RESULTcfIds.Set(jniEnv, resultObj.get(), arrays.ids.get());
    resultFieldsInfo->FID_RESULTfamilyOffsets.Set(jniEnv, resultObj.get(), arrays.offsets.get());
  }
  return handOver(startRow, size, isJson) ? 0 : -1;
}

int VeskJniResult::extractResult(const char* startRowBase, const GetResponse_Row& grow,
                                 bool isJson) {
  const jsize families = grow.values_size();
  FamilyArrays arrays(jniEnv, families);
  if (!arrays) return ENOMEM;
  std::vector<jint> offsets(static_cast<size_t>(families));
  std::vector<jint> ids(static_cast<size_t>(families));
  jint size = 0;
  for (jsize i = 0; i < families; ++i) {
    offsets[static_cast<size_t>(i)] = size;
    ids[static_cast<size_t>(i)] = grow.values(i).id();
    size += static_cast<jint>(grow.values(i).length());
  }
  if (!handOver(startRowBase + grow.offset(), size, isJson)) return ENOMEM;
  jniEnv->SetIntArrayRegion(arrays.offsets.get(), 0, families, offsets.data());
  jniEnv->SetIntArrayRegion(arrays.ids.get(), 0, families, ids.data());
  resultFieldsInfo->FID_RESULTcfIds.Set(jniEnv, resultObj.get(), arrays.ids.get());
  resultFieldsInfo->FID_RESULTfamilyOffsets.Set(jniEnv, resultObj.get(), arrays.offsets.get());
  return 0;
}

}  // namespace vesk::fs::jni

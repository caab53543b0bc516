#include "jni/table_tools/counter_adapters.h"

#include <cerrno>
#include <vector>

#include "dbserver.pb.h"
#include "jni/support/pinned.h"
#include "jni/table_tools/read_adapters.h"
#include "jni/table_tools/row_keys.h"
#include "trace/trace.h"

namespace vesk::fs::jni {

VeskJniIncrement::VeskJniIncrement(JNIEnv* env, jobject obj)
    : jniEnv(env), incObj(env, obj), incFieldsInfo(&IncFieldsInfo::Of(env, obj)) {}

int VeskJniIncrement::prepare() {
  const LocalRef<jbyteArray> key = incFieldsInfo->FID_INCRkey.Get(jniEnv, incObj.get());
  if (!key) return EINVAL;
  const LocalRef<jlongArray> deltas = incFieldsInfo->FID_INCRdeltas.Get(jniEnv, incObj.get());
  if (!deltas || jniEnv->GetArrayLength(deltas.get()) == 0) return EINVAL;
  const LocalRef<> rc = incFieldsInfo->FID_INCRrowConstraint.Get(jniEnv, incObj.get());
  return VeskJniRowConstraint::Check(jniEnv, rc.get());
}

void VeskJniIncrement::encodeRowConstraintMsg(RowConstraint* rowConstraint, bool isJson,
                                              bool isTovrin) {
  VeskJniRowConstraint rc(jniEnv,
                          incFieldsInfo->FID_INCRrowConstraint.Get(jniEnv, incObj.get()).release(),
                          /*setMaxVersions=*/false);
  rc.encodeRowConstraintMsg(rowConstraint, isJson, isTovrin);
  rowConstraint->set_readallcfs(false);
}

void VeskJniIncrement::encodeIncDeltas(IncrementRequest* req) {
  const LocalRef<jlongArray> deltas = incFieldsInfo->FID_INCRdeltas.Get(jniEnv, incObj.get());
  if (!deltas) {
    numColumns = 0;
    return;
  }
  const PinnedLongs amounts(jniEnv, deltas.get());
  for (jsize i = 0; i < amounts.size(); ++i) req->add_amount(amounts[i]);
  numColumns = amounts.size();
}

StringRef* VeskJniIncrement::getKey() {
  return jniGetKey(jniEnv, incObj.get(), incFieldsInfo->FID_INCRkey.id());
}

void VeskJniIncrement::releaseKey(StringRef* key) { jniReleaseKey(key); }

int VeskJniIncrement::processResponse(IncrementResponse* incrResp) {
  if (incrResp->cells_size() != numColumns) {
    TRACE(JniCommon, Err, "Increment answer has %lld cells for %lld columns",
          incrResp->cells_size(), numColumns);
    return -EINVAL;
  }
  const LocalRef<jlongArray> values(jniEnv, jniEnv->NewLongArray(numColumns));
  if (!values) {
    jniEnv->ExceptionClear();
    return ENOMEM;
  }
  int result = 0;
  std::vector<jlong> newValues(static_cast<size_t>(numColumns));
  for (int i = 0; i < numColumns; ++i) {
    const IncrementResponse_Cell& cell = incrResp->cells(i);
    if (cell.status() != 0) {
      result = cell.status();
      TRACE(JniCommon, Err, "Error in increment operation for cell %lld", i);
    }
    newValues[static_cast<size_t>(i)] = cell.newvalue();
  }
  jniEnv->SetLongArrayRegion(values.get(), 0, numColumns, newValues.data());
  incFieldsInfo->FID_INCRnewValues.Set(jniEnv, incObj.get(), values.get());
  incFieldsInfo->FID_INCRtimestamp.Set(jniEnv, incObj.get(), incrResp->timestamp());
  return result;
}

VeskJniUpdateAndGet::VeskJniUpdateAndGet(JNIEnv* env, jobject obj)
    : jniEnv(env), uagObj(env, obj), uagFieldsInfo(&UpdateAndGetFieldsInfo::Of(env, obj)) {}

void VeskJniUpdateAndGet::setStatus(int status) {
  uagFieldsInfo->FID_UAGstatus.Set(jniEnv, uagObj.get(), status);
}

void VeskJniUpdateAndGet::setConditionSuccess(bool condState) {
  uagFieldsInfo->FID_UAGconditionSuccess.Set(jniEnv, uagObj.get(),
                                             condState ? JNI_TRUE : JNI_FALSE);
}

void VeskJniUpdateAndGet::setUpdateStatus(int status) { setStatus(status); }

void VeskJniUpdateAndGet::setConditionStatus(int condState) { setConditionSuccess(condState == 0); }

int VeskJniUpdateAndGet::processResponse(UpdateAndGetResponse* uagResp, int /*inErr*/) {
  int numSuccess = 0;
  int numFailed = 0;
  for (const UpdateAndGetResponse_Row& row : uagResp->rows()) {
    if (row.update_status() != 0 || row.condition_status() != 0) {
      ++numFailed;
    } else {
      ++numSuccess;
    }
  }
  uagFieldsInfo->FID_UAGnumSuccess.Set(jniEnv, uagObj.get(), numSuccess);
  uagFieldsInfo->FID_UAGnumFailed.Set(jniEnv, uagObj.get(), numFailed);
  return 0;
}

}  // namespace vesk::fs::jni

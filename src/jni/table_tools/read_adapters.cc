#include "jni/table_tools/read_adapters.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/stable_sort.h"
#include "dbfilters.pb.h"
#include "dbserver.pb.h"
#include "jni/support/handles.h"
#include "jni/support/references.h"
#include "jni/table_tools/pinned_arrays.h"
#include "jni/table_tools/result_adapter.h"
#include "jni/table_tools/row_keys.h"
#include "rowformat/field_path.h"
#include "table/api_common.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

constexpr int64_t kNoMinStamp = std::numeric_limits<int64_t>::min() + 1;
constexpr int64_t kNoMaxStamp = std::numeric_limits<int64_t>::max();

LocalRef<jbyteArray> ElementOfColumns(JNIEnv* env, jobjectArray columns, jsize c) {
  return {env, static_cast<jbyteArray>(env->GetObjectArrayElement(columns, c))};
}

// A filter prepared before the read, handed out once and parsed anew after that.
FilterMsg* TakeFilter(std::unique_ptr<FilterMsg>& prepared, JNIEnv* env, jobject object,
                      jfieldID field) {
  if (prepared != nullptr) return prepared.release();
  return jniGetFilterMsg(env, object, field);
}

int PrepareFilter(std::unique_ptr<FilterMsg>& prepared, JNIEnv* env, jobject object,
                  jfieldID field) {
  JavaFilter kind;
  prepared.reset(jniGetFilterMsg(env, object, field, &kind));
  return kind == JavaFilter::kUnusable ? EINVAL : 0;
}

}  // namespace

bool CompareJsonColumns(StringRef a, StringRef b) {
  int32_t compareResult = 0;
  return JsonFieldNameComparator::Compare(a, b, &compareResult) == 0 && compareResult < 0;
}

VeskJniRowConstraint::VeskJniRowConstraint(JNIEnv* env, jobject rcObj, bool setMaxVersions)
    : ApiCommonRowConstraint(setMaxVersions), jniEnv(env), rowConstraintObj(env, rcObj) {}

int VeskJniRowConstraint::Check(JNIEnv* env, jobject rcObj) {
  if (rcObj == nullptr) return 0;
  const RCFieldsInfo& fields = RCFieldsInfo::Of(env, rcObj);
  const jint numFamilies = fields.FID_RCnumFamilies.Get(env, rcObj);
  if (numFamilies == 0) return 0;
  const AdapterPinnedInts families(env, fields.FID_RCfamilies.Get(env, rcObj));
  if (families.failed()) throw PendingJavaException();
  const AdapterPinnedInts perFamily(env, fields.FID_RCcolumnsPerFamily.Get(env, rcObj));
  if (perFamily.failed()) throw PendingJavaException();
  const LocalRef<jobjectArray> columns = fields.FID_RCcolumns.Get(env, rcObj);
  const jsize numNames = columns ? env->GetArrayLength(columns.get()) : 0;
  int64_t total = 0;
  bool fits = numFamilies > 0 && families.size() >= numFamilies && perFamily.size() >= numFamilies;
  for (jsize i = 0; fits && i < numFamilies; ++i) {
    fits = perFamily[i] >= 0;
    total += perFamily[i];
  }
  fits = fits && total <= numNames;
  for (jsize c = 0; fits && c < total; ++c)
    fits = static_cast<bool>(ElementOfColumns(env, columns.get(), c));
  if (!fits) {
    TRACE(JniCommon, Err,
          "Row constraint of %lld families and %lld columns does not match its arrays of %lld "
          "families, %lld counts and %lld columns",
          numFamilies, total, families.size(), perFamily.size(), numNames);
    return EINVAL;
  }
  return 0;
}

void VeskJniRowConstraint::encodeRowConstraintMsg(RowConstraint* rowConstMsg, bool isJson,
                                                  bool isTovrin) {
  if (rowConstraintObj.get() == nullptr) return;
  JNIEnv* const env = jniEnv;
  const jobject rc = rowConstraintObj.get();
  const RCFieldsInfo& fields = RCFieldsInfo::Of(env, rc);
  if (setMaxVersions) rowConstMsg->set_maxversions(fields.FID_RCmaxVersions.Get(env, rc));
  const int64_t minStamp = fields.FID_RCminStamp.Get(env, rc);
  const int64_t maxStamp = fields.FID_RCmaxStamp.Get(env, rc);
  if (minStamp != kNoMinStamp) rowConstMsg->set_mintimestamp(minStamp);
  if (maxStamp != kNoMaxStamp) rowConstMsg->set_maxtimestamp(maxStamp);
  if (fields.FID_RCgetDeletes.Get(env, rc)) rowConstMsg->set_getdeletes(true);
  if (isJson) {
    rowConstMsg->set_idonlyprojection(fields.FID_RCidOnlyProjection.Get(env, rc) != JNI_FALSE);
    rowConstMsg->set_readallcfs(!isTovrin && fields.FID_RCreadAllCfs.Get(env, rc) != JNI_FALSE);
  }
  const jint numFamilies = fields.FID_RCnumFamilies.Get(env, rc);
  if (numFamilies <= 0) return;
  const AdapterPinnedInts perFamily(env, fields.FID_RCcolumnsPerFamily.Get(env, rc));
  if (perFamily.failed()) throw PendingJavaException();
  const AdapterPinnedInts families(env, fields.FID_RCfamilies.Get(env, rc));
  if (families.failed()) throw PendingJavaException();
  const LocalRef<jobjectArray> columns = fields.FID_RCcolumns.Get(env, rc);
  // Natives check the counts first; whatever reaches here still stays inside the arrays.
  const jsize usable = std::min({numFamilies, perFamily.size(), families.size()});
  const jsize numNames = columns ? env->GetArrayLength(columns.get()) : 0;
  jsize c = 0;
  for (jsize i = 0; i < usable; ++i) {
    Qualifier* qualifier = rowConstMsg->add_qualifiers();
    qualifier->set_family(families[i]);
    const jsize n = std::clamp(perFamily[i], 0, numNames - c);
    if (!isJson) {
      for (jsize k = 0; k < n; ++k, ++c) {
        const AdapterPinnedBytes name(env, ElementOfColumns(env, columns.get(), c));
        if (name.failed()) throw PendingJavaException();
        const StringRef bytes = name.bytes();
        qualifier->add_qualifiers(bytes.data(), bytes.size());
      }
      continue;
    }
    // Every path of the family stays pinned until the family is done.
    if (env->EnsureLocalCapacity(n + 8) != JNI_OK) throw PendingJavaException();
    std::vector<AdapterPinnedBytes> paths;
    paths.reserve(static_cast<size_t>(n));
    for (jsize k = 0; k < n; ++k, ++c) {
      paths.emplace_back(env, ElementOfColumns(env, columns.get(), c));
      if (paths.back().failed()) throw PendingJavaException();
    }
    std::vector<StringRef> sorted;
    sorted.reserve(paths.size());
    for (const AdapterPinnedBytes& path : paths) sorted.push_back(path.bytes());
    // A path that does not parse is neither less nor greater than any other: no strict weak
    // order, under which only a sort that cannot leave its range is safe.
    StableSort(sorted, CompareJsonColumns);
    for (size_t k = 0; k < sorted.size(); ++k) {
      bool repeats = false;
      int32_t compareResult = 0;
      if (k > 0 &&
          JsonFieldNameComparator::CanIncludeField(sorted[k - 1], sorted[k], &repeats,
                                                   &compareResult) == 0 &&
          repeats) {
        continue;
      }
      qualifier->add_qualifiers(sorted[k].data(), sorted[k].size());
    }
  }
}

VeskJniGet::VeskJniGet(JNIEnv* env, jobject obj)
    : jniEnv(env), getObj(env, obj), getFieldsInfo(&GetFieldsInfo::Of(env, obj)) {}

int VeskJniGet::prepare() {
  if (!getFieldsInfo->FID_GETkey.Get(jniEnv, getObj.get()) ||
      !getFieldsInfo->FID_GETresult.Get(jniEnv, getObj.get())) {
    return EINVAL;
  }
  if (int err = VeskJniRowConstraint::Check(
          jniEnv, getFieldsInfo->FID_GETrowConstraint.Get(jniEnv, getObj.get()).get())) {
    return err;
  }
  return PrepareFilter(preparedFilter, jniEnv, getObj.get(), getFieldsInfo->FID_GETfilter.id());
}

void VeskJniGet::setAllocator(uint64_t allocator) {
  // The arenas are Java's to free from now on.
  getFieldsInfo->FID_GETarenaAddr.Set(
      jniEnv, getObj.get(), HandOut(reinterpret_cast<const void*>(allocator), kArenaHandle));
}

ApiCommonRowConstraint* VeskJniGet::getRowConstraint() {
  return new VeskJniRowConstraint(
      jniEnv, getFieldsInfo->FID_GETrowConstraint.Get(jniEnv, getObj.get()).release(), true);
}

void VeskJniGet::releaseRowConstraint(ApiCommonRowConstraint* rowConstraint) {
  delete rowConstraint;
}

FilterMsg* VeskJniGet::getFilterMsg() {
  return TakeFilter(preparedFilter, jniEnv, getObj.get(), getFieldsInfo->FID_GETfilter.id());
}

void VeskJniGet::releaseFilterMsg(FilterMsg* filterMsg) { delete filterMsg; }

StringRef* VeskJniGet::getKey() {
  return jniGetKey(jniEnv, getObj.get(), getFieldsInfo->FID_GETkey.id());
}

void VeskJniGet::releaseKey(StringRef* key) { jniReleaseKey(key); }

int VeskJniGet::setResult(const BatchedGetOp* op, const GetResponse_Row& grow, bool isJson,
                          Arena* /*arena*/) {
  if (getFieldsInfo->FID_GETisEncoded.Get(jniEnv, getObj.get()) && !isJson) {
    TRACE(JniCommon, Err, "Byte buffer cannot be encoded in Java layer for binary tables.");
    return EINVAL;
  }
  const StringRef data = BatchedGetReplyData(op);
  if (!RowInReply(data, grow)) {
    TRACE(JniCommon, Err, "Get row at %lld lies outside the %lld bytes received", grow.offset(),
          data.size());
    return EINVAL;
  }
  LocalRef<> result = getFieldsInfo->FID_GETresult.Get(jniEnv, getObj.get());
  VeskJniResult adapter(jniEnv, result.release());
  return adapter.extractResult(data.data(), grow, isJson);
}

VeskJniScan::VeskJniScan(JNIEnv* env, jobject obj)
    : jniEnv(env), scanObj(env, obj), scanFieldsInfo(&ScanFieldsInfo::Of(env, obj)) {}

int VeskJniScan::prepare() {
  if (int err = VeskJniRowConstraint::Check(
          jniEnv, scanFieldsInfo->FID_SCANrowConstraint.Get(jniEnv, scanObj.get()).get())) {
    return err;
  }
  return PrepareFilter(preparedFilter, jniEnv, scanObj.get(), scanFieldsInfo->FID_SCANfilter.id());
}

ApiCommonRowConstraint* VeskJniScan::getRowConstraint() {
  LocalRef<> rc = scanFieldsInfo->FID_SCANrowConstraint.Get(jniEnv, scanObj.get());
  if (!rc) return nullptr;
  return new VeskJniRowConstraint(jniEnv, rc.release(), true);
}

void VeskJniScan::releaseRowConstraint(ApiCommonRowConstraint* rowConstraint) {
  delete rowConstraint;
}

FilterMsg* VeskJniScan::getFilterMsg() {
  return TakeFilter(preparedFilter, jniEnv, scanObj.get(), scanFieldsInfo->FID_SCANfilter.id());
}

void VeskJniScan::releaseFilterMsg(FilterMsg* filterMsg) { delete filterMsg; }

StringRef* VeskJniScan::getStartKey() {
  return jniGetKey(jniEnv, scanObj.get(), scanFieldsInfo->FID_SCANstartRow.id());
}

StringRef* VeskJniScan::getStopKey() {
  return jniGetKey(jniEnv, scanObj.get(), scanFieldsInfo->FID_SCANstopRow.id());
}

void VeskJniScan::releaseStartKey(StringRef* startKey) { jniReleaseKey(startKey); }

void VeskJniScan::releaseStopKey(StringRef* stopKey) { jniReleaseKey(stopKey); }

bool VeskJniScan::getShouldFlush() {
  return scanFieldsInfo->FID_SCANshouldFlush.Get(jniEnv, scanObj.get()) != JNI_FALSE;
}

bool VeskJniScan::getShouldDecompress() {
  return scanFieldsInfo->FID_SCANshouldDecompress.Get(jniEnv, scanObj.get()) != JNI_FALSE;
}

}  // namespace vesk::fs::jni

// Java reads as the table layer sees them: a get (VeskJniGet), a scan (VeskJniScan) and what to
// read of a row (VeskJniRowConstraint). Each adapter lives for one native call, is used on that
// call's thread, and owns the local reference to its Java object.
#pragma once

#include <jni.h>

#include <memory>

#include "base/string_ref.h"
#include "jni/common/row_fields.h"
#include "jni/support/references.h"
#include "table/row_interfaces.h"

namespace vesk::fs {
class FilterMsg;
}  // namespace vesk::fs

namespace vesk::fs::jni {

// Whether field path `a` sorts before `b` in a JSON projection. A path that does not parse is not
// less than any other; the sort that uses this order must therefore be one that stays in bounds
// under any predicate.
bool CompareJsonColumns(StringRef a, StringRef b);

class VeskJniRowConstraint final : public ApiCommonRowConstraint {
 public:
  // Takes over the local reference `rcObj`; a null one is the empty constraint, which sets
  // nothing.
  VeskJniRowConstraint(JNIEnv* env, jobject rcObj, bool setMaxVersions);
  VeskJniRowConstraint(const VeskJniRowConstraint&) = delete;
  VeskJniRowConstraint& operator=(const VeskJniRowConstraint&) = delete;

  // Versions, time range, flags and, per family, its column names (binary tables) or sorted field
  // paths without repeats (JSON tables). A stream table never reads all families.
  void encodeRowConstraintMsg(RowConstraint* rowConstMsg, bool isJson, bool isTovrin) override;

  // 0, or 22 when the counts disagree with the arrays (families, columns per family, columns) or
  // a column name is missing: the encoder cannot report that, so natives ask before the read.
  static int Check(JNIEnv* env, jobject rcObj);
  // Deletes the local reference now; the destructor then leaves it.
  void releaseReference() { rowConstraintObj = {}; }
  // Forgets the reference without deleting it: it stays the caller's.
  void detach() { (void)rowConstraintObj.release(); }

 private:
  JNIEnv* jniEnv;
  LocalRef<> rowConstraintObj;
};

class VeskJniGet final : public ApiCommonGet {
 public:
  // Takes over the local reference `obj`. Unwinds when the get class lacks a field.
  VeskJniGet(JNIEnv* env, jobject obj);
  VeskJniGet(const VeskJniGet&) = delete;
  VeskJniGet& operator=(const VeskJniGet&) = delete;

  // Before the read, on the native's thread: 0, or 22 for a get without key or result, an
  // unusable row constraint, or a filter that does not parse. The parsed filter is kept for
  // getFilterMsg.
  int prepare();

  void setAllocator(uint64_t allocator) override;
  // Never null: a Java get without constraint gets the empty one.
  ApiCommonRowConstraint* getRowConstraint() override;
  void releaseRowConstraint(ApiCommonRowConstraint* rowConstraint) override;
  // A new message, empty for no filter; null for bytes that do not parse (prepare refuses those).
  FilterMsg* getFilterMsg() override;
  void releaseFilterMsg(FilterMsg* filterMsg) override;
  StringRef* getKey() override;
  void releaseKey(StringRef* key) override;
  // The row into the Java result, in the layout of the batched get; 0, 12 when Java arrays cannot
  // be made, or 22 for a direct buffer asked of a binary table (the result is left untouched).
  int setResult(const BatchedGetOp* op, const GetResponse_Row& grow, bool isJson,
                Arena* arena) override;
  void setEnv(void* env) override { jniEnv = static_cast<JNIEnv*>(env); }
  void* getEnv() override { return jniEnv; }

  // Deletes the local reference now; the destructor then leaves it.
  void releaseReference() { getObj = {}; }
  // Forgets the reference without deleting it: it stays the caller's.
  void detach() { (void)getObj.release(); }

 private:
  JNIEnv* jniEnv;
  LocalRef<> getObj;
  const GetFieldsInfo* getFieldsInfo;
  std::unique_ptr<FilterMsg> preparedFilter;
};

class VeskJniScan final : public ApiCommonScan {
 public:
  // Takes over the local reference `obj`. Unwinds when the scan class lacks a field.
  VeskJniScan(JNIEnv* env, jobject obj);
  VeskJniScan(const VeskJniScan&) = delete;
  VeskJniScan& operator=(const VeskJniScan&) = delete;

  // Before the scanner is made: 0, or 22 for an unusable row constraint or a filter that does not
  // parse. The parsed filter is kept for getFilterMsg.
  int prepare();

  // Null when the Java scan has no constraint.
  ApiCommonRowConstraint* getRowConstraint() override;
  void releaseRowConstraint(ApiCommonRowConstraint* rowConstraint) override;
  FilterMsg* getFilterMsg() override;
  void releaseFilterMsg(FilterMsg* filterMsg) override;
  // Empty for a null bound: an open end.
  StringRef* getStartKey() override;
  StringRef* getStopKey() override;
  void releaseStartKey(StringRef* startKey) override;
  void releaseStopKey(StringRef* stopKey) override;
  bool getShouldFlush() override;
  bool getShouldDecompress() override;

  // Deletes the local reference now; the destructor then leaves it.
  void releaseReference() { scanObj = {}; }
  // Forgets the reference without deleting it: it stays the caller's.
  void detach() { (void)scanObj.release(); }

 private:
  JNIEnv* jniEnv;
  LocalRef<> scanObj;
  const ScanFieldsInfo* scanFieldsInfo;
  std::unique_ptr<FilterMsg> preparedFilter;
};

}  // namespace vesk::fs::jni

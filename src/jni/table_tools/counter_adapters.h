// A Java increment (VeskJniIncrement) and the Java result of a conditional update
// (VeskJniUpdateAndGet) as the table layer sees them. Each lives for one native call, is used on
// that call's thread, and owns the local reference to its Java object.
#pragma once

#include <jni.h>

#include "base/string_ref.h"
#include "jni/common/row_fields.h"
#include "jni/support/references.h"
#include "table/row_interfaces.h"

namespace vesk::fs::jni {

class VeskJniIncrement final : public ApiCommonIncrement {
 public:
  // Takes over the local reference `obj`. Unwinds when the increment class lacks a field.
  VeskJniIncrement(JNIEnv* env, jobject obj);
  VeskJniIncrement(const VeskJniIncrement&) = delete;
  VeskJniIncrement& operator=(const VeskJniIncrement&) = delete;

  // Before the call: 0, or 22 for an increment without key, with no amounts, or with an unusable
  // row constraint. The Java object is not touched.
  int prepare();

  // The columns to increment, without version count and never reading all families.
  void encodeRowConstraintMsg(RowConstraint* rowConstraint, bool isJson, bool isTovrin) override;
  int getNumColumns() override { return numColumns; }
  void encodeIncDeltas(IncrementRequest* req) override;
  StringRef* getKey() override;
  void releaseKey(StringRef* key) override;
  // Every new value into `newValues` and the time into `timestamp`: 0, the status of the last
  // failing cell, 12 when no array can be made, or -22 for a reply of another number of cells (the
  // Java object is then left untouched).
  int processResponse(IncrementResponse* incrResp) override;

  // Deletes the local reference now; the destructor then leaves it.
  void releaseReference() { incObj = {}; }
  // Forgets the reference without deleting it: it stays the caller's.
  void detach() { (void)incObj.release(); }

 private:
  JNIEnv* jniEnv;
  LocalRef<> incObj;
  const IncFieldsInfo* incFieldsInfo;
  int numColumns = 0;
};

class VeskJniUpdateAndGet final : public ApiCommonUpdateAndGet {
 public:
  // Takes over the local reference `obj`. Unwinds when the result class lacks a field.
  VeskJniUpdateAndGet(JNIEnv* env, jobject obj);
  VeskJniUpdateAndGet(const VeskJniUpdateAndGet&) = delete;
  VeskJniUpdateAndGet& operator=(const VeskJniUpdateAndGet&) = delete;

  void setStatus(int status) override;
  void setConditionSuccess(bool condState) override;
  // The same field as setStatus.
  void setUpdateStatus(int status) override;
  // True when `condState` is 0.
  void setConditionStatus(int condState) override;
  // Rows without error and rows with an update or condition error into `numSuccess` and
  // `numFailed`; 0.
  int processResponse(UpdateAndGetResponse* uagResp, int inErr) override;

  // Deletes the local reference now; the destructor then leaves it.
  void releaseReference() { uagObj = {}; }
  // Forgets the reference without deleting it: it stays the caller's.
  void detach() { (void)uagObj.release(); }

 private:
  JNIEnv* jniEnv;
  LocalRef<> uagObj;
  const UpdateAndGetFieldsInfo* uagFieldsInfo;
};

}  // namespace vesk::fs::jni

// Rows handed to Java as the server encoded them, without decoding: the bytes as one buffer (a
// Java byte array copy for binary tables, a direct ByteBuffer over native memory for JSON tables)
// and an index into them (VeskResult's key length, family offsets, family ids, delete flag).
//
// Layouts, all offsets counted from the start of the buffer:
//   scanned row:      key (K bytes), then every family's data; offsets start at K.
//   batched-get row:  every family's data, from the row's offset in the reply; offsets start at
//                     0; key length and delete flag are not written.
//   encoded row:      the stored key (K), then, unless the row is a whole-row delete, every
//                     family's data; a delete writes the flag and no family arrays.
//
// A JSON row's direct buffer is valid until the scanner moves past it or closes, or until the
// get's arenas are freed. The adapter lives for one native call on its thread and owns the local
// reference to the Java result.
#pragma once

#include <jni.h>

#include "jni/common/row_fields.h"
#include "jni/support/references.h"
#include "table/row_interfaces.h"

namespace vesk::fs::jni {

class VeskJniResult final : public ApiCommonResult {
 public:
  // Takes over the local reference `resultObj`. Unwinds when the result class lacks a field.
  VeskJniResult(JNIEnv* env, jobject resultObj);
  VeskJniResult(const VeskJniResult&) = delete;
  VeskJniResult& operator=(const VeskJniResult&) = delete;

  // 0, or 12 when a Java array cannot be made.
  int parseScannedRow(ScannedRow& srow, ParsedRow& prow, bool isJson) override;
  // The encoded-row layout of a binary table.
  int extractResult(const char* startRow, const CompressedRow* crow) override;
  // The encoded-row layout from the row buffer at `startRow`; 0, or -1 when a Java array cannot
  // be made.
  int extractResult(const char* startRow, const CompressedRow* crow, bool isJson);
  // The batched-get layout from the reply data at `startRowBase`; 0, or 12 when a Java array
  // cannot be made.
  int extractResult(const char* startRowBase, const GetResponse_Row& grow, bool isJson);

  // Forgets the reference without deleting it: it stays the caller's.
  void detach() { (void)resultObj.release(); }

 private:
  // Stores the bytes as `bbuf` (JSON) or a copy as `bufBytes`, and `bufSize`; false when no Java
  // object can be made.
  bool handOver(const char* bytes, jint size, bool isJson);

  JNIEnv* jniEnv;
  LocalRef<> resultObj;
  const ResultFieldsInfo* resultFieldsInfo;
};

}  // namespace vesk::fs::jni

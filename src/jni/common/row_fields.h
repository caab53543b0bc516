// The ids of the Java objects that describe rows and the operations on them.
#pragma once

#include <jni.h>

#include "jni/support/fields_info.h"

namespace vesk::fs::jni {

inline constexpr char kRowConstraintSignature[] = "Lcom/vesk/fs/jni/VeskRowConstraint;";

// A cell: VeskKeyValue.
struct KVFieldsInfo : FieldsInfo<KVFieldsInfo> {
  Field<jlong> FID_KVtimestamp{this, "timestamp"};
  Field<jbyteArray> FID_KVbytebuf{this, "serializedKeyValue"};
  Field<jint> FID_KVcoffset{this, "columnOff"};
  Field<jint> FID_KVclength{this, "columnLen"};
  Field<jint> FID_KVvoffset{this, "valueOff"};
  Field<jint> FID_KVvlength{this, "valueLen"};
  Field<jbyteArray> FID_KVvalue{this, "value"};
  Field<jbyteArray> FID_KVqualifier{this, "qualifier"};
  Field<jboolean> FID_KVfirstCell{this, "firstCell"};
  Field<jboolean> FID_KVlastCell{this, "lastCell"};
  Field<jboolean> FID_KVdeleteColumn{this, "deleteColumn"};
};

// A row to put or delete: VeskPut.
struct PutFieldsInfo : FieldsInfo<PutFieldsInfo> {
  Field<jobjectArray> FID_PUTkeyvals{this, "keyvals", "[Lcom/vesk/fs/jni/VeskKeyValue;"};
  Field<jint> FID_PUTnumCells{this, "numCells"};
  Field<jint> FID_PUTnumFamilies{this, "numFamilies"};
  Field<jbyteArray> FID_PUTkey{this, "key"};
  Field<jintArray> FID_PUTfamilies{this, "families"};
  Field<jintArray> FID_PUTcellsPerFamily{this, "cellsPerFamily"};
  Field<jlong> FID_PUTrowTotalBytes{this, "rowTotalBytes"};
  Field<jint> FID_PUTstatus{this, "status"};
  Field<jbyte> FID_PUTtype{this, "type"};
  Field<jlong> FID_PUTrowTimeStamp{this, "rowTimeStamp"};
  Field<jobject> FID_PUTnext{this, "next", "Lcom/vesk/fs/jni/VeskPut;"};
  Field<jbyteArray> FID_PUTtableUuid{this, "tableUuid"};
  Field<jboolean> FID_PUTisEncoded{this, "isEncoded"};
  Field<jobjectArray> FID_PUTencBuffers{this, "encBuffers", "[Ljava/nio/ByteBuffer;"};
  Field<jintArray> FID_PUTencPositions{this, "encPositions"};
  Field<jintArray> FID_PUTencLimits{this, "encLimits"};
};

// A row to read.
struct GetFieldsInfo : FieldsInfo<GetFieldsInfo> {
  Field<jobject> FID_GETrowConstraint{this, "rowConstraint", kRowConstraintSignature};
  Field<jbyteArray> FID_GETkey{this, "key"};
  Field<jobject> FID_GETresult{this, "result", "Lcom/vesk/fs/jni/VeskResult;"};
  Field<jlong> FID_GETarenaAddr{this, "arenaAddr"};
  Field<jbyteArray> FID_GETfilter{this, "filter"};
  Field<jboolean> FID_GETisEncoded{this, "isEncodedResult"};
};

// A range of rows to read.
struct ScanFieldsInfo : FieldsInfo<ScanFieldsInfo> {
  Field<jobject> FID_SCANrowConstraint{this, "rowConstraint", kRowConstraintSignature};
  Field<jbyteArray> FID_SCANstartRow{this, "startRow"};
  Field<jbyteArray> FID_SCANstopRow{this, "stopRow"};
  Field<jint> FID_SCANbatch{this, "batch"};
  Field<jint> FID_SCANcaching{this, "caching"};
  Field<jbyteArray> FID_SCANfilter{this, "filter"};
  Field<jboolean> FID_SCANshouldFlush{this, "shouldFlush"};
  Field<jboolean> FID_SCANshouldDecompress{this, "shouldDecompress"};
};

// What to read of a row: VeskRowConstraint.
struct RCFieldsInfo : FieldsInfo<RCFieldsInfo> {
  Field<jintArray> FID_RCfamilies{this, "families"};
  Field<jintArray> FID_RCcolumnsPerFamily{this, "columnsPerFamily"};
  Field<jobjectArray> FID_RCcolumns{this, "columns", "[[B"};
  Field<jint> FID_RCnumFamilies{this, "numFamilies"};
  Field<jint> FID_RCnumColumns{this, "numColumns"};
  Field<jint> FID_RCmaxVersions{this, "maxVersions"};
  Field<jlong> FID_RCminStamp{this, "minStamp"};
  Field<jlong> FID_RCmaxStamp{this, "maxStamp"};
  Field<jboolean> FID_RCgetDeletes{this, "getDeletes"};
  Field<jboolean> FID_RCidOnlyProjection{this, "idOnlyProjection"};
  Field<jboolean> FID_RCreadAllCfs{this, "readAllCfs"};
};

// An increment of counters.
struct IncFieldsInfo : FieldsInfo<IncFieldsInfo> {
  Field<jobject> FID_INCRrowConstraint{this, "rowConstraint", kRowConstraintSignature};
  Field<jbyteArray> FID_INCRkey{this, "key"};
  Field<jlongArray> FID_INCRdeltas{this, "deltas"};
  Field<jlongArray> FID_INCRnewValues{this, "newValues"};
  Field<jlong> FID_INCRtimestamp{this, "timestamp"};
};

// The result of a conditional update.
struct UpdateAndGetFieldsInfo : FieldsInfo<UpdateAndGetFieldsInfo> {
  Field<jint> FID_UAGstatus{this, "status"};
  Field<jint> FID_UAGnumSuccess{this, "numSuccess"};
  Field<jint> FID_UAGnumFailed{this, "numFailed"};
  Field<jbyte> FID_UAGopType{this, "opType"};
  Field<jboolean> FID_UAGconditionSuccess{this, "conditionSuccess"};
};

// The completion call of a put, on the write-queue thread that flushed it.
struct PutDoneMethod : FieldsInfo<PutDoneMethod> {
  Method<void()> done{this, "done", "()V"};
};

// A row read back: VeskResult.
struct ResultFieldsInfo : FieldsInfo<ResultFieldsInfo> {
  Field<jint> FID_RESULTbufSize{this, "bufSize"};
  Field<jboolean> FID_RESULTisRowDel{this, "isDelete"};
  Field<jint> FID_RESULTkeyLength{this, "keyLength"};
  Field<jintArray> FID_RESULTfamilyOffsets{this, "familyOffsets"};
  Field<jintArray> FID_RESULTcfIds{this, "cfIds"};
  Field<jobject> FID_RESULTbbuf{this, "bbuf", "Ljava/nio/ByteBuffer;"};
  Field<jbyteArray> FID_RESULTbufBytes{this, "bufBytes"};
};

// A row of a bulk load whose families Java has encoded.
struct EncodedRowFieldsInfo : FieldsInfo<EncodedRowFieldsInfo> {
  Field<jbyteArray> key{this, "key"};
  Field<jintArray> familyIdList{this, "familyIdList"};
  Field<jobjectArray> recordList{this, "recordList", "[Ljava/nio/ByteBuffer;"};
  Field<jint> nFamilies{this, "nFamilies"};
};

}  // namespace vesk::fs::jni

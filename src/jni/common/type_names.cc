#include "jni/common/type_names.h"

#include "common.pb.h"
#include "compress/compression_type.h"
#include "jni/support/strings.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

constexpr struct {
  FileType type;
  const char* name;
} kTypeNames[] = {
    {FTRegular, "FTRegular"}, {FTDirectory, "FTDirectory"}, {FTSymlink, "FTSymLink"},
    {FTVolLink, "FTVolLink"}, {FTKvstore, "FTKvStore"},     {FTDevice, "FTDevice"},
};

constexpr struct {
  FileType type;
  FileSubType subType;
  const char* name;
} kSubTypeNames[] = {
    {FTRegular, FSTRegBucket, "FSTRegBucket"},     {FTRegular, FSTRegCF, "FSTRegCF"},
    {FTRegular, FSTRegKeyMap, "FSTRegKeyMap"},     {FTKvstore, FSTKvTable, "FSTKvTable"},
    {FTKvstore, FSTKvTabletMap, "FSTKvTabletMap"}, {FTKvstore, FSTKvSchema, "FSTKvSchema"},
    {FTKvstore, FSTKvTablet, "FSTKvTablet"},       {FTKvstore, FSTKvSegMap, "FSTKvSegMap"},
    {FTKvstore, FSTKvSpillMap, "FSTKvSpillMap"},   {FTKvstore, FSTKvKeyMap, "FSTKvKeyMap"},
    {FTKvstore, FSTKvXattr, "FSTKvXattr"},         {FTDevice, FSTDevPipe, "FSTDevPipe"},
    {FTDevice, FSTDevSocket, "FSTDevSocket"},      {FTDevice, FSTDevBlock, "FSTDevBlock"},
    {FTDevice, FSTDevChar, "FSTDevChar"},
};

}  // namespace

LocalRef<jstring> GetTypeName(JNIEnv* env, FileType type) {
  for (const auto& row : kTypeNames) {
    if (row.type == type) return TryNewString(env, row.name);
  }
  return TryNewString(env, "FTInval");
}

LocalRef<jstring> GetSubTypeName(JNIEnv* env, FileType type, FileSubType subType) {
  for (const auto& row : kSubTypeNames) {
    if (row.type == type && row.subType == subType) return TryNewString(env, row.name);
  }
  return TryNewString(env, "FSTInval");
}

LocalRef<jstring> GetCompressionName(JNIEnv* env, uint8_t compressionType) {
  return TryNewString(env, CompressionName(compressionType));
}

int GetCompressionId(JNIEnv* env, jstring compressionName, uint8_t* compressionType) {
  const JavaString name(env, compressionName);
  if (!name) {
    TRACE(JniCommon, Err, "GetCompressionId failed, could not get name from java string ");
    return -1;
  }
  for (uint8_t type = 0; type <= CompressionType::MaxVal; ++type) {
    if (name.str() == CompressionName(type)) {
      *compressionType = type;
      return 0;
    }
  }
  TRACE(JniCommon, Err, "get compressorType failed, invalid compression type");
  return -1;
}

}  // namespace vesk::fs::jni

#include "jni/table_tools/put_adapter.h"

#include <cerrno>

namespace vesk::fs::jni {

VeskJniKeyValue::VeskJniKeyValue(JNIEnv* env, jobject kvObj)
    : jniEnv(env), kvObj(kvObj), kvFieldsInfo(&KVFieldsInfo::Of(env, kvObj)) {}
VeskJniKeyValue::~VeskJniKeyValue() { jniEnv->DeleteLocalRef(kvObj); }
void VeskJniKeyValue::updateValue(const std::string&) {}

VeskJniPut::VeskJniPut(JNIEnv* env, jobject obj)
    : jniEnv(env),
      putObj(obj),
      putFieldsInfo(&PutFieldsInfo::Of(env, obj)),
      type(static_cast<char>(putFieldsInfo->FID_PUTtype.Get(env, obj))) {}
VeskJniPut::~VeskJniPut() = default;
StringRef* VeskJniPut::getTableUuid() { return nullptr; }
void VeskJniPut::getTableUuid(StringRef*) {}
int VeskJniPut::readKeyValues(RowConstraint*, AppendRequest*, bool) { return ENOSYS; }
void VeskJniPut::setTimeStamp(int64_t) {}
int64_t VeskJniPut::getTimeStamp() { return 0; }
int VeskJniPut::getNumCells() { return 0; }
int VeskJniPut::getNumFamilies() { return 0; }
int VeskJniPut::getRowSize() { return 0; }
void VeskJniPut::getKey(StringRef*) {}
const StringRef* VeskJniPut::getKey() { return nullptr; }
void VeskJniPut::releaseKey() {}
int VeskJniPut::encodeRow(CompressedRow*, BulkLoadRow*, RowColEncoder*, size_t, size_t*, bool) {
  return ENOSYS;
}
int VeskJniPut::encodeRow(RowColEncoder*, TempBuf*, CheckAndPutRequest*, bool) { return ENOSYS; }
void VeskJniPut::releaseInternalReference() {}
void VeskJniPut::detach() {}
void VeskJniPut::acquireGlobalReference() {}
void VeskJniPut::callBack(int) {}
void VeskJniPut::gatewayCallback(int) {}
void VeskJniPut::setNext(ApiCommonPut*) {}
void VeskJniPut::setStatus(int) {}
ApiCommonKeyValue* VeskJniPut::getKeyValue(int) { return nullptr; }
void VeskJniPut::releaseKeyValue(ApiCommonKeyValue*) {}
void VeskJniPut::releaseAllKeyValues() {}
void VeskJniPut::processResponse(AppendResponse*) {}
int64_t VeskJniPut::rowTotalBytes() { return 0; }
bool VeskJniPut::rowSizeFits() { return false; }
const char* VeskJniPut::getEncodedBuffer(int, int& capacity, bool*) {
  capacity = 0;
  return nullptr;
}
int VeskJniPut::copyKey(char*) { return 0; }
int VeskJniPut::keyLength() { return 0; }

}  // namespace vesk::fs::jni

#include "jni/table_tools/table_frame.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/errors.h"
#include "client/file_attr.h"
#include "jni/common/user_info.h"
#include "jni/support/arrays.h"
#include "jni/table_tools/put_adapter.h"
#include "trace/trace.h"

namespace vesk::fs::jni {

Inode* TableOf(const FileHandle& file) {
  Inode* const inode = file.get();
  if (inode == nullptr || !inode->valid() || !inode->fattr().isTable()) return nullptr;
  return inode;
}

TracedFid::TracedFid(const Inode* inode) {
  if (inode == nullptr) return;
  const Fid& fid = inode->primaryFid();
  cid = fid.cid;
  cinum = fid.cinum;
  uniq = fid.uniq;
}

Inode* TableFor(const FileHandle& file, const char* operation) {
  Inode* const table = TableOf(file);
  if (table == nullptr) {
    const TracedFid fid(file.get());
    TRACE(JniCommon, Err, "Invalid operation %s on %llu.%llu.%llu", operation, fid.cid, fid.cinum,
          fid.uniq);
  }
  return table;
}

Inode* TableForQuietly(const FileHandle& file, const char* operation) {
  Inode* const table = TableOf(file);
  if (table == nullptr) {
    const TracedFid fid(file.get());
    TRACE(JniCommon, Debug, "JNI %s, Invalid inode%llu.%llu.%llu", operation, fid.cid, fid.cinum,
          fid.uniq);
  }
  return table;
}

bool HasRowKey(VeskJniPut& put) {
  const auto key =
      PutFieldsInfo::Of(put.env(), put.object()).FID_PUTkey.Get(put.env(), put.object());
  return key && LengthOf(put.env(), static_cast<jarray>(key.get())) > 0;
}

int ActAsCaller(JNIEnv* env, TulmClient* client, jobject userInfo) {
  const int err = SetThreadUser(env, client, userInfo);
  if (err != 0) TRACE(JniCommon, Err, "Error setting thread user: %s(%lld)", STRERROR(err), err);
  return err;
}

int ForgetIfStale(TulmClient* client, const Inode& table, int err) {
  if (err == ESTALE) client->DeletePathFromCache(table.name());
  return err;
}

BufferReader::BufferReader(JNIEnv* env)
    : env_(env), methods_([env]() -> const ByteBufferMethods& {
        const ByteBufferMethods* methods = ByteBufferMethods::GetInfo(env);
        if (methods == nullptr) throw PendingJavaException();
        return *methods;
      }()) {}

bool BufferReader::IsDirect(jobject buffer) {
  const bool direct = methods_.bytebufferIsDirectMethod.Call(env_, buffer) != JNI_FALSE;
  if (!kind_) kind_ = direct;
  return direct;
}

void BufferReader::ReadDirect(jobject buffer, BufferBytes* out) {
  const jlong capacity = env_->GetDirectBufferCapacity(buffer);
  out->bytes = {static_cast<const char*>(env_->GetDirectBufferAddress(buffer)),
                static_cast<size_t>(std::max<jlong>(capacity, 0))};
  out->capacity = capacity;
}

int BufferReader::CopyHeap(jobject buffer, bool zeroAfter, BufferBytes* out) {
  // A read-only heap buffer lends no array: array() throws, which is the caller's bad argument.
  const LocalRef<jbyteArray> array(env_, static_cast<jbyteArray>(env_->CallObjectMethod(
                                             buffer, methods_.bytebufferArrayMethod.id())));
  if (env_->ExceptionCheck()) {
    env_->ExceptionClear();
    TRACE(JniCommon, Err, "A heap buffer without an array, as a read-only one, cannot be read");
    return EINVAL;
  }
  const jint offset = methods_.bytebufferArrayOffsetMethod.Call(env_, buffer);
  const jint position = methods_.bytebufferPositionMethod.Call(env_, buffer);
  const jint limit = methods_.bytebufferLimitMethod.Call(env_, buffer);
  out->arrayLength = LengthOf(env_, array.get());
  const jint length = std::max(limit - position, 0);
  out->copy = std::make_unique<char[]>(static_cast<size_t>(length) + (zeroAfter ? 1 : 0));
  if (length > 0) {
    env_->GetByteArrayRegion(array.get(), offset + position, length,
                             reinterpret_cast<jbyte*>(out->copy.get()));
    UnwindIfJavaThrew(env_);
  }
  out->bytes = {out->copy.get(), static_cast<size_t>(length)};
  return 0;
}

}  // namespace vesk::fs::jni

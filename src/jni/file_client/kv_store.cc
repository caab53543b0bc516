// The natives of DuveDadent that read a key-value store. They act as the thread's last user.

#include <jni.h>

#include <optional>

#include "base/errors.h"
#include "fileserver.pb.h"
#include "jni/file_client/path_native.h"
#include "jni/file_client/table_native.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"

namespace vesk::fs::jni {
namespace {

// Leaves `*key` empty, as an open end, for an array that is null or empty.
int ReadBound(JNIEnv* env, jbyteArray bytes, std::optional<KvStoreKey>* key) {
  if (LengthOf(env, bytes) == 0 || ReadMessage(env, bytes, &key->emplace()) == 0) return 0;
  TRACE(JniCommon, Err, "scankv failed, key could not be parsed");
  return EINVAL;
}

int ScanPath(ClientCall& call, const std::string& path, jbyteArray start, jbyteArray end,
             int maxKeys, KvList* kvlist) {
  std::optional<KvStoreKey> startKey;
  std::optional<KvStoreKey> endKey;
  if (int err = ReadBound(call.env(), start, &startKey)) return err;
  if (int err = ReadBound(call.env(), end, &endKey)) return err;

  const auto [err, lookupFailed] =
      WithFidOf(call, path, PathTarget::kContents, [&](const Fid& fid) {
        return call.client()->ScanKV(fid, path, startKey ? &*startKey : nullptr,
                                     endKey ? &*endKey : nullptr, maxKeys, kvlist);
      });
  if (lookupFailed) {
    TRACE(JniCommon, Debug, "scankv: LookupFid rpc failed for dir %s, error = %lld", path, err);
  } else if (err != 0) {
    TRACE(JniCommon, Err, "scanKv failed for kvstore %s, error = %s(%lld)", path, STRERROR(err),
          err);
  }
  return err;
}

int RefuseScan(const char* reason) {
  TRACE(JniCommon, Err, "ScanKV failed, %s", reason);
  return EINVAL;
}

int ScanBatch(const ClientCall& call, jbyteArray jfid, jbyteArray jstkey, jbyteArray jenkey,
              KvstoreScanResponse* resp) {
  if (int err = call.refused()) return err;
  JNIEnv* const env = call.env();
  FidMsg fid;
  KvStoreKey stKey;
  KvStoreKey enKey;
  if (jfid == nullptr) return RefuseScan("could not get Fid.");
  if (jstkey == nullptr) return RefuseScan("could not get start key ");
  if (ReadMessage(env, jfid, &fid) != 0) return RefuseScan("fid could not be parsed.");
  if (ReadMessage(env, jstkey, &stKey) != 0) return RefuseScan("start key could not be parsed.");
  if (jenkey != nullptr && ReadMessage(env, jenkey, &enKey) != 0) {
    return RefuseScan("end key could not be parsed.");
  }

  const int err =
      call.client()->ScanKVBatch(Fid::From(fid), stKey, jenkey ? &enKey : nullptr, resp);
  const bool replyIsFull = err == ENOSPC && resp->status() == ENOSPC;
  return replyIsFull ? 0 : err;
}

// The store must be a table, which the open checks.
int LookupInTable(ClientCall& call, jstring jpath, jbyteArray jkey, KvstoreLookupResponse* resp) {
  const JavaString path(call.env(), jpath);
  KvStoreKey key;
  int err = RequireInput(bool(path), "LookupKV failed, could not get path name ");
  if (err == 0) err = RequireInput(jkey != nullptr, "LookupKV failed, could not get key ");
  if (err == 0) {
    err = ParseInput(call.env(), jkey, &key, "LookupKV failed, KvStoreKey could not be parsed.");
  }
  if (err != 0) return err;
  return WithTable(call, path, [&](Inode& store) {
    const int lookupErr = call.client()->LookupKV(store.primaryFid(), key, resp);
    return lookupErr != 0 ? lookupErr : resp->status();
  });
}

}  // namespace

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_DuveDadent_lookupkv(JNIEnv* env, jobject,
                                                                      jlong clntPtr, jstring jpath,
                                                                      jbyteArray jkey,
                                                                      jobject errorValue) {
  return Guarded(env, [&]() -> jbyteArray {
    ClientCall call(env, clntPtr, errorValue, "lookupkv");
    KvstoreLookupResponse resp;
    const int err = LookupInTable(call, jpath, jkey, &resp);
    return call.Report(err) == 0 ? NewByteArray(env, resp).release() : nullptr;
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_DuveDadent_scanKV(JNIEnv* env, jobject,
                                                                    jlong clntPtr, jstring jpath,
                                                                    jbyteArray start,
                                                                    jbyteArray end, jint maxkeys,
                                                                    jobject errorValue) {
  return Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "scanKV");
    const JavaString path(env, jpath);
    TRACE(JniCommon, Debug, " -- Enter JNI scankv -- %s", path.str());
    KvList kvlist;
    int err = RefuseEmpty(
        path, path ? "scankv failed, invalid path" : "scankv failed: Could not get name");
    if (err == 0) err = ScanPath(call, path.str(), start, end, maxkeys, &kvlist);
    TRACE(JniCommon, Debug, " -- Exit JNI kvscan -- %s", path.str());
    return call.Report(err) == 0 ? NewByteArray(env, kvlist).release() : nullptr;
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_DuveDadent_scankvgivenfid(
    JNIEnv* env, jobject, jlong clntPtr, jbyteArray jfid, jbyteArray jstkey, jbyteArray jenkey,
    jobject errorValue) {
  return Guarded(env, [&] {
    const ClientCall call(env, clntPtr, errorValue, "scankvgivenfid");
    KvstoreScanResponse resp;
    const int err = ScanBatch(call, jfid, jstkey, jenkey, &resp);
    return call.Report(err) == 0 ? NewByteArray(env, resp).release() : nullptr;
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni

// The natives of KvStoreClient: a service on a cluster node opens a client on one file server, and
// makes, finds, types and removes key-value store files through it.

#include <arpa/inet.h>
#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "client/fid_cache.h"
#include "client/file_attr.h"
#include "client/inode.h"
#include "client/inode_table.h"
#include "client/tulm_client.h"
#include "common.pb.h"
#include "jni/common/open_files.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/handles.h"
#include "jni/support/references.h"
#include "jni/support/strings.h"
#include "location/cid_cache.h"
#include "namespace/options.h"
#include "namespace/paths.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// A client opened without an address finds its file server here: the one on the caller's node.
constexpr uint32_t kLocalFileServerIp = 0x7f000001;  // 127.0.0.1
constexpr uint16_t kLocalFileServerPort = 5660;
constexpr uint32_t kLocalRootCid = 1;

// Direct mode needs no RADI, but the address list is not empty.
constexpr uint64_t kNoRadi[] = {0};

jlong OpenDirect(JNIEnv* env, const JavaString& cluster, uint32_t rootCid, uint32_t ip,
                 uint16_t port, const char* hostname) {
  if (CreateRefused("KvStoreClient.OpenClient") != 0) return 0;
  std::unique_ptr<TulmClient> client = TulmClient::GetClient({.clusterName = cluster.c_str(),
                                                              .ips = kNoRadi,
                                                              .rootCid = rootCid,
                                                              .fsIpAddr = ip,
                                                              .fsPort = port,
                                                              .fsHostname = hostname,
                                                              .env = env},
                                                             nullptr);
  return HandOut(client.release(), kClientHandle);
}

// Java's client handle, looked up for the native's length: null when refused.
using ClientHandle = JavaHandle<TulmClient>;

// The store's name must follow a '/'; what comes before is its directory.
bool HasName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash != std::string_view::npos && slash + 1 < path.size();
}

bool IsKeyType(jint keytype) { return keytype >= InvalidKey && keytype <= VarKey; }

int CreateStore(TulmClient* client, const std::string& path, jint mode, jint keytype) {
  TulmClntFileAttr fattr;
  fattr.mode = mode;
  fattr.keytype = keytype;
  const auto [parent, name] = SplitPath(path);
  TRACE(JniCommon, Debug, "parent = %s child string = %s", parent, path.substr(parent.size()));

  Fid parentFid;
  const int err = client->TraverseAndCreateDirs(
      parent, {}, &parentFid, {.mode = mode, .compress = true, .createIntermediate = true});
  if (err != 0) {
    TRACE(JniCommon, Err, "create failed for file %s, parent mkdir error %lld", path, err);
    return err;
  }
  return client->CreateKvStore(parentFid, name, fattr);
}

struct Store {
  Fid parentFid;
  Fid fid;
  TulmClntFileAttr fattr;
};

// Looks the store up once more when a cached fid has gone stale: once for the name, and once apart
// from that for its attributes.
int FindStore(TulmClient* client, std::string_view path, Store* store) {
  const auto [parent, name] = SplitPath(path);
  StalePathRetry lookupRetry(client);
  StalePathRetry getattrRetry(client);
  for (;;) {
    *store = {};
    if (int err = client->LookupFid(parent, &store->parentFid, {})) {
      TRACE(JniCommon, Debug, "remove: File %s, LookupFid rpc error = %lld", path, err);
      return err;
    }
    int err = client->LookupFid(name, &store->fid,
                                {.startFid = store->parentFid, .fattr = &store->fattr});
    if (lookupRetry.After(err, {path, parent})) continue;
    if (err != 0) {
      TRACE(JniCommon, Debug, "remove: File %s, LookupFid rpc error = %s(%lld)", path,
            STRERROR(err), err);
      return err;
    }
    if (!store->fattr.valid) err = client->GetAttr(store->fid, &store->fattr);
    if (getattrRetry.After(err, {path})) continue;
    if (err != 0) {
      TRACE(JniCommon, Err, "remove failed for file %s, Getattr rpc error, %s(%lld)", path,
            STRERROR(err), err);
    }
    return err;
  }
}

int RemoveStore(TulmClient* client, const std::string& path) {
  Store store;
  if (int err = FindStore(client, path, &store)) return err;
  if (!store.fattr.isKvstore()) {
    TRACE(JniCommon, Err, "remove failed for file %s, it is not a kvstore.", path);
    return -EINVAL;
  }
  TRACE(JniCommon, Debug, "remove: File %s", path);
  const int err = client->Unlink(store.parentFid, SplitPath(path).name);
  if (err == 0) {
    client->fidCache().PurgeFidCacheEntries(path);
  } else {
    TRACE(JniCommon, Err, "remove: File %s, rpc error, %s(%lld)", path, STRERROR(err), err);
  }
  client->itab().Invalidate(store.parentFid, /*force=*/false);
  return err;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vesk_kvstore_KvStoreClient_OpenClient(JNIEnv* env, jobject,
                                                                       jstring jcluster) {
  return Guarded(env, [&] {
    const JavaString cluster(env, jcluster);
    return OpenDirect(env, cluster, kLocalRootCid, kLocalFileServerIp, kLocalFileServerPort,
                      "localhost");
  });
}

JNIEXPORT jlong JNICALL Java_com_vesk_kvstore_KvStoreClient_OpenClientWithCid(
    JNIEnv* env, jobject, jstring jcluster, jint rootCid, jstring jfsHost, jint fsPort) {
  return Guarded(env, [&]() -> jlong {
    if (jfsHost == nullptr) {
      std::fputs("Invalid hostname\n", stderr);
      std::fflush(stderr);  // The trace output buffers standard error.
      return 0;
    }
    const JavaString host(env, jfsHost);
    const JavaString cluster(env, jcluster);
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
      TRACE(JniCommon, Err, "Could not get IP address for host %s", host.str());
      return 0;
    }
    return OpenDirect(env, cluster, static_cast<uint32_t>(rootCid), ntohl(address.s_addr),
                      static_cast<uint16_t>(fsPort), host.c_str());
  });
}

JNIEXPORT void JNICALL Java_com_vesk_kvstore_KvStoreClient_CloseClient(JNIEnv* env, jobject,
                                                                       jlong clntPtr) {
  Guarded(env, [&] {
    if (clntPtr == 0) return;
    if (TulmClient* const client = CloseClientHandle(clntPtr, "CloseClient")) {
      TulmClient::PutClient(client);
    }
  });
}

JNIEXPORT void JNICALL Java_com_vesk_kvstore_KvStoreClient_setNoDelete(JNIEnv* env, jobject,
                                                                       jlong clntPtr, jint cid,
                                                                       jboolean val) {
  Guarded(env, [&] {
    const ClientHandle handle(clntPtr, kClientHandle, "setNoDelete");
    if (TulmClient* const client = handle.get()) {
      client->cidCache().setNoDelete(static_cast<uint32_t>(cid), val);
    }
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_kvstore_KvStoreClient_create(JNIEnv* env, jobject, jlong cptr,
                                                                  jstring jpath, jint mode,
                                                                  jint keytype) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle handle(cptr, kClientHandle, "create");
    TulmClient* const client = handle.get();
    const JavaString path(env, jpath);
    if (!path) {
      TRACE(JniCommon, Err, "Create failed, could not get path name");
      return EINVAL;
    }
    if (client == nullptr) return EINVAL;
    if (!HasName(path)) {
      TRACE(JniCommon, Err, "Create failed, %s names no store in a directory", path.str());
      return EINVAL;
    }
    if (!IsKeyType(keytype)) {
      TRACE(JniCommon, Err, "Create failed for file %s, unknown key type %d", path.str(), keytype);
      return EINVAL;
    }
    return CreateStore(client, path.str(), mode, keytype);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_kvstore_KvStoreClient_lookup(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jstring jpath) {
  return Guarded(env, [&]() -> jbyteArray {
    const ClientHandle handle(clntPtr, kClientHandle, "lookup");
    TulmClient* const client = handle.get();
    const JavaString path(env, jpath);
    if (!path) {
      TRACE(JniCommon, Err, "Open failed, could not get path name");
      return nullptr;
    }
    if (client == nullptr) return nullptr;
    InodeRef inode;
    if (client->Open(path.str(), &inode, /*failIfNotRegular=*/false) != 0) return nullptr;
    FidMsg fid;
    inode->primaryFid().CopyTo(&fid);
    LocalRef<jbyteArray> bytes = NewByteArray(env, fid);
    (void)client->Close(std::move(inode));
    return bytes.release();
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_kvstore_KvStoreClient_gettype(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jbyteArray jfid) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle handle(clntPtr, kClientHandle, "gettype");
    TulmClient* const client = handle.get();
    FidMsg fid;
    if (client == nullptr) return InvalidKey;
    if (ReadMessage(env, jfid, &fid) != 0) {
      TRACE(JniCommon, Err, "Gettype failed, no file id");
      return InvalidKey;
    }
    TulmClntFileAttr fattr;
    if (const int err = client->GetAttr(Fid::From(fid), &fattr)) {
      TRACE(JniCommon, Err, "Gettype failed, Getattr error %s(%lld)", STRERROR(err), err);
      return InvalidKey;
    }
    return fattr.keytype;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_kvstore_KvStoreClient_remove(JNIEnv* env, jobject,
                                                                  jlong clntPtr, jstring jpath) {
  return Guarded(env, [&]() -> jint {
    const ClientHandle handle(clntPtr, kClientHandle, "remove");
    TulmClient* const client = handle.get();
    const JavaString path(env, jpath);
    if (!path) {
      TRACE(JniCommon, Err, "remove failed, could not get path name ");
      return -1;
    }
    int err = -EINVAL;
    if (client == nullptr) {
    } else if (!HasName(path)) {
      TRACE(JniCommon, Err, "remove failed, %s names no store in a directory", path.str());
    } else {
      err = RemoveStore(client, path.str());
    }
    TRACE(JniCommon, Debug, " -- Exit JNI remove -- %s", path.str());
    return err;
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni

// The natives of DuveDadent that ask about the cluster and its containers.

#include <jni.h>

#include <span>
#include <vector>

#include "base/clock.h"
#include "base/server_address.h"
#include "client/tulm_client.h"
#include "dbserver_replication.pb.h"
#include "jni/common/block_location.h"
#include "jni/common/classes.h"
#include "jni/common/client_call.h"
#include "jni/common/gateway_fields.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/handles.h"
#include "jni/support/strings.h"
#include "location/cid_cache.h"
#include "radi.pb.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

constexpr uint64_t kZkStringLifeSeconds = 1800;

// Empty when none is known. An old one serves when the RADI gives none.
std::string ZkConnectString(TulmClient* client, bool cached) {
  const uint64_t now = WallSeconds();
  TulmClient::ZkConnectString known = client->zkConnectString();
  const bool isFresh = known.fetchTime != 0 && known.fetchTime + kZkStringLifeSeconds >= now;
  if (!cached || !isFresh) {
    if (auto fetched = client->cidCache().getZkConnectString()) {
      known = {std::move(fetched), now};
      client->setZkConnectString(known);
    }
  }
  return known.text.value_or("");
}

LocalRef<> createJNIFsStatus(JNIEnv* env, TulmClient* client) {
  uint64_t capacity = 0;
  uint64_t used = 0;
  client->cidCache().getDiskStatus(&capacity, &used);
  if (fsStatusClass.get() == nullptr) return {};
  TRACE(JniCommon, Debug, " -- Enter createJNIFsStatus -- ");
  LocalRef<> status = fsStatusCtor.New(env, capacity, used, capacity - used);
  TRACE(JniCommon, Debug, " -- Exit createJNIFsStatus -- ");
  return status;
}

// The gateways as Java sees them: one IPPort for each, with its addresses and the port of its first
// one. Stops at the first object that cannot be made, and returns what it has made; `*err` is then
// EINVAL.
jobjectArray NewIPPorts(JNIEnv* env, const IPPortFieldsInfo& ids,
                        const std::vector<uint32_t>& hosts, const std::vector<uint64_t>& ips,
                        int* err) {
  LocalRef<jobjectArray> gateways(
      env, env->NewObjectArray(ArrayLength(hosts.size()), ids.javaClass(), nullptr));
  if (!gateways) {
    TRACE(JniCommon, Err, "getGatewayIps failed, could not create IPPort array");
    *err = EINVAL;
    return nullptr;
  }
  size_t next = 0;
  for (size_t i = 0; i < hosts.size() && next + hosts[i] <= ips.size(); next += hosts[i], ++i) {
    const LocalRef<> gateway(env, env->NewObject(ids.javaClass(), ids.JMID_Ctor.id()));
    if (!gateway) {
      TRACE(JniCommon, Err, "getGatewayIps failed, could not create IPPort java object");
      *err = EINVAL;
      break;
    }
    const std::span<const uint64_t> words(ips.data() + next, hosts[i]);
    LocalRef<jintArray> addresses(env, env->NewIntArray(ArrayLength(words.size())));
    if (!addresses) {
      TRACE(JniCommon, Err, "getGatewayIps failed, could not create Int array");
      *err = EINVAL;
      break;
    }
    std::vector<jint> values;
    for (const uint64_t word : words) values.push_back(static_cast<jint>(IpOf(word)));
    env->SetIntArrayRegion(addresses.get(), 0, ArrayLength(values.size()), values.data());
    ids.JFID_ips.Set(env, gateway.get(), addresses.get());
    if (!words.empty()) ids.JFID_port.Set(env, gateway.get(), PortOf(words.front()));
    env->SetObjectArrayElement(gateways.get(), ArrayLength(i), gateway.get());
  }
  return gateways.release();
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_com_vesk_fs_jni_DuveDadent_getStatus(JNIEnv* env, jobject,
                                                                    jlong clntPtr) {
  return Guarded(env, [&]() -> jobject {
    const JavaHandle<TulmClient> client(clntPtr, kClientHandle, "getStatus");
    return client ? createJNIFsStatus(env, client.get()).release() : nullptr;
  });
}

JNIEXPORT jstring JNICALL Java_com_vesk_fs_jni_DuveDadent_getZkConnectString(JNIEnv* env, jclass,
                                                                             jlong clntPtr,
                                                                             jboolean cached) {
  return Guarded(env, [&]() -> jstring {
    const JavaHandle<TulmClient> client(clntPtr, kClientHandle, "getZkConnectString");
    if (!client) return nullptr;
    const std::string text = ZkConnectString(client.get(), cached);
    return text.empty() ? nullptr : NewString(env, text).release();
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_enablePrivilegedProcessAccess(
    JNIEnv* env, jobject, jlong clntPtr, jboolean enable) {
  Guarded(env, [&] {
    const JavaHandle<TulmClient> client(clntPtr, kClientHandle, "enablePrivilegedProcessAccess");
    if (client) client->enablePrivilegedProcessAccess(enable);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_DuveDadent_getContainerInfo(
    JNIEnv* env, jobject, jlong clntPtr, jintArray cids, jobject errorValue, jobject userInfo) {
  return Guarded(env, [&] {
    const ClientCall call(env, clntPtr, errorValue, "getContainerInfo");
    TRACE(JniCommon, Debug, " -- Enter JNI getContainerInfo -- ");
    radi::ContainerLookupResponse resp;
    int err = call.ActAs(userInfo);
    if (err == 0) {
      err = cids != nullptr ? call.client()->getContainerInfo(ReadInts(env, cids), &resp) : EINVAL;
      if (err != 0) TRACE(JniCommon, Err, "Failed to get the container info err %u", err);
    }
    TRACE(JniCommon, Debug, " -- Exit JNI getContainerInfo -- ");
    return call.Report(err) == 0 ? NewByteArray(env, resp).release() : nullptr;
  });
}

JNIEXPORT jlongArray JNICALL Java_com_vesk_fs_jni_DuveDadent_getFidServers(JNIEnv* env, jclass,
                                                                           jlong clntPtr,
                                                                           jint cid) {
  return Guarded(env, [&]() -> jlongArray {
    const JavaHandle<TulmClient> client(clntPtr, kClientHandle, "getFidServers");
    if (!client) return nullptr;
    std::vector<uint64_t> ipPorts;
    const int err = client->cidCache().GetIpPortsForCid(cid, &ipPorts);
    if (err != 0 || ipPorts.empty()) return nullptr;
    try {
      return NewLongArray(env, ipPorts).release();
    } catch (const PendingJavaException&) {
      TRACE(JniCommon, Err, "getFidServers failed for cid %lld, could not create Long array", cid);
      throw;
    }
  });
}

JNIEXPORT jstring JNICALL Java_com_vesk_fs_jni_DuveDadent_getServerForCid(JNIEnv* env, jobject,
                                                                          jlong clntPtr, jint cid,
                                                                          jobject errorValue) {
  return Guarded(env, [&]() -> jstring {
    const ClientCall call(env, clntPtr, errorValue, "getServerForCid");
    HostPort master;
    const int err = call.refused()
                        ? call.refused()
                        : call.client()->cidCache().GetHostsPortsForCid(cid, nullptr, &master);
    if (err == 0 && !master.hostname.empty()) return NewString(env, HostAndPort(master)).release();
    TRACE(JniCommon, Err, "getServerForCid Could not get server info for cid %lld", cid);
    call.Report(err);
    return nullptr;
  });
}

JNIEXPORT jobjectArray JNICALL Java_com_vesk_fs_jni_DuveDadent_getGatewayIps(
    JNIEnv* env, jclass, jlong clntPtr, jstring jfile, jstring jdstCluster, jboolean skipCache,
    jobject jsource, jobject errorValue, jobject userInfo) {
  return Guarded(env, [&]() -> jobjectArray {
    const ClientCall call(env, clntPtr, errorValue, "getGatewayIps");
    const JavaString file(env, jfile);
    const JavaString dstCluster(env, jdstCluster);
    if (!call.Given(file, "getGatewayIps failed, could not get file path")) return nullptr;
    // Both classes are needed before anything is asked of the server.
    const IPPortFieldsInfo* ipPortIds = IPPortFieldsInfo::GetInfo(env);
    const GatewaySourceFieldsInfo* sourceIds =
        jsource != nullptr ? GatewaySourceFieldsInfo::GetInfo(env) : nullptr;
    int err = ipPortIds == nullptr || (jsource != nullptr && sourceIds == nullptr) ? EINVAL : 0;
    if (err == 0) err = call.ActAs(userInfo);
    std::vector<uint32_t> hosts;
    std::vector<uint64_t> ips;
    jobjectArray gateways = nullptr;
    if (err == 0) {
      uint32_t source = GW_SOURCE_NONE;
      err = call.client()->GetGatewayIps(dstCluster.c_str(), file.str(), skipCache != JNI_FALSE,
                                         &hosts, &ips, &source);
      if (sourceIds != nullptr) sourceIds->JFID_source.Set(env, jsource, source);
      if (err == 0 && hosts.empty()) {
        TRACE(JniCommon, Info, "getGatewayIps: Did not get any gateway IP addresses from server");
        err = ENOENT;
      }
      if (err == 0) gateways = NewIPPorts(env, *ipPortIds, hosts, ips, &err);
    }
    call.Report(err);
    TRACE(JniCommon, Debug, "-- Exit JNI getGatewayIps -- %s, err %lld", file.str(), err);
    return gateways;
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni

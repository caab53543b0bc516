// The natives of DuveDadent that open and close a client, and tell about the process.

#include <jni.h>

#include <memory>

#include "base/mutex.h"
#include "base/scope_exit.h"
#include "client/api_identity.h"
#include "client/shmem.h"
#include "client/startup.h"
#include "client/tulm_client.h"
#include "cluster/client_conf.h"
#include "jni/common/classes.h"
#include "jni/common/init_params.h"
#include "jni/common/open_files.h"
#include "jni/common/user_info.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/handles.h"
#include "jni/support/strings.h"
#include "trace/build_version.h"
#include "trace/trace.h"
#include "trace/tracer.h"

namespace vesk::fs::jni {
namespace {

constinit Mutex spoofedUserMutex;
constinit bool clientInitSpoofedUser GUARDED_BY(spoofedUserMutex) = false;

// The client keeps a global reference to `auth` until CloseClient.
jlong OpenClientInternal(JNIEnv* env, jstring cluster, jlongArray ips, jstring auth, bool dontCache,
                         jobject jclientInitParams) {
  if (CreateRefused("OpenClient") != 0) return 0;
  TulmClientInitParams params = ReadJavaInitParams(env, jclientInitParams);
  if (params.allTrace) TulmClient::SetTracing(params.allTrace->c_str());
  if (CacheAndRefClass(env) != 0) {
    TRACE(JniCommon, Err, "CacheAndRef failed during configuration init");
    UnRefClass(env);
    return 0;
  }

  TRACE(JniCommon, Debug, " -- Enter JNI OpenClientInternal -- ");
  const JavaString clusterName(env, cluster);
  const std::vector<uint64_t> radis = ReadLongs(env, ips);
  auto* const authority = static_cast<jstring>(env->NewGlobalRef(auth));
  ScopeExit dropAuthority([&] { env->DeleteGlobalRef(authority); });
  std::unique_ptr<TulmClient> client = TulmClient::GetClient({.clusterName = clusterName.c_str(),
                                                              .ips = radis,
                                                              .dontCache = dontCache,
                                                              .clientInitParams = &params,
                                                              .env = env,
                                                              .authority = authority},
                                                             nullptr);
  if (client) dropAuthority.Cancel();
  TRACE(JniCommon, Debug, " -- Exit JNI OpenClientInternal -- ");
  return HandOut(client.release(), kClientHandle);
}

bool IsSameBuild(const JavaString& buildVersion, const JavaString& patchVersion) {
  if (!buildVersion || !patchVersion) {
    TRACE(JniCommon, Err,
          "Probable mismatch of java and native libraries as java build and patch version are "
          "unknown");
    return false;
  }
  if (buildVersion.str() == getVeskBuildVersion() &&
      patchVersion.str() == getVeskBuildVersionId()) {
    return true;
  }
  TRACE(JniCommon, Err,
        "Mismatch found for java and native libraries: java build version %s, native build version "
        "%s, java patch version %s, native patch version %s. Put the Java classes built with this "
        "libDuveDadent.so on the class path",
        buildVersion.str(), getVeskBuildVersion(), patchVersion.str(), getVeskBuildVersionId());
  return false;
}

bool ConfiguredToBailOutOnLibMismatch() {
  const FCClusterConfParser configuration;
  return !configuration.clientInitParams || configuration.clientInitParams->bailOutOnLibMismatch;
}

}  // namespace

extern "C" {

// A caller that states no version always counts as one of another build.
JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_DuveDadent_OpenClient(JNIEnv* env, jclass,
                                                                   jstring cluster, jlongArray ips,
                                                                   jstring auth, jboolean dontCache,
                                                                   jobject jclientInitParams) {
  return Guarded(env, [&]() -> jlong {
    const bool bailOutOnLibMismatch = ConfiguredToBailOutOnLibMismatch();
    TRACE(JniCommon, Err,
          "Client initialization failed due to mismatch of libraries. Please make sure that the "
          "java library version matches the native build version %s and native patch version %s",
          getVeskBuildVersion(), getVeskBuildVersionId());
    if (bailOutOnLibMismatch) return 0;
    return OpenClientInternal(env, cluster, ips, auth, dontCache, jclientInitParams);
  });
}

JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_DuveDadent_OpenClient2(
    JNIEnv* env, jclass, jstring cluster, jlongArray ips, jstring auth, jboolean dontCache,
    jobject jclientInitParams, jstring buildVersion, jstring patchVersion,
    jboolean bailOutOnLibMismatch) {
  return Guarded(env, [&]() -> jlong {
    InitGT();
    if (!IsSameBuild({env, buildVersion}, {env, patchVersion}) && bailOutOnLibMismatch) {
      TRACE(JniCommon, Err, "Client initialization failed.");
      return 0;
    }
    return OpenClientInternal(env, cluster, ips, auth, dontCache, jclientInitParams);
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_CloseClient(JNIEnv* env, jclass,
                                                                   jlong clntPtr) {
  Guarded(env, [&] {
    if (clntPtr == 0) return;
    TRACE(JniCommon, Debug, " -- Enter JNI CloseClient -- ");
    auto* const client = CloseClientHandle(clntPtr, "CloseClient");
    if (client == nullptr) return;
    env->DeleteGlobalRef(client->getAuthority());
    TulmClient::PutClient(client);
    TRACE(JniCommon, Debug, " -- Exit JNI CloseClient -- ");
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_initSpoofedUser(JNIEnv* env, jclass,
                                                                       jstring spoofedUser,
                                                                       jint spoofedUid,
                                                                       jstring spoofedGroup,
                                                                       jint spoofedGid) {
  return Guarded(env, [&] {
    const JavaString user(env, spoofedUser);
    const JavaString group(env, spoofedGroup);
    MutexLock lock(spoofedUserMutex);
    if (clientInitSpoofedUser) return 0;
    const int err = apiCommonInitSpoofedUser(user.c_str(), spoofedUid, group.c_str(), spoofedGid);
    clientInitSpoofedUser = err == 0;
    return err;
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_cleanup(JNIEnv* env, jclass) {
  Guarded(env, apiCommonCleanupSpoofedUser);
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_GetUserInfo(JNIEnv* env, jclass,
                                                                   jlong clusterPtr,
                                                                   jobject userInfo) {
  return Guarded(env, [&] {
    TRACE(JniCommon, Debug, "GetUserInfo: Getting info for object %p\n", userInfo);
    const JavaHandle<TulmClient> client(clusterPtr, kClientHandle, "GetUserInfo");
    if (!client) return client.error();
    if (!clientInit()) return -1;
    const auto* ids = userInfo != nullptr ? UGIFieldsInfo::GetInfo(env, userInfo) : nullptr;
    if (ids == nullptr) {
      TRACE(JniCommon, Err, "GetUserInfo: Unable to decode the java VeskUserInfo object");
      return -1;
    }
    VeskJniUserInfo user(env, userInfo, *ids);
    return apiCommonGetUserInfo(client.get(), &user);
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_getNumAvailRAPages(JNIEnv*, jclass) {
  return shmem().GetNumAvailRAPages();
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_getNumRAPages(JNIEnv*, jclass) {
  return shmem().GetNumRAPages();
}

}  // extern "C"
}  // namespace vesk::fs::jni

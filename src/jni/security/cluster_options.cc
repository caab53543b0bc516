// The natives of JNISecurity for the security options of clusters.

#include "security/cluster_options.h"

#include <jni.h>

#include "jni/security/argument_check.h"
#include "jni/support/guarded.h"
#include "jni/support/strings.h"
#include "security/security.h"

namespace vesk::fs::jni {
namespace {

constexpr int kValueBufferSize = 4096;

VeskClusterOptions& Options() { return Security::GetSecurityInstance()->clusterOptions(); }

// The name of a cluster whose options `native` may read.
JavaString ReadableCluster(JNIEnv* env, jstring clusterName, const char* native) {
  CheckArgument(env, clusterName != nullptr, native, kNoClusterName);
  CheckArgument(env, Options().IsParsingDone(), native, "called before Parsing Done");
  return {env, clusterName};
}

template <typename Value>
Value Ask(JNIEnv* env, jstring clusterName, const char* native,
          Value (VeskClusterOptions::*getter)(const char*)) {
  return Guarded(
      env, [&] { return (Options().*getter)(ReadableCluster(env, clusterName, native).c_str()); });
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vesk_security_JNISecurity_Initialize(JNIEnv*, jclass) { return 0; }

JNIEXPORT jboolean JNICALL
Java_com_vesk_security_JNISecurity_IsSecurityEnabled(JNIEnv* env, jclass, jstring clusterName) {
  return Ask(env, clusterName, "IsSecurityEnabled", &VeskClusterOptions::IsSecurityEnabled);
}

JNIEXPORT jboolean JNICALL
Java_com_vesk_security_JNISecurity_IsKerberosEnabled(JNIEnv* env, jclass, jstring clusterName) {
  return Ask(env, clusterName, "IsKerberosEnabled", &VeskClusterOptions::IsUseKerberoseEnabled);
}

JNIEXPORT jboolean JNICALL Java_com_vesk_security_JNISecurity_IsReplayDetectionDisabled(
    JNIEnv* env, jclass, jstring clusterName) {
  return Ask(env, clusterName, "IsReplayDetectionDisabled",
             &VeskClusterOptions::IsReplayDetectionDisabled);
}

JNIEXPORT jint JNICALL Java_com_vesk_security_JNISecurity_GetRadiHttpsPort(JNIEnv* env, jclass,
                                                                           jstring clusterName) {
  return Ask(env, clusterName, "GetRadiHttpsPort", &VeskClusterOptions::GetRadiHttpsPort);
}

JNIEXPORT jstring JNICALL Java_com_vesk_security_JNISecurity_GetRadiPrincipal(JNIEnv* env, jclass,
                                                                              jstring clusterName) {
  return Guarded(env, [&] {
    const JavaString cluster = ReadableCluster(env, clusterName, "GetRadiPrincipal");
    char value[kValueBufferSize];
    const int err = Options().GetRadiPrincipal(cluster.c_str(), value, kValueBufferSize);
    return err == 0 ? NewString(env, value).release() : nullptr;
  });
}

JNIEXPORT jboolean JNICALL Java_com_vesk_security_JNISecurity_IsParsingDone(JNIEnv* env, jclass) {
  return Guarded(env, [] { return Options().IsParsingDone(); });
}

JNIEXPORT void JNICALL Java_com_vesk_security_JNISecurity_SetParsingDone(JNIEnv* env, jclass) {
  Guarded(env, [] { Options().SetParsingDone(); });
}

JNIEXPORT jint JNICALL Java_com_vesk_security_JNISecurity_SetClusterOption(JNIEnv* env, jclass,
                                                                           jstring clusterName,
                                                                           jstring key,
                                                                           jstring value) {
  return Guarded(env, [&] {
    CheckArgument(env, clusterName && key && value, "SetClusterOption", kNoClusterName);
    return Options().SetClusterOption(JavaString(env, clusterName).c_str(),
                                      JavaString(env, key).c_str(), JavaString(env, value).c_str());
  });
}

JNIEXPORT jstring JNICALL Java_com_vesk_security_JNISecurity_GetClusterOption(JNIEnv* env, jclass,
                                                                              jstring clusterName,
                                                                              jstring key) {
  return Guarded(env, [&] {
    CheckArgument(env, key != nullptr, "GetClusterOption", kNoClusterName);
    const JavaString cluster = ReadableCluster(env, clusterName, "GetClusterOption");
    char value[kValueBufferSize];
    const int err = Options().GetClusterOption(cluster.c_str(), JavaString(env, key).c_str(), value,
                                               kValueBufferSize);
    return err == 0 ? NewString(env, value).release() : nullptr;
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni

// What the Java tests need of the library beyond its natives.

#include <jni.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>

#include "base/clock_control.h"
#include "hdfs.h"
#include "jni/common/gateway_fields.h"
#include "jni/common/row_fields.h"
#include "jni/common/user_info.h"
#include "vesk_fuse.h"

extern "C" {
JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_VeskTableTools_FlushPuts(JNIEnv*, jclass, jlong, jlong);
JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_DuveDadent_closeFile(JNIEnv*, jclass, jlong, jlong);
JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_VeskTableTools_GetBulkLoader(JNIEnv*, jclass, jlong,
                                                                          jlong, jbyteArray,
                                                                          jobject);
JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_TovrinJniAdmin_OpenAdmin(JNIEnv*, jobject);
}

namespace vesk::fs::jni {
extern "C" {

// What FlushPuts, GetBulkLoader and closeFile answer in a child of fork() for a client and a table
// of its parent, and OpenAdmin, a create, with the threads that it started. The child calls
// nothing else: a JVM's child has none of its threads.
JNIEXPORT jintArray JNICALL Java_HandlesTest_answersInForkedChild(JNIEnv* env, jclass, jlong client,
                                                                  jlong table) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  const pid_t child = fork();
  if (child == 0) {
    const auto threads = [] {
      return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                           std::filesystem::directory_iterator());
    };
    const auto threadsAtFork = threads();
    std::array<jint, 5> answers = {
        Java_com_vesk_fs_jni_VeskTableTools_FlushPuts(env, nullptr, client, table),
        static_cast<jint>(Java_com_vesk_fs_jni_VeskTableTools_GetBulkLoader(
            env, nullptr, client, table, nullptr, nullptr)),
        Java_com_vesk_fs_jni_DuveDadent_closeFile(env, nullptr, client, table),
        static_cast<jint>(Java_com_vesk_fs_jni_TovrinJniAdmin_OpenAdmin(env, nullptr)), 0};
    answers[4] = static_cast<jint>(threads() - threadsAtFork);
    _exit(write(fds[1], answers.data(), sizeof answers) == sizeof answers ? 0 : 1);
  }
  close(fds[1]);
  std::array<jint, 5> answers = {-1, -1, -1, -1, -1};
  const bool read_all = child > 0 && read(fds[0], answers.data(), sizeof answers) == sizeof answers;
  close(fds[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  if (!read_all || status != 0) return nullptr;
  jintArray result = env->NewIntArray(answers.size());
  if (result != nullptr) env->SetIntArrayRegion(result, 0, answers.size(), answers.data());
  return result;
}

JNIEXPORT void JNICALL Java_support_LibraryClock_advanceSeconds(JNIEnv*, jclass, jint seconds) {
  AdvanceClock(std::chrono::seconds(seconds));
}

JNIEXPORT jint JNICALL Java_ClientTest_setThreadUser(JNIEnv* env, jclass, jlong client,
                                                     jobject userInfo) {
  return Guarded(env, [&] { return SetThreadUser(env, FromHandle<TulmClient>(client), userInfo); });
}

JNIEXPORT void JNICALL Java_FieldsInfoTest_copyOpTypeToNumFailed(JNIEnv* env, jclass,
                                                                 jobject result) {
  Guarded(env, [&] {
    const auto& ids = UpdateAndGetFieldsInfo::Of(env, result);
    ids.FID_UAGnumFailed.Set(env, result, ids.FID_UAGopType.Get(env, result));
  });
}

JNIEXPORT jboolean JNICALL Java_FieldsInfoTest_findsIpPort(JNIEnv* env, jclass) {
  return IPPortFieldsInfo::GetInfo(env) != nullptr;
}

// The C and FUSE fronts, for the Java tests of whom a call acts as.

// A FUSE handle of the cluster, kept for the process's life as a daemon keeps it; 0 on failure.
JNIEXPORT jlong JNICALL Java_IdentityTableTest_fuseConnect(JNIEnv* env, jclass, jstring cluster) {
  static const int started = [] {
    init_params_t params{.ra_sessions = 2, .lib_index = 3};
    return fuseInit(nullptr, &params);
  }();
  const char* name = env->GetStringUTFChars(cluster, nullptr);
  hdfsFS fs = nullptr;
  const int err = started == 0 && name != nullptr ? fuseConnectCluster(name, &fs) : -1;
  if (name != nullptr) env->ReleaseStringUTFChars(cluster, name);
  return err == 0 ? reinterpret_cast<jlong>(fs) : 0;
}

// fusePopulateUid: 0, or errno.
JNIEXPORT jint JNICALL Java_IdentityTableTest_fusePopulate(JNIEnv*, jclass, jlong fuse, jint uid,
                                                           jint gid) {
  return fusePopulateUid(reinterpret_cast<hdfsFS>(fuse), static_cast<uid_t>(uid),
                         static_cast<gid_t>(gid)) == 0
             ? 0
             : errno;
}

// Makes a directory through a C handle as `user` of the cluster whose RADI has the address word:
// 0, or errno. The handle is gone afterwards.
JNIEXPORT jint JNICALL Java_IdentityTableTest_cMakeDirectoryAs(JNIEnv* env, jclass, jlong radi,
                                                               jstring user, jstring path) {
  const auto address = static_cast<uint64_t>(radi);
  const std::string host =
      std::to_string(address >> 56 & 0xff) + "." + std::to_string(address >> 48 & 0xff) + "." +
      std::to_string(address >> 40 & 0xff) + "." + std::to_string(address >> 32 & 0xff);
  const char* name = env->GetStringUTFChars(user, nullptr);
  const char* where = env->GetStringUTFChars(path, nullptr);
  int err = EINVAL;
  if (name != nullptr && where != nullptr) {
    hdfsFS fs = hdfsConnectAsUser(host.c_str(), static_cast<tPort>(address & 0xffff), name);
    err = fs == nullptr ? errno : hdfsCreateDirectory(fs, where) == 0 ? 0 : errno;
    if (fs != nullptr) hdfsDisconnect(fs);
  }
  if (name != nullptr) env->ReleaseStringUTFChars(user, name);
  if (where != nullptr) env->ReleaseStringUTFChars(path, where);
  return err;
}

}  // extern "C"
}  // namespace vesk::fs::jni

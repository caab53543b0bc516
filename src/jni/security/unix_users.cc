// The natives of UnixUserGroupHelper: this host's users and groups.

#include <jni.h>
#include <unistd.h>

#include <string>

#include "base/account_record.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/strings.h"

namespace vesk::fs::jni {
namespace {

constexpr size_t kDefaultBufSize = 16384;
constexpr size_t kMaxBufSize = 8 << 20;
constexpr char kUnknownUsername[] = "Unknown username";

size_t SuggestedBufSize(int sysconfName) {
  const long size = sysconf(sysconfName);
  return size > 0 ? size : kDefaultBufSize;
}

template <typename Id>
AccountRecord<passwd> Find(int (*lookUp)(Id, passwd*, char*, size_t, passwd**), Id id) {
  static const size_t userBufSize = SuggestedBufSize(_SC_GETPW_R_SIZE_MAX);
  return {lookUp, id, userBufSize, kMaxBufSize};
}

template <typename Id>
AccountRecord<group> Find(int (*lookUp)(Id, group*, char*, size_t, group**), Id id) {
  static const size_t groupBufSize = SuggestedBufSize(_SC_GETGR_R_SIZE_MAX);
  return {lookUp, id, groupBufSize, kMaxBufSize};
}

[[noreturn]] void throwSecurityException(JNIEnv* env, const char* msg) {
  ThrowInJava(env, "java/lang/SecurityException", msg);
  throw PendingJavaException();
}

template <typename Outcome>
Outcome Require(JNIEnv* env, Outcome outcome, const char* complaint) {
  if (!outcome) throwSecurityException(env, complaint);
  return outcome;
}

AccountRecord<passwd> UserNamed(JNIEnv* env, jstring user) {
  const JavaString name = Require(env, JavaString(env, user), "Missing username");
  return Require(env, Find(getpwnam_r, name.c_str()), kUnknownUsername);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vesk_security_UnixUserGroupHelper_getUserId(JNIEnv* env, jclass,
                                                                            jstring user) {
  return Guarded(env, [&] { return static_cast<jint>(UserNamed(env, user)->pw_uid); });
}

JNIEXPORT jintArray JNICALL Java_com_vesk_security_UnixUserGroupHelper_getGroups(JNIEnv* env,
                                                                                 jclass,
                                                                                 jstring user) {
  return Guarded(env, [&] {
    const auto gids = Require(env, ReadGroupList(*UserNamed(env, user)), kUnknownUsername);
    return NewIntArray(env, *gids).release();
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_security_UnixUserGroupHelper_getGroupId(JNIEnv* env, jclass,
                                                                             jstring group) {
  return Guarded(env, [&] {
    const JavaString name = Require(env, JavaString(env, group), "Missing group name");
    const auto record = Require(env, Find(getgrnam_r, name.c_str()), "Unknown groupname");
    return static_cast<jint>(record->gr_gid);
  });
}

JNIEXPORT jstring JNICALL Java_com_vesk_security_UnixUserGroupHelper_getUsername(JNIEnv* env,
                                                                                 jclass, jint uid) {
  return Guarded(env, [&] {
    const auto record = Require(env, Find(getpwuid_r, static_cast<uid_t>(uid)), "Unknown uid");
    return NewString(env, record->pw_name).release();
  });
}

JNIEXPORT jstring JNICALL Java_com_vesk_security_UnixUserGroupHelper_getGroupname(JNIEnv* env,
                                                                                  jclass,
                                                                                  jint gid) {
  return Guarded(env, [&] {
    const auto record = Require(env, Find(getgrgid_r, static_cast<gid_t>(gid)), "Unknown gid");
    return NewString(env, record->gr_name).release();
  });
}

JNIEXPORT void JNICALL Java_com_vesk_security_UnixUserGroupHelper_setUID(JNIEnv* env, jclass,
                                                                         jstring user) {
  Guarded(env, [&] {
    if (setuid(UserNamed(env, user)->pw_uid) != 0) {
      throwSecurityException(env, "Cannot setuid for the process");
    }
  });
}

JNIEXPORT jstring JNICALL
Java_com_vesk_security_UnixUserGroupHelper_getLoggedinUsername(JNIEnv* env, jclass) {
  return Guarded(env, [&] {
    const uid_t uid = getuid();
    const auto record = Find(getpwuid_r, uid);
    const std::string name = record ? record->pw_name : std::to_string(static_cast<int>(uid));
    return NewString(env, name).release();
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni

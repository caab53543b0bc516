#include "jni/common/user_info.h"

#include "client/user_database.h"
#include "jni/support/arrays.h"
#include "trace/trace.h"

namespace vesk::fs::jni {

bool VeskJniUserInfo::isImpersonatedUser() {
  return ids_.JMID_IsImpersonatedUser.Call(env_, userInfo_);
}

uid_t VeskJniUserInfo::getUserID() { return ids_.JMID_GetUserID.Call(env_, userInfo_); }

void VeskJniUserInfo::setUserID(uid_t uid) {
  ids_.JMID_SetUserID.Call(env_, userInfo_, static_cast<jint>(uid));
}

std::span<const gid_t> VeskJniUserInfo::getGroupIDList() {
  groupIDList_ = ReadInts(env_, ids_.JMID_GetGroupID.Call(env_, userInfo_).get());
  return groupIDList_;
}

int VeskJniUserInfo::setGroupIDList(std::span<const gid_t> gids) {
  const auto array = gids.empty() ? LocalRef<jintArray>() : NewIntArray(env_, gids);
  ids_.JMID_SetGroupID.Call(env_, userInfo_, array.get());
  return 0;
}

const char* VeskJniUserInfo::getUserName() {
  if (!userName_ || !*userName_) {
    userName_.emplace(env_, ids_.JFID_UGIuserName.Get(env_, userInfo_).get());
  }
  return userName_->c_str();
}

int SetThreadUser(JNIEnv* env, TulmClient* client, jobject userInfo) {
  if (userInfo == nullptr) return apiCommonSetThreadUser(client, nullptr);
  const UGIFieldsInfo* ids = UGIFieldsInfo::GetInfo(env, userInfo);
  if (ids == nullptr) {
    TRACE(JniCommon, Err, "SetThreadUser: Unable to decode VeskUserInfo class");
    return -1;
  }
  VeskJniUserInfo user(env, userInfo, *ids);
  return apiCommonSetThreadUser(client, &user);
}

LocalRef<jstring> GetUserName(JNIEnv* env, int uid) {
  return TryNewString(env, apiCommonGetUserName(uid).c_str());
}

LocalRef<jstring> GetGroupName(JNIEnv* env, int gid) {
  return TryNewString(env, apiCommonGetGroupName(gid).c_str());
}

int GetUid(JNIEnv* env, jstring user, int* uid) {
  if (const JavaString name(env, user); name) return fs::GetUid(name.c_str(), uid);
  TRACE(JniCommon, Err, "GetUid failed, could not get username from java string ");
  return -1;
}

int GetGid(JNIEnv* env, jstring group, int* gid) {
  if (const JavaString name(env, group); name) return fs::GetGid(name.c_str(), gid);
  TRACE(JniCommon, Err, "GetGid failed, could not get groupname from java string ");
  return -1;
}

}  // namespace vesk::fs::jni

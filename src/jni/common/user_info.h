// Users and groups between Java and the client.
#pragma once

#include <jni.h>

#include <optional>
#include <vector>

#include "client/api_identity.h"
#include "jni/support/fields_info.h"
#include "jni/support/strings.h"

namespace vesk::fs::jni {

struct UGIFieldsInfo : FieldsInfo<UGIFieldsInfo> {
  static constexpr char kNoClassComplaint[] =
      "UGIFieldsInfo: Unable to obtain the VeskUserInfo class";
  static constexpr bool kRemembersFailure = true;

  Field<jstring> JFID_UGIuserName{
      this, "userName", "Ljava/lang/String;",
      "UGIFieldsInfo: Unable to obtain userName field ID of the VeskUserInfo object from Java"};
  Method<jboolean()> JMID_IsImpersonatedUser{this, "IsImpersonatedUser", "()Z",
                                             "UGIFieldsInfo: Unable to obtain IsImpersonatedUser"};
  Method<void(jint)> JMID_SetUserID{
      this, "SetUserID", "(I)V",
      "UGIFieldsInfo: Unable to get the SetUserID method ID of the VeskUserInfo object from Java"};
  Method<jint()> JMID_GetUserID{
      this, "GetUserID", "()I",
      "UGIFieldsInfo: Unable to obtain GetUserID method ID for the VeskUserInfo class"};
  Method<void(jintArray)> JMID_SetGroupID{
      this, "SetGroupIDList", "([I)V",
      "UGIFieldsInfo: Unable to get the SetGroupID method ID of the VeskUserInfo object from Java"};
  Method<jintArray()> JMID_GetGroupID{
      this, "GetGroupIDList", "()[I",
      "UGIFieldsInfo: Unable to obtain GetGroupIDList method ID for the VeskUserInfo class"};
};

// A Java VeskUserInfo, for the length of one native call. When a Java method throws, the operation
// unwinds: a user whose id cannot be read must not be taken for somebody else.
class VeskJniUserInfo final : public ApiCommonUserInfo {
 public:
  VeskJniUserInfo(JNIEnv* env, jobject userInfo, const UGIFieldsInfo& ids)
      : env_(env), userInfo_(userInfo), ids_(ids) {}

  bool isImpersonatedUser() override;
  uid_t getUserID() override;
  void setUserID(uid_t uid) override;
  // Empty when Java has no list.
  std::span<const gid_t> getGroupIDList() override;
  int setGroupIDList(std::span<const gid_t> gids) override;
  const char* getUserName() override;

 private:
  JNIEnv* const env_;
  const jobject userInfo_;
  const UGIFieldsInfo& ids_;
  std::vector<gid_t> groupIDList_;
  std::optional<JavaString> userName_;
};

// Gives the calling thread the identity of `userInfo` (null: the process user), allowed by
// `client`, for the rest of the native's call: the native's Guarded (jni/support/guarded.h) gives
// the thread its own identity back when it returns. Returns 0, kErrImpersonationRefused, or -1 for
// an unusable class.
[[nodiscard]] int SetThreadUser(JNIEnv* env, TulmClient* client, jobject userInfo);

// Null, with nothing pending, when the string cannot be made.
LocalRef<jstring> GetUserName(JNIEnv* env, int uid);
LocalRef<jstring> GetGroupName(JNIEnv* env, int gid);

// 0, -1 for a null name, EINVAL for an unknown one, or the error of the look-up.
[[nodiscard]] int GetUid(JNIEnv* env, jstring user, int* uid);
[[nodiscard]] int GetGid(JNIEnv* env, jstring group, int* gid);

}  // namespace vesk::fs::jni

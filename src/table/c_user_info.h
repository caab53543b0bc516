// The identity of a connection of the C API, as the table layer reads it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <span>

#include "client/api_identity.h"

namespace vesk::fs {

// Owns a copy of the user name and of the group list. One thread at a time.
class VeskCUserInfo final : public ApiCommonUserInfo {
 public:
  // Copies `userName`; no uid, no groups, not impersonated.
  explicit VeskCUserInfo(const char* userName);

  bool isImpersonatedUser() override { return impersonatedUser; }
  uid_t getUserID() override { return uid; }
  void setUserID(uid_t u) override { uid = u; }
  std::span<const gid_t> getGroupIDList() override { return {gids.get(), numGids}; }
  int setGroupIDList(std::span<const gid_t> list) override;
  const char* getUserName() override { return userName.get(); }

  void setImpersonating(bool on) { impersonatedUser = on; }

 private:
  std::unique_ptr<char[]> userName;
  uid_t uid = 0;
  std::unique_ptr<gid_t[]> gids;
  uint32_t numGids = 0;
  bool impersonatedUser = false;
};

}  // namespace vesk::fs

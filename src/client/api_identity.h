// Users and groups as the front ends and language bindings meet them. Thread-safe.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>

namespace vesk::fs {

class TulmClient;

// The identity that a call runs as, in whichever form a binding keeps it. The binding owns it.
class ApiCommonUserInfo {
 public:
  virtual ~ApiCommonUserInfo() = default;

  // Whether the call runs as another user than the process.
  virtual bool isImpersonatedUser() = 0;

  virtual uid_t getUserID() = 0;
  virtual void setUserID(uid_t uid) = 0;

  // Lent until the next call. Without groups, those of the user are looked up.
  virtual std::span<const gid_t> getGroupIDList() = 0;
  // Copies the list; returns 0 or an error.
  virtual int setGroupIDList(std::span<const gid_t> gids) = 0;

  // Null when the binding has no name.
  virtual const char* getUserName() = 0;
};

// Makes the calling thread's requests those of `userInfo`, until the next call. They are the
// process user's when it is null or not impersonated, or names the process's own user while
// impersonation is disabled. Returns 0, or kErrImpersonationRefused with the thread's identity
// unchanged when the process may not act for the user.
[[nodiscard]] int apiCommonSetThreadUser(TulmClient* client, ApiCommonUserInfo* userInfo);

// Gives `userInfo` the ids of the user it names if it is impersonated, else the calling thread's.
// Returns 0, -1 for a record without a name, or the error of the look-up or of the record.
[[nodiscard]] int apiCommonGetUserInfo(TulmClient* client, ApiCommonUserInfo* userInfo);

// As GetUserName and GetGroupName, but each answer is kept for 30 seconds.
std::string apiCommonGetUserName(int uid);
std::string apiCommonGetGroupName(int gid);

// Hooks for platforms whose processes have no Unix identity. Here they have one, so there is
// nothing to set up or to undo, and the result is 0.
int apiCommonInitSpoofedUser(const char* spoofedUserName, int spoofedUid,
                             const char* spoofedGroupName, int spoofedGid);
void apiCommonCleanupSpoofedUser();

}  // namespace vesk::fs

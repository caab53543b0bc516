// The right of a process to act for other users. A secure cluster leaves that to its servers. On
// any other, root grants it with a file of the user's name in the installation's proxy directory.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/install_root.h"
#include "client/identity.h"
#include "client/tulm_client.h"
#include "client/user_database.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr char kImpersonationVariable[] = "VESK_IMPERSONATION_ENABLED";
constexpr mode_t kProxyDirectoryMode = 0755;
// On the monotonic clock, as every other bound: setting the time of day back must not keep a
// removed grant alive.
constexpr uint64_t kRecheckSeconds = 300;
constexpr uint64_t kMicrosPerSecond = 1'000'000;

// Whether only root can have put files into the directory.
bool IsTrustworthy(const std::string& directory) {
  struct stat status{};
  if (lstat(directory.c_str(), &status) != 0) {
    TRACE(Client, Debug, "CheckImpersonation: Unable to stat the directory %s, errno %d", directory,
          errno);
    return false;
  }
  if (status.st_uid != 0) {
    TRACE(Client, Err, "CheckImpersonation: The directory %s is not owned by root", directory);
    return false;
  }
  if (S_ISLNK(status.st_mode)) {
    TRACE(Client, Err, "CheckImpersonation: The directory %s is invalid, it is a symbolic link",
          directory);
    return false;
  }
  if (const mode_t mode = status.st_mode & ACCESSPERMS; mode != kProxyDirectoryMode) {
    TRACE(Client, Err,
          "CheckImpersonation: The permissions for directory %s are not valid; permissions are "
          "%04o but should be %04o",
          directory, mode, kProxyDirectoryMode);
    return false;
  }
  if (access(directory.c_str(), R_OK | X_OK) != 0) {
    TRACE(Client, Debug, "CheckImpersonation: Access to %s is not allowed for this user, rc = %lld",
          directory, errno);
    return false;
  }
  TRACE(Client, Debug, "CheckImpersonation: Access to %s is allowed for this user", directory);
  return true;
}

bool IsGrant(const std::string& file) {
  struct stat status{};
  if (lstat(file.c_str(), &status) != 0) {
    TRACE(Client, Debug, "CheckImpersonation: Unable to stat the file %s. errno %d", file, errno);
    return false;
  }
  if (S_ISLNK(status.st_mode)) {
    TRACE(Client, Err, "CheckImpersonation: The file %s is invalid, it is a symbolic link", file);
    return false;
  }
  return true;
}

}  // namespace

void TulmClient::CheckImpersonation(const std::string& userName) {
  const char* setting = getenv(kImpersonationVariable);
  if (setting == nullptr) {
    TRACE(Client, Debug,
          "CheckImpersonation: Impersonation is disabled; all attempts at impersonation will use "
          "the process user");
    performImpersonationCheck_ = false;
    impersonationEnabled_ = false;
    return;
  }
  TRACE(Client, Debug, "CheckImpersonation: environment variable %s=%s", kImpersonationVariable,
        setting);

  lastImpersonationCheck_ = MonotonicMicros() / kMicrosPerSecond;
  const std::string directory = InstallPath("conf/proxy");
  const bool granted = IsTrustworthy(directory) && IsGrant(directory + "/" + userName);
  impersonationEnabled_ = granted;
  if (!granted) TRACE(Client, Debug, "Impersonation not allowed for this process");
}

bool TulmClient::MayImpersonateNow() {
  if (performImpersonationCheck_ &&
      MonotonicMicros() / kMicrosPerSecond > lastImpersonationCheck_ + kRecheckSeconds) {
    CheckImpersonation(GetUserName(static_cast<int>(clientUid())));
  }
  return ImpersonationEnabled();
}

// The process user is whoever the client is now, not when it was made: a replaced ticket may name
// somebody else, and the old name is then another user.
int TulmClient::MayActAs(const char* userName) {
  if (userName == nullptr || MayImpersonateNow()) return 0;
  int uid = 0;
  if (int err = GetUid(userName, &uid)) return err;
  if (static_cast<uid_t>(uid) == clientUid()) return 0;
  TraceRefusalToActAs(userName);
  return EPERM;
}

int TulmClient::MayActAs(uid_t uid) {
  if (uid == clientUid() || MayImpersonateNow()) return 0;
  TraceRefusalToActAs(std::to_string(uid));
  return EPERM;
}

int TulmClient::MayUse(const currentUserInfo& user) {
  if (user.refused) return EPERM;
  // The process user as the path cache knows it, read without the lock: most calls are the
  // process user's, and every FUSE call asks.
  if (user.userID == static_cast<uid_t>(processWalker_.load(std::memory_order_acquire) >> 32)) {
    return 0;
  }
  if (MayImpersonateNow()) return 0;
  TraceRefusalToActAs(std::to_string(user.userID));
  return EPERM;
}

int MayUseThreadIdentity(TulmClient& client) {
  const currentUserInfo* const user = ThreadLocalUserInfo();
  return user == nullptr ? 0 : client.MayUse(*user);
}

void TulmClient::TraceRefusalToActAs(std::string_view user) const {
  const std::string self = GetUserName(static_cast<int>(clientUid()));
  TRACE(Client, Err,
        "User %s may not act as user %s: impersonation is not allowed for this process. Setting "
        "%s and a file %s allow it",
        self, user, kImpersonationVariable, InstallPath("conf/proxy/" + self));
}

bool TulmClient::UserValidForOperation(uid_t userID, const char* userName) {
  if (!performImpersonationCheck_) {
    TRACE(Client, Debug, "UserValidForOperation: Impersonation check not required");
    return true;
  }
  const uid_t self = clientUid();
  if (userID == self) {
    TRACE(Client, Debug,
          "UserValidForOperation: userID passed, %u, is the same as default userID %u; "
          "impersonation not in effect",
          userID, self);
    return true;
  }
  if (userName == nullptr) {
    TRACE(Client, Err,
          "User %d is attempting to impersonate user %u but no user name was found for user ID %u",
          self, userID, userID);
    return false;
  }

  if (MayImpersonateNow()) return true;
  TRACE(Client, Err,
        "User %d is attempting to impersonate user %d but impersonation is not enabled for %u.  "
        "Check your configuration to ensure that impersonation is enabled for %u",
        self, userID, self, self);
  return false;
}

}  // namespace vesk::fs

#include "client/user_database.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/errors.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr size_t kBufferSizeLimit = 4194303;

// What the largest record so far has needed.
std::atomic<size_t> UserBufferSize = 1024;
std::atomic<size_t> GroupBufferSize = 1024;

// A record of the password or group database, with the storage that its strings point into.
template <typename Entry>
class Record {
 public:
  template <typename Key>
  Record(int (*lookUp)(Key, Entry*, char*, size_t, Entry**), Key key,
         std::atomic<size_t>& bufferSize) {
    for (size_t size = bufferSize;; size *= 2) {
      buffer_ = std::make_unique_for_overwrite<char[]>(size);
      Entry* result = nullptr;
      error_ = lookUp(key, &entry_, buffer_.get(), size, &result);
      found_ = error_ == 0 && result != nullptr;
      if (found_ && size > bufferSize) bufferSize = size;
      if (error_ != ERANGE || size * 2 >= kBufferSizeLimit) return;
    }
  }

  explicit operator bool() const { return found_; }
  const Entry* operator->() const { return &entry_; }
  // 0 also when there simply is no such record.
  int error() const { return error_; }

 private:
  Entry entry_{};
  std::unique_ptr<char[]> buffer_;
  int error_ = 0;
  bool found_ = false;
};

Record<passwd> FindUser(uid_t uid) { return {getpwuid_r, uid, UserBufferSize}; }
Record<passwd> FindUser(const char* name) { return {getpwnam_r, name, UserBufferSize}; }
Record<group> FindGroup(gid_t gid) { return {getgrgid_r, gid, GroupBufferSize}; }
Record<group> FindGroup(const char* name) { return {getgrnam_r, name, GroupBufferSize}; }

std::optional<std::vector<gid_t>> GroupsOf(const Record<passwd>& user, Module module) {
  std::vector<gid_t> gids(1);
  int count = 1;
  while (getgrouplist(user->pw_name, user->pw_gid, gids.data(), &count) < 0) {
    if (static_cast<size_t>(count) <= gids.size()) {
      TRACE_AT(module, TraceLevel::Err, "Failed to get group information for user %s, Error: %s",
               user->pw_name, SystemErrorText(errno));
      return std::nullopt;
    }
    gids.resize(count);
  }
  gids.resize(count);
  if (const auto primary = std::ranges::find(gids, user->pw_gid); primary != gids.end()) {
    std::iter_swap(gids.begin(), primary);
  } else {
    gids.insert(gids.begin(), user->pw_gid);
  }
  return gids;
}

void AdoptSystemBufferSize(const char* kind, int sysconfName, std::atomic<size_t>& bufferSize) {
  if (const long size = sysconf(sysconfName); size > 0) {
    bufferSize = size;
    TRACE(Client, Debug, "%s buffersize = %lld", kind, size);
  } else {
    TRACE(Client, Debug, "Failed to get %s buffersize, using default", kind);
  }
}

}  // namespace

std::string GetUserName(int uid) {
  const auto user = FindUser(static_cast<uid_t>(uid));
  return user ? user->pw_name : std::to_string(uid);
}

std::string GetGroupName(int gid) {
  const auto group = FindGroup(static_cast<gid_t>(gid));
  return group ? group->gr_name : std::to_string(gid);
}

int GetUid(const char* username, int* uid) {
  const auto user = FindUser(username);
  if (user) {
    *uid = static_cast<int>(user->pw_uid);
    return 0;
  }
  const int err = user.error() != 0 ? user.error() : EINVAL;
  if (err != ERANGE) {
    TRACE(Client, Err, "GetUid failed, could not get userinfo for user %s, error: %s(%lld)",
          username, STRERROR(err), err);
  }
  return err;
}

int GetGid(const char* groupname, int* gid) {
  const auto group = FindGroup(groupname);
  if (group) {
    *gid = static_cast<int>(group->gr_gid);
    return 0;
  }
  const int err = group.error() != 0 ? group.error() : EINVAL;
  if (err != ERANGE) {
    TRACE(Client, Err, "GetGid failed, could not get groupinfo for group %s, error: %s(%lld)",
          groupname, STRERROR(err), err);
  }
  return err;
}

bool containsGid(gid_t gid, std::span<const gid_t> gids) {
  return std::ranges::find(gids, gid) != gids.end();
}

std::optional<UserAndGroups> GetGroupsForUsername(const char* username) {
  TRACE(Client, Debug, "AddCredsForUserName: entered with user name %s", username);
  const auto user = FindUser(username);
  if (!user) {
    TRACE(Client, Err, "GetUid failed, could not get userinfo for user %s, error %lld", username,
          user.error());
    return std::nullopt;
  }
  TRACE(Client, Debug, "AddCredsForUserName: Setting user %s ID as %lld in credentials", username,
        user->pw_uid);
  auto gids = GroupsOf(user, Module::Client);
  if (!gids) return std::nullopt;
  return UserAndGroups{user->pw_uid, std::move(*gids)};
}

std::optional<std::vector<gid_t>> GetGroupsForUid(uid_t uid) {
  const auto user = FindUser(uid);
  if (!user) {
    TRACE(Uidcache, Err, "GetUid failed, could not get userinfo for uid%lld, error %lld", uid,
          user.error());
    return std::nullopt;
  }
  return GroupsOf(user, Module::Uidcache);
}

void AdoptSystemUserBufferSizes() {
  AdoptSystemBufferSize("User", _SC_GETPW_R_SIZE_MAX, UserBufferSize);
  AdoptSystemBufferSize("Group", _SC_GETGR_R_SIZE_MAX, GroupBufferSize);
}

}  // namespace vesk::fs

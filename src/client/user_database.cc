/*
 * Looks users and groups up by id or name with the reentrant getpw and getgr functions. These
 * look-ups pass through Find, which starts from a shared buffer size, one for users and one for
 * groups, and raises it when a record needed more. The public look-ups turn a missing record into
 * a fallback text, an error code or an empty optional; the two that return group lists go on
 * through GroupsOf.
 */
#include "client/user_database.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/account_record.h"
#include "base/errors.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr size_t kMaxBufferSize = 4194302;

// What the largest record so far has needed.
std::atomic<size_t> UserBufferSize = 1024;
std::atomic<size_t> GroupBufferSize = 1024;

// Id is deduced from both the function and the argument, so the two must agree exactly in type.
template <typename Entry, typename Id>
AccountRecord<Entry> Find(int (*lookUp)(Id, Entry*, char*, size_t, Entry**), Id id,
                          std::atomic<size_t>& bufferSize) {
  AccountRecord<Entry> record(lookUp, id, bufferSize, kMaxBufferSize);
  // A record that needed 5000 bytes raises a size of 1024 to 5000, so that the next look-up starts
  // there.
  if (record && record.storageSize() > bufferSize) bufferSize = record.storageSize();
  return record;
}

auto FindUser(uid_t uid) { return Find(getpwuid_r, uid, UserBufferSize); }
auto FindUser(const char* name) { return Find(getpwnam_r, name, UserBufferSize); }
auto FindGroup(gid_t gid) { return Find(getgrgid_r, gid, GroupBufferSize); }
auto FindGroup(const char* name) { return Find(getgrnam_r, name, GroupBufferSize); }

// `user` must hold a record, since it is dereferenced unchecked.
std::optional<std::vector<gid_t>> GroupsOf(const AccountRecord<passwd>& user, Module module) {
  auto gids = ReadGroupList(*user);
  if (!gids) {
    TRACE_AT(module, TraceLevel::Err, "Failed to get group information for user %s, Error: %s",
             user->pw_name, SystemErrorText(errno));
  }
  return gids;
}

// A sysconf result of -1, as for a limit that is not fixed, keeps the current size. A positive one
// replaces it, even if a large record had raised it further.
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
  // With a 32-bit unsigned uid_t, -1 is looked up as 4294967295, yet without a record the text is
  // "-1".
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
  // A name without a record can leave an error of 0, which the caller would read as success, so it
  // becomes EINVAL.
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
  // As in GetUid, no record and no error means an unknown name.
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

// Users and groups as this host knows them. Thread-safe; no lock is taken.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesk::fs {

// The name; for an id that has none, its number as text.
std::string GetUserName(int uid);
std::string GetGroupName(int gid);

// 0, EINVAL for an unknown name, or the error of the look-up.
[[nodiscard]] int GetUid(const char* username, int* uid);
[[nodiscard]] int GetGid(const char* groupname, int* gid);

bool containsGid(gid_t gid, std::span<const gid_t> gids);

struct UserAndGroups {
  uid_t uid = 0;
  std::vector<gid_t> gids;  // The primary group first.
};

// Nothing for a user who cannot be looked up.
std::optional<UserAndGroups> GetGroupsForUsername(const char* username);
std::optional<std::vector<gid_t>> GetGroupsForUid(uid_t uid);

// Starts later look-ups with the buffer sizes that the system suggests.
void AdoptSystemUserBufferSizes();

}  // namespace vesk::fs

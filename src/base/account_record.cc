/*
 * Lists a user's group ids with the primary one first, growing the buffer until getgrouplist has
 * room.
 */
#include "base/account_record.h"

#include <algorithm>

namespace vesk::fs {

std::optional<std::vector<gid_t>> ReadGroupList(const passwd& user) {
  std::vector<gid_t> gids(1);
  int count = 1;
  while (getgrouplist(user.pw_name, user.pw_gid, gids.data(), &count) < 0) {
    // A failure that asks for no more room would repeat forever, so it ends the search.
    if (static_cast<size_t>(count) <= gids.size()) return std::nullopt;
    gids.resize(count);
  }
  gids.resize(count);
  if (const auto primary = std::ranges::find(gids, user.pw_gid); primary != gids.end()) {
    std::iter_swap(gids.begin(), primary);
  } else {
    gids.insert(gids.begin(), user.pw_gid);
  }
  return gids;
}

}  // namespace vesk::fs

/*
 * Copies the user name and the group list into storage the object owns; a null name counts as
 * length 0, and a new list replaces the old.
 */
#include "table/c_user_info.h"

#include <algorithm>
#include <cstring>

#include "table/c_row_cells.h"

namespace vesk::fs {

VeskCUserInfo::VeskCUserInfo(const char* name)
    : userName(duplicateString(name, name != nullptr ? std::strlen(name) : 0)) {}

int VeskCUserInfo::setGroupIDList(std::span<const gid_t> list) {
  gids = std::make_unique<gid_t[]>(list.size());
  std::copy(list.begin(), list.end(), gids.get());
  numGids = static_cast<uint32_t>(list.size());
  return 0;
}

}  // namespace vesk::fs

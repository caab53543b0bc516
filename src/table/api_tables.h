// The table administration that every binding reaches the same way, whatever its language.
#pragma once

#include <span>
#include <string_view>

#include "base/string_ref.h"
#include "client/fid.h"

namespace vesk::fs {

class ColumnFamilyAttr;
class TableAces;
class TableAttr;
class TulmClient;

// Makes the table at `path` in its existing parent directory, with one tablet for each range
// between the split keys, or one tablet without any. `attr` and `aces` may be null. Returns 0 with
// `*fid` set, EINVAL when the parent is not a directory or the path names no table, or the error
// of the lookup or the creation.
[[nodiscard]] int apiCommonCreateTable(TulmClient* client, std::string_view path, Fid* fid,
                                       const char* user, int mode, const TableAttr* attr,
                                       const TableAces* aces, std::span<const StringRef> splitKeys,
                                       int auditValue);

[[nodiscard]] int apiCommonCreateColumnFamily(TulmClient* client, const Fid& fid,
                                              std::string_view cfName,
                                              const ColumnFamilyAttr& schFamily);
[[nodiscard]] int apiCommonModifyColumnFamily(TulmClient* client, const Fid& fid,
                                              std::string_view cfName,
                                              const ColumnFamilyAttr& schFamily);
[[nodiscard]] int apiCommonDeleteColumnFamily(TulmClient* client, const Fid& fid,
                                              std::string_view cfName);

}  // namespace vesk::fs

// The file that every directory seems to have, through which the daemon shows its chunk size and
// compression. The library makes up the fid and the attributes, and the daemon the contents.
#pragma once

#include "client/fid.h"
#include "vesk_fuse.h"

namespace vesk::fs {

class TulmClient;

inline constexpr char kDfsAttributesName[] = ".dfs_attributes";

// Differs from the fids before it, and from those of the daemon's other library instances.
Fid NewDfsAttributesFid();

[[nodiscard]] int DescribeDfsAttributes(TulmClient& client, const Fid& directory, const Fid& fid,
                                        fuse_file_attr* attr);

}  // namespace vesk::fs

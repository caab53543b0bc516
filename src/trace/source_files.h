// The source files that trace lines name. The build lists this library's own; no one keeps a list.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::fs {

// The rows with fixed numbers. The library's files follow them, in alphabetical order.
enum class FileId : uint16_t {
  FS_CLIENT_FUSE_CC_FUSE_CC,
  FS_CLIENT_FUSE_CC_FUSE_OPS_LL_CC,
  FS_CLIENT_FUSE_CC_FUSE_LL_CC,
  FS_CLIENT_FUSE_CC_FUSEMONITOR_CC,
  FS_CLIENT_FUSE_CC_FUSEINO_CC,
  Unknown,  // Any file outside the table.
};

// The row of a file, given any path that ends with its path from the project's root.
FileId FindFileId(std::string_view path);

// The text of a row; null when there is no such row.
const char* FileIdInfo(FileId id);

}  // namespace vesk::fs

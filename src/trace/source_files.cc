/*
 * Turns a path into a row number of one constant table, and a row number back into its text.
 */
#include "trace/source_files.h"

#include <algorithm>
#include <span>

namespace vesk::fs {
namespace {

constexpr std::string_view kRows[] = {
    "fs/client/fuse/cc/fuse.cc",
    "fs/client/fuse/cc/fuse_ops_ll.cc",
    "fs/client/fuse/cc/fuse_ll.cc",
    "fs/client/fuse/cc/fusemonitor.cc",
    "fs/client/fuse/cc/fuseino.cc",
    "unknown",
#include "source_files.inc"
    "Total",
};

constexpr size_t kUnknown = static_cast<size_t>(FileId::Unknown);
constexpr size_t kTotal = std::size(kRows) - 1;
// Only the rows between "unknown" and "Total" can be found by path.
constexpr auto kOwnFiles = std::span(kRows).first(kTotal).subspan(kUnknown + 1);

static_assert(kRows[kUnknown] == "unknown" && kRows[kTotal] == "Total");
// The binary search in FindFileId relies on this order.
static_assert(std::ranges::is_sorted(kOwnFiles));

}  // namespace

FileId FindFileId(std::string_view path) {
  // The compiler's name for a file starts with "../" or with wherever the checkout is.
  while (true) {
    // Each turn tries a shorter tail, so the longest match wins: "../src/a.cc", then "src/a.cc",
    // then "a.cc".
    const auto row = std::ranges::lower_bound(kOwnFiles, path);
    if (row != kOwnFiles.end() && *row == path) return static_cast<FileId>(&*row - kRows);
    const size_t slash = path.find('/');
    if (slash == path.npos) return FileId::Unknown;
    path.remove_prefix(slash + 1);
  }
}

const char* FileIdInfo(FileId id) {
  const auto row = static_cast<size_t>(id);
  return row < kTotal ? kRows[row].data() : nullptr;
}

}  // namespace vesk::fs

// Reads and writes for a caller who keeps file data in pages of its own. Pages that follow each
// other in the file travel together, and none is copied here.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "data/file_io.h"

namespace vesk::fs {

class TulmClient;

// Bytes that lie within one block of a file.
struct FilePage {
  uint64_t offset;
  iovec bytes;
};

// Fills the pages in order until the file ends, and sees this client's buffered writes. `file` says
// which file; its range and vectors are ignored. Returns the bytes read, or the negated error.
[[nodiscard]] int ReadPages(TulmClient* client, ReadArgs file, std::span<const FilePage> pages,
                            ReadOutcome* outcome);

// Hands the pages to the file's write buffers. Returns 0, or the negated error.
[[nodiscard]] int WritePages(TulmClient* client, Inode& inode, std::span<const FilePage> pages);

}  // namespace vesk::fs

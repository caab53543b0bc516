// Small files on the local machine: configuration, keys and tickets.
#pragma once

#include <sys/stat.h>

#include <compare>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace vesk::fs {

// Reads a whole file. 0 or an errno value; EFBIG for more than 64 MiB.
[[nodiscard]] int ReadLocalFile(const std::string& path, std::string* contents);

// The same, for a file that may be reached only after `check` has accepted its status: it gives 0
// or the error to return. Opening does not wait on a FIFO.
[[nodiscard]] int ReadCheckedLocalFile(const std::string& path,
                                       const std::function<int(const struct stat&)>& check,
                                       std::string* contents);

struct LocalFileTime {
  auto operator<=>(const LocalFileTime&) const = default;

  time_t seconds = 0;
  long nanoseconds = 0;
};

// Nothing, with errno set, when the file cannot be examined.
std::optional<LocalFileTime> LocalModificationTime(const std::string& path);

}  // namespace vesk::fs

/*
 * Reads whole local files into a string, up to a size limit, and reports failures as errno values.
 * Both readers clear the string, open the file and share one read loop; one of them lets its
 * caller judge the open file first.
 */
#include "base/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace vesk::fs {

namespace {

constexpr size_t kMaxBytes = 64 << 20;

int ReadAll(int fd, std::string* contents) {
  char buffer[4096];
  // A file of exactly the limit passes once more, to meet its end; one byte more gives EFBIG, with
  // the bytes read left in `contents`.
  while (contents->size() <= kMaxBytes) {
    const ssize_t count = TEMP_FAILURE_RETRY(read(fd, buffer, sizeof buffer));
    if (count < 0) return errno;
    if (count == 0) return 0;
    contents->append(buffer, count);
  }
  return EFBIG;
}

}  // namespace

int ReadLocalFile(const std::string& path, std::string* contents) {
  contents->clear();
  const UniqueFd fd(TEMP_FAILURE_RETRY(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!fd) return errno;
  return ReadAll(fd.get(), contents);
}

// The status is that of the file opened, so that it cannot be swapped after the check.
int ReadCheckedLocalFile(const std::string& path,
                         const std::function<int(const struct stat&)>& check,
                         std::string* contents) {
  contents->clear();
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, so that `check` gets to see
  // it.
  const UniqueFd fd(TEMP_FAILURE_RETRY(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)));
  if (!fd) return errno;
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return errno;
  if (int err = check(status)) return err;
  return ReadAll(fd.get(), contents);
}

std::optional<LocalFileTime> LocalModificationTime(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return LocalFileTime{status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

}  // namespace vesk::fs

/*
 * Reads and rewrites a small text file with a line of addresses for each cluster. Reading opens
 * the directory, then the list relative to it, and takes the addresses from the first line whose
 * first word matches the cluster. Writing puts the other clusters' lines and the new one into a
 * temporary file in the same directory and renames that over the list, so that a reader finds a
 * whole file. Threads of one process take turns at writing under a mutex; between processes
 * nothing is locked, and the last rename stands.
 */
#include "location/unreachable_radi_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/mutex.h"
#include "base/server_address.h"
#include "base/string_printf.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "cluster/cluster_conf.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr char kFileName[] = "unreachableRadis";
constexpr mode_t kSharedMode = 0777;
constexpr size_t kMaxLineSize = 1023;  // With the newline.
constexpr size_t kMaxAddressesRead = 12;
// ReadList takes no more than this, so an oversized list can't make the client allocate without
// bound.
constexpr off_t kMaxFileSize = 1 << 20;

// The clients of one process share the name of the temporary file.
Mutex writerMutex;

UniqueFd OpenDirectory(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd MakeDirectory(const std::string& path) {
  const bool created = mkdir(path.c_str(), kSharedMode) == 0;
  UniqueFd directory = OpenDirectory(path);
  // The umask may have stripped bits from the mode given to mkdir, so it is set again on the open
  // directory. One that was there before keeps its mode.
  if (created && directory) fchmod(directory.get(), kSharedMode);
  return directory;
}

// Empty unless the list is a plain file. O_NONBLOCK keeps a planted FIFO from stopping the client.
std::string ReadList(const UniqueFd& directory) {
  const UniqueFd file(
      openat(directory.get(), kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  // The checks are made on the open descriptor, so they hold for the very file that is read next.
  if (!file || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  std::string text(std::min(status.st_size, kMaxFileSize), '\0');
  // A failed read returns -1, which becomes a length of 0. After a short read the text is cut to
  // the bytes that arrived, so no zero bytes trail it.
  text.resize(std::max<ssize_t>(read(file.get(), text.data(), text.size()), 0));
  return text;
}

// Cluster names are matched as the cluster list file matches them, so that a writer replaces the
// very line that readers take.
bool IsLineOf(std::span<const std::string_view> fields, std::string_view clusterName) {
  return !fields.empty() && EqualsIgnoreCase(fields.front(), clusterName);
}

std::string LinesOfOtherClusters(std::string_view text, std::string_view clusterName) {
  std::string kept;
  for (const std::string_view line : SplitWords(text, "\n")) {
    const std::vector<std::string_view> fields = SplitWords(line, " ");
    // Blank lines are dropped along with the cluster's own, and a last line that lacked its
    // newline gets one, so that FormatLine's text can simply be appended.
    if (!fields.empty() && !IsLineOf(fields, clusterName)) kept.append(line).push_back('\n');
  }
  return kept;
}

// Only dotted addresses count. Resolving a name would let any user of the node hold up the start of
// every client.
std::vector<uint64_t> AddressesAmong(std::span<const std::string_view> fields) {
  std::vector<uint64_t> addresses;
  for (const std::string_view field : fields) {
    uint32_t ip = 0;
    const size_t colon = field.find(':');
    if (!ConvertIP(std::string(field.substr(0, colon)).c_str(), &ip) || ip == 0) continue;
    const int port = colon == field.npos ? 0 : LeadingInt(field.substr(colon + 1));
    addresses.push_back(MakeServerAddress(ip, port > 0 ? port : kDefaultRadiPort));
    if (addresses.size() == kMaxAddressesRead) break;
  }
  return addresses;
}

std::string FormatLine(std::string_view clusterName, std::span<const uint64_t> addresses) {
  // An empty result is how Write removes a cluster's line.
  if (addresses.empty()) return {};
  std::string line(clusterName);
  for (const uint64_t address : addresses) {
    const std::string field = " " + FormatServerAddress(address);
    // The strict comparison leaves room for the newline: fields may bring the line to 1022 bytes,
    // and the newline makes it 1023. An address that doesn't fit is left out whole, not cut.
    if (line.size() + field.size() < kMaxLineSize) line += field;
  }
  return line + "\n";
}

// Whatever has the name already, be it a leftover or a planted link, is removed and not opened.
UniqueFd CreateAfresh(const UniqueFd& directory, const std::string& name) {
  unlinkat(directory.get(), name.c_str(), 0);
  // O_EXCL makes this fail if the name has come back since the unlink, so a file that someone else
  // put there is not written to.
  UniqueFd file(openat(directory.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSharedMode));
  if (file) fchmod(file.get(), kSharedMode);
  return file;
}

}  // namespace

std::string UnreachableRadiFile::path() const { return directory_ + "/" + kFileName; }

std::vector<uint64_t> UnreachableRadiFile::Read(std::string_view clusterName) const {
  const UniqueFd directory = OpenDirectory(directory_);
  if (!directory) return {};
  // The lines and fields below are views into this string, so it has to outlive them.
  const std::string text = ReadList(directory);
  for (const std::string_view line : SplitWords(text, "\n")) {
    const std::vector<std::string_view> fields = SplitWords(line, " ");
    if (IsLineOf(fields, clusterName)) {
      return AddressesAmong(std::span(fields).subspan(1));
    }
  }
  return {};
}

void UnreachableRadiFile::Write(std::string_view clusterName,
                                std::span<const uint64_t> addresses) const {
  const std::string tempName = StringPrintf("%s.%d.%d", kFileName, getuid(), getpid());
  const std::string tempPath = directory_ + "/" + tempName;
  MutexLock lock(writerMutex);

  UniqueFd directory = OpenDirectory(directory_);
  if (!directory) {
    TRACE(Cidcache, Debug, "Could not open file to persist active radi information, creating %s",
          tempPath);
    directory = MakeDirectory(directory_);
  }
  const UniqueFd temp = directory ? CreateAfresh(directory, tempName) : UniqueFd();
  if (!temp) {
    TRACE(Cidcache, Debug, "Persisting failed as temporary file creation failed with err %d",
          errno);
    return;
  }

  const std::string text =
      LinesOfOtherClusters(ReadList(directory), clusterName) + FormatLine(clusterName, addresses);
  // A short write counts as a failure too, so that a truncated list is not renamed into place.
  if (write(temp.get(), text.data(), text.size()) != std::ssize(text)) {
    TRACE(Cidcache, Debug, "Failed to write active radi information in %s", tempPath);
  } else if (renameat(directory.get(), tempName.c_str(), directory.get(), kFileName) != 0) {
    TRACE(Cidcache, Debug,
          "Could persist the active radi information as rename %s to %s failed with error %d",
          tempPath, path(), errno);
  } else {
    // The rename has used up the temporary name; the two failures above fall through to the unlink
    // instead.
    return;
  }
  unlinkat(directory.get(), tempName.c_str(), 0);
}

}  // namespace vesk::fs

/*
 * Turns the path forms of C callers into plain absolute paths and keeps one working directory for
 * the whole process. parsePath cuts a URI down to its path and MakeAbsolute puts the working
 * directory before a relative one. setWorkingDirectory chains the two, fills in the user name and
 * stores the result under a mutex, so relative paths resolved later depend on what it stored last.
 */
#include "api/posix/path_names.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "api/boundary.h"
#include "base/mutex.h"
#include "base/no_destructor.h"
#include "base/text.h"
#include "client/tulm_client.h"
#include "client/user_database.h"
#include "namespace/paths.h"
#include "trace/trace.h"

namespace vesk::fs::posix {
namespace {

constexpr std::string_view kShortUriPrefix = "veskfs:";
constexpr std::string_view kUserVariable = "$USERNAME";

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Looked up once, at the first call, and kept until the process ends, so a later change of the
// real user does not show.
const std::string& globalUsername() {
  static const NoDestructor<std::string> name(GetUserName(static_cast<int>(getuid())));
  return *name;
}

std::string WithUserName(std::string path) {
  const std::string& name = globalUsername();
  // The search resumes behind the inserted name, so a name that itself contains the variable
  // cannot make the loop run for ever.
  for (size_t at = 0; (at = path.find(kUserVariable, at)) != path.npos; at += name.size()) {
    path.replace(at, kUserVariable.size(), name);
  }
  return path;
}

struct WorkingDirectory {
  Mutex mutex;  // A leaf.
  std::string workingDir GUARDED_BY(mutex) = WithUserName("/user/$USERNAME");
};

WorkingDirectory& TheWorkingDirectory() {
  static NoDestructor<WorkingDirectory> directory;
  return *directory;
}

int RefuseEmptyPath() {
  TRACE(LibHdfsApiSupport, Err, "NULL or Invalid path");
  return ErrnoResult(EINVAL);
}

}  // namespace

int RefuseLongPath(size_t length) {
  TRACE(LibHdfsApiSupport, Err,
        "A path of %lld characters is refused with ENAMETOOLONG: made absolute, a path has at most "
        "%lld",
        length, kMaxPathLength);
  return ENAMETOOLONG;
}

const char* parsePath(const char* uri) {
  if (*uri == '/') return uri;
  if (StartsWithIgnoringCase(uri, TulmClient::kUriPrefix)) {
    return strchr(uri + TulmClient::kUriPrefix.size(), '/');
  }
  if (StartsWithIgnoringCase(uri, kShortUriPrefix)) return uri + kShortUriPrefix.size();
  return strstr(uri, "://") != nullptr ? nullptr : uri;
}

int normalize(std::string* str) {
  if (str == nullptr || str->empty()) return RefuseEmptyPath();
  const auto bothSlashes = [](char a, char b) { return a == '/' && b == '/'; };
  // For example, "//a///b/" becomes "/a/b/" here and "/a/b" below, where the size test keeps a
  // lone "/".
  str->erase(std::unique(str->begin(), str->end(), bothSlashes), str->end());
  if (str->size() > 1 && str->back() == '/') str->pop_back();
  return 0;
}

int setWorkingDirectory(const char* path) {
  if (!IsText(path)) return RefuseEmptyPath();
  TRACE(LibHdfsApiSupport, Debug, "-- Enter setWorkingDirectory -- origpath: %s", path);
  const char* parsed = parsePath(path);
  if (!IsText(parsed)) return ErrnoResult(EINVAL);

  TRACE(LibHdfsApiSupport, Debug, "-- setWorkingDirectory -- origpath: %s, adjustedpath #1: %s",
        path, parsed);
  std::string absolute;
  if (int err = MakeAbsolute(parsed, &absolute)) return ErrnoResult(err);
  TRACE(LibHdfsApiSupport, Debug, "-- setWorkingDirectory -- origpath: %s, adjustedpath #2: %s",
        path, absolute);
  absolute = WithUserName(std::move(absolute));
  // Checked a second time because the user name may be longer than the nine characters of
  // "$USERNAME" that it replaces.
  if (absolute.size() > kMaxPathLength) return ErrnoResult(RefuseLongPath(absolute.size()));

  TRACE(LibHdfsApiSupport, Debug, "-- Exit setWorkingDirectory -- origpath: %s, workingDir: %s",
        path, absolute);
  WorkingDirectory& directory = TheWorkingDirectory();
  MutexLock lock(directory.mutex);
  directory.workingDir = std::move(absolute);
  return 0;
}

std::string getWorkingDirectory() {
  WorkingDirectory& directory = TheWorkingDirectory();
  MutexLock lock(directory.mutex);
  return directory.workingDir;
}

// Takes the working directory's mutex for a relative path, so a caller must not hold it.
int MakeAbsolute(std::string_view path, std::string* absolute) {
  *absolute = path.starts_with('/') ? std::string(path) : JoinPath(getWorkingDirectory(), path);
  return absolute->size() > kMaxPathLength ? RefuseLongPath(absolute->size()) : 0;
}

}  // namespace vesk::fs::posix

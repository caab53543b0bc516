// What everybody who works with paths of the cluster file system needs.
#pragma once

#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vesk::fs {

class TulmClient;
enum FileType : int;

// With its terminator a path fills at most 4096 bytes.
inline constexpr size_t kMaxPathLength = 4095;

// The two sides of a path's last "/". The parent of "/name" is empty, which every operation takes
// for the root; so is that of a path without any "/".
struct PathParts {
  std::string_view parent;
  std::string_view name;
};
PathParts SplitPath(std::string_view path);

// Adds "/" and `name`, unless the path has its "/" already.
void AppendToPath(std::string* path, std::string_view name);
std::string JoinPath(std::string_view directory, std::string_view name);

// For an operation on the parent of `name` that ended with `err`: if it left the cluster, makes
// `*trailpath` (may be null) lead on to `name`. Returns `err`.
int ExtendTrail(int err, std::string* trailpath, std::string_view name);

// What an error line calls an object of that type: "regular file", "directory", ... "unknown".
const char* FileTypeName(FileType type);

// Whether an operation on a fid may have failed just because the fid came from the path cache.
inline bool IsStaleError(int err) { return err == ENOENT || err == ESTALE; }

// Grants one operation a single further round with a fresh path walk:
//
//   StalePathRetry retry(client);
//   do {
//     if (int err = client->LookupFid(path, &fid, {})) return err;
//     err = client->RemoveXAttr(fid, name);
//   } while (retry.After(err, {path}));
class StalePathRetry {
 public:
  explicit StalePathRetry(TulmClient* client) : client_(client) {}

  // True for the first stale error, once `paths` have been dropped from the path cache.
  bool After(int err, std::initializer_list<std::string_view> paths);
  // The same after a call on one extended attribute. There ENOENT may only mean that the attribute
  // is missing, so the path is dropped but the inode, which may be open, is left alone.
  bool AfterXAttrCall(int err, std::string_view path);

 private:
  TulmClient* const client_;
  bool retried_ = false;
};

}  // namespace vesk::fs

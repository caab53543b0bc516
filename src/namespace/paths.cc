#include "namespace/paths.h"

#include <utility>

#include "base/errors.h"
#include "client/fid_cache.h"
#include "client/inode_table.h"
#include "client/tulm_client.h"
#include "common.pb.h"

namespace vesk::fs {

PathParts SplitPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {.parent = "", .name = path};
  return {.parent = path.substr(0, slash), .name = path.substr(slash + 1)};
}

void AppendToPath(std::string* path, std::string_view name) {
  if (!path->ends_with('/')) path->push_back('/');
  path->append(name);
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path = directory;
  AppendToPath(&path, name);
  return path;
}

int ExtendTrail(int err, std::string* trailpath, std::string_view name) {
  if (err == kErrCrossClusterSymlink && trailpath != nullptr) AppendToPath(trailpath, name);
  return err;
}

const char* FileTypeName(FileType type) {
  switch (type) {
    case FTRegular:
      return "regular file";
    case FTDirectory:
      return "directory";
    case FTSymlink:
      return "symbolic link";
    case FTVolLink:
      return "volume link";
    case FTKvstore:
      return "kvstore file";
    default:
      return "unknown";
  }
}

bool StalePathRetry::After(int err, std::initializer_list<std::string_view> paths) {
  if (!IsStaleError(err) || std::exchange(retried_, true)) return false;
  for (const std::string_view path : paths) client_->DeletePathFromCache(path);
  return true;
}

bool StalePathRetry::AfterXAttrCall(int err, std::string_view path) {
  if (err != ENOENT) return After(err, {path});
  if (std::exchange(retried_, true)) return false;
  Fid fid;
  client_->fidCache().DeleteFidCacheEntry(path, &fid);
  return true;
}

void TulmClient::DeletePathFromCache(std::string_view path) {
  Fid fid;
  if (fidCache_->DeleteFidCacheEntry(path, &fid)) {
    itab_->Invalidate(fid, /*force=*/true);
  }
}

}  // namespace vesk::fs

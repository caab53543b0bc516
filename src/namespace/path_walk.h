#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "client/fid.h"
#include "client/file_attr.h"
#include "fileserver.pb.h"
#include "namespace/options.h"

namespace vesk::fs {

class TulmClient;

// One walk along a path, without a look into the path cache. Each pass has a file server resolve as
// many components as it can; the walk carries on across whatever stopped it: a symbolic link, a
// volume link, or a directory in another container.
//
// Lives on the stack of one operation. Those that need only the result call TulmClient::LookupFid.
class PathWalk {
 public:
  // Where a walk has run into a name that does not exist.
  struct Gap {
    Fid directory;     // The last one that exists.
    std::string path;  // Its path, with the targets of symbolic links put in.
    std::span<const std::string_view> missing;  // Never empty; valid as long as the walk.
  };

  PathWalk(TulmClient* client, const LookupOptions& options) : client_(client), options_(options) {}
  PathWalk(const PathWalk&) = delete;
  PathWalk& operator=(const PathWalk&) = delete;

  // Call once.
  [[nodiscard]] int Run(std::string_view path, Fid* returnFid);

  // After a success: whether the last component of the given path is a symbolic link. Such a path
  // stays out of the path cache, since it has two fids.
  bool endsInSymlink() const { return endsInSymlink_; }

  // After a success: the path that the last pass resolved, with the targets of symbolic links put
  // in, and the second of the wall clock at which the walk began. Every right along that path was
  // checked after that second, and none since.
  const std::string& resolvedPath() const { return path_; }
  uint64_t startedAt() const { return startedAt_; }

  // After ENOENT: nothing when it is not a component that is missing, but a volume or a container.
  std::optional<Gap> FindGap() const;

 private:
  int StartAt(const Fid& directory, std::string path);
  void GetPathComponents();
  void InitWithUnresolvedPath();
  int SendPass();
  int ActOnPass();
  int ProcessSymLinkInResponse(const PathWalkComponentResult& link);
  int ProcessVolLinkInResponse(const PathWalkComponentResult& link);
  int RestartAtTarget(std::string target);
  int AddTrailPath(std::string target) const;
  std::string WithUnresolvedPath(std::string target) const;
  void Arrive(const PathWalkComponentResult& result);

  std::span<const std::string_view> unresolved() const {
    return std::span(components_).subspan(numResolved_);
  }

  TulmClient* const client_;
  const LookupOptions options_;

  std::string path_;                          // Rewritten at each symbolic link.
  std::vector<std::string_view> components_;  // Of `path_`.
  size_t numResolved_ = 0;
  Fid directory_;  // Where the current pass starts.

  PathWalkPlusRequest request_;
  PathWalkPlusResponse response_;
  MonotonicClock::time_point askedAt_;

  uint32_t numSymlinks_ = 0;
  uint32_t numVollinks_ = 0;
  uint32_t numCompRcvd_ = 0;
  bool endsInSymlink_ = false;
  std::optional<TulmClntVolAttr> volAttr_;
  std::optional<Fid> found_;
  uint64_t startedAt_ = 0;
};

}  // namespace vesk::fs

#pragma once

#include <optional>
#include <span>
#include <vector>

#include "rowformat/field_path.h"

namespace vesk::fs {

// A path of a projection, split into segments as far as it is well-formed and not too deep.
struct ProjectedPath {
  explicit ProjectedPath(StringRef text);

  StringRef text;
  std::vector<PathSegment> segments;
};

// The paths of a projection that reach one level of a document: a view, cheap to copy.
class Projection {
 public:
  // Neighbouring paths that go through the same field of the level.
  struct Group;

  // Takes everything.
  Projection() = default;
  explicit Projection(std::span<const ProjectedPath> paths, size_t depth = 0)
      : paths_(paths), depth_(depth) {}

  bool empty() const { return paths_.empty(); }

  // Removes the first group; gives nothing when its path is malformed at this level.
  std::optional<Group> TakeGroup();

 private:
  std::span<const ProjectedPath> paths_;
  size_t depth_ = 0;
};

struct Projection::Group {
  PathSegment segment;
  Projection below;  // Empty when the paths end with the segment.
};

}  // namespace vesk::fs

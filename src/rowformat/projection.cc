/*
 * Splits projection paths into segments once, then hands them out one document level at a time.
 * TakeGroup needs at least one path left, so callers test empty() first. Only neighbours are
 * grouped, so paths through the same field must be adjacent.
 */
#include "rowformat/projection.h"

#include <algorithm>
#include <string>

#include "rowformat/diagnostics.h"
#include "rowformat/document.h"

namespace vesk::fs {

ProjectedPath::ProjectedPath(StringRef text) : text(text) {
  JsonFieldNameParser parser(text);
  for (PathSegment segment; parser.GetNextField(&segment) == 0;) {
    segments.push_back(segment);
    if (segment.isLast() || segments.size() > kMaxDocumentDepth) break;
  }
}

std::optional<Projection::Group> Projection::TakeGroup() {
  const ProjectedPath& first = paths_.front();
  // The path is not removed here, so another call would meet it again.
  if (depth_ >= first.segments.size()) {
    if (enableReducerTraces) PrintLine("Invalid field %s", std::string(first.text).c_str());
    return std::nullopt;
  }
  const PathSegment segment = first.segments[depth_];
  const auto end = std::ranges::find_if_not(paths_, [&](const ProjectedPath& path) {
    return depth_ < path.segments.size() && path.segments[depth_] == segment;
  });
  // At depth 0, the paths a-b, a-c and d give the group a, with the first two at depth 1, and
  // leave d.
  const Projection below({paths_.begin(), end}, depth_ + 1);
  paths_ = {end, paths_.end()};
  // A path that ends here asks for the whole field, hence the empty projection, which takes
  // everything.
  return Group{segment, segment.isLast() ? Projection() : below};
}

}  // namespace vesk::fs

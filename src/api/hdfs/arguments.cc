/*
 * Turns failed argument checks into a trace line and EINVAL, and resolves a caller's path by
 * checking it, parsing it and making it absolute.
 */
#include "api/hdfs/arguments.h"

#include "api/posix/path_names.h"
#include "trace/trace.h"

namespace vesk::fs {

int BadArgument(const char* text) {
  TRACE(LibHdfsApi, Err, "%s", text);
  return EINVAL;
}

int ResolvePath(const char* path, std::string* resolved) {
  if (!IsText(path)) return BadArgument("NULL or Invalid path");
  const char* parsed = posix::parsePath(path);
  if (!IsText(parsed)) return BadArgument("Failed to parse uri");
  return posix::MakeAbsolute(parsed, resolved);
}

}  // namespace vesk::fs

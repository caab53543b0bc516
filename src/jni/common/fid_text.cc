#include "jni/common/fid_text.h"

#include <cerrno>
#include <cstdio>

#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// Java has no unsigned int, so a number may also come as its negative twin, which "%u" accepts.
bool ParseFid(const char* text, Fid* fid) {
  Fid parsed;
  if (sscanf(text, "%u.%u.%u", &parsed.cid, &parsed.cinum, &parsed.uniq) != 3) return false;
  *fid = parsed;
  return true;
}

}  // namespace

bool getFidFromName(const std::string& path, Fid* fid) {
  return path.starts_with(VeskFidPrefix) && ParseFid(path.c_str() + VeskFidPrefix.size(), fid);
}

int createFidFromStr(const std::string& name, Fid* f) {
  if (ParseFid(name.c_str(), f)) return 0;
  TRACE(JniCommon, Err, "Could not parse fid %s", name);
  return EINVAL;
}

}  // namespace vesk::fs::jni

// Changing the owner, the mode and the times of a path.

#include <sys/stat.h>

#include "api/hdfs/arguments.h"
#include "api/posix/path_operations.h"
#include "base/time_units.h"
#include "client/file_attr.h"
#include "client/user_database.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

using enum TulmClntFileAttr::BitMask;

// An id with this value stays out of the mask in hdfsChown2, which lets hdfsChown pass on an owner
// or group that the caller left null.
constexpr int kUnchangedId = -1;

bool IsStorableMillis(int64_t millis) {
  // The sign is tested on the milliseconds because division truncates toward zero: -999 ms would
  // become second 0 and pass as storable.
  return millis >= 0 && IsStorableSecond(millis / kMillisPerSecond);
}

// A time that a file cannot hold: before 1970, or past the seconds of 32 bits.
int RefuseTime(const char* call, const char* path, int64_t time, const char* unit) {
  TRACE(LibHdfsApi, Err, "%s of %s: the time %lld %s is refused: it is 1970 to 2106", call, path,
        time, unit);
  return ErrnoResult(EINVAL);
}

// Refuses to change nothing.
int Change(hdfsFS fs, const char* path, const TulmClntFileAttr& changes,
           const char* call = __builtin_FUNCTION()) {
  return WithPath(
      fs, path,
      [&](TulmClient* client, const std::string& resolved) {
        // An empty mask is refused only here, after the handle and the path have been checked, so
        // their errors take precedence over this EINVAL.
        if (changes.mask != 0) return posix::setattr(client, resolved, changes);
        TRACE(LibHdfsApi, Err, "%s of %s changes nothing, and is refused", call, resolved);
        return EINVAL;
      },
      call);
}

}  // namespace

extern "C" {

int hdfsChown(hdfsFS fs, const char* path, const char* owner, const char* group) {
  int uid = kUnchangedId;
  int gid = kUnchangedId;
  // Both names are looked up before anything is changed, so an unknown group does not leave a new
  // owner behind. If both names are null, the ids stay at -1 and Change refuses the call.
  const int result = WithClient(fs, [&](TulmClient*) {
    if (int err = owner != nullptr ? GetUid(owner, &uid) : 0) return err;
    return group != nullptr ? GetGid(group, &gid) : 0;
  });
  return result == 0 ? hdfsChown2(fs, path, uid, gid) : result;
}

int hdfsChmod(hdfsFS fs, const char* path, short mode) {
  // The st_mode of a regular file is negative as a short, and is welcome all the same.
  const auto bits = static_cast<uint16_t>(mode);
  // The mode 0100644 is 33188, or -32348 as a short; its type bits say regular file, so it passes
  // and is stored as 0644. A mode of -1 has all type bits set and is refused.
  if (mode < 0 && !S_ISREG(bits)) {
    TRACE(LibHdfsApi, Err, "hdfsChmod of %s: the mode 0%o is refused: give the permission bits",
          path, bits);
    return ErrnoResult(EINVAL);
  }
  return Change(fs, path, {.mask = AttrMaskMode, .mode = bits & ALLPERMS});
}

int hdfsUtime(hdfsFS fs, const char* path, tTime mtime, tTime atime) {
  for (const tTime time : {mtime, atime}) {
    // Checked in seconds, before the multiplication below, so that a huge time is refused here and
    // cannot overflow the product.
    if (!IsStorableSecond(time)) return RefuseTime("hdfsUtime", path, time, "s");
  }
  return hdfsUtimeMillis(fs, path, mtime * kMillisPerSecond, atime * kMillisPerSecond);
}

int hdfsSetReplication(hdfsFS, const char*, int16_t) {
  TRACE(LibHdfsApi, Err,
        "Vesk-FS does not allow setting replication on a file.         Please use `duvedad volume "
        "modify` to set replication on a volume");
  return ErrnoResult(EOPNOTSUPP);
}

}  // extern "C"

}  // namespace vesk::fs

// ---- With C++ linkage, and so in the global namespace ----

int hdfsChown2(hdfsFS fs, const char* path, int uid, int gid) {
  using namespace vesk::fs;
  const int mask =
      (uid != kUnchangedId ? AttrMaskUid : 0) | (gid != kUnchangedId ? AttrMaskGid : 0);
  return Change(fs, path, {.mask = mask, .uid = uid, .gid = gid});
}

int hdfsUtimeMillis(hdfsFS fs, const char* path, int64_t mtime, int64_t atime) {
  using namespace vesk::fs;
  for (const int64_t time : {mtime, atime}) {
    if (!IsStorableMillis(time)) return RefuseTime("hdfsUtimeMillis", path, time, "ms");
  }
  // A time of 0 passes the check but stays out of the mask, so that time is left as it is. With
  // mtime 5000 and atime 0 only the modification time is set; with both 0 Change answers EINVAL.
  return Change(fs, path,
                {.mask = (mtime != 0 ? AttrMaskMtime : 0) | (atime != 0 ? AttrMaskAtime : 0),
                 .mtime = static_cast<uint64_t>(mtime),
                 .atime = static_cast<uint64_t>(atime)});
}

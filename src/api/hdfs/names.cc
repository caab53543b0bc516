// Finding, making, listing, renaming and removing paths.

#include <sys/stat.h>

#include <utility>

#include "api/hdfs/arguments.h"
#include "api/posix/bootstrap.h"
#include "api/posix/options.h"
#include "api/posix/path_names.h"
#include "api/posix/path_operations.h"
#include "client/tulm_client.h"
#include "cluster/client_conf.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// For the calls with two paths, which take no URIs.
int WithPaths(hdfsFS fs, const char* oldPath, const char* newPath,
              int (*operation)(TulmClient*, std::string_view srcp, std::string_view dstp),
              const char* call = __builtin_FUNCTION()) {
  // Runs `operation` on both paths once they are absolute. `call` is passed on so that refusals
  // name the entry point, such as hdfsRename, and not this helper.
  return WithClient(
      fs,
      [&](TulmClient* client) {
        if (!IsText(oldPath) || !IsText(newPath)) {
          return BadArgument("Either oldPath or newPath is invalid");
        }
        std::string srcp;
        std::string dstp;
        // Both paths are resolved before the operation starts, so a bad second path fails with
        // nothing changed.
        if (int err = posix::MakeAbsolute(oldPath, &srcp)) return err;
        if (int err = posix::MakeAbsolute(newPath, &dstp)) return err;
        return operation(client, srcp, dstp);
      },
      call);
}

// No other library is shipped to do it, so the line says what does.
int Unsupported(const char* call, const char* instead) {
  TRACE(LibHdfsApi, Err, "%s is not supported by libDuveDadent: %s", call, instead);
  return ErrnoResult(EOPNOTSUPP);
}

}  // namespace

extern "C" {

// Keeps two kinds of failure apart: a refused handle or path returns with the errno that WithPath
// left, while a failed lookup returns -1 with errno as it was before the call.
int hdfsExistsCommon(hdfsFS fs, const char* path, bool skipCache) {
  const int errnoBefore = errno;
  int lookupErr = 0;
  const int result = WithPath(fs, path, [&](TulmClient* client, const std::string& resolved) {
    Fid fid;
    // The error is stored outside the lambda rather than returned, so that WithPath does not take
    // a path that is not there for a failed call.
    lookupErr =
        skipCache ? client->DoPathWalk(resolved, &fid, {}) : posix::lookupattr(client, resolved);
    return 0;
  });
  if (result != 0) return result;
  // Undoes whatever the lookup did to errno, on success as well as on failure.
  errno = errnoBefore;
  return lookupErr == 0 ? 0 : -1;
}

int hdfsExists(hdfsFS fs, const char* path) {
  return hdfsExistsCommon(fs, path, /*skipCache=*/false);
}

int hdfsExists2(hdfsFS fs, const char* path) {
  return hdfsExistsCommon(fs, path, /*skipCache=*/true);
}

// The path is taken as a mutable string because it is normalized in place before the directories
// are made. `mode` is used as given; hdfsCreateDirectory2 is where the default is worked out.
int hdfsCreateDirectoryInternal(hdfsFS fs, const char* path, int* nameSizeInBytes, int mode) {
  return WithPath(fs, path, [&](TulmClient* client, std::string& resolved) {
    posix::normalize(&resolved);
    const FCClusterConfParser& conf = *posix::ccp();
    uint64_t nameSize = 0;
    // The chunk size is always filled in, but the mask marks it as set only if the configuration
    // really names one.
    const int err = posix::mkdirs(
        client, resolved,
        {.mask = conf.chunkSizePresentInConf ? TulmClntFileAttr::AttrMaskChunkSize : 0,
         .mode = mode,
         .chunkSize = conf.chunkSize,
         .nameSizeInBytes = nameSizeInBytes != nullptr ? &nameSize : nullptr});
    // Reported before the error is returned, so after a failure the caller's number is still
    // written, from a `nameSize` that began at 0.
    Report(ClampToInt(nameSize), nameSizeInBytes);
    return err;
  });
}

int hdfsCreateDirectory(hdfsFS fs, const char* path) {
  return hdfsCreateDirectory2(fs, path, nullptr);
}

int hdfsCreateDirectory2(hdfsFS fs, const char* path, int* nameSizeInBytes) {
  return hdfsCreateDirectoryInternal(fs, path, nameSizeInBytes,
                                     posix::getModeBits(ACCESSPERMS).mode);
}

// The result of WithPath is not used; a failure shows as a null list with a count of 0.
hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries) {
  posix::FileInfos records;
  WithPath(fs, path, [&](TulmClient* client, const std::string& resolved) {
    if (numEntries == nullptr) return BadArgument("NULL buffer");
    return posix::readdirplus(client, resolved, {}, /*needSlashVesk=*/false, &records);
  });
  // Must be counted before HandOut, which takes the records out of `records`.
  const auto count = static_cast<int>(posix::FileInfoCount(records.get()));
  hdfsFileInfo* list = HandOut(records, kFileInfoHandle);
  // If the list could not be registered, HandOut has freed it, so the count must be 0 and not the
  // number that was read.
  Report(list != nullptr ? count : 0, numEntries);
  return list;
}

// The single record is a handle of the same kind as a directory list, so hdfsFreeFileInfo frees it
// too, with a count of 1.
hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path) {
  posix::FileInfos record;
  WithPath(fs, path, [&](TulmClient* client, const std::string& resolved) {
    return posix::getattr(client, resolved, /*needSlashVesk=*/false, &record);
  });
  return HandOut(record, kFileInfoHandle);
}

// The records are freed as they were handed out: a count that differs is the caller's slip, and
// would free too few, or more than there are.
void hdfsFreeFileInfo(hdfsFileInfo* hdfsInfo, int numEntries) {
  if (hdfsInfo == nullptr) {
    errno = BadArgument("NULL hdfsInfo");
  } else if (numEntries < 0) {
    // Only negative counts are refused, and the list then stays live. A count of 0 goes on and,
    // for a list of 3, gives the warning below while all 3 are freed.
    errno = BadArgument("numEntries should be greater than 0");
  } else if (int err = TakeBack(hdfsInfo, kFileInfoHandle, __func__, Module::LibHdfsApi)) {
    errno = err;
  } else {
    // Takes ownership back once TakeBack has ended the handle; the records are freed when this
    // goes out of scope, after they have been counted.
    const posix::FileInfos records(hdfsInfo);
    const size_t count = posix::FileInfoCount(hdfsInfo);
    // Compares the int with the size_t by value, without the sign conversion that `!=` would
    // bring.
    if (std::cmp_not_equal(numEntries, count)) {
      TRACE(LibHdfsApi, Warn,
            "hdfsFreeFileInfo: %d records given back of a list of %zu; all %zu freed", numEntries,
            count, count);
    }
  }
}

int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath) {
  return WithPaths(fs, oldPath, newPath, posix::rename);
}

int hdfsDelete(hdfsFS fs, const char* path, int recursive) {
  return WithPath(fs, path, [&](TulmClient* client, std::string& resolved) {
    // Drops one trailing slash, so that "/a/b/" is removed as "/a/b".
    if (resolved.ends_with('/')) resolved.pop_back();
    // Any `recursive` other than 0 counts as true.
    return posix::remove(client, resolved, recursive != 0);
  });
}

// The arguments are not looked at, so even null handles get -1 with errno EOPNOTSUPP.
int hdfsCopy(hdfsFS, const char*, hdfsFS, const char*) {
  return Unsupported("hdfsCopy", "read the file and write its bytes to the copy");
}

int hdfsMove(hdfsFS, const char*, hdfsFS, const char*) {
  return Unsupported("hdfsMove", "hdfsRename moves a path within a cluster");
}

}  // extern "C"

}  // namespace vesk::fs

// ---- With C++ linkage, and so in the global namespace ----

int hdfsCreateHardlink(hdfsFS fs, const char* oldPath, const char* newPath) {
  using namespace vesk::fs;
  // Checks and resolves its paths just as hdfsRename does; only the operation differs.
  return WithPaths(fs, oldPath, newPath, posix::createHardlink);
}

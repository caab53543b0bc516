// Where files lie, and how much room there is.

#include <cstring>
#include <string_view>

#include "api/hdfs/arguments.h"
#include "api/posix/path_names.h"
#include "api/posix/path_operations.h"
#include "client/tulm_client.h"
#include "location/cid_cache.h"
#include "namespace/paths.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr tOffset kDefaultBlockSize = 256 << 20;

// `ask(CidCache&, uint64_t*)` leaves a figure that the RADI does not give as it is.
template <typename Ask>
tOffset DiskFigure(hdfsFS fs, Ask ask, const char* call = __builtin_FUNCTION()) {
  constexpr uint64_t kUnknown = UINT64_MAX;
  uint64_t bytes = kUnknown;
  const int result = WithClient(
      fs,
      [&](TulmClient* client) {
        const int err = ask(client->cidCache(), &bytes);
        return err == 0 && bytes == kUnknown ? ENODATA : err;
      },
      call);
  return result == 0 ? static_cast<tOffset>(bytes) : -1;
}

}  // namespace

extern "C" {

char*** hdfsGetHosts(hdfsFS fs, const char* path, tOffset start, tOffset length) {
  posix::BlockHosts hosts;
  const int result = WithPath(fs, path, [&](TulmClient* client, const std::string& resolved) {
    if (start < 0) return BadArgument("start offset cannot be negative");
    if (length < 0) return BadArgument("length cannot be negative");
    return posix::getBlockInfo(client, resolved, start, length, /*usePrimaryFid=*/false, &hosts);
  });
  if (result == 0 && hosts == nullptr) errno = 0;
  return HandOut(hosts, kBlockHostsHandle);
}

void hdfsFreeHosts(char*** blockHosts) {
  if (blockHosts != nullptr) {
    if (int err = TakeBack(blockHosts, kBlockHostsHandle, __func__, Module::LibHdfsApi)) {
      errno = err;
      return;
    }
  }
  posix::freeHosts(blockHosts);
}

tOffset hdfsGetDefaultBlockSize(hdfsFS fs) {
  return WithClient(fs, [](TulmClient*) { return 0; }) == 0 ? kDefaultBlockSize : -1;
}

tOffset hdfsGetDefaultBlockSizeAtPath(hdfsFS fs, const char* path) {
  tOffset blockSize = kDefaultBlockSize;
  const int result = WithClient(fs, [&](TulmClient*) {
    if (path == nullptr) return BadArgument("NULL path");
    if (*path == '\0') return BadArgument("empty path");
    if (strlen(path) > kMaxPathLength) return posix::RefuseLongPath(strlen(path));
    for (std::string_view left = path; !left.empty(); left = SplitPath(left).parent) {
      hdfsFileInfo* record = hdfsGetPathInfo(fs, std::string(left).c_str());
      if (record == nullptr) continue;
      blockSize = record->mBlockSize;
      hdfsFreeFileInfo(record, 1);
      break;
    }
    return 0;
  });
  return result == 0 ? blockSize : -1;
}

tOffset hdfsGetCapacity(hdfsFS fs) {
  return DiskFigure(
      fs, [](CidCache& cache, uint64_t* bytes) { return cache.getDiskStatus(bytes, nullptr); });
}

tOffset hdfsGetUsed(hdfsFS fs) {
  return DiskFigure(
      fs, [](CidCache& cache, uint64_t* bytes) { return cache.getDiskStatus(nullptr, bytes); });
}

int hdfsGetNameContainerSizeBytes(hdfsFS fs, const char* path) {
  int nameSize = -1;
  WithPath(fs, path, [&](TulmClient* client, const std::string& resolved) {
    TRACE(LibHdfsApi, Debug, " -- Enter libhdfs hdfsGetNameContainerSizeBytes, path = %s", path);
    nameSize = ClampToInt(posix::getNameContainerSize(client, resolved));
    TRACE(LibHdfsApi, Debug,
          " -- Exit libhdfs hdfsGetNameContainerSizeBytes, path = %s, nameSize = %d", path,
          nameSize);
    return 0;
  });
  return nameSize;
}

}  // extern "C"

}  // namespace vesk::fs

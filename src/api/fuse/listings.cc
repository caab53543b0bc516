// Directory listings into the daemon's buffers, in both families. The servers' limit for a page
// counts bytes on the wire, so a page may hold more entries than a buffer of that size does.

#include <climits>
#include <cstring>
#include <span>
#include <vector>

#include "api/fuse/call.h"
#include "api/fuse/conversions.h"
#include "api/fuse/path_family.h"
#include "api/posix/path_operations.h"
#include "base/errors.h"
#include "client/tulm_client.h"
#include "namespace/options.h"

namespace vesk::fs {
namespace {

using Entries = std::vector<TulmClntFileAttr>;

// The daemon's buffer is one of characters, and so may have any alignment.
template <typename T>
void StoreUnaligned(void* place, const T& value) {
  memcpy(place, &value, sizeof(value));
}

// Nothing for an entry without an inode number.
std::optional<read_dir_entry> ToRecord(const TulmClntFileAttr& entry) {
  read_dir_entry record{.offset = entry.offset};
  if (fuseCreateStatFileInfo(&entry, &record.stbuf) != 0) {
    TRACE(LibHdfsApiSupport, Err, "readdirplus failed, could not fill the stat object for %s",
          entry.name);
    return std::nullopt;
  }
  record.namelen = static_cast<int>(entry.name.copy(record.filename, NAME_MAX));
  return record;
}

int ListAsRecords(TulmClient& client, const Fid& directory, ReaddirOptions options,
                  std::span<char> buffer, int* count) {
  // A page all of whose entries are left out must not pass for the end of the directory.
  while (*count == 0) {
    Entries entries;
    if (int err = client.Readdir(directory, {}, &entries, options)) {
      TRACE(LibHdfsApiSupport, Err,
            "readdirplus failed with error = %s(%lld) for dir %llu.%llu.%llu", STRERROR(err), err,
            FID_ARGS(directory));
      return err;
    }
    if (entries.empty()) break;

    for (const TulmClntFileAttr& entry : entries) {
      if (buffer.size() < sizeof(read_dir_entry)) return *count > 0 ? 0 : EINVAL;
      if (const std::optional<read_dir_entry> record = ToRecord(entry)) {
        StoreUnaligned(buffer.data(), *record);
        buffer = buffer.subspan(sizeof(*record));
        ++*count;
      }
    }
    if (entries.back().offset == options.page->inCookie) break;
    options.page->inCookie = entries.back().offset;
  }
  return 0;
}

// The number of entries that have found room in all three regions.
int FillRegions(TulmClient* client, const Entries& entries, char* buf, size_t regionSize) {
  char* const namesEnd = buf + 2 * regionSize;
  char* names = buf + regionSize;
  auto* cookies = reinterpret_cast<uint64_t*>(namesEnd);
  auto* stats = reinterpret_cast<struct stat*>(buf);
  // A cookie is smaller than a stat, so its region never fills first.
  const size_t room = regionSize / sizeof(struct stat);

  size_t count = 0;
  for (const TulmClntFileAttr& entry : entries) {
    const size_t withLengthAndNul = entry.name.size() + 2;
    if (count == room || withLengthAndNul > static_cast<size_t>(namesEnd - names)) break;
    fillFileInfo(client, entry.name.c_str(), &entry, stats + count++, &names, &cookies);
  }
  return static_cast<int>(count);
}

}  // namespace

extern "C" {

hdfsFileInfo* readdir_ll(hdfsFS fs, fuse_fid* dFid, bool showVols, bool /*needSlashVesk*/,
                         bool showHidden, int* numEntries, int* perr, uint64_t offset,
                         bool needsChildAttrs, char* buf, uint32_t bufsize) {
  int count = 0;
  const int code =
      FidCall(__func__, fs)
          .On(dFid)
          .Needs(buf && bufsize > 0, "NULL buffer")
          .Code([&](TulmClient& client) {
            const ReaddirOptions options{.showVols = showVols,
                                         .showHidden = showHidden,
                                         .dontCacheFids = true,
                                         .needsChildAttrs = needsChildAttrs,
                                         .page = {{offset, bufsize}}};
            return ListAsRecords(client, ToFid(*dFid), options, {buf, bufsize}, &count);
          });
  Report(count, numEntries);
  Report(code, perr);
  return nullptr;
}

int fillFileInfo(TulmClient*, const char* name, const TulmClntFileAttr* fattr, struct stat* stbuf,
                 char** fileName, uint64_t** offsets) {
  struct stat attributes = {};
  fuseCreateStatFileInfo(fattr, &attributes);
  StoreUnaligned(stbuf, attributes);

  const size_t length = strnlen(name, NAME_MAX);
  char* place = *fileName;
  *place++ = static_cast<char>(length);
  place = static_cast<char*>(mempcpy(place, name, length));
  *place++ = '\0';
  *fileName = place;

  StoreUnaligned((*offsets)++, fattr->offset);
  return 0;
}

void fuse_readdirplus(TulmClient* tulmClnt, const char* name, bool showVols, bool /*needSlashVesk*/,
                      bool showHidden, int* numEntries, int* perr, bool honorInCookie,
                      const uint64_t* inCookie, char* buf, uint32_t bufsize) {
  int count = 0;
  const int code = GuardedCode([&] {
    ReaddirOptions options{.showVols = showVols, .showHidden = showHidden};
    if (honorInCookie) options.page = {*inCookie, bufsize};
    Entries entries;
    if (int err = posix::ReadDirectory("fuse_readdirplus", tulmClnt, name, options, &entries)) {
      return err;
    }
    count = FillRegions(tulmClnt, entries, buf, bufsize);
    // Without a cookie the caller cannot go on from where the regions filled up, so only the
    // whole listing is one.
    const bool fits =
        honorInCookie ? count > 0 || entries.empty() : static_cast<size_t>(count) == entries.size();
    if (fits) return 0;
    count = 0;
    return EINVAL;
  });
  Report(count, numEntries);
  Report(code, perr);
}

int fuseListDirectory(hdfsFS fs, const char* path, int* numEntries, uint64_t* cookie, char* buf,
                      uint32_t bufSize) {
  return PathCall(__func__, fs)
      .OnPath(&path)
      .Needs(buf && bufSize > 0, "NULL buffer")
      .Needs(cookie)
      .Status([&](TulmClient& client) {
        int err = 0;
        fuse_readdirplus(&client, path, /*showVols=*/false, /*needSlashVesk=*/false,
                         /*showHidden=*/false, numEntries, &err, /*honorInCookie=*/true, cookie,
                         buf, bufSize);
        return err;
      });
}

}  // extern "C"

}  // namespace vesk::fs

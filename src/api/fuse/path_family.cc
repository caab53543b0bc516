// The path family: attributes, and changes to the name space.

#include "api/fuse/path_family.h"

#include <string>
#include <string_view>

#include "api/fuse/call.h"
#include "api/fuse/conversions.h"
#include "api/posix/options.h"
#include "api/posix/path_operations.h"
#include "client/tulm_client.h"

namespace vesk::fs {

extern "C" {

// Works in two steps, lookup and conversion, and the first nonzero code ends it. The lookup fills
// a local, so `ffa` is left alone when the path can't be found.
int getAttrStat(TulmClient* tulmClnt, const char* name, bool /*needSlashVesk*/,
                fuse_file_attr* ffa) {
  return GuardedCode([&] {
    TulmClntFileAttr fattr;
    if (int err = posix::lookupattr(tulmClnt, name, &fattr)) return err;
    return fuseConvertToFuseFileAttrs(&fattr, ffa);
  });
}

int fuseGetAttr(hdfsFS fs, const char* path, fuse_file_attr* attr) {
  return PathCall(__func__, fs)
      .OnPath(&path)
      .Needs(attr, "NULL fuse file attrs")
      .Status([&](TulmClient& client) {
        const bool qualified = std::string_view(path).starts_with(TulmClient::kClusterPathPrefix);
        return getAttrStat(&client, path, qualified, attr);
      });
}

// Clears the umask bits here, so the callee gets the final mode: 0777 with a umask of 022 goes on
// as 0755.
int fuseCreateDirectory(hdfsFS fs, const char* path, mode_t umask, mode_t mode) {
  return hdfsCreateDirectoryInternal(fs, path, nullptr, static_cast<int>(mode & ~umask));
}

int fuseCreateDevice(hdfsFS fs, const char* path, mode_t umask, mode_t mode, dev_t dev) {
  return PathCall(__func__, fs).OnPath(&path).CodeUnlessRefused([&](TulmClient& client) {
    // Must come before FillDeviceAttrs, because the masked mode goes both into the device's
    // attributes and into the create options. A mode of 0666 with a umask of 022 becomes 0644 in
    // both.
    mode &= ~umask;
    TulmClntFileAttr device;
    FillDeviceAttrs(&device, &dev, mode);
    // Takes the inode that create may hand back. Nothing here needs it, so it is released when the
    // lambda ends.
    std::unique_ptr<InodePlus> none;
    return posix::create(&client, path, {.mode = static_cast<int>(mode), .dev_attr = &device},
                         &none);
  });
}

int fuseCreateSymlink(hdfsFS fs, const char* oldPath, const char* newPath, int mask) {
  return PathCall(__func__, fs)
      .Needs(IsText(oldPath) && IsText(newPath), "Either oldPath or newPath is invalid")
      .Status([&](TulmClient& client) {
        // The mask travels beside the full permission bits (ACCESSPERMS, 0777) and is not applied
        // here, unlike in fuseCreateDirectory and fuseCreateDevice.
        return posix::createSymlink(&client, oldPath, newPath, /*createParent=*/true, mask,
                                    posix::getModeBits(ACCESSPERMS).mode);
      });
}

int fuseReadLink(hdfsFS fs, const char* path, char* buf, size_t bufsize) {
  return PathCall(__func__, fs)
      .OnPath(&path)
      .Needs(buf, "NULL buffer")
      .CodeUnlessRefused([&](TulmClient& client) {
        std::string target;
        if (int err = posix::readlink(&client, path, &target)) return err;
        buf[target.copy(buf, bufsize)] = '\0';
        return 0;
      });
}

int fuseRename(hdfsFS fs, const char* oldPath, const char* newPath) {
  // hdfsRename takes the handle itself, so the client goes unused. It tells of failure by a
  // nonzero result and errno, which is turned into a code here.
  return PathCall(__func__, fs).CodeUnlessRefused([&](TulmClient&) {
    return hdfsRename(fs, oldPath, newPath) == 0 ? 0 : errno;
  });
}

int fuseChown(hdfsFS fs, const char* path, int uid, int gid) {
  return hdfsChown2(fs, path, uid, gid);
}

int fuseTruncate(hdfsFS fs, const char* path, tOffset newSize) {
  // The sign is checked before the cast below: a size of -1 would otherwise turn into 2^64 - 1.
  return PathCall(__func__, fs)
      .OnPath(&path)
      .Needs(newSize >= 0, "length cannot be negative")
      .Status([&](TulmClient& client) {
        return posix::setattr(&client, path,
                              {.mask = SATruncateBit, .fileSize = static_cast<uint64_t>(newSize)});
      });
}

// The caller's times are ignored. The request carries only the server-mtime bit and no time value,
// so a time passed in `tv` is never sent.
int fuseUtimens(hdfsFS fs, const char* path, const struct timespec* /*tv*/) {
  return PathCall(__func__, fs).OnPath(&path).Status([&](TulmClient& client) {
    return posix::setattr(&client, path, {.mask = SAServerMtimeBit});
  });
}

}  // extern "C"

}  // namespace vesk::fs

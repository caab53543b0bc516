// Between the library's records and the daemon's. Everything here is pure.
#pragma once

#include <sys/stat.h>

#include "client/fid.h"
#include "client/file_attr.h"
#include "vesk_fuse.h"

namespace vesk::fs {

// How much of a fid's `cinum` an inode number has room for.
inline constexpr int kCinumBits = 28;

inline Fid ToFid(const fuse_fid& fid) { return {fid.cid, fid.cinum, fid.uniq}; }
inline fuse_fid ToFuseFid(const Fid& fid) { return {fid.cid, fid.cinum, fid.uniq}; }

// Sets the size and the block figures that follow from it.
void SetStatSize(uint64_t size, struct stat* stbuf);

// Exported under their plain names, but not in the public header: no C program has the records.
extern "C" {

// Sets `st_mode`, and a device's `st_rdev`.
void fusePopulateStatMode(const TulmClntFileAttr* fattr, struct stat* stbuf);

// These give ENOENT for a fid without an inode number, and then leave that, the link count and the
// mode alone.
int fuseCreateStatFileInfo(const TulmClntFileAttr* fattr, struct stat* stbuf);
int fuseConvertToFuseFileAttrs(const TulmClntFileAttr* fattr, fuse_file_attr* attr);

// Copies the fields that `mask` selects, but not the mask.
void fuseConvertToTulmClntAttrs(const fuse_file_attr* attr, int mask, TulmClntFileAttr* fattr);

// Makes `fattr` describe the kind of device that `mode` names.
void FillDeviceAttrs(TulmClntFileAttr* fattr, const dev_t* dev, mode_t mode);

}  // extern "C"

}  // namespace vesk::fs

/*
 * Makes up a fid and attributes for a file that is not stored. The attributes start as a copy of
 * the directory's, so that owner, chunk size and compression carry over, and are then overwritten
 * where a small regular file differs. The size has to match the text that the daemon generates, so
 * it is computed from the same fields.
 */
#include "api/fuse/dfs_attributes.h"

#include <atomic>

#include "api/fuse/call.h"
#include "api/fuse/conversions.h"
#include "api/fuse/fid_attributes.h"
#include "api/fuse/services.h"

namespace vesk::fs {
namespace {

constexpr uint32_t kCidOfFirstInstance = 2047;
// Needs more than 15 bits, so the inode number leaves it out and rests on cid and cinum alone.
constexpr uint32_t kUniq = 0xC0FFEE;
constexpr time_t kFixedTime = 1454911765;
// The daemon's text, less the digits of the chunk size. It is one longer with compression off.
constexpr int kFixedTextLength = 28;

std::atomic<uint32_t> dfs_inum = 0;

}  // namespace

Fid NewDfsAttributesFid() { return {kCidOfFirstInstance - libIndex(), dfs_get_inum(), kUniq}; }

int DescribeDfsAttributes(TulmClient& client, const Fid& directory, const Fid& fid,
                          fuse_file_attr* attr) {
  TulmClntFileAttr fattr;
  if (int err = lookupattr(client, directory, &fattr)) {
    TRACE(LibHdfsApiSupport, Err, "get attr for parent %llu.%llu.%llu failed with error %d",
          FID_ARGS(directory), err);
    return err;
  }
  // Set before the conversion, which derives the inode number from it.
  fattr.fid = fid;
  if (int err = fuseConvertToFuseFileAttrs(&fattr, attr)) {
    TRACE(LibHdfsApiSupport, Err,
          "%s: Unable to convert FuseFileAttrs for parent fid%llu.%llu.%llu", "dfs_getattr_ll",
          FID_ARGS(directory));
    return err;
  }

  struct stat& stbuf = attr->stbuf;
  // Comes after the conversion, which fills in the chunk size and compression that the length
  // depends on.
  SetStatSize(dfs_attr_get_size(attr), &stbuf);
  stbuf.st_nlink = 1;
  stbuf.st_atim.tv_sec = stbuf.st_mtim.tv_sec = stbuf.st_ctim.tv_sec = kFixedTime;
  // A directory's 041755 becomes 0100644.
  stbuf.st_mode = (stbuf.st_mode & ~(S_IFDIR | S_ISVTX | S_IXUSR | S_IXGRP | S_IXOTH)) | S_IFREG;
  return 0;
}

extern "C" {

int dfs_getattr_ll(hdfsFS fs, fuse_fid* pFid, fuse_fid childFid, fuse_file_attr* attr) {
  return FidCall(__func__, fs).On(pFid).Needs(attr).Code([&](TulmClient& client) {
    return DescribeDfsAttributes(client, ToFid(*pFid), ToFid(childFid), attr);
  });
}

int dfs_attr_get_size(fuse_file_attr* attr) {
  if (attr == nullptr) return ErrnoResult(EINVAL);
  // A chunk size of 268435456 has 9 digits: 37 bytes, or 38 with compression off.
  return kFixedTextLength + dfs_get_nr_char_in_number(attr->chunkSize) +
         (attr->canCompress ? 0 : 1);
}

int dfs_get_nr_char_in_number(uint64_t number) {
  int digits = 1;
  for (; number >= 10; number /= 10) ++digits;
  return digits;
}

// Wraps at 2^28, so that the result fits the cinum part of an inode number. The counter's own
// overflow at 2^32 falls on a multiple of that and does not disturb the sequence.
uint32_t dfs_get_inum() { return dfs_inum++ % (1U << kCinumBits); }

}  // extern "C"

}  // namespace vesk::fs

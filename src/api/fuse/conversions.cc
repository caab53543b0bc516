/*
 * Translates attributes, device kinds and access bits between the library's terms and those of
 * POSIX. Towards the daemon, a record becomes a struct stat, with an inode number packed from the
 * fid and type bits chosen from the file's kind. Towards the library, a mask picks the fields to
 * copy. Times are milliseconds on the library's side and timespecs on the other.
 */
#include "api/fuse/conversions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "api/boundary.h"
#include "common.pb.h"
#include "fileserver_access.pb.h"

// Its macros `major` and `minor` would spoil the messages' accessors of those names.
#include <sys/sysmacros.h>

#include "base/time_units.h"

namespace vesk::fs {
namespace {

constexpr uint64_t kStatBlockSize = 512;
constexpr uint64_t kNanosPerMilli = 1'000'000;

// The kernel sets it in the flags of an open for execve.
constexpr int kOpenToExecute = 0x20;

// Read in both directions: TypeBitsOf() goes from subtype to type bits, FillDeviceAttrs() from
// type bits to subtype.
struct DeviceKind {
  FileSubType subtype;
  mode_t typeBits;
};
constexpr DeviceKind kDeviceKinds[] = {
    {FSTDevPipe, S_IFIFO}, {FSTDevSocket, S_IFSOCK}, {FSTDevBlock, S_IFBLK}, {FSTDevChar, S_IFCHR}};

mode_t TypeBitsOf(const TulmClntFileAttr& fattr) {
  if (fattr.isRegular()) return S_IFREG;
  if (fattr.isDirectory()) return S_IFDIR;
  // Volume links and tables have no POSIX type of their own and appear as symbolic links, so
  // readlink has to have an answer for them too.
  if (fattr.isSymboliclink() || fattr.isVolLink() || fattr.isTable()) return S_IFLNK;
  for (const DeviceKind& kind : kDeviceKinds) {
    if (fattr.isDevice() && fattr.filesubType == kind.subtype) return kind.typeBits;
  }
  return 0;
}

// The uniquifier is part of the number where there is room for it, which the top bit tells.
std::optional<ino_t> InodeNumberOf(const Fid& fid) {
  constexpr int kUniqBits = 15;
  constexpr int kShortCidBits = 16;
  constexpr int kLongCidBits = 31;
  constexpr uint64_t kHasUniq = uint64_t{1} << 63;

  // Higher bits would run into the neighbouring field, and two files could then get one number.
  if (fid.cinum >> kCinumBits != 0 || fid.cid >> kLongCidBits != 0) return std::nullopt;
  const uint64_t number = uint64_t{fid.cid} << kCinumBits | fid.cinum;
  // Either layout takes 59 bits at most (31 + 28, or 16 + 28 + 15), so the top bit is free to tell
  // them apart. For cid 1, cinum 2 and uniq 3, `number` is 268435458, and the result is the top
  // bit plus 8796093087747. With uniq 40000, which needs 16 bits, the result is 268435458 alone.
  if (fid.uniq >> kUniqBits != 0 || fid.cid >> kShortCidBits != 0) return number;
  return kHasUniq | number << kUniqBits | fid.uniq;
}

// 1500 ms becomes 1 s and 500,000,000 ns.
timespec ToTimespec(uint64_t millis) {
  return {.tv_sec = static_cast<time_t>(millis / kMillisPerSecond),
          .tv_nsec = static_cast<long>(millis % kMillisPerSecond * kNanosPerMilli)};
}

// Drops the part of a second: 1.9 s gives 1000 ms.
uint64_t WholeSecondsInMillis(const timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * kMillisPerSecond;
}

}  // namespace

void SetStatSize(uint64_t size, struct stat* stbuf) {
  stbuf->st_size = static_cast<off_t>(size);
  stbuf->st_blksize = kStatBlockSize;
  // Rounds up: 513 bytes take 2 blocks, and 0 bytes take none.
  stbuf->st_blocks = static_cast<blkcnt_t>((size + kStatBlockSize - 1) / kStatBlockSize);
}

void fusePopulateStatMode(const TulmClntFileAttr* fattr, struct stat* stbuf) {
  stbuf->st_mode = fattr->mode | TypeBitsOf(*fattr);
  if (fattr->isDevice()) stbuf->st_rdev = makedev(fattr->major, fattr->minor);
}

int fuseCreateStatFileInfo(const TulmClntFileAttr* fattr, struct stat* stbuf) {
  SetStatSize(fattr->fileSize, stbuf);
  stbuf->st_mtim = ToTimespec(fattr->mtime);
  stbuf->st_atim = ToTimespec(fattr->atime);
  stbuf->st_ctim = ToTimespec(fattr->ctime);
  stbuf->st_uid = fattr->uid;
  stbuf->st_gid = fattr->gid;

  const std::optional<ino_t> number = InodeNumberOf(fattr->fid);
  if (!number) return ENOENT;
  stbuf->st_ino = *number;
  stbuf->st_nlink = fattr->nlink;
  fusePopulateStatMode(fattr, stbuf);
  return 0;
}

int fuseConvertToFuseFileAttrs(const TulmClntFileAttr* fattr, fuse_file_attr* attr) {
  attr->hasAce = fattr->hasAce;
  attr->chunkSize = static_cast<int64_t>(fattr->chunkSize);
  attr->compressorType = fattr->compressorType;
  attr->canCompress = fattr->canCompress;
  return fuseCreateStatFileInfo(fattr, &attr->stbuf);
}

void fuseConvertToTulmClntAttrs(const fuse_file_attr* attr, int mask, TulmClntFileAttr* fattr) {
  const struct stat& stbuf = attr->stbuf;
  // Takes the whole st_mode, type bits included.
  if (mask & SAModeBit) fattr->mode = static_cast<int32_t>(stbuf.st_mode);
  if (mask & SAUserBit) fattr->uid = static_cast<int32_t>(stbuf.st_uid);
  if (mask & SAGroupBit) fattr->gid = static_cast<int32_t>(stbuf.st_gid);
  if (mask & SAAtimeBit) fattr->atime = WholeSecondsInMillis(stbuf.st_atim);
  if (mask & SAMtimeBit) fattr->mtime = WholeSecondsInMillis(stbuf.st_mtim);
  if (mask & SATruncateBit) fattr->fileSize = stbuf.st_size;
  if (mask & SAChunkSizeBit) fattr->chunkSize = attr->chunkSize;
  if (mask & SACompressBit) fattr->canCompress = attr->canCompress;
  if (mask & SACompressorTypeBit) fattr->compressorType = attr->compressorType;
}

void FillDeviceAttrs(TulmClntFileAttr* fattr, const dev_t* dev, mode_t mode) {
  for (const DeviceKind& kind : kDeviceKinds) {
    if ((mode & S_IFMT) == kind.typeBits) fattr->filesubType = kind.subtype;
  }
  // `dev` is read for character and block devices only; for a pipe or a socket it may be null.
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    fattr->major = major(*dev);
    fattr->minor = minor(*dev);
  }
  // A socket's type bits (0140000) contain the bit of S_IFREG (0100000), so the second test alone
  // would miss it. Pipes, character and block devices lack that bit.
  if (S_ISSOCK(mode) || (mode & S_IFREG) == 0) {
    fattr->fileType = FTDevice;
    fattr->chunkSize = 0;
  }
}

extern "C" int fuseGetVeskAccessBits(int flags) {
  const int execute = (flags & kOpenToExecute) ? AccessExecute : AccessZero;
  // Reading has no flag to test, as O_RDONLY is 0: it is what remains when neither O_RDWR nor
  // O_WRONLY is set. An open for execve therefore asks for execute and read.
  if (flags & O_RDWR) return execute | AccessRead | AccessModify;
  return execute | ((flags & O_WRONLY) ? AccessModify : AccessRead);
}

extern "C" int getVeskAccessBitsFromMask(int mask, bool isDirectory) {
  int bits = AccessZero;
  // X_OK on a directory means searching it, which is a separate right here: R_OK | X_OK gives read
  // and lookup.
  if (mask & X_OK) bits |= isDirectory ? AccessLookup : AccessExecute;
  if (mask & W_OK) bits |= AccessModify;
  if (mask & R_OK) bits |= AccessRead;
  return bits;
}

}  // namespace vesk::fs

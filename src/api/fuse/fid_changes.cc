// The fid family: making and moving names, and changing attributes.

#include <fcntl.h>

#include <utility>

#include "api/fuse/call.h"
#include "api/fuse/conversions.h"
#include "api/fuse/fid_attributes.h"
#include "api/fuse/services.h"
#include "api/posix/path_operations.h"
#include "base/errors.h"
#include "client/file_attr.h"
#include "client/tulm_client.h"
#include "namespace/options.h"

namespace vesk::fs {
namespace {

// `made` is valid after a success, and after an EEXIST for which the server described the object.
int CreateFile(TulmClient& client, const Fid& parent, const char* name, TulmClntFileAttr wanted,
               bool exclusive, uint64_t* nameSizeInBytes, TulmClntFileAttr* made) {
  // `wanted` is taken by value, so the chunk size goes into this call's own copy. It is 0 when
  // none is configured.
  wanted.chunkSize = ConfiguredChunkSize().value_or(0);
  InodeRef inode;
  const int err = client.Create(
      parent, name, wanted, &inode,
      {.respFattr = made, .nameSizeInBytes = nameSizeInBytes, .exclusive = exclusive});
  client.Close(std::move(inode));  // A write error of a file that exists is its writer's to hear.
  return err;
}

int CreateDevice(TulmClient& client, const Fid& parent, const char* name, TulmClntFileAttr wanted,
                 const dev_t* dev, mode_t mode, TulmClntFileAttr* made) {
  // The device fields also go into a private copy of the attributes. The server's answer lands in
  // `made`, as it does for CreateFile, so create_ll can judge both results by one test.
  FillDeviceAttrs(&wanted, dev, mode);
  return client.CreateDevice(parent, name, wanted, {.respFattr = made});
}

// For the calls that tell this failure from the server's by -1.
int DescribeLink(const TulmClntFileAttr& fattr, fuse_file_attr* attr) {
  // A null `attr` means that no description is wanted, and counts as success. The link exists by
  // the time this runs, so a failed conversion does not undo it.
  return attr != nullptr ? ErrnoResult(fuseConvertToFuseFileAttrs(&fattr, attr)) : 0;
}

int Link(TulmClient& client, const Fid& file, const Fid& directory, const char* name,
         TulmClntFileAttr* fattr) {
  // A hard link cannot join files and directories with different cids, and this is settled before
  // the server is asked.
  if (file.cid != directory.cid) return EXDEV;
  if (int err = client.Link(file, directory, name, fattr)) return err;
  // The size has to count writes that are still buffered for an open file, and the record may have
  // been left invalid, so the server's answer is not passed on as it is. An error from this step
  // comes after the link was made, so a caller that sees a failure cannot conclude that the name
  // is absent.
  return CompleteAttr(client, file, fattr);
}

int Rename(TulmClient& client, const Fid& from, const char* srcName, const Fid& to,
           const char* dstName) {
  // Both parents are tested before the rename is sent, so a doomed one at either end gives ENOENT
  // and moves nothing.
  if (posix::IsDoomedParent(&client, "Source", from)) return ENOENT;
  if (posix::IsDoomedParent(&client, "Destination", to)) return ENOENT;
  // The client takes both directories first and then both names, while this function pairs each
  // directory with its name. Two fids or two strings that change places would still compile.
  const int err = client.Rename(from, to, srcName, dstName);
  if (err != 0) TRACE(LibHdfsApiSupport, Err, "rename: file %s, errno %lld", srcName, err);
  return err;
}

// A time that the wire cannot hold would be stored wrapped, as another time altogether.
bool HasStorableTimes(const fuse_file_attr& attr, int mask) {
  // A time counts only if its bit is in the mask. With SAMtimeBit alone, an access time that is
  // out of range passes, because it is not going to be stored.
  if ((mask & SAAtimeBit) && !IsStorableSecond(attr.stbuf.st_atim.tv_sec)) return false;
  return !(mask & SAMtimeBit) || IsStorableSecond(attr.stbuf.st_mtim.tv_sec);
}

}  // namespace

extern "C" {

int create_ll(hdfsFS fs, fuse_fid* pFid, const char* name, int flags, mode_t mask, mode_t mode,
              uint64_t* nameSizeInBytes, dev_t* dev, fuse_fid* childFid, fuse_file_attr* attr) {
  // The result is also assigned to errno, so a success sets errno to 0 and does not leave an older
  // value there.
  return errno = FidCall(__func__, fs).On(pFid).Needs(name).Code([&](TulmClient& client) {
    const Fid parent = ToFid(*pFid);
    // The mask removes permissions and leaves the file type alone: mode 0100666 with mask 022
    // gives 0100644, which is still a regular file.
    const TulmClntFileAttr wanted{.mask = static_cast<int32_t>(mask),
                                  .mode = static_cast<int32_t>(mode & ~mask)};
    TulmClntFileAttr made;
    // A taken name is the file that is there, unless the create is exclusive: then it is refused.
    const bool exclusive = (flags & O_EXCL) != 0;
    // A null `dev` selects a plain file whatever the type bits say, and a regular mode does so
    // even with a `dev`. With a `dev` and a mode of 0644, which has no type bits, S_ISREG is false
    // and the device path is taken.
    const int err =
        dev == nullptr || S_ISREG(wanted.mode)
            ? CreateFile(client, parent, name, wanted, exclusive, nameSizeInBytes, &made)
            : CreateDevice(client, parent, name, wanted, dev, mode, &made);
    // EEXIST is let through just when the server described the existing object and O_EXCL is
    // absent. Without a valid record there would be no fid to report below, so that case stays a
    // failure.
    if (err != 0 && !(err == EEXIST && made.valid && !exclusive)) {
      TRACE(LibHdfsApiSupport, Err,
            "Create failed for file %s, error: %s(%lld) in parent %llu.%llu.%llu", name,
            STRERROR(err), err, FID_ARGS(parent));
      return err;
    }
    Report(ToFuseFid(made.fid), childFid);
    return attr != nullptr ? fuseConvertToFuseFileAttrs(&made, attr) : err;
  });
}

int mkdir_ll(hdfsFS fs, fuse_fid* pFid, const char* name, int mask, int mode, bool compress,
             fuse_fid* childFid, fuse_file_attr* attr) {
  return FidCall(__func__, fs)
      .On(pFid)
      .Needs(name && childFid && attr)
      .Code([&](TulmClient& client) {
        // The chunk size and its mask bit travel together. If none is configured, the bit is not
        // added and the 0 sent in the field is not marked as a value to apply.
        const std::optional<uint64_t> chunkSize = ConfiguredChunkSize();
        Fid child;
        TulmClntFileAttr fattr;
        if (int err = client.Mkdir(ToFid(*pFid), name, &child,
                                   {.mask = chunkSize ? mask | SAChunkSizeBit : mask,
                                    .mode = mode,
                                    .compress = compress,
                                    .chunkSize = chunkSize.value_or(0),
                                    .childAttr = &fattr})) {
          TRACE(LibHdfsApiSupport, Err,
                "mkdir for %s in parent %llu.%llu.%llu failed with error %d", name, FID_ARGS(*pFid),
                err);
          return err;
        }
        *childFid = ToFuseFid(child);
        // The child's fid has been stored by now. If this conversion fails, the caller gets an
        // error although the directory was made.
        return fuseConvertToFuseFileAttrs(&fattr, attr);
      });
}

int symlink_ll(hdfsFS fs, const char* target, fuse_fid* parentFid, const char* linkname,
               int /*mask*/, fuse_fid* childFid, fuse_file_attr* attr) {
  // Both strings are checked before the call object exists, so this refusal takes the ErrnoResult
  // form, whereas a server error is returned as the code itself.
  if (!IsText(target) || !IsText(linkname)) return ErrnoResult(EINVAL);
  // These two live outside the lambda because they are read after the guarded call has ended.
  Fid child;
  TulmClntFileAttr fattr;
  const int code = FidCall(__func__, fs).On(parentFid).Code([&](TulmClient& client) {
    const int err = client.createSymlink(ToFid(*parentFid), target, linkname, &child, &fattr);
    if (err != 0) {
      TRACE(LibHdfsApiSupport, Err,
            "createsymlink failed for file %s, rpc error %s(%lld) in parent%llu.%llu.%llu",
            linkname, STRERROR(err), err, FID_ARGS(*parentFid));
    }
    return err;
  });
  // Neither output is touched on a failure. After a success the fid is reported first, so it is
  // there even if describing the link then fails.
  if (code != 0) return code;
  Report(ToFuseFid(child), childFid);
  return DescribeLink(fattr, attr);
}

int link_ll(hdfsFS fs, fuse_fid* sFuseFid, fuse_fid* tFuseFid, const char* linkname,
            fuse_file_attr* attr) {
  TulmClntFileAttr fattr;
  const int code = FidCall(__func__, fs)
                       .On(sFuseFid)
                       .Needs(tFuseFid && linkname && attr)
                       .Code([&](TulmClient& client) {
                         return Link(client, ToFid(*sFuseFid), ToFid(*tFuseFid), linkname, &fattr);
                       });
  // `attr` was required above, so DescribeLink does convert here. Its failure comes back through
  // ErrnoResult, apart from the codes that Link returns.
  return code != 0 ? code : DescribeLink(fattr, attr);
}

int rename_ll(hdfsFS fs, fuse_fid* srcPFid, const char* srcName, fuse_fid* dstPFid,
              const char* dstName) {
  return FidCall(__func__, fs)
      .Needs(srcName && srcPFid && dstPFid,
             "FUSE support rename: non-NULL parameter expected, found NULL", TraceLevel::Debug)
      .On(srcPFid)
      .Code([&](TulmClient& client) {
        // A null `dstName` keeps the name: moving "a" with no new name puts "a" into the
        // destination directory.
        return Rename(client, ToFid(*srcPFid), srcName, ToFid(*dstPFid),
                      dstName != nullptr ? dstName : srcName);
      });
}

int setattr_ll(hdfsFS fs, fuse_fid* fuseFid, int mask, fuse_file_attr* inAttr, short replication,
               fuse_file_attr* outAttr, bool perm) {
  return FidCall(__func__, fs).On(fuseFid).Needs(inAttr).Code([&](TulmClient& client) {
    const Fid fid = ToFid(*fuseFid);
    // The size is looked at only for a truncation, since otherwise the field is not being set.
    // This test and the next come before SetAttr, so a refused call has changed nothing, not even
    // the attributes that were valid.
    if ((mask & SATruncateBit) && inAttr->stbuf.st_size < 0) return EINVAL;
    if (!HasStorableTimes(*inAttr, mask)) return EINVAL;
    TulmClntFileAttr changes{.mask = mask, .replication = replication, .fid = fid};
    fuseConvertToTulmClntAttrs(inAttr, mask, &changes);
    TulmClntFileAttr after;
    if (int err = client.SetAttr(fid, changes, {.perm = perm, .flush = true, .retAttr = &after})) {
      TRACE(LibHdfsApiSupport, Err, "setattr failed: %s(%lld) for file %llu.%llu.%llu",
            STRERROR(err), err, FID_ARGS(fid));
      return err;
    }
    // The attributes returned are those the server reported after the change. A caller that passes
    // no `outAttr` skips the conversion and its possible failure.
    return outAttr != nullptr ? fuseConvertToFuseFileAttrs(&after, outAttr) : 0;
  });
}

}  // extern "C"

}  // namespace vesk::fs

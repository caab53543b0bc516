// The fid family: finding names, and reading attributes and link texts.

#include "api/fuse/fid_attributes.h"

#include <cstring>
#include <string>

#include "api/fuse/call.h"
#include "api/fuse/conversions.h"
#include "api/fuse/dfs_attributes.h"
#include "api/posix/path_operations.h"
#include "base/errors.h"
#include "client/tulm_client.h"
#include "namespace/options.h"

namespace vesk::fs {
namespace {

// Goes by the fid inside the record, which must therefore be set before the call.
void TakeSizeOfOpenFile(TulmClient& client, TulmClntFileAttr* fattr) {
  client.GetFileSizeFromCache(fattr->fid, &fattr->fileSize);
}

void TraceMissingAttributes(const char* name, const Fid& parent, int err) {
  TRACE(LibHdfsApiSupport, Err, "get attr for %s in parent %llu.%llu.%llu failed with error %d",
        name, FID_ARGS(parent), err);
}

// Each lookup makes a new fid. Whatever goes wrong with the directory's attributes is reported as
// EINVAL, and `retFid` has been written by then.
int LookUpDfsAttributes(TulmClient& client, const Fid& parent, fuse_fid* retFid,
                        fuse_file_attr* attr) {
  const Fid fid = NewDfsAttributesFid();
  *retFid = ToFuseFid(fid);
  // DescribeDfsAttributes() writes its result without a null check, so a caller who wants no
  // attributes gets a scratch record.
  fuse_file_attr unwanted;
  if (DescribeDfsAttributes(client, parent, fid, attr != nullptr ? attr : &unwanted) == 0) return 0;
  TRACE(LibHdfsApiSupport, Err, "Couldn't get childs attribute ");
  TraceMissingAttributes(kDfsAttributesName, parent, EINVAL);
  return EINVAL;
}

int LookUp(TulmClient& client, const Fid& parent, const char* name, fuse_fid* retFid,
           fuse_file_attr* attr) {
  // Tested before the client is asked, so this name gets the made-up file in every directory, even
  // if a stored file is called the same.
  if (strcmp(name, kDfsAttributesName) == 0) {
    return LookUpDfsAttributes(client, parent, retFid, attr);
  }
  Fid fid;
  TulmClntFileAttr fattr;
  if (int err = client.LookupFid(name, &fid, {.startFid = parent, .fattr = &fattr})) {
    TRACE(LibHdfsApiSupport, Debug, "lookup for %s in parent %llu.%llu.%llu failed with error %d",
          name, FID_ARGS(parent), err);
    return err;
  }
  *retFid = ToFuseFid(fid);
  // By now `retFid` holds the fid that was found, and keeps it even if the attributes cannot be
  // had and the call fails.
  if (int err = CompleteAttr(client, fid, &fattr)) {
    TraceMissingAttributes(name, parent, err);
    return err;
  }
  return attr != nullptr ? fuseConvertToFuseFileAttrs(&fattr, attr) : 0;
}

// Unlike LookUp(), this needs a non-null `attr`, which getattrpath_ll checks, and writes `retFid`
// only once the attributes are complete.
int LookUpRoot(TulmClient& client, fuse_fid* retFid, fuse_file_attr* attr) {
  constexpr char kRoot[] = "/";
  Fid fid;
  TulmClntFileAttr fattr;
  if (int err = client.LookupFid(kRoot, &fid, {.fattr = &fattr})) {
    TRACE(LibHdfsApiSupport, Debug, "lookupattr: File %s, LookupFid rpc error = %lld", kRoot, err);
    return err;
  }
  if (int err = CompleteAttr(client, fid, &fattr)) {
    TRACE(LibHdfsApiSupport, Err, "lookupattr failed for file %s, rpc error %s(%lld)", kRoot,
          STRERROR(err), err);
    return err;
  }
  *retFid = ToFuseFid(fid);
  return fuseConvertToFuseFileAttrs(&fattr, attr);
}

// Also completes a fid that came without its uniquifier.
int Describe(const TulmClntFileAttr& fattr, fuse_fid* f, fuse_file_attr* attr) {
  // Writes into the caller's fid. A uniquifier of 0 counts as absent; any other is left as it
  // came.
  if (f->uniq == 0) f->uniq = fattr.fid.uniq;
  return fuseConvertToFuseFileAttrs(&fattr, attr);
}

int ReadLinkText(TulmClient& client, const Fid& fid, std::string* text) {
  const int err = client.Readlink(fid, text);
  // A table is shown as a symbolic link although the client's Readlink() has no text for it.
  // EINVAL is therefore not final: the attributes tell whether the fid is a table, whose text is
  // then made from the fid. For anything else, or if the attributes cannot be read, EINVAL stands.
  if (err == EINVAL) {
    TulmClntFileAttr fattr;
    if (lookupattr(client, fid, &fattr) != 0 || !fattr.isTable()) return EINVAL;
    *text = posix::TableLinkText(fid);
    return 0;
  }
  if (err != 0) {
    TRACE(LibHdfsApiSupport, Err, "readlink failed: rpc error %s(%lld) for file", STRERROR(err),
          err);
  }
  return err;
}

}  // namespace

// The size that GetAttr() gave may be replaced by the one the client has cached, so callers should
// come here rather than use GetAttr() directly when the size matters.
int lookupattr(TulmClient& client, const Fid& fid, TulmClntFileAttr* fattr) {
  if (int err = client.GetAttr(fid, fattr)) {
    TRACE(LibHdfsApiSupport, Err, "lookupattr failed: rpc error %s(%lld) for file %llu.%llu.%llu",
          STRERROR(err), err, FID_ARGS(fid));
    return err;
  }
  TakeSizeOfOpenFile(client, fattr);
  return 0;
}

// A lookup can deliver attributes along with the fid. If it did, `valid` is set and no second
// request is made; otherwise they are fetched here.
int CompleteAttr(TulmClient& client, const Fid& fid, TulmClntFileAttr* fattr) {
  if (!fattr->valid) return lookupattr(client, fid, fattr);
  // Both the cached size and, later, the inode number are found through this field.
  fattr->fid = fid;
  TakeSizeOfOpenFile(client, fattr);
  return 0;
}

extern "C" {

int lookup_ll(hdfsFS fs, fuse_fid* pFid, const char* name, fuse_fid* retFid, fuse_file_attr* attr) {
  // `attr` is not among the checks because it may be null: the caller then learns only the fid.
  return FidCall(__func__, fs).On(pFid).Needs(name && retFid).Code([&](TulmClient& client) {
    return LookUp(client, ToFid(*pFid), name, retFid, attr);
  });
}

int getattr_by_name_ll(hdfsFS fs, fuse_fid* pFid, const char* name, fuse_file_attr* attr) {
  // Receives the fid that lookup_ll insists on returning; it is dropped here. Checks and errno are
  // those of lookup_ll.
  fuse_fid child;
  const int err = lookup_ll(fs, pFid, name, &child, attr);
  if (err != 0) TRACE(LibHdfsApiSupport, Err, "getattr: LookupFid failed with error %d", err);
  return err;
}

int getattrpath_ll(hdfsFS fs, const char* path, fuse_fid* fid, fuse_file_attr* attr) {
  return FidCall(__func__, fs).Needs(path && fid && attr).Code([&](TulmClient& client) {
    // Only the root can be named by a path; everything else is reached from it by fid and name.
    return strcmp(path, "/") == 0 ? LookUpRoot(client, fid, attr) : EINVAL;
  });
}

int getattr_ll(hdfsFS fs, fuse_fid* f, fuse_file_attr* attr) {
  return FidCall(__func__, fs)
      .Needs(attr, "getAttrStat failed because stat buffer is not allocated")
      .On(f, "lookupattr failed for NULL fid")
      .Code([&](TulmClient& client) {
        TulmClntFileAttr fattr;
        if (int err = lookupattr(client, ToFid(*f), &fattr)) return err;
        // May also fill in the uniquifier of `*f`.
        return Describe(fattr, f, attr);
      });
}

int getattrcache_ll(hdfsFS fs, fuse_fid* f, fuse_file_attr* attr) {
  return FidCall(__func__, fs).On(f).Code([&](TulmClient& client) {
    // Checked inside the work and not with Needs(), so that the trace can name the fid, which On()
    // has shown to be non-null.
    if (attr == nullptr) {
      TRACE(LibHdfsApiSupport, Err,
            "getattrcache failed because stat buffer is not allocated %llu.%llu.%llu",
            FID_ARGS(*f));
      return EINVAL;
    }
    TulmClntFileAttr fattr;
    // A miss is returned as it is, with no request for the attributes, so the caller can decide
    // whether to go on to getattr_ll.
    if (int missing = client.GetAttrFromCache(ToFid(*f), &fattr)) return missing;
    return Describe(fattr, f, attr);
  });
}

int inode_filetype_ll(hdfsFS fs, fuse_fid* f, int* mode) {
  return FidCall(__func__, fs)
      .On(f, "inode_filetype_ll: fid is NULL ")
      .Needs(mode)
      .Code([&](TulmClient& client) {
        TulmClntFileAttr fattr;
        const bool cached = client.GetAttrFromCache(ToFid(*f), &fattr) == 0;
        // Asked for only on a cache miss. It bypasses lookupattr(), since the size that this would
        // adjust is not used.
        if (int err = cached ? 0 : client.DoGetAttr(ToFid(*f), &fattr)) {
          TRACE(LibHdfsApiSupport, Err,
                "inode_filetype_ll: Failed on fid %llu.%llu.%lluwith error %d", FID_ARGS(*f), err);
          return err;
        }
        *mode = fattr.mode;
        return 0;
      });
}

int access_ll(hdfsFS fs, fuse_fid* fid, int mask, bool isDirectory) {
  return FidCall(__func__, fs).On(fid).Code([&](TulmClient& client) {
    // The mask is translated first, because X_OK on a directory asks for lookup and on a file for
    // execute. A mask of F_OK asks for no right at all.
    return client.hasAccess(ToFid(*fid), getVeskAccessBitsFromMask(mask, isDirectory));
  });
}

char* readlink_ll(hdfsFS fs, fuse_fid* f) {
  char* copy = nullptr;
  FidCall(__func__, fs).On(f).Code([&](TulmClient& client) {
    std::string text;
    if (int err = ReadLinkText(client, ToFid(*f), &text)) return err;
    // The caller owns the copy and releases it with free(). An empty text still gives a non-null
    // string, so null means failure, with the reason in errno.
    copy = strdup(text.c_str());
    return copy != nullptr ? 0 : ENOMEM;
  });
  return copy;
}

// A refused call returns 0, which may also be a real size. Success leaves errno as it was, so a
// caller who must tell them apart sets errno to 0 first.
uint64_t getNameContainerSize_ll(hdfsFS fs, fuse_fid* f) {
  uint64_t size = 0;
  FidCall(__func__, fs).On(f).Code([&](TulmClient& client) {
    const int err = client.GetNameContainerSize(ToFid(*f), &size);
    if (err != 0) {
      TRACE(LibHdfsApiSupport, Err, "getNameContainerSize failed: %s(%lld) for file %llu.%llu.%llu",
            STRERROR(err), err, FID_ARGS(*f));
    }
    return err;
  });
  return size;
}

// Gives null for any arguments, without checking the handle, tracing or setting errno.
char*** getBlockInfo_ll(hdfsFS, fuse_fid*, long, long, bool) { return nullptr; }

}  // extern "C"

}  // namespace vesk::fs

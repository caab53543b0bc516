// The fid family: removing names. A file that is open keeps a hidden one until its last close.

#include "api/fuse/call.h"
#include "api/fuse/conversions.h"
#include "api/fuse/fid_attributes.h"
#include "base/errors.h"
#include "client/inode_table.h"
#include "client/tulm_client.h"

namespace vesk::fs {
namespace {

bool IsOpen(TulmClient& client, const Fid& fid) {
  uint64_t size = 0;
  return client.GetFileSizeFromCache(fid, &size) == 0;
}

// A file that has another name needs no hidden one, and must not be marked: the mark belongs to
// the file and not to a name, so the last close could remove the other. Only the server can tell,
// since an unlink leaves the cached count of an open file as it was.
bool UnlinkIfSpareName(TulmClient& client, const Fid& parent, const char* name, const Fid& fid,
                       int* err) {
  TulmClntFileAttr fattr;
  if (!IsOpen(client, fid) || client.DoGetAttr(fid, &fattr) != 0 || fattr.nlink <= 1) return false;
  *err = client.Unlink(parent, name, /*seen=*/true);
  return true;
}

// `seen`: the caller has the entry's fid, and so saw the name just before.
int RemoveFile(TulmClient& client, const Fid& parent, const char* name, const Fid& fid, bool seen) {
  int err = 0;
  if (UnlinkIfSpareName(client, parent, name, fid, &err)) return err;

  InodeTab& itab = client.itab();
  const bool wasMarked = itab.IsMarkedForDelete(fid);
  if (const InodeRef keptOpen = itab.MarkDelete(fid, parent)) {
    err = client.MakeHidden(parent, name);
    if (err != 0 && !wasMarked) itab.UnmarkDelete(fid);
    return err;
  }
  err = client.Unlink(parent, name, seen);
  itab.Invalidate(fid, /*force=*/false);
  return err;
}

int Remove(TulmClient& client, const Fid& parent, const char* name, const fuse_fid* child,
           bool recursive) {
  TulmClntFileAttr fattr;
  if (int err = child != nullptr ? lookupattr(client, ToFid(*child), &fattr) : 0) return err;

  int err = 0;
  if (fattr.isDirectory()) {
    err = recursive ? client.Rmdirs(parent, name) : client.Rmdir(parent, name, child != nullptr);
  } else {
    err = RemoveFile(client, parent, name, fattr.fid, child != nullptr);
  }
  if (err != 0) {
    TRACE(LibHdfsApiSupport, Err, "remove: File %s, rpc error, %s(%lld) in parent %llu.%llu.%llu",
          name, STRERROR(err), err, FID_ARGS(parent));
  }
  client.itab().Invalidate(parent, /*force=*/false);
  return err;
}

template <typename Operation>
int OnEntry(const char* entryPoint, hdfsFS fs, const fuse_fid* pFid, const char* name,
            Operation operation) {
  return FidCall(entryPoint, fs)
      .Needs(name, "name is NULL")
      .On(pFid, "pFid is NULL")
      .Code([&](TulmClient& client) { return operation(client, ToFid(*pFid), name); });
}

}  // namespace

extern "C" {

int remove_ll(hdfsFS fs, fuse_fid* pFid, const char* name, fuse_fid* cFid, bool recursive) {
  return FidCall(__func__, fs)
      .On(pFid, "parent fid is NULL")
      .Needs(IsText(name), "name is NULL")
      .Code(
          [&](TulmClient& client) { return Remove(client, ToFid(*pFid), name, cFid, recursive); });
}

int mark_delete(hdfsFS fs, fuse_fid* cFid, fuse_fid* pFid, bool* canDelete) {
  return FidCall(__func__, fs)
      .On(cFid, "cFid is NULL")
      .Needs(pFid, "pFid is NULL")
      .Needs(canDelete)
      .Code([&](TulmClient& client) {
        *canDelete = !client.itab().MarkDelete(ToFid(*cFid), ToFid(*pFid));
        return 0;
      });
}

int make_hidden(hdfsFS fs, fuse_fid* pFid, const char* name) {
  return OnEntry(__func__, fs, pFid, name,
                 [](TulmClient& client, const Fid& parent, const char* n) {
                   return client.MakeHidden(parent, n);
                 });
}

int unlink_ll(hdfsFS fs, fuse_fid* pFid, const char* name) {
  // Without the entry's fid, nothing shows that the name was there.
  return OnEntry(__func__, fs, pFid, name,
                 [](TulmClient& client, const Fid& parent, const char* n) {
                   return client.Unlink(parent, n);
                 });
}

int rmdir_ll(hdfsFS fs, fuse_fid* pFid, const char* name) {
  return OnEntry(
      __func__, fs, pFid, name,
      [](TulmClient& client, const Fid& parent, const char* n) { return client.Rmdir(parent, n); });
}

}  // extern "C"

}  // namespace vesk::fs

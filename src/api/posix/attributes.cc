// Reading and changing the attributes of a path.

#include "api/posix/path_lookup.h"
#include "api/posix/path_operations.h"
#include "trace/trace.h"

namespace vesk::fs::posix {

int lookupattr(TulmClient* tulmClnt, std::string_view name, TulmClntFileAttr* fattr) {
  const Outcome outcome = WithObject(
      tulmClnt, name, {.fattr = fattr}, [&](TulmClient* client, std::string_view, const Fid& fid) {
        fattr->fid = fid;
        if (uint64_t size = 0; client->GetFileSizeFromCache(fid, &size) == 0) {
          fattr->fileSize = size;
        }
        return 0;
      });
  const int err = outcome.err;
  if (outcome.lookupFailed()) {
    TRACE(LibHdfsApiSupport, Debug, "lookupattr: File %s, LookupFid rpc error = %lld", name, err);
  } else if (outcome.actionFailed()) {
    TRACE(LibHdfsApiSupport, Err, "lookupattr failed for file %s, rpc error %s(%lld)", name,
          STRERROR(err), err);
  }
  return err;
}

int lookupattr(TulmClient* tulmClnt, std::string_view name) {
  TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs lookupattr -- %s", name);
  TulmClntFileAttr fattr;
  const int err = lookupattr(tulmClnt, name, &fattr);
  TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs lookupattr -- %s", name);
  return err;
}

int setattr(TulmClient* tulmClnt, std::string_view name, const TulmClntFileAttr& changes) {
  TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs setattr -- %s", name);
  TRACE(LibHdfsApiSupport, Debug, "setattr: File %s, mode %o", name, changes.mode);
  const bool changesMode = (changes.mask & TulmClntFileAttr::AttrMaskMode) != 0;
  const Outcome outcome =
      WithObject(tulmClnt, name, {.resolve_last = changesMode},
                 [&](TulmClient* client, std::string_view, const Fid& fid) {
                   return client->SetAttr(fid, changes, {.perm = true, .flush = true});
                 });
  const int err = outcome.err;
  if (outcome.lookupFailed()) {
    TRACE(LibHdfsApiSupport, Err, "setattr: File %s, LookupFid rpc error = %s(%lld)", name,
          STRERROR(err), err);
  } else if (outcome.actionFailed()) {
    TRACE(LibHdfsApiSupport, Err, "setattr failed for file %s, %s(%lld)", name, STRERROR(err), err);
  }
  TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs setattr -- %s", name);
  return err;
}

uint64_t getNameContainerSize(TulmClient* tulmClnt, std::string_view path) {
  TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs getNameContainerSize -- File %s", path);
  uint64_t size = 0;
  const Outcome outcome =
      WithObject(tulmClnt, path, {}, [&](TulmClient* client, std::string_view, const Fid& fid) {
        return client->GetNameContainerSize(fid, &size);
      });
  const int err = outcome.err;
  if (outcome.lookupFailed()) {
    TRACE(LibHdfsApiSupport, Debug,
          "getNameContainerSize: Received LookupFid rpc error for file %s, error = %s(%lld)", path,
          STRERROR(err), err);
  } else if (outcome.actionFailed()) {
    TRACE(LibHdfsApiSupport, Err, "getNameContainerSize failed for file %s, error %s(%lld)", path,
          STRERROR(err), err);
  }
  TRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs getNameContainerSize -- File %s, result %d",
        path, size);
  return size;
}

}  // namespace vesk::fs::posix

// From a path or a volume's name to a fid.

#include "base/clock.h"
#include "base/errors.h"
#include "client/fid_cache.h"
#include "client/tulm_client.h"
#include "location/cid_cache.h"
#include "namespace/path_walk.h"
#include "namespace/paths.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Every volume has its root directory at this place in its root container.
constexpr uint32_t kRootCinum = 16;
constexpr uint32_t kRootUniq = 2;

Fid RootFidOf(uint32_t rootCid) { return {.cid = rootCid, .cinum = kRootCinum, .uniq = kRootUniq}; }

bool LookUpInCache(TulmClient* client, std::string_view path, Fid* returnFid,
                   const LookupOptions& options) {
  if (options.startFid) return false;
  Fid fid;
  const FidCache::Walker walker = client->PathWalker(options.username);
  if (!client->fidCache().GetFidFromCache(path, walker, &fid)) return false;
  if (options.fattr != nullptr) {
    if (client->GetAttr(fid, options.fattr, options.username) != 0) {
      client->DeletePathFromCache(path);
      return false;
    }
    if (options.attrFromCache != nullptr) *options.attrFromCache = true;
  }
  *returnFid = fid;
  return true;
}

}  // namespace

int TulmClient::LookupFid(std::string_view path, Fid* returnFid, const LookupOptions& options) {
  TRACE(Client, Debug, "Lookupfid : start = %s, end = %s", path, "(nil)");
  if (LookUpInCache(this, path, returnFid, options)) return 0;
  return DoPathWalk(path, returnFid, options);
}

int TulmClient::DoPathWalk(std::string_view path, Fid* returnFid, const LookupOptions& options) {
  return PathWalk(this, options).Run(path, returnFid);
}

int TulmClient::GetParentFid(std::string_view path, Fid* pfid, TulmClntFileAttr* fattr) {
  if (path.find('/') == std::string_view::npos) return EINVAL;
  TRACE(Client, Debug, "-- GetParentFid  %s", path);
  const std::string_view parent = SplitPath(path).parent;

  StalePathRetry retry(this);
  int err = 0;
  do {
    err = LookupFid(parent, pfid, {.resolve_last = true, .fattr = fattr});
    if (err != 0) {
      TRACE(Client, Err,
            "GetParentFid failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu",
            path, STRERROR(err), err, FID_ARGS(*pfid));
      return err;
    }
    if (!fattr->valid) err = GetAttr(*pfid, fattr);
  } while (retry.After(err, {parent}));

  if (err != 0) {
    TRACE(Client, Err,
          "GetParentFid failed for path %s, Gettatr failed error %s(%lld)for fid %llu.%llu.%llu",
          path, STRERROR(err), err, FID_ARGS(*pfid));
  }
  return err;
}

Fid TulmClient::GetRootFid() {
  const bool due = dontCache_ || HasExpired(rootCidLastRefreshed_, WallSeconds());
  if (due && !IsDirectMode()) {
    Fid root;
    const int err =
        GetVolumeRootFidAndAttr(rootVolumeName_, VolLinkAttrTypeMirror, &root, nullptr, nullptr);
    if (dontCache_) return root;
    if (err == 0) SetVolumeRootCid(root.cid);
  }
  return RootFidOf(rootCid_);
}

int TulmClient::GetVolumeRootFidAndAttr(std::string_view volName, VolLinkAttributeType vtype,
                                        Fid* f, TulmClntFileAttr* fattr, const Fid* pfid) {
  FidMsg holder;
  if (pfid != nullptr) pfid->CopyTo(&holder);
  uint32_t volCid = 0;
  if (int err = cidCache_->GetCidForVolume(volName, vtype, &volCid,
                                           pfid != nullptr ? &holder : nullptr)) {
    return err;
  }
  *f = RootFidOf(volCid);
  return fattr != nullptr ? GetAttr(*f, fattr) : 0;
}

}  // namespace vesk::fs

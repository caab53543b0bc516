// Bringing this instance's caches in line with what another instance of the daemon has done.

#include <memory>
#include <optional>
#include <string_view>

#include "api/fuse/call.h"
#include "api/fuse/conversions.h"
#include "client/fid_cache.h"
#include "client/inode_table.h"
#include "client/tulm_client.h"
#include "common.pb.h"
#include "namespace/options.h"
#include "namespace/paths.h"

namespace vesk::fs {
namespace {

void FollowUnlink(TulmClient& client, const Fid& parent, const Fid& file) {
  client.itab().MarkDelete(file, parent);
  client.itab().Invalidate(parent, /*force=*/false);
}

int FindParent(TulmClient& client, const char* path, Fid* parent) {
  return client.LookupFid(SplitPath(path).parent, parent, {.resolve_last = true});
}

// A fid of fuseGetFid's, for one call, and freed when the call ends if the daemon is done with it:
// on every road out, a refused argument and a failed lookup too. One that is not live is neither
// read nor freed.
class GivenFid {
 public:
  GivenFid(void* obj, bool freeObj) : obj_(obj), freeObj_(freeObj) {
    gate_.emplace(obj, kSecondaryFidHandle);
  }
  GivenFid(const GivenFid&) = delete;
  GivenFid& operator=(const GivenFid&) = delete;

  ~GivenFid() {
    const bool live = gate_->error() == 0;
    gate_.reset();  // A close waits for the calls in the handle, this one too.
    if (live && freeObj_ && CloseHandle(obj_, kSecondaryFidHandle) == 0) {
      delete static_cast<FidMsg*>(obj_);
    }
  }

  const HandleCall& gate() const { return *gate_; }
  Fid fid() const { return Fid::From(*static_cast<const FidMsg*>(obj_)); }

 private:
  void* const obj_;
  const bool freeObj_;
  std::optional<HandleCall> gate_;
};

}  // namespace

extern "C" {

// ---- By fid ----

int invalidate_inode(hdfsFS fs, fuse_fid* f, bool forced) {
  return FidCall(__func__, fs, "fs is NULL").On(f).Code([&](TulmClient& client) {
    client.itab().Invalidate(ToFid(*f), forced);
    return 0;
  });
}

int rename_ll_secondary(hdfsFS fs, fuse_fid* spFid, fuse_fid* dpFid) {
  return FidCall(__func__, fs).On(spFid).Needs(dpFid).Status([&](TulmClient& client) {
    client.itab().Invalidate(ToFid(*spFid), /*force=*/true);
    client.itab().Invalidate(ToFid(*dpFid), /*force=*/true);
    return 0;
  });
}

int unlink_ll_secondary(hdfsFS fs, fuse_fid* pFid, fuse_fid* cFid) {
  return FidCall(__func__, fs).On(cFid).Needs(pFid).Status([&](TulmClient& client) {
    FollowUnlink(client, ToFid(*pFid), ToFid(*cFid));
    return 0;
  });
}

// A write error is sticky, so the writer still hears of what the flushes here meet.
int setattr_ll_secondary(hdfsFS fs, fuse_fid* cFid, int to_set, struct stat* attr) {
  return FidCall(__func__, fs).On(cFid).Needs(attr).Status([&](TulmClient& client) {
    const Fid fid = ToFid(*cFid);
    if (to_set & SATruncateBit) client.LocalTruncate(fid, attr->st_size);
    if (to_set & (SAUserBit | SAGroupBit | SAModeBit)) {
      client.FlushAndInvalidateReadPages(fid, 0);
    } else if (!(to_set & SATruncateBit)) {
      client.FlushBuffers(fid);
    }
    return 0;
  });
}

int flush_ll_secondary(hdfsFS fs, fuse_fid* cFid, uint64_t filesize) {
  constexpr char kComplaint[] = "flush_ll_secondary failed with EINVAL";
  return FidCall(__func__, fs, kComplaint)
      .On(cFid, kComplaint)
      .CodeUnlessRefused([&](TulmClient& client) {
        return client.FlushAndInvalidateReadPages(ToFid(*cFid), filesize);
      });
}

// ---- By path ----

void* fuseGetFid(hdfsFS fs, const char* path) {
  std::unique_ptr<FidMsg> message;
  PathCall(__func__, fs).OnPath(&path).Code([&](TulmClient& client) {
    Fid fid;
    if (int err = client.LookupFid(path, &fid, {})) return err;
    message = std::make_unique<FidMsg>();
    fid.CopyTo(message.get());
    EnterHandle(message.get(), kSecondaryFidHandle);
    return 0;
  });
  return message.release();
}

int fuseTruncateSecondary(hdfsFS fs, const char* /*path*/, void* obj, uint64_t filesize,
                          uint8_t freeObj) {
  const GivenFid file(obj, freeObj);
  return PathCall(__func__, fs).Admits(file.gate()).Status([&](TulmClient& client) {
    return client.LocalTruncate(file.fid(), filesize);
  });
}

int fuseUnlinkSecondary(hdfsFS fs, const char* path, void* obj, uint8_t freeObj) {
  const GivenFid file(obj, freeObj);
  return PathCall(__func__, fs).OnPath(&path).Admits(file.gate()).Status([&](TulmClient& client) {
    Fid parent;
    if (int err = FindParent(client, path, &parent)) return err;
    FollowUnlink(client, parent, file.fid());
    client.fidCache().PurgeFidCacheEntries(path);
    return 0;
  });
}

int fuseRenameSecondary(hdfsFS fs, const char* src, const char* dst) {
  return PathCall(__func__, fs).OnPath(&dst).OnPath(&src).Status([&](TulmClient& client) {
    Fid parent;
    if (int err = FindParent(client, src, &parent)) return err;
    client.itab().Invalidate(parent, /*force=*/true);
    if (FindParent(client, dst, &parent) == 0) client.itab().Invalidate(parent, /*force=*/true);
    const std::string_view paths[] = {src, dst};
    client.fidCache().PurgeFidCacheEntries(paths);
    return 0;
  });
}

}  // extern "C"

}  // namespace vesk::fs

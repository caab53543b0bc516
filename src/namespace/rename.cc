// Moving a directory entry.

#include <cerrno>
#include <string>

#include "client/fid_cache.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"
#include "namespace/options.h"
#include "namespace/replies.h"

namespace vesk::fs {
namespace {

constexpr std::string_view kHiddenPrefix = ".fuse";
constexpr size_t kMaxHiddenName = 1023;

// An open file that is deleted at its last close has to know its name by then.
void FollowRename(TulmClient* client, const Fid& parent, std::string_view name) {
  Fid fid;
  if (client->LookupFid(name, &fid, {.startFid = parent}) != 0) {
    TRACE(Client, Err, "Rename successful but lookup failed. Unable to set new name.");
    return;
  }
  client->itab().RenameInInode(fid, parent, name);
}

// A rename is sent again when its reply is lost; the copy then finds the source gone. Where the
// target is now the source's object, `srcFid`, and the source name is gone, the try whose reply
// was lost has moved it: 0. A target that stood before the call proves nothing, so without the
// source's fid the outcome is not known: ETIMEDOUT. A lookup that fails tells nothing either:
// ETIMEDOUT. Otherwise nothing was moved: ENOENT.
int MovedByALostTry(TulmClient* client, const Fid& srcParentFid, const Fid& dstParentFid,
                    std::string_view src, std::string_view dst, const Fid* srcFid) {
  Fid moved;
  if (const int err = client->LookupFid(dst, &moved, {.startFid = dstParentFid}); err != 0) {
    return err == ENOENT ? ENOENT : ETIMEDOUT;
  }
  Fid left;
  if (const int err = client->LookupFid(src, &left, {.startFid = srcParentFid}); err != ENOENT) {
    return err == 0 ? ENOENT : ETIMEDOUT;
  }
  if (srcFid == nullptr) return ETIMEDOUT;
  return moved == *srcFid ? 0 : ENOENT;
}

}  // namespace

int TulmClient::Rename(const Fid& srcParentFid, const Fid& dstParentFid, std::string_view src,
                       std::string_view dst, const Fid* srcFid) {
  RenameRequest request;
  srcParentFid.CopyTo(request.mutable_srcparent());
  dstParentFid.CopyTo(request.mutable_dstparent());
  request.set_srcname(std::string(src));
  request.set_dstname(std::string(dst));
  request.set_needrespattrs(true);
  RenameResponse response;
  ServerCall call(this, RenameProc, dstParentFid, kUpdate);
  int err = call.KeepsAnswer(ENOENT)
                .Profile("Rename srcFid %u.%u.%u  dstFid  %u.%u.%u src %s dst %s ",
                         FID_ARGS(srcParentFid), FID_ARGS(dstParentFid), request.srcname().c_str(),
                         request.dstname().c_str())
                .Send(&request, &response);
  if (err == ENOENT && call.anEarlierTryMayHaveRun()) {
    err = MovedByALostTry(this, srcParentFid, dstParentFid, src, dst, srcFid);
    if (err == 0) response.Clear();
  }
  // Whatever path the caller gave, the cached ones are spelt as the servers resolved them; and an
  // error may be that of a repetition whose first reply was lost.
  fidCache_->PurgeEntryOf(srcParentFid, src);
  fidCache_->PurgeEntryOf(dstParentFid, dst);
  TRACE(Client, Debug,
        "Rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu, err %llu",
        OrNil(src), OrNil(dst), FID_ARGS(srcParentFid), FID_ARGS(dstParentFid), err);
  if (err != 0) return err;

  RefreshOrInvalidate(*itab_, srcParentFid, response.has_postsrcparentattr(),
                      response.postsrcparentattr());
  RefreshOrInvalidate(*itab_, dstParentFid, response.has_postdstparentattr(),
                      response.postdstparentattr());
  if (isFuseClient_) FollowRename(this, dstParentFid, dst);
  return 0;
}

int TulmClient::MakeHidden(const Fid& parentFid, std::string_view name) {
  if (name.empty()) return EINVAL;
  // The rename would destroy whatever has the hidden name, such as an earlier file that is still
  // open.
  std::string hidden(name);
  Fid holder;
  int err = 0;
  do {
    hidden.insert(0, kHiddenPrefix);
    if (hidden.size() > kMaxHiddenName) return ENAMETOOLONG;
    err = LookupFid(hidden, &holder, {.startFid = parentFid});
  } while (err == 0);
  return err == ENOENT ? Rename(parentFid, parentFid, name, hidden) : err;
}

}  // namespace vesk::fs

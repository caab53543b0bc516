// Hard links and symbolic links.

#include <string>
#include <utility>

#include "base/errors.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "client/unknown_outcome.h"
#include "fileserver.pb.h"
#include "namespace/options.h"
#include "namespace/replies.h"

namespace vesk::fs {
namespace {

constexpr uint32_t kSymlinkMode = 0777;

}  // namespace

// Adds a name for `srcFid` in the directory `dstDirFid`, then brings the cached attributes of both
// up to date, since the directory has gained an entry and the source a link.
int TulmClient::Link(const Fid& srcFid, const Fid& dstDirFid, std::string_view linkName,
                     TulmClntFileAttr* attrs) {
  HardLinkRequest request;
  srcFid.CopyTo(request.mutable_sourcefid());
  dstDirFid.CopyTo(request.mutable_targetdirfid());
  request.set_linkname(std::string(linkName));
  request.set_needrespattrs(true);
  HardLinkResponse response;
  // Noted before the call, so that the source's attributes are not taken for newer than they may
  // be.
  const AskedAt askedAt = MonotonicClock::now();
  ServerCall call(this, HardLinkProc, dstDirFid, kUpdate);
  int err = call.TraceName("HardlinkProc")
                .KeepsAnswer(EEXIST)
                .Profile("Hardlink targetDirFid %u.%u.%u name %s", FID_ARGS(dstDirFid),
                         request.linkname().c_str())
                .Send(&request, &response);
  // A link is sent again when its reply is lost, and the copy then finds the name taken. Where the
  // name now leads to the source itself, the try whose reply was lost has made the link; anywhere
  // else, or where the name cannot be looked up, that try may have made it and another writer
  // replaced it since, so the outcome is not known.
  if (err == EEXIST && call.anEarlierTryMayHaveRun()) {
    Fid named;
    // The lookup starts at the target directory, so the name is resolved where the link was to be
    // made. Equal fids mean that it leads to the source.
    if (LookupFid(linkName, &named, {.startFid = dstDirFid}) == 0 && named == srcFid) {
      err = 0;
      // The reply at hand is the one to the refused copy. Once it is cleared, both has_ tests
      // below are false, so the cached attributes of directory and source are invalidated and not
      // refreshed from it.
      response.Clear();
    } else {
      err = OutcomeOnceTried(err, /*aTryMayHaveRun=*/true);
    }
  }
  TRACE(Client, Debug,
        "Hardlink: link name %s, srcFid %llu.%llu.%llu, targetDirFid %llu.%llu.%llu, err %llu",
        linkName, FID_ARGS(srcFid), FID_ARGS(dstDirFid), err);
  if (err != 0) return err;

  RefreshOrInvalidate(*itab_, dstDirFid, response.has_posttargetdirattr(),
                      response.posttargetdirattr());
  RefreshOrInvalidate(*itab_, srcFid, response.has_postsourceattr(), response.postsourceattr(),
                      askedAt);
  // `attrs` stays untouched when the reply has no source attributes, as after the cleared reply
  // above, although 0 is returned.
  if (response.has_postsourceattr()) ReportAttributes(srcFid, response.postsourceattr(), attrs);
  return 0;
}

// Makes a symbolic link called `fname` that holds `target` as its text. Both outputs may be null,
// and what the reply must contain depends on which of them are given.
int TulmClient::createSymlink(const Fid& parentFid, std::string_view target, std::string_view fname,
                              Fid* childFid, TulmClntFileAttr* childAttrs) {
  SymlinkRequest request;
  parentFid.CopyTo(request.mutable_parent());
  request.set_name(std::string(fname));
  request.set_symname(std::string(target));
  // Attributes are asked for only when the caller has a place for them.
  if (childAttrs != nullptr) request.set_needrespattrs(true);
  request.mutable_sattr()->set_mode(kSymlinkMode);
  SymlinkResponse response;
  const int err = ServerCall(this, SymlinkProc, parentFid, kUpdate)
                      .SetOwner(request.mutable_sattr())
                      .Profile("Symlink Target = %s, File = %s", request.symname().c_str(),
                               request.name().c_str())
                      .Send(&request, &response);
  TRACE(Client, Debug, "createSymlink: Target = %s, File = %s, Err = %lld", target, fname, err);
  if (err != 0) return err;

  // The server has made the link by now, so a reply without a child is an error only for a caller
  // that wanted the fid or the attributes. With both pointers null the result is 0, and the
  // refresh of the parent is skipped.
  if (!NamesObject(response.child())) return childFid != nullptr || childAttrs != nullptr ? EIO : 0;
  if (childAttrs != nullptr && !response.has_postchildattr()) return EIO;
  const Fid child = Fid::From(response.child());
  if (childFid != nullptr) *childFid = child;
  ReportAttributes(child, response.postchildattr(), childAttrs);
  RefreshParent(*itab_, parentFid, response);
  TRACE(Client, Debug, "createSymlink: resp fid %llu cnum %lld fid %llu.%llu.%llu", parentFid.cid,
        parentFid.cinum, FID_ARGS(child));
  return 0;
}

// `target` is replaced only on success; after an error it still holds what the caller had in it.
int TulmClient::Readlink(const Fid& fid, std::string* target) {
  ReadlinkRequest request;
  fid.CopyTo(request.mutable_node());
  ReadlinkResponse response;
  int err =
      ServerCall(this, ReadlinkProc, fid, kRead).Profile("Readlink").Send(&request, &response);
  // Tests whether the field is there and not whether it has text: a reply without it becomes EIO,
  // while an empty target that was sent is passed on.
  if (err == 0 && !response.has_symname()) err = EIO;
  if (err != 0) {
    TRACE(Client, Err, "Readlink failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(err), err,
          FID_ARGS(fid));
    return err;
  }
  TRACE(Client, Debug, "Readlink: resp status %lld for fid %llu.%llu.%llu", response.status(),
        FID_ARGS(fid));
  *target = std::move(*response.mutable_symname());
  TRACE(Client, Debug, "Readlink: resp target %s", *target);
  return 0;
}

}  // namespace vesk::fs

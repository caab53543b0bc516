// How volumes appear in the namespace: links, mounts, and the paths that lead through them.

#include <set>
#include <string>

#include "base/errors.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"
#include "location/cid_cache.h"
#include "namespace/paths.h"
#include "namespace/replies.h"

namespace vesk::fs {
namespace {

constexpr uint32_t kVolLinkMode = 0666;

// False when the path would grow too long.
bool prepend(std::string* path, std::string_view text) {
  // A result of exactly kMaxPathLength still passes. On false the path is unchanged.
  if (path->size() + text.size() > kMaxPathLength) return false;
  path->insert(0, text);
  return true;
}

// Asks for the path of the request's node within its own volume. After a 0 the caller may use both
// the path and the volume id without testing for them.
int GetPathInVolume(TulmClient* client, const char* username, GetPathForFidRequest* request,
                    GetPathForFidResponse* response) {
  const int err = ServerCall(client, GetPathForFidProc, Fid::From(request->node()), kRead)
                      .AsUser(username)
                      .Profile("GetPathForFid")
                      .Send(request, response);
  TRACE(Client, Debug, "MakeRpcCall returns: %lld", err);
  // A successful reply that lacks either field becomes EIO; an error of the call passes through
  // unchanged.
  return err == 0 && !(response->has_pathname() && response->has_volid()) ? EIO : err;
}

}  // namespace

// Adds an entry named vLink to the directory parentFid that points to volume vName, through its
// writable side or its mirror as `writeable` says.
int TulmClient::createVolLink(std::string_view vName, const Fid& parentFid, std::string_view vLink,
                              bool writeable, bool hidden) {
  VolLinkAddRequest request;
  parentFid.CopyTo(request.mutable_parent());
  request.set_name(std::string(vLink));
  request.set_volname(std::string(vName));
  request.set_needrespattrs(true);
  request.mutable_sattr()->set_mode(kVolLinkMode);
  VolLinkAttrMsg* link = request.mutable_sattr()->mutable_vollinkattr();
  link->set_type(writeable ? VolLinkAttrTypeWritable : VolLinkAttrTypeMirror);
  link->set_hidden(hidden);

  VolLinkAddResponse response;
  // The profile text takes the names from the request, whose strings end in a NUL; a string_view
  // need not.
  const int err = ServerCall(this, VolLinkAddProc, parentFid, kUpdate)
                      .SetOwner(request.mutable_sattr())
                      .Profile("VolLinkAdd vlink %s vname %s", request.name().c_str(),
                               request.volname().c_str())
                      .Send(&request, &response);
  if (err != 0) {
    TRACE(Client, Err, "createVolLink failed for VolLink %s, error %s(%lld) for fid %llu.%llu.%llu",
          vLink, STRERROR(err), err, FID_ARGS(parentFid));
  }
  return err;
}

// The link is identified by its parent and its name alone. The volume it points to is not part of
// the request, and cidCache_ is not touched, unlike in UnmountVolume.
int TulmClient::deleteVolLink(const Fid& parentFid, std::string_view vLink) {
  VolLinkRemoveRequest request;
  parentFid.CopyTo(request.mutable_parent());
  request.set_name(std::string(vLink));
  VolLinkRemoveResponse response;
  const int err = ServerCall(this, VolLinkRemoveProc, parentFid, kUpdate)
                      .Profile("VolLinkRemove vLink %s", request.name().c_str())
                      .Send(&request, &response);
  if (err != 0) {
    TRACE(Client, Err, "deleteVolLink failed for VolLink %s, error %s(%lld) for fid %llu.%llu.%llu",
          vLink, STRERROR(err), err, FID_ARGS(parentFid));
  }
  return err;
}

// The volume is attached as entry dirEntryName of parentFid; mountPath goes along as the path
// name. Unlike the fixed mode of a volume link, the mode comes from the caller.
int TulmClient::MountVolume(const Fid& parentFid, std::string_view dirEntryName,
                            std::string_view mountPath, std::string_view volName,
                            const char* username, int mode) {
  VolMountRequest request;
  parentFid.CopyTo(request.mutable_parent());
  request.set_name(std::string(dirEntryName));
  request.set_volname(std::string(volName));
  request.set_pathname(std::string(mountPath));
  request.set_needrespattrs(true);
  request.mutable_sattr()->set_mode(mode);

  VolMountResponse response;
  // A copy finds the volume mounted by a try whose reply was lost.
  const int err = ServerCall(this, VolMountProc, parentFid, kUpdate)
                      .AsUser(username)
                      .SetOwner(request.mutable_sattr())
                      .Profile("VolMount volume %s Path %s", request.volname().c_str(),
                               request.pathname().c_str())
                      .Send(&request, &response);
  if (err != 0) {
    TRACE(Client, Err,
          "Volume mount failed for volume %s, Path %s, error %lld, for parent fid %llu.%llu.%llu",
          volName, mountPath, err, FID_ARGS(parentFid));
  }
  return err;
}

// The server finds the mount by parent and entry name. volName serves only to drop the volume from
// cidCache_, so it has to name the volume that is mounted there.
int TulmClient::UnmountVolume(const Fid& parentFid, std::string_view dirEntryName,
                              std::string_view volName, const char* username) {
  VolUnmountRequest request;
  parentFid.CopyTo(request.mutable_parent());
  request.set_name(std::string(dirEntryName));
  VolUnmountResponse response;
  if (int err = ServerCall(this, VolUnmountProc, parentFid, kUpdate)
                    .AsUser(username)
                    .Profile("VolUnmount volume DirEntry %s", request.name().c_str())
                    .Send(&request, &response)) {
    TRACE(Client, Err,
          "Unmount volume failed, could not unmount volume DirEntry %s, error %s(%lld), for parent "
          "fid %llu.%llu.%llu",
          dirEntryName, STRERROR(err), err, FID_ARGS(parentFid));
    return err;
  }
  // Reached only once the server has unmounted the volume, so a failed unmount leaves the cache as
  // it was.
  cidCache_->RemoveVolume(volName);
  return 0;
}

// Climbs from volume to volume: a file server knows the path within one, the RADI its mount point.
std::optional<std::string> TulmClient::GetMountPath(const Fid& fid, const char* username) {
  // The path grows from its end to its front. If a file is /a/b in a volume that is mounted at
  // /vol/x of the root volume, the first round yields /a/b, the second puts /vol/x before it, and
  // the result is /vol/x/a/b. When any step fails the result is empty, never a partial path.
  std::string path;
  std::set<uint32_t> volumesPassed;
  GetPathForFidRequest request;
  fid.CopyTo(request.mutable_node());
  // The flag is tested after a round, so the path within the root volume is still added before the
  // loop ends.
  for (bool isClusterRoot = false; !isClusterRoot;) {
    TRACE(Client, Debug, "GetMountPath cid %llu cnum %lld uniq %lld fid = %llu.%llu.%llu",
          FID_ARGS(Fid::From(request.node())), FID_ARGS(fid));
    GetPathForFidResponse response;
    if (GetPathInVolume(this, username, &request, &response) != 0) return {};
    const uint32_t volId = response.volid();
    // A volume met for the second time means that the mounts lead in a circle, and the climb would
    // never reach the root.
    if (!volumesPassed.insert(volId).second) return {};
    if (!prepend(&path, response.pathname())) {
      TRACE(Client, Err, "mount path longer than %lld characters", kMaxPathLength + 1);
      return {};
    }

    TRACE(Client, Debug, "Calling GetVolumeMountPoint: mntPath=%s, volid=%llu", path, volId);
    // Overwrites the node of the request with the mount point, which is what the next round asks
    // about. The path of this round therefore has to be fetched before.
    const int err = cidCache_->GetVolumeMountPoint(volId, request.mutable_node(), &isClusterRoot);
    TRACE(Client, Debug, "GetVolumeMountPoint returns: %lld", err);
    if (err != 0) {
      TRACE(Client, Err, "could not get mount-point of volid %llu, status %lld fid %llu.%llu.%llu",
            volId, err, FID_ARGS(fid));
      return {};
    }
  }
  return path;
}

// Only the container of the fid is asked about, not the file. *size is 0 whenever an error is
// returned.
int TulmClient::GetNameContainerSize(const Fid& f, uint64_t* size) {
  TRACE(Client, Debug, ">GetNameContainerSize: fid %llu.%llu.%llu", FID_ARGS(f));
  *size = 0;
  ContainerStatRequest request;
  request.set_cid(f.cid);
  ContainerStatResponse response;
  if (int err = ServerCall(this, ContainerStatProc, f, kRead)
                    .Profile("ContainerStat")
                    .Send(&request, &response)) {
    return err;
  }
  // A missing count is an error, so that it cannot be taken for an empty container.
  if (!response.has_nblocks()) return EIO;
  *size = response.nblocks() * kContainerBlockSize;
  return 0;
}

}  // namespace vesk::fs

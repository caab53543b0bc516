// The file server's procedures for mounts, volume links, snapshots and whole containers.

#include <algorithm>

#include "fileserver.pb.h"
#include "radi.pb.h"
#include "standin/cluster/file_server.h"

namespace vesk::fs::standin {
namespace {

constexpr int kListingPage = 1000;

// The cluster can lower the page but not raise it: a limit of 2 gives pages of 2, and one of 5000
// still gives 1000.
int PageSize(const Call& call) { return std::min(call.cluster.pageLimit, kListingPage); }

void VolMount(Call& call, const VolMountRequest& request, VolMountResponse& response) {
  Require(request.has_volname() && request.has_pathname(), "a volume and a path");
  RequireWishForAttributes(request);
  Volume* volume = call.store.FindVolume(request.volname());
  FailIf(!volume, ENOENT);
  // A volume has one mount point at most, and the root volume takes none.
  FailIf(volume->mountPoint || volume == &call.store.rootVolume(), EBUSY);
  // The volume remembers the link's node only once MakeEntry has returned, so an entry that fails
  // with an exception leaves it unmounted.
  volume->mountPoint = &MakeEntry(call, request, response, FTVolLink, [&](Node& link) {
    link.attr.set_volname(volume->name);
    link.attr.mutable_vollinkattr()->set_type(VolLinkAttrTypeDefault);
  });
}

// Unlike VolMount, this neither looks up the named volume nor touches its mount point, so a volume
// may have several such links.
void VolLinkAdd(Call& call, const VolLinkAddRequest& request, VolLinkAddResponse& response) {
  Require(request.has_volname() && request.sattr().has_vollinkattr(), "a volume and a link type");
  RequireWishForAttributes(request);
  MakeEntry(call, request, response, FTVolLink,
            [&](Node& link) { link.attr.set_volname(request.volname()); });
}

// Serves both unmounting and link removal, whose requests alike name a parent and an entry.
template <typename Request, typename Response>
void RemoveVolumeLink(Call& call, const Request& request, Response&) {
  Node& directory = ReachParent(call, request.parent(), request.name());
  // The type is checked before the removal, so a name that stands for a file or directory stays in
  // place.
  FailIf(!CheckMayRemove(call, directory, request.name()).Is(FTVolLink), EINVAL);
  call.store.RemoveName(directory, request.name());
}

void DescribeSnapshot(const Volume& volume, const Snapshot& snapshot, radi::SnapshotInfo* info) {
  info->set_rwvolumeid(static_cast<int32_t>(volume.id));
  info->set_rwvolumename(volume.name);
  info->set_snapshotid(static_cast<int32_t>(snapshot.id));
  info->set_snapshotname(snapshot.name);
  // The map leads from a container to its copy in the snapshot: if the volume's root is container
  // 10 and was copied as 25, this reports 25.
  info->set_rootcontainerid(static_cast<int32_t>(snapshot.cids.at(volume.root->fid.cid)));
  info->set_ismirrorsnapshot(snapshot.forMirror);
  info->set_snapshotinprogress(false);
  info->set_verifier(snapshot.verifier);
}

void SnapVolume(Call& call, const SnapVolumeV2Request& request, SnapVolumeResponse& response) {
  Require(!request.snapname().empty() && request.has_verifier() && request.has_ismirrorsnapshot(),
          "a name, a verifier and the kind of snapshot");
  // A mirror snapshot has to come with the feature match switched off; other snapshots may have it
  // either way.
  Require(!request.ismirrorsnapshot() || !request.matchfeaturelist(),
          "to waive the match of features for a mirror");
  Volume& volume = *Reach(call, request.rwrootcid(), kUpdate).volume;
  // Reach accepts the container, but it must also be the root of the very volume that the request
  // names.
  FailIf(request.volid() != volume.id || request.rwrootcid() != volume.root->fid.cid, EINVAL);
  call.caller.Needs(Caller::kWrite, *volume.root, /*checkOwner=*/false);

  const auto taken = std::ranges::find(volume.snapshots, request.snapname(), &Snapshot::name);
  if (taken != volume.snapshots.end()) {
    // Filled in before the throw, so that the response already describes the existing snapshot
    // when the failure leaves.
    DescribeSnapshot(volume, *taken, response.mutable_snapshotinfo());
    throw Failure(EEXIST);
  }
  Snapshot& snapshot = call.store.AddSnapshot(volume, request.snapname());
  // Both fields are set before the description below, which reads them.
  snapshot.verifier = request.verifier();
  snapshot.forMirror = request.ismirrorsnapshot();
  DescribeSnapshot(volume, snapshot, response.mutable_snapshotinfo());
}

void GetRoot(Call& call, const GetRootRequest& request, GetRootResponse& response) {
  // Whichever container of a volume is asked about, the answer is the root of that volume.
  SetFid(Reach(call, request.cid(), kRead).volume->root->fid, response.mutable_fid());
}

void ContainerStat(Call& call, const ContainerStatRequest& request,
                   ContainerStatResponse& response) {
  response.set_nblocks(Reach(call, request.cid(), kRead).blocks);
}

void GetInodeAttributes(Call& call, const GetInodeAttributesRequest& request,
                        GetInodeAttributesResponse& response) {
  const auto& nodes = Reach(call, request.cid(), kRead).nodes;
  InodeListMsg* list = response.mutable_inodelist();
  list->set_cid(request.cid());
  list->set_snapcid(request.snapcid());
  // The cookie holds the last inode listed, and the page starts just above it. With pages of 2 and
  // inodes 16, 17 and 18, the first call gives 16 and 17, and the second, with cookie 17, gives
  // 18.
  auto next = nodes.upper_bound(request.cookie().inum());
  for (; next != nodes.end() && list->inodemetadata_size() < PageSize(call); ++next) {
    const Node& node = *next->second;
    InodeMetadata* inode = list->add_inodemetadata();
    inode->set_inum(node.fid.cinum);
    inode->set_uniq(node.fid.uniq);
    DescribeWeakly(node, inode->mutable_attributes());
    // Moves with each entry, so it names the last one wherever the page ends.
    response.mutable_cookie()->set_inum(node.fid.cinum);
    response.mutable_cookie()->set_uniq(node.fid.uniq);
  }
  // Judged by the iterator and not by the page's size, so a page that is exactly filled by the
  // last inodes still reports the end.
  response.set_eod(next == nodes.end());
}

void GetSnapshotList(Call& call, const GetSnapshotListRequest& request,
                     GetSnapshotListResponse& response) {
  SnapshotList* list = response.mutable_snapshotlist();
  for (const Snapshot& snapshot : Reach(call, request.cid(), kRead).volume->snapshots) {
    // Resuming by id relies on the snapshots standing in ascending order of id. Those that do not
    // include this container are passed over.
    if (snapshot.id <= request.cookie().endsnapid() || !snapshot.cids.contains(request.cid())) {
      continue;
    }
    // Tested when a further snapshot is waiting, so returning without eod means there is more, and
    // a list that just fills the page goes on to set it.
    if (list->snapshotinfo_size() == PageSize(call)) return;
    SnapshotInfo* info = list->add_snapshotinfo();
    info->set_snapid(snapshot.id);
    info->set_snapcid(snapshot.cids.at(request.cid()));
    response.mutable_cookie()->set_endsnapid(snapshot.id);
  }
  response.set_eod(true);
}

}  // namespace

void AddVolumeProcedures(Service& service) {
  service.Add(VolMountProc, VolMount);
  service.Add(VolUnmountProc, RemoveVolumeLink<VolUnmountRequest, VolUnmountResponse>);
  service.Add(VolLinkAddProc, VolLinkAdd);
  service.Add(VolLinkRemoveProc, RemoveVolumeLink<VolLinkRemoveRequest, VolLinkRemoveResponse>);
  service.Add(SnapVolumeV2Proc, SnapVolume);
  service.Add(GetRootProc, GetRoot);
  service.Add(ContainerStatProc, ContainerStat);
  service.Add(GetInodeAttributesProc, GetInodeAttributes);
  service.Add(GetSnapshotListProc, GetSnapshotList);
}

}  // namespace vesk::fs::standin

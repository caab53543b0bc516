// The procedures of the RADI program.

#include <algorithm>

#include "base/server_address.h"
#include "radi.pb.h"
#include "radi_heartbeats.pb.h"
#include "radi_tiering.pb.h"
#include "security/security.h"
#include "standin/cluster/service.h"

namespace vesk::fs::standin {
namespace {

constexpr char kZkConnectString[] = "zk1:5181,zk2:5181";
constexpr char kClientTopology[] = "/rack0/client";
// A fixed size, 1,048,576 MB, against which DescribeCapacity sets what the volumes use.
constexpr uint64_t kCapacityMB = 1 << 20;

// Fails the request with ENOENT for an unknown id, so callers can use the reference without a
// test.
Container& ContainerWithId(Call& call, int32_t cid) {
  Container* container = call.store.FindContainer(cid);
  FailIf(!container, ENOENT);
  return *container;
}

// The key is whatever Store::FindVolume accepts; the callers here pass a root path or a volume id.
// Fails like ContainerWithId.
template <typename Key>
Volume& VolumeWith(Call& call, const Key& key) {
  Volume* volume = call.store.FindVolume(key);
  FailIf(!volume, ENOENT);
  return *volume;
}

void DescribeVolume(Call& call, const Volume& volume, radi::VolumeProperties* properties) {
  properties->set_volumeid(static_cast<int32_t>(volume.id));
  properties->set_volumename(volume.name);
  properties->set_rootcontainerid(static_cast<int32_t>(volume.root->fid.cid));
  properties->set_volumequotasizemb(volume.quotaMB);
  // The root volume counts as mounted although it may have no mount point, and then no
  // `mountdirfid` is sent.
  properties->set_mounted(volume.mountPoint || &volume == &call.store.rootVolume());
  if (volume.mountPoint) SetFid(volume.mountPoint->fid, properties->mutable_mountdirfid());
  if (!volume.topology.empty())
    properties->mutable_topology()->set_topologyrestricted(volume.topology);
  // A volume with a source is a mirror. The time of its last sync is told as the creation time of
  // the snapshot its data came from.
  if (volume.source) {
    properties->set_ismirrorvol(true);
    properties->mutable_mirrorinfo()->set_srcvolumename(volume.source->name);
    properties->mutable_mirrorinfo()->set_datasrcsnapcreatetimemillis(volume.syncedAtMillis);
  }
}

void DescribeQuota(const Volume& volume, radi::VolumeQuotaInfo* quota) {
  quota->set_volumequotasizemb(static_cast<int64_t>(volume.quotaMB));
  quota->set_volumeusedsizemb(static_cast<int64_t>(volume.UsedMB()));
}

// A template because the responses of VolumeLookup and ClusterInfo are different types with the
// same three fields.
template <typename Response>
void DescribeCapacity(Call& call, Response& response) {
  uint64_t used = 0;
  for (const auto& [id, volume] : call.store.volumes()) used += volume.UsedMB();
  response.set_clustercapacitysizemb(kCapacityMB);
  response.set_clusteroccupiedsizemb(used);
  // The smaller of the two is subtracted, since the unsigned difference would wrap around once the
  // volumes use more than the capacity. At 1,048,580 MB used, 0 is free, while the occupied size
  // still tells the full number.
  response.set_clusterfreesizemb(kCapacityMB - std::min(used, kCapacityMB));
}

void ContainerLookup(Call& call, const radi::ContainerLookupRequest& request,
                     radi::ContainerLookupResponse& response) {
  for (const int32_t cid : request.containerid()) {
    const Container* container = call.store.FindContainer(cid);
    // Unknown ids and those beyond `maxcontainers` are left out without an error. With 1, 99, 2
    // asked for, 99 unknown and a maximum of 1, the answer holds container 1 alone. Only an empty
    // answer fails.
    if (container && response.containers_size() < request.maxcontainers()) {
      call.cluster.Describe(*container, response.add_containers());
    }
  }
  FailIf(response.containers().empty(), ENOENT);
}

void ListRadis(const Cluster& cluster, radi::ContainerRootLookupResponse& response) {
  for (const Machine& radi : cluster.radis) {
    IPPort* entry = radi.stopped ? response.add_unreachableipports() : response.add_ipports();
    entry->add_hosts(static_cast<int32_t>(IpOf(radi.address)));
    entry->set_port(PortOf(radi.address));
  }
  // The stopped RADIs are appended to the common list too, so that it names them all, with the
  // running ones first. If the first of two is stopped, `ipports` holds the second and then the
  // first, and `unreachableipports` just the first.
  response.mutable_ipports()->MergeFrom(response.unreachableipports());
}

// Adds one container and one set of properties for each mirror, so the two lists must stay equally
// long: the same index in both means the same volume.
void ListMirrors(Call& call, const Volume& source, radi::ContainerRootLookupResponse& response) {
  for (const auto& [id, mirror] : call.store.volumes()) {
    if (mirror.source != &source) continue;
    call.cluster.Describe(*mirror.root->container, response.add_mirrorcontainers());
    DescribeVolume(call, mirror, response.add_mirrorvolprops());
  }
}

void ContainerRootLookup(Call& call, const radi::ContainerRootLookupRequest& request,
                         radi::ContainerRootLookupResponse& response) {
  if (request.wantradiips()) ListRadis(call.cluster, response);
  // A request for the addresses alone ends here, before credentials are demanded. A client can
  // thus find the RADIs before it has identified itself.
  if (request.wantradiips() && !request.has_rootpath()) return;

  Require(request.has_rootpath() && call.identified, "a volume and credentials");
  const Volume& volume = VolumeWith(call, request.rootpath());
  call.cluster.Describe(*volume.root->container, response.mutable_container());
  if (request.wantmirror()) ListMirrors(call, volume, response);
  // True for either side of a mirroring: for a volume that has a source, and for a source whose
  // mirrors were listed above. A source with mirrors is not marked unless the client set
  // `wantmirror`.
  response.set_ismirror(volume.source || !response.mirrorcontainers().empty());
  if (response.ismirror()) response.set_srcclustername(call.cluster.options.name);
  if (request.needzkinfo()) response.set_zkconnectstring(kZkConnectString);
  if (request.wantclienttopo()) response.set_clienttopo(kClientTopology);
}

// EAGAIN tells the client to stay with the master: it runs, or there is nobody to take over.
void ContainerOnFileServerFail(Call& call, const radi::ContainerOnFileServerFailRequest& request,
                               radi::ContainerOnFileServerFailResponse& response) {
  // Gives null for an address that no machine has, which is tested below together with the kind of
  // machine.
  const Machine* reported = call.cluster.MachineAt(
      MakeServerAddress(request.fileserver().host(), request.fileserver().port()));
  Require(request.has_containerid(), "a container");
  Require(reported && !reported->isRadi, "the address of a file server");
  Container& container = ContainerWithId(call, request.containerid());
  // The container's own list, not a copy, so a new order outlasts this call. The server at the
  // front is the master.
  std::vector<int>& servers = container.servers;
  // The `stopped` flags decide, not the client's report. The first running server comes to the
  // front and the others keep their cyclic order: 0, 1, 2 with 0 stopped becomes 1, 2, 0. If the
  // master runs, or if all are stopped, the order stays as it is.
  const auto running = std::ranges::find_if(
      servers, [&](int index) { return !call.cluster.fileServers[index].stopped; });
  std::ranges::rotate(servers, running);
  // If another server than the reported one is in front, because it took over just now or at an
  // earlier report, the client gets the container with the new order.
  FailIf(servers.front() == reported->index, EAGAIN);
  call.cluster.Describe(container, response.mutable_container());
}

void VolumeLookup(Call& call, const radi::VolumeLookupRequest& request,
                  radi::VolumeLookupResponse& response) {
  Require(request.has_rootcid() && request.needclusterinfo(),
          "a container and the wish for totals");
  // Any container of the volume will do, since the volume is found through it. The `rootcontainer`
  // in the answer is the volume's root, whichever id was sent.
  const Volume& volume = *ContainerWithId(call, request.rootcid()).volume;
  radi::VolumeInfo* info = response.mutable_volinfo();
  info->set_volumeid(static_cast<int32_t>(volume.id));
  DescribeVolume(call, volume, info->mutable_volproperties());
  DescribeQuota(volume, info->mutable_volquota());
  call.cluster.Describe(*volume.root->container, info->mutable_rootcontainer());
  DescribeCapacity(call, response);
}

void VolumePropertiesLookup(Call& call, const radi::VolumePropertiesLookupRequest& request,
                            radi::VolumePropertiesLookupResponse& response) {
  Require(request.has_volumeid(), "a volume");
  const Volume& volume = VolumeWith(call, request.volumeid());
  DescribeVolume(call, volume, response.mutable_volproperties());
  DescribeQuota(volume, response.mutable_volquota());
}

void VolumeContainersMap(Call& call, const radi::VolumeContainersMapRequest& request,
                         radi::VolumeContainersMapResponse& response) {
  // Credentials matter only on the way through the name container. The volume id needs none here
  // and wins if both are given.
  Require(request.has_volumeid() || (request.has_namecontainer() && call.identified),
          "a volume, or else its name container and credentials");
  const Volume& volume = request.has_volumeid()
                             ? VolumeWith(call, request.volumeid())
                             : *ContainerWithId(call, request.namecontainer()).volume;
  response.set_hasmorecontainers(false);
  for (const Container* container : volume.containers) {
    // The start is included, so the next page begins at the last id plus one. This needs
    // `volume.containers` to be in ascending order of id.
    if (container->cid < static_cast<uint32_t>(request.startcontainerid())) continue;
    // Reached only with a container still to be added, so the flag tells of a real remainder:
    // three containers in pages of three leave it false, in pages of two the first page sets it.
    // The server's own limit applies even when the client asks for more.
    if (response.containers_size() >= std::min(request.numcontainers(), call.cluster.pageLimit)) {
      response.set_hasmorecontainers(true);
      return;
    }
    call.cluster.Describe(*container, response.add_containers());
  }
}

void SnapshotRemove(Call& call, const radi::SnapshotRemoveRequest& request,
                    radi::SnapshotRemoveResponse&) {
  Require(request.has_snapshotid(), "a snapshot");
  call.store.RemoveSnapshot(request.snapshotid());
}

void ClusterInfo(Call& call, const radi::ClusterInfoRequest& request,
                 radi::ClusterInfoResponse& response) {
  Require(request.has_diskusageonly(), "to say how much it wants to know");
  DescribeCapacity(call, response);
  if (!request.diskusageonly()) response.set_zkconnectstring(kZkConnectString);
}

void ResolveUser(Call& call, const radi::ResolveUserRequest& request,
                 radi::ResolveUserResponse& response) {
  Require(request.has_username(), "a name");
  const auto user = call.cluster.users.find(request.username());
  FailIf(user == call.cluster.users.end(), ENOENT);
  response.mutable_creds()->set_uid(user->second.uid);
  for (const uint32_t gid : user->second.gids) response.mutable_creds()->add_gids(gid);
}

// Keys are for those who have authenticated with the server ticket.
void CheckIsService(const Call& call) {
  FailIf(!call.ticket || call.ticketKeyType != RadiKey, EPERM);
}

void GetServerKey(Call& call, const radi::GetServerKeyRequest& request,
                  radi::GetServerKeyResponse& response) {
  Require(request.sendblacklistinfo(), "to ask for the blacklist");
  CheckIsService(call);
  Security* security = Security::GetSecurityInstance();
  // One key that cannot be had is enough to fail the call with ENOKEY.
  FailIf(security->GetKey(ServerKey, response.mutable_serverkey()) != 0 ||
             security->GetKey(ClusterKey, response.mutable_clusterkey()) != 0,
         ENOKEY);
}

void GetServerTicket(Call& call, const radi::GetServerTicketRequest& request,
                     radi::GetServerTicketResponse& response) {
  Require(request.has_keytype() && request.has_clustername(), "a key type and a cluster");
  CheckIsService(call);
  // The ticket is made out to the caller, with its own uid and groups; the request chooses the
  // type of key.
  const TicketTerms terms = {
      .uid = call.caller.uid, .gids = call.caller.gids, .expiryTime = Security::MAX_EXPIRY_TIME};
  const int err = Security::GetSecurityInstance()->GenerateTicketAndKey(
      request.keytype(), terms, response.mutable_serverticket());
  // The error code of the security library becomes the answer as it is.
  FailIf(err != 0, err);
}

void UpdateTaskStatus(Call&, const radi::UpdateTaskStatusRequest& request,
                      radi::UpdateTaskStatusResponse&) {
  // COMPACTION must bring `ctask`, any other operation `otask`. The status is checked for this and
  // then dropped; no state changes.
  Require(request.op() == radi::COMPACTION ? request.has_ctask() : request.has_otask(), "its task");
}

// For what a gateway sends through the client: a test chooses any other answer with a fault.
template <typename Request, typename Response>
void Acknowledge(Service& service, radi::RADIProg id) {
  // The handler leaves the response empty. The plus turns the lambda into a plain function
  // pointer, the form in which the named procedures are passed to Add as well.
  service.Add(id, +[](Call&, const Request&, Response&) {}).needsCredentials = false;
}

}  // namespace

// Ties the procedure numbers to the functions above. Add returns the new entry, so its flags can
// be set in the same statement, and an entry without one keeps the defaults of the service.
void AddRadiProcedures(Service& service) {
  service.Add(radi::ContainerLookupProc, ContainerLookup);
  // This procedure and VolumeContainersMap are open to callers without credentials because they
  // test `identified` themselves, for just the requests that need it. Without those tests the flag
  // would open all of their answers.
  service.Add(radi::ContainerRootLookupProc, ContainerRootLookup).needsCredentials = false;
  service.Add(radi::VolumePropertiesLookupProc, VolumePropertiesLookup);
  service.Add(radi::VolumeContainersMapProc, VolumeContainersMap).needsCredentials = false;
  service.Add(radi::ResolveUserProc, ResolveUser);

  // The handlers from here to UpdateTaskStatus do not look for the master RADI themselves; the
  // need is stated by this flag.
  service.Add(radi::ContainerOnFileServerFailProc, ContainerOnFileServerFail).needsMasterRadi =
      true;
  service.Add(radi::VolumeLookupProc, VolumeLookup).needsMasterRadi = true;
  service.Add(radi::SnapshotRemoveProc, SnapshotRemove).needsMasterRadi = true;
  service.Add(radi::ClusterInfoProc, ClusterInfo).needsMasterRadi = true;
  service.Add(radi::GetServerKeyProc, GetServerKey).needsMasterRadi = true;
  service.Add(radi::GetServerTicketProc, GetServerTicket).needsMasterRadi = true;
  service.Add(radi::UpdateTaskStatusProc, UpdateTaskStatus).needsMasterRadi = true;

  Acknowledge<radi::FileServerRegisterRequest, radi::FileServerRegisterResponse>(
      service, radi::FileServerRegisterProc);
  Acknowledge<radi::FileServerHeartbeatRequest, radi::FileServerHeartbeatResponse>(
      service, radi::FileServerHeartbeatProc);
  Acknowledge<radi::GetTierEncryptionKeyRequest, radi::GetTierEncryptionKeyResponse>(
      service, radi::GetTierEncryptionKeyProc);
  Acknowledge<radi::GetTierVolumePropsRequest, radi::GetTierVolumePropsResponse>(
      service, radi::GetTierVolumePropertiesProc);
}

}  // namespace vesk::fs::standin

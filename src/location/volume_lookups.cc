// The operations of CidCache on volumes.

#include "base/scope_exit.h"
#include "cluster/topology.h"
#include "location/bindings.h"
#include "location/cid_cache.h"
#include "location/container_cache.h"
#include "location/radi_call.h"
#include "location/radi_connection.h"
#include "location/volume_cache.h"
#include "radi.pb.h"

namespace vesk::fs {
namespace {

// Which of a volume's roots a link leads to. A default link inside a mirror stays among mirrors,
// and a mirror is sought for the source cluster of the container that holds the link.
struct LinkTarget {
  bool wantMirror = false;
  std::optional<std::string> srcCluster = {};
};

LinkTarget TargetOf(VolLinkAttributeType vtype, const FidMsg* pfid, ContainerCache& containers) {
  if (vtype == VolLinkAttrTypeWritable) return {};
  const bool mirrorLink = vtype == VolLinkAttrTypeMirror;
  std::optional<ContainerLocation> parent = pfid ? containers.Peek(pfid->cid()) : std::nullopt;
  // With no parent known, a default link is taken to lead to the writable root, and a mirror link
  // asks for a mirror without naming a source cluster.
  if (!parent) return {mirrorLink};
  return {mirrorLink || parent->isMirror, std::move(parent->srcCluster)};
}

bool IsKnownLinkType(VolLinkAttributeType vtype) {
  return vtype == VolLinkAttrTypeDefault || vtype == VolLinkAttrTypeWritable ||
         vtype == VolLinkAttrTypeMirror;
}

void TraceContainersMapTry(const RadiTry& attempt) {
  if (attempt.needsFailover()) {
    TRACE(Cidcache, Debug, "VolumeContainersMapProc failed, error %s(%lld)  RADI: %s",
          STRERROR(attempt.err), attempt.err, PeerText(attempt.radi));
  } else if (attempt.status == ESRCH) {
    TRACE(Cidcache, Debug, "ListVolumeContainers: radi %s, error: ESRCH", PeerText(attempt.radi));
  } else if (attempt.refused()) {
    TRACE(Cidcache, Debug, "ListVolumeContainers: radi %s, error: %lld", PeerText(attempt.radi),
          attempt.status);
  }
}

}  // namespace

// Answers from the volume cache if it can. Otherwise this thread holds the claim on the name and
// asks a RADI, while others that want the same name wait. What `needZkInfo` and `needRadiInfo` ask
// for comes only with such a lookup, not with a cached answer.
int CidCache::GetCidForVolume(std::string_view volname, VolLinkAttributeType vtype,
                              uint32_t* volcid, const FidMsg* pfid, bool needZkInfo,
                              bool needRadiInfo) {
  if (!IsKnownLinkType(vtype)) {
    TRACE(Cidcache, Err,
          "Volume Link to %s, failing with error %s(%lld), has unknown vollink type %lld", volname,
          STRERROR(ENOENT), ENOENT, vtype);
    return ENOENT;
  }
  const LinkTarget target = TargetOf(vtype, pfid, *containers_);
  VolumeCache::Name name{std::string(volname), std::nullopt};
  // For a mirror the source cluster has to be set even when none is known, since an unset one is
  // the key of the writable root.
  if (target.wantMirror) name.srcClusterName = target.srcCluster.value_or("");
  if (const std::optional<uint32_t> cid = volumes_->FindOrClaim(name)) {
    *volcid = *cid;
    return 0;
  }
  // From here on the claim is this thread's. The guard gives it up on each path that doesn't reach
  // Cancel: missing credentials, a failed lookup, a volume without a root, and also success while
  // `dontCache_` is set. Without it the waiting threads would not be woken.
  ScopeExit abandon([&] { volumes_->Abandon(name); });

  TRACE(Cidcache, Debug, "Requesting Volume %s srcCluster %s vtype %lld wantMirror %lld", volname,
        name.SourceText(), vtype, target.wantMirror);
  radi::ContainerRootLookupRequest req;
  req.set_rootpath(name.volname);
  req.set_wantmirror(target.wantMirror);
  if (target.srcCluster) req.set_srcclustername(*target.srcCluster);
  if (containers_->WantsTopology()) req.set_wantclienttopo(true);
  if (needZkInfo) req.set_needzkinfo(true);
  if (needRadiInfo) {
    TRACE(Cidcache, Debug, "Requesting for radi information");
    req.set_wantradiips(true);
  }

  radi::ContainerRootLookupResponse resp;
  int err = owner_->FillCredentials(req.mutable_creds());
  if (err == 0) err = LookUpVolume(req, vtype, &resp);
  // The addresses are taken over before the root is examined, so they are kept even if the volume
  // turns out to have none.
  if (err == 0 && needRadiInfo) radi_->copyRadiIPsFromMaster(resp);
  if (err == 0) err = EnterVolumeRoot(&resp, volcid);

  if (err == 0 && !dontCache_) {
    volumes_->Fulfil(name, *volcid);
    // Fulfil has already ended the claim. Without the Cancel, the guard would erase the entry that
    // was just stored.
    abandon.Cancel();
  }
  return err;
}

// Leaves the choice of RADIs and the retries to RadiCall, which fills `resp`; the two callbacks do
// nothing but trace. The caller has completed `req`, credentials included, and the settings of the
// call are derived from its fields.
int CidCache::LookUpVolume(const radi::ContainerRootLookupRequest& req, VolLinkAttributeType vtype,
                           radi::ContainerRootLookupResponse* resp) {
  const std::string& volname = req.rootpath();
  const auto traceTry = [&](const RadiTry& attempt) {
    if (attempt.status != 0) {
      TRACE(Cidcache, Debug, "Lookup of volume %s has received error %s(%lld) from RADI: %s",
            volname, STRERROR(attempt.status), attempt.status, PeerText(attempt.radi));
    }
    // This is traced as an error only for a hard mount, in addition to the debug trace above when
    // the RADI gave a status.
    if (attempt.needsFailover() && hardMount()) {
      TRACE(Cidcache, Err, "Lookup of volume %s failed, error %s(%lld), RADI: %s backing off ...",
            volname, STRERROR(attempt.code()), attempt.code(), PeerText(attempt.radi));
    }
  };
  const auto traceFailover = [&](const RadiTry& attempt) {
    TRACE(Cidcache, Info,
          "Lookup of volume %s failed, error %s(%lld), RADI: %s trying another RADI", volname,
          STRERROR(attempt.code()), attempt.code(), PeerText(attempt.radi));
  };
  // A request for `needzkinfo` runs at the start-up pace. One that wants the RADI addresses skips
  // the check of the cluster list, as its answer hands those addresses to copyRadiIPsFromMaster.
  const RadiCall call{.function = "GetCidForVolume",
                      .procedure = radi::ContainerRootLookupProc,
                      .onTicketError = TRACE_TICKET_ERROR("Lookup of volume %s failed", volname),
                      .patience = RadiCall::Patience::kEveryRadi,
                      .pace = req.needzkinfo() ? RadiCall::Pace::kStartUp : RadiCall::Pace::kBrisk,
                      .checksClusterList = !req.wantradiips(),
                      .onTry = traceTry,
                      .onFailover = traceFailover};
  const RadiOutcome outcome = call.Run(*radi_, req, resp);

  // An ESRCH that still stands when the tries are exhausted is passed up as EAGAIN, without the
  // error trace below. In a call that was not exhausted, ESRCH goes the ordinary way.
  if (outcome.exhausted && outcome.status == ESRCH) return EAGAIN;
  if (outcome.refused()) {
    TRACE(Cidcache, Err,
          "Lookup of volume %s failed, error %s(%lld) vtype %lld wantMirror %lld , RADI: %s",
          volname, STRERROR(outcome.status), outcome.status, vtype, req.wantmirror(),
          PeerText(outcome.radi));
  }
  return outcome.code();
}

// Takes the volume's root, or that of its nearest mirror, and what came along with it.
int CidCache::EnterVolumeRoot(radi::ContainerRootLookupResponse* resp, uint32_t* volcid) {
  if (resp->has_clienttopo()) containers_->SetTopology(resp->clienttopo());
  if (resp->has_zkconnectstring()) owner_->SetZkConnectString(resp->zkconnectstring());

  // The sort ranks the mirrors by the client's topology and changes `resp` itself, so that the
  // nearest one becomes element 0. A topology that came with this very answer therefore has to be
  // stored first.
  Topology::SortMirrorContainers(resp, containers_->topology());
  // With no mirrors in the answer, the volume's own container is taken. The reference points into
  // `resp`, which must stay unchanged until the root has been entered.
  const radi::ContainerInfo& root =
      resp->mirrorcontainers().empty() ? resp->container() : resp->mirrorcontainers(0);
  // An id of 0 stands for no root. `volcid` is then left alone and the caller abandons its claim,
  // but the topology and the connect string stored above stay.
  if (root.containerid() == 0) return ENOENT;

  *volcid = root.containerid();
  // A missing source cluster is passed as null, which keeps it apart from one that is set but
  // empty. The pointer borrows from `resp`.
  AddContainerInfo(*volcid, root, /*isUpdate=*/false, resp->ismirror(),
                   resp->has_srcclustername() ? resp->srcclustername().c_str() : nullptr);
  return 0;
}

void CidCache::AddVolumeEntry(std::string_view volname, uint32_t cid) {
  volumes_->AddVolumeEntry(volname, cid);
}

void CidCache::RemoveVolume(std::string_view volname) { volumes_->RemoveVolume(volname); }

void CidCache::RemoveVolumeEntryForCid(uint32_t cid) { volumes_->RemoveVolumeEntryForCid(cid); }

// Asks for the volume's properties anew on each call and takes the mount directory from them. Both
// outputs are written only on success. The volume counts as the cluster's root when its name
// equals the default that the VeskClusterDefaults message declares for `clusterrootname`.
int CidCache::GetVolumeMountPoint(uint32_t volId, FidMsg* mntPnt, bool* isClusterRoot) {
  radi::VolumePropertiesLookupResponse resp;
  if (const int err = LookUpVolumeProperties(volId, &resp)) return err;

  const radi::VolumeProperties& properties = resp.volproperties();
  if (!properties.mounted()) {
    TRACE(Cidcache, Err, "VolumePropertiesLookupRequest: volume %llu is not mounted", volId);
    return -ENOENT;
  }
  *mntPnt = properties.mountdirfid();
  *isClusterRoot =
      properties.volumename() == VeskClusterDefaults::default_instance().clusterrootname();
  return 0;
}

// Fills `resp` with the answer of a RADI and returns 0 or an error. Missing credentials end it
// before any RADI is asked, and then `resp` is untouched.
int CidCache::LookUpVolumeProperties(uint32_t volId, radi::VolumePropertiesLookupResponse* resp) {
  radi::VolumePropertiesLookupRequest req;
  req.set_volumeid(volId);
  if (const int err = owner_->FillCredentials(req.mutable_creds())) return err;

  const auto traceTry = [&](const RadiTry& attempt) {
    TRACE(Cidcache, Debug, "GetVolMntPnt returns: %lld, numTries:%lld", attempt.err,
          attempt.numTries);
    if (attempt.needsFailover() && hardMount()) {
      TRACE(Cidcache, Err,
            "VolumePropertiesLookupRequest failed err=%s, %lld, volId=%lluRADI: %s backing off ...",
            STRERROR(attempt.code()), attempt.code(), volId, PeerText(attempt.radi));
    }
  };
  const auto traceFailover = [&](const RadiTry& attempt) {
    TRACE(Cidcache, Err,
          "VolumePropertiesLookupRequest failed err=%s, %lld, volId=%llu, RADI: %s backing off ...",
          STRERROR(attempt.code()), attempt.code(), volId, PeerText(attempt.radi));
  };
  // Both lookups run with the patience of kEveryRadi, but this one keeps the brisk pace whatever
  // the request holds, and turns `countsBusyTries` off.
  const RadiCall call{.function = "GetVolumeMountPoint",
                      .procedure = radi::VolumePropertiesLookupProc,
                      .onTicketError = TRACE_TICKET_ERROR("VolumePropertiesLookupRequest failed"),
                      .patience = RadiCall::Patience::kEveryRadi,
                      .pace = RadiCall::Pace::kBrisk,
                      .countsBusyTries = false,
                      .onTry = traceTry,
                      .onFailover = traceFailover};
  const RadiOutcome outcome = call.Run(*radi_, req, resp);

  // The two traces print different numbers: `err` when no RADI could be reached, `status` when one
  // answered with an error.
  if (outcome.unreachable()) {
    TRACE(Cidcache, Err,
          "VolumePropertiesLookupRequest failed, RPC returned err %s(%lld), RADI: %s",
          STRERROR(outcome.err), outcome.err, PeerText(outcome.radi));
  } else if (outcome.status != 0) {
    TRACE(Cidcache, Err,
          "VolumePropertiesLookupRequest failed, radi returned err %s(%lld), RADI: %s",
          STRERROR(outcome.status), outcome.status, PeerText(outcome.radi));
  }
  return outcome.code();
}

// Makes one request, with `startCid` handed on as it is, and leaves the answer in `resp`; nothing
// from it is entered into the caches here.
int CidCache::ListVolumeContainers(uint32_t nameCid, uint32_t startCid,
                                   radi::VolumeContainersMapResponse* resp) {
  radi::VolumeContainersMapRequest req;
  req.set_namecontainer(nameCid);
  req.set_startcontainerid(startCid);
  if (const int err = owner_->FillCredentials(req.mutable_creds())) return err;

  // Neither patience nor pace is named, so RadiCall's own defaults hold, unlike in the two lookups
  // above.
  const RadiCall call{.function = "ListVolumeContainers",
                      .procedure = radi::VolumeContainersMapProc,
                      .onTicketError = TRACE_TICKET_ERROR("VolumeContainersMap failed"),
                      .onTry = TraceContainersMapTry};
  const RadiOutcome outcome = call.Run(*radi_, req, resp);
  if (outcome.status != 0) {
    TRACE(Cidcache, Err, "ListVolumeContainers failed, radi returned error %s(%lld) RADI: %s",
          STRERROR(outcome.status), outcome.status, PeerText(outcome.radi));
  }
  return outcome.code();
}

}  // namespace vesk::fs

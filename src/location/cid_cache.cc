/*
 * Joins the RADI connection, the container cache and the volume cache, and chooses between cluster
 * mode and direct mode at start-up. On a miss the container cache calls back into LookUpContainer,
 * so a single lookup can pass from this class to the cache and back.
 */
#include "location/cid_cache.h"

#include "base/errors.h"
#include "common.pb.h"
#include "location/bindings.h"
#include "location/container_cache.h"
#include "location/radi_connection.h"
#include "location/volume_cache.h"
#include "trace/trace.h"

namespace vesk::fs {

// The callback keeps a raw `this`, so the object must stay at its address; the deleted copy
// operations ensure that.
CidCache::CidCache(std::string_view clusterName, CacheOwner* owner, RadiEnvironment environment)
    : clusterName_(clusterName),
      owner_(owner),
      radi_(std::make_unique<RadiConnection>(clusterName_, std::move(environment))),
      containers_(std::make_unique<ContainerCache>(
          clusterName_, std::bind_front(&CidCache::LookUpContainer, this))),
      volumes_(std::make_unique<VolumeCache>()) {}

CidCache::~CidCache() = default;

int CidCache::Init(std::string_view rootVolName, std::span<const uint64_t> radiIps,
                   uint32_t* rootVolCid, bool dontCache) {
  if (radiIps.empty()) {
    TRACE(Cidcache, Err, "Cluster's RADI ip/port not provided, error EAGAIN");
    return EAGAIN;
  }
  dontCache_ = dontCache;
  radi_->Init(radiIps);

  if (const int err = GetCidForVolume(rootVolName, VolLinkAttrTypeMirror, rootVolCid, nullptr,
                                      /*needZkInfo=*/true, /*needRadiInfo=*/true)) {
    TRACE(Cidcache, Debug, "Lookup of volume %s failed, error %s(%lld): ", rootVolName,
          STRERROR(err), err);
    return err;
  }
  // Hard mounting is asked for only once the root volume is found, so this step cannot make the
  // lookup above retry without limit.
  radi_->SetHardMountUnlessDisabled();
  return 0;
}

void CidCache::Init(uint32_t rootCid, uint32_t ip, uint16_t port, std::string_view hostname) {
  dontCache_ = false;
  radi_->SetHardMount();
  RpcBinding* binding = AddEntryForCid(rootCid, ip, port, hostname, /*isUpdate=*/false);
  TRACE(Cidcache, Info, " vkfs binding (%s) ", PeerText(binding));
}

bool CidCache::hardMount() const { return radi_->hardMount(); }

void CidCache::ClearHardMount() { radi_->ClearHardMount(); }

}  // namespace vesk::fs

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "location/host_port.h"
#include "location/radi_environment.h"
#include "location/settings.h"

namespace vesk::fs {

class ContainerCache;
class CredentialsMsg;
class FidMsg;
class RadiConnection;
class RpcBinding;
class VolumeCache;
enum VolLinkAttributeType : int;

namespace radi {
class ClusterInfoResponse;
class ContainerInfo;
class ContainerLookupResponse;
class ContainerRootLookupRequest;
class ContainerRootLookupResponse;
class VolumeContainersMapResponse;
class VolumePropertiesLookupResponse;
}  // namespace radi

// What a cache needs of the client that embeds it. Called on any thread, with no lock held.
class CacheOwner {
 public:
  // Fills in the calling thread's identity. Returns 0, or the error that fails the request.
  virtual int FillCredentials(CredentialsMsg* creds) = 0;

  // A volume lookup has brought the connect string of the coordination service.
  virtual void SetZkConnectString(std::string_view connectString) = 0;

 protected:
  ~CacheOwner() = default;
};

// A client's knowledge of where things live in its cluster, and its only way to the RADI.
//
// Call one form of Init once; after that any thread may call anything. Whatever asks the RADI
// blocks the caller while it fails over: a soft-mounted cache gives up, a hard-mounted one goes on
// until a RADI answers. Unless said otherwise a result is 0 or a positive error code.
//
// The state lives in RadiConnection, ContainerCache and VolumeCache, each behind its own lock.
// This class joins them, and never holds two of those locks or one across a remote call.
class CidCache {
 public:
  // `owner` must outlive the cache.
  CidCache(std::string_view clusterName, CacheOwner* owner, RadiEnvironment environment = {});
  ~CidCache();

  CidCache(const CidCache&) = delete;
  CidCache& operator=(const CidCache&) = delete;

  // Cluster mode: finds the root volume through the RADIs at the address words `radiIps`. With
  // `dontCache`, volume names are looked up anew at each use.
  [[nodiscard]] int Init(std::string_view rootVolName, std::span<const uint64_t> radiIps,
                         uint32_t* rootVolCid, bool dontCache);

  // Direct mode: one file server holds `rootCid`. There is no RADI, so what needs one gives EPIPE.
  void Init(uint32_t rootCid, uint32_t ip, uint16_t port, std::string_view hostname);

  // Whether failing calls are retried without limit.
  bool hardMount() const;
  // Lets the calls of a client that nobody uses any more give up.
  void ClearHardMount();

  // ---- Choosing a server (container_lookups.cc) ----

  // The way to the master for an update, else to the nearest usable replica; null with `*err` set
  // when there is none. `*serverId` names the server to the calls below.
  RpcBinding* GetBinding(uint32_t cid, bool isUpdate, int* serverId, int* err);

  // As GetBinding, but one binding for each port of the chosen server, valid as long as the cache.
  // Empty on failure.
  std::span<RpcBinding* const> GetAllBindings(uint32_t cid, bool isUpdate, int* err);

  // A server's first binding; null for an unknown `serverId`.
  RpcBinding* GetBindingAt(int serverId);

  // `serverId` must come from this cache: the index kept in a binding may be another client's.
  bool IsServerAlive(int serverId);

  // ---- Servers that fail (container_lookups.cc) ----

  // The server says that it does not hold the container.
  void HandleEnodevForCid(uint32_t cid, RpcBinding* binding, bool isUpdate, int serverId);

  // The server does not answer: takes it out of the container's replicas and marks it down.
  void RemoveServer(uint32_t cid, RpcBinding* binding, bool isUpdate, int serverId);

  // Tells the master RADI that the server does not answer. 0: the container's new location has
  // been entered. EAGAIN: the RADI holds the server to be alive, or no RADI could be reached.
  [[nodiscard]] int ReportNodeFailure(uint32_t cid, RpcBinding* binding, int serverId);

  // Forgets the container and the volume names that lead to it, unless it is pinned.
  void RemoveEntryForCid(uint32_t cid);

  // The cached replicas that are neither down nor have lately answered ENODEV.
  uint32_t ValidNumFileServers(uint32_t cid);

  // ---- Container locations (container_lookups.cc) ----

  // Enter a location that the caller already has. They return the first binding of the master for
  // `isUpdate`, else of the nearest replica; null when the location names no such server.
  RpcBinding* AddContainerInfo(uint32_t cid, const radi::ContainerInfo& cinfo,
                               bool isUpdate = false, bool isMirror = false,
                               const char* srcClusterName = nullptr, bool onMasterFailover = false);
  RpcBinding* AddEntryForCid(uint32_t cid, uint32_t ip, uint16_t port, std::string_view hostname,
                             bool isUpdate);
  // `servers` are address words, the master first.
  RpcBinding* AddEntriesForCid(uint32_t cid, std::span<const uint64_t> servers, bool isUpdate);

  // Pins or unpins a cached container. A pinned one neither expires nor loses servers.
  void setNoDelete(uint32_t cid, bool flag);

  // False for a container that is not cached.
  bool IsSnapOrMirror(uint32_t cid);

  // Appends the address word of each replica. Returns 0 or the negated error.
  [[nodiscard]] int GetIpPortsForCid(uint32_t cid, std::vector<uint64_t>* ipPorts);

  // Appends the replicas that have a host name and names the master; either pointer may be null.
  // Returns 0 or the negated error.
  [[nodiscard]] int GetHostsPortsForCid(uint32_t cid, std::vector<HostPort>* replicas,
                                        HostPort* master);

  // Asks the RADI about `cids` and leaves the cache as it is.
  [[nodiscard]] int getContainerInfo(std::span<const uint32_t> cids,
                                     radi::ContainerLookupResponse* resp);

  // ---- Volumes (volume_lookups.cc) ----

  // The root container of the volume that a link of type `vtype` leads to. `pfid` is the directory
  // that holds the link, or null. The flags also fetch the coordination service's connect string
  // and the master's list of RADIs.
  [[nodiscard]] int GetCidForVolume(std::string_view volname, VolLinkAttributeType vtype,
                                    uint32_t* volcid, const FidMsg* pfid, bool needZkInfo = false,
                                    bool needRadiInfo = false);
  void AddVolumeEntry(std::string_view volname, uint32_t cid);
  void RemoveVolume(std::string_view volname);
  void RemoveVolumeEntryForCid(uint32_t cid);

  // Gives -ENOENT for a volume that is not mounted.
  [[nodiscard]] int GetVolumeMountPoint(uint32_t volId, FidMsg* mntPnt, bool* isClusterRoot);

  // One page of the containers of the volume whose name container is `nameCid`.
  [[nodiscard]] int ListVolumeContainers(uint32_t nameCid, uint32_t startCid,
                                         radi::VolumeContainersMapResponse* resp);

  // ---- Questions about the cluster (cluster_queries.cc) ----

  // `resp` holds the last reply, and is empty when none came.
  int getClusterInfo(radi::ClusterInfoResponse* resp, bool diskUsageOnly);

  // The cluster's size in bytes. Either pointer may be null; a figure that the RADI does not give
  // is left as it was.
  int getDiskStatus(uint64_t* capacity, uint64_t* used);

  // The quota and usage of the file's volume, or the cluster's size when it has no quota.
  [[nodiscard]] int GetDiskStatusForFid(const FidMsg* fid, uint64_t* capacity, uint64_t* used);

  std::optional<std::string> getZkConnectString();

  [[nodiscard]] int GetUserInfoFromRADI(const std::string& username, uid_t* uid,
                                        std::vector<gid_t>* gids);

  int DeleteSnapshot(uint32_t snapshotId, const CredentialsMsg& userCreds);

  // ---- The tiering gateway (gateway_requests.cc) ----

  // Sends a request that the caller has filled completely. `resp` must be of the procedure's type.
  [[nodiscard]] int YELKGwSendReqToRADI(uint16_t radiProcId,
                                        const google::protobuf::MessageLite* req,
                                        google::protobuf::MessageLite* resp, bool needsMaster);

  // The status of a gateway procedure's reply; 0 for any other procedure.
  static int YELKGwGetRespStatus(uint16_t radiProcId, const google::protobuf::MessageLite* resp);

 private:
  struct UsableServer;

  int FindUsableServer(const char* function, uint32_t cid, bool isUpdate, UsableServer* server);
  int AskForNewMaster(const char* function, uint32_t cid, const UsableServer& master);
  int LookUpContainer(uint32_t cid, bool needsMaster, radi::ContainerInfo* cinfo);
  int LookUpVolumeProperties(uint32_t volId, radi::VolumePropertiesLookupResponse* resp);
  int LookUpVolume(const radi::ContainerRootLookupRequest& req, VolLinkAttributeType vtype,
                   radi::ContainerRootLookupResponse* resp);
  int EnterVolumeRoot(radi::ContainerRootLookupResponse* resp, uint32_t* volcid);

  const std::string clusterName_;
  CacheOwner* const owner_;

  // Held by pointer so that this header, which all of the client includes, stays light.
  const std::unique_ptr<RadiConnection> radi_;
  const std::unique_ptr<ContainerCache> containers_;
  const std::unique_ptr<VolumeCache> volumes_;

  bool dontCache_ = true;  // Written only by Init.
};

}  // namespace vesk::fs

#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "client/fid.h"
#include "client/jni_types.h"
#include "client/layer_state.h"

namespace google::protobuf {
class MessageLite;
}

namespace vesk::fs {

class CidCache;
class CredentialsMsg;
class FidCache;
class Fidmap;
class Inode;
class InodeRef;
class InodeTab;
class RpcBinding;
class SetattrMsg;
class TicketMonitor;
class UidCache;
struct ProcessIdentity;
struct TulmClientInitParams;
struct TulmClntFileAttr;

namespace radi {
class ContainerLookupResponse;
}

// Which cluster a client is for, and how it gets there. Nothing here need outlive GetClient.
struct ClientOptions {
  const char* clusterName = nullptr;
  // The cluster's RADIs, as address words.
  std::span<const uint64_t> ips = {};

  // Direct mode, chosen when `rootCid` or `fsIpAddr` is set: one file server and no RADI.
  uint32_t rootCid = 0;
  uint32_t fsIpAddr = 0;
  uint16_t fsPort = 0;
  const char* fsHostname = nullptr;

  // Caches neither paths nor volume names.
  bool dontCache = false;

  // The first client's parameters rule the process; null for the defaults.
  TulmClientInitParams* clientInitParams = nullptr;
  bool initRpcServer = true;

  // For a Java caller. `authority` is only kept for it, and stays its to release.
  JNIEnv* env = nullptr;
  jstring authority = nullptr;
};

// The client of one cluster: its identity, its caches, and every operation on the cluster. Each
// group of methods below is defined in the folder that its label names.
//
// Any number of threads may use a client at once; it is destroyed when the last has finished.
// Unless said otherwise a result is 0 or a positive error code.
class TulmClient {
 public:
  // Every cluster is reached under this directory.
  static constexpr std::string_view kClusterPathPrefix = "/vesk/";
  static constexpr std::string_view kUriPrefix = "veskfs://";

  // ==== client: life cycle (tulm_client.cc) ====

  // Starts the process up if need be, and connects. On failure the result is null and `*retErr`
  // (may be null) is the error, which is negative when the RPC engine did not start.
  static std::unique_ptr<TulmClient> GetClient(const ClientOptions& options, int* retErr);

  // Destroys a client that has been handed out as a raw pointer; null is ignored.
  static void PutClient(TulmClient* client);

  // Sets the level of the client's trace modules to "DEFAULT" (everything) or a level's name.
  static void SetTracing(const char* trace);

  TulmClient(const TulmClient&) = delete;
  TulmClient& operator=(const TulmClient&) = delete;
  ~TulmClient();

  const std::string& clusterName() const { return clusterName_; }
  const std::string& clusterPath() const { return clusterPath_; }            // "/vesk/NAME"
  const std::string& clusterPathSlash() const { return clusterPathSlash_; }  // "/vesk/NAME/"
  jstring getAuthority() const { return authority_; }

  bool IsSecurityEnabled() const { return securityEnabled_; }
  bool IsDataSecurityOn() const { return securityEnabled_; }

  // Set when destruction begins.
  bool CloseInProgress() const { return closeInProgress_; }

  // A FUSE client checks the attributes of open files with the server, and follows renames.
  void MarkAsFuseClient() { isFuseClient_ = true; }
  bool IsFuseClient() const { return isFuseClient_; }

  // ==== client: caches (tulm_client.cc) ====

  CidCache& cidCache() { return *cidCache_; }
  InodeTab& itab() { return *itab_; }
  FidCache& fidCache() { return *fidCache_; }
  Fidmap& fidmap() { return *fidmap_; }

  // Direct mode has no root volume to look up again.
  bool IsDirectMode() const { return rootVolumeName_.empty(); }
  const std::string& rootVolumeName() const { return rootVolumeName_; }
  uint32_t VolumeRootCid() const { return rootCid_; }
  // Also notes the time, in seconds since the epoch.
  void SetVolumeRootCid(uint32_t cid);
  uint64_t rootCidLastRefreshed() const { return rootCidLastRefreshed_; }

  // Enters the servers of a container, as address words with the master first.
  void AddIpsToCache(uint32_t cid, std::span<const uint64_t> ipPorts);

  void InvalidateInodeForced(const Fid& fid);

  // The coordination service's connect string, as last learnt from the RADI.
  struct ZkConnectString {
    std::optional<std::string> text;
    uint64_t fetchTime = 0;  // In seconds; 0 unless it was asked for by itself.
  };
  ZkConnectString zkConnectString() EXCLUDES(mutex_);
  void setZkConnectString(ZkConnectString connectString) EXCLUDES(mutex_);

  // The RADI requests of the same names in CidCache.
  [[nodiscard]] int getContainerInfo(std::span<const uint32_t> cids,
                                     radi::ContainerLookupResponse* resp);
  [[nodiscard]] int YELKGwSendReqToRADI(uint16_t radiProcId,
                                        const google::protobuf::MessageLite* req,
                                        google::protobuf::MessageLite* resp, bool needsMaster);

  // ==== client: the front ends' count of users (tulm_client.cc) ====

  void IncConnected() { ++numConnected_; }
  // One user has left.
  void MarkDisconnect();
  uint32_t numConnected() const { return numConnected_; }
  // When a user last left, in milliseconds since the epoch; 0 if none has.
  uint64_t disconnectedTime() const { return disconnectedTime_; }
  bool CanBeDeleted() const { return numConnected_ == 0 && disconnected_; }
  // Whether the client is waiting to be cleaned up, and so is not to be given to new users.
  bool IsMarkedForDisconnect() const;

  // ==== client: identity (credentials.cc, impersonation.cc); see also identity.h ====

  // Fills `creds` for the user of that name, or else for the calling thread, and makes that user
  // the owner in `sattr`. Returns EINVAL for a user who cannot be resolved.
  [[nodiscard]] int AddCredentials(CredentialsMsg* creds, const char* userName = nullptr,
                                   SetattrMsg* sattr = nullptr);

  // The user's id and groups, the primary one first; for null, the process's. Returns 0 or -1.
  [[nodiscard]] int AddCredsForUsername(const char* username, uid_t* uid, std::vector<gid_t>* gids);

  // A snapshot: on a secure cluster a new ticket replaces the identity at any time.
  std::shared_ptr<const ProcessIdentity> processIdentity() const EXCLUDES(mutex_);
  uid_t clientUid() const;
  const std::string& userName() const { return userName_; }

  void SetThreadLocalDefaultUserInfo();
  uid_t GetThreadLocalUserId() const;
  bool IsPartOfGroup(uid_t uid, gid_t gid);
  void enablePrivilegedProcessAccess(bool enable) { isPrivilegedProcess_ = enable; }

  // Whether this process may act for other users at all, and for this one.
  static bool ImpersonationEnabled();
  bool UserValidForOperation(uid_t userID, const char* userName);

  // ==== client: retries (reply_handling.cc); operations go through server_call.h ====

  // Judges one try from the transport's `err` and the reply's `status`: repairs the container
  // cache, backs off, and returns 0 or the try's error. Another try is due while `*numTries`,
  // which starts at 0, stays below TryLimit().
  int HandleRpcReply(int err, int status, int progId, int procId, RpcBinding* binding, int serverId,
                     const Fid& fid, bool isUpdate, int* numTries);
  int TryLimit() const;

  // Whether the servers know the newer procedures: for reads and writes; for mkdir and setattr.
  bool useMCProc() const { return useMCProc_; }
  bool useSUProc() const { return useSUProc_; }
  // Precedes each read or write; now and then gives the newer procedures another chance.
  void CheckIfNewRpcsEnabled();

  // ==== namespace ====

  [[nodiscard]] int Unlink(const Fid& parentFid, const char* name);

 private:
  class LocationOwner;

  explicit TulmClient(const char* clusterName);
  int Init(const ClientOptions& options);
  int InitCluster(const ClientOptions& options);
  void InitDirect(const ClientOptions& options);
  void InitSecurity();
  int PopulateServerTicketAndKey(std::span<const uint64_t> ips);

  void InitCreds();
  int UpdateCredentials();
  void PublishIdentity(ProcessIdentity identity) EXCLUDES(mutex_);
  void CheckImpersonation(const std::string& userName);

  bool FallBackToOlderProcedure(int progId, int procId);

  // Fixed once GetClient has returned.
  const std::string clusterName_;
  const std::string clusterPath_;
  const std::string clusterPathSlash_;
  std::string rootVolumeName_;
  std::string userName_;
  jstring authority_ = nullptr;
  bool securityEnabled_ = false;
  bool setSeperateAuditPath_ = false;

  std::atomic<uint32_t> rootCid_ = 0;
  std::atomic<uint64_t> rootCidLastRefreshed_ = 0;
  std::atomic<bool> closeInProgress_ = false;
  std::atomic<bool> isFuseClient_ = false;
  std::atomic<bool> isPrivilegedProcess_ = false;
  std::atomic<bool> performImpersonationCheck_ = false;
  std::atomic<bool> useMCProc_ = true;
  std::atomic<bool> useSUProc_ = true;
  std::atomic<int> numOldRWProc_ = 0;

  std::atomic<uint32_t> numConnected_ = 0;
  std::atomic<bool> disconnected_ = false;
  std::atomic<uint64_t> disconnectedTime_ = 0;

  mutable Mutex mutex_;  // A leaf.
  std::shared_ptr<const ProcessIdentity> identity_ GUARDED_BY(mutex_);
  ZkConnectString zkConnectString_ GUARDED_BY(mutex_);

  // Held by pointer so that this header, which every layer includes, stays light.
  const std::unique_ptr<LocationOwner> locationOwner_;
  const std::unique_ptr<CidCache> cidCache_;
  const std::unique_ptr<InodeTab> itab_;
  const std::unique_ptr<Fidmap> fidmap_;
  const std::unique_ptr<FidCache> fidCache_;
  const std::unique_ptr<UidCache> uidCache_;
  std::unique_ptr<TicketMonitor> ticketMonitor_;  // Only on a secure cluster.

  // Each higher layer keeps its state in one LayerState here at the end. Being destroyed first, it
  // can still use all of the client while it stops its threads.
};

}  // namespace vesk::fs

#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/handle_registry.h"
#include "base/mutex.h"
#include "base/string_ref.h"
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
struct currentUserInfo;
struct TulmClntFileAttr;

// For the namespace operations.
class GetXAttrResponse;
class InodeIteratorCookie;
class InodeListMsg;
class KvList;
class KvStoreKey;
class KvstoreLookupResponse;
class KvstoreScanResponse;
class ListXAttrResponse;
class OwnedBlocks;
class SetattrRequest;
class SetattrResponse;
class SnapshotList;
class TieredDataPurgeRequest;
enum FileSubType : int;
enum FileType : int;
enum VolLinkAttributeType : int;
struct BlockScanOptions;
struct CreateOptions;
struct LookupOptions;
struct MkdirOptions;
struct ReaddirOptions;
struct SetAttrOptions;

namespace radi {
class ContainerLookupResponse;
enum VolumeTierOp : int;
}  // namespace radi

// Of the table client.
class AppendRequest;
class AppendResponse;
class Arena;
class CheckAndPutRequest;
class CheckAndPutResponse;
class ColumnFamilyAttr;
class ColumnFamilyScanResponse;
class GetRequest;
class GetResponse;
class GetTableSchemaResponse;
class ImportBucketRequest;
class ImportBucketResponse;
class ImportSegmentRequest;
class ImportSegmentResponse;
class IncrementRequest;
class IncrementResponse;
class PutRequest;
class PutResponse;
class ScanRequest;
class ScanResponse;
class TableAces;
class TableActivity;
class TableAttr;
class TableReplicaDesc;
class TableReplicaListResponse;
class TableUpstreamDesc;
class TableUpstreamListResponse;
class TabletEntry;
class TabletLookupResponse;
class TabletStatResponse;
class TopicFeedStatInfo;
class TopicFeedStatResponse;
class HeartbeatRequest;
class HeartbeatResponse;
class IovArray;
class MessageFetchRequest;
class MessageFetchResponse;
class SubscriptionRequest;
class SubscriptionResponse;
class SubscriptionUpdateAck;
class UpdateAndGetRequest;
class UpdateAndGetResponse;
struct ScanBuffer;

// Of the data path.
class IdleFlusherList;
class PutBufferClient;
class WriteFileRequest;
enum AdviseFileType : int;
struct HostPort;
struct ReadArgs;
struct ReadOutcome;
struct SecondaryFid;
struct WriteOptions;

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
// Any number of threads may use a client at once; it is destroyed when the last has finished. It
// is made in handle memory, since Java holds clients as handles.
// Unless said otherwise a result is 0 or a positive error code.
class TulmClient : public HandleMemory {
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
  uint32_t VolumeRootCid() const { return rootCid_; }
  // Also notes the time, in seconds since the epoch.
  void SetVolumeRootCid(uint32_t cid);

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
  // Whether nothing uses the client: no user, and no inode held by an open file or table, by a
  // write or put buffer, or by a job on its way (InodeTab::AnyHeld). A client that nobody can
  // reach any more may then be destroyed.
  bool WorkEnded() const;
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
  // The identity's uid, without a lock.
  uid_t clientUid() const;

  void SetThreadLocalDefaultUserInfo();
  uid_t GetThreadLocalUserId() const;
  // The path cache's walker (FidCache::Walker) for requests made as AddCredentials would make them
  // for `userName`. Costs a thread that acts as the process user nothing but a load.
  uint32_t PathWalker(const char* userName = nullptr);
  bool IsPartOfGroup(uid_t uid, gid_t gid);
  void enablePrivilegedProcessAccess(bool enable) { isPrivilegedProcess_ = enable; }

  // Whether this client may act for other users: on a secure cluster its servers judge each call by
  // the ticket, elsewhere the grant of the process user decides (impersonation.cc). Each client
  // decides for itself, so that nothing one cluster allows is lent to another.
  bool ImpersonationEnabled() const { return impersonationEnabled_; }
  bool UserValidForOperation(uid_t userID, const char* userName);
  // For a handle asked for as `userName` (null for the process user): 0 when it may act as that
  // user, EPERM with a trace that says what would allow it, or EINVAL for an unknown name. The
  // process's own user needs no right.
  [[nodiscard]] int MayActAs(const char* userName);
  // The same for a user known by id, for the bindings that name their users so.
  [[nodiscard]] int MayActAs(uid_t uid);
  // Whether a call through this client may go out as `user`, an identity of the calling thread
  // that this or another client allowed (client/identity.h): 0 for this client's process user or a
  // user whom it may act for now, else EPERM, traced; a refused identity is EPERM too. This is the
  // one question that a front asks of its own client before it uses an identity it did not make.
  [[nodiscard]] int MayUse(const currentUserInfo& user);
  // Whether a request of this client may carry the thread's identity `user` (credentials.cc).
  bool MayUseHere(const currentUserInfo& user);
  // False where the servers judge that by the caller's ticket.
  bool PerformImpersonationCheck() const { return performImpersonationCheck_; }

  // ==== client: retries (reply_handling.cc); operations go through server_call.h ====

  // Judges one try from the transport's `err` and the reply's `status`: repairs the container
  // cache, backs off, and returns 0 or the try's error. Another try is due while `*numTries`,
  // which starts at 0, stays below TryLimit().
  int HandleRpcReply(int err, int status, int progId, int procId, RpcBinding* binding, int serverId,
                     const Fid& fid, bool isUpdate, int* numTries);
  int TryLimit() const;
  // Whether a server that lacks the procedure is sent an older one in its place.
  static bool HasOlderProcedure(int progId, int procId);

  // Whether the servers know the newer procedures: for reads and writes; for mkdir and setattr.
  bool useMCProc() const { return useMCProc_; }
  bool useSUProc() const { return useSUProc_; }
  // Precedes each read or write; now and then gives the newer procedures another chance.
  void CheckIfNewRpcsEnabled();

  // ==== namespace: paths (lookup.cc, paths.cc) ====
  //
  // The option records are in namespace/options.h. A reply that lacks what an operation needs gives
  // EIO. Only the lookups, opens, creates and listings fill the path cache, and nothing but
  // DeletePathFromCache empties it: that is for whoever removes or renames by path.

  // The fid of a path, from the path cache or by a walk. An empty path is the root.
  [[nodiscard]] int LookupFid(std::string_view path, Fid* returnFid, const LookupOptions& options);
  // The same, but always by a walk.
  [[nodiscard]] int DoPathWalk(std::string_view path, Fid* returnFid, const LookupOptions& options);
  // The directory that holds, or is to hold, `path`. EINVAL for a path without "/".
  [[nodiscard]] int GetParentFid(std::string_view path, Fid* pfid, TulmClntFileAttr* fattr);

  // Of container 0 when a client that caches nothing cannot look the root up.
  Fid GetRootFid();
  // `pfid` is the directory that holds the volume link. It and `fattr` may be null.
  [[nodiscard]] int GetVolumeRootFidAndAttr(std::string_view volName, VolLinkAttributeType vtype,
                                            Fid* f, TulmClntFileAttr* fattr, const Fid* pfid);

  // Forgets the path, and the inode that it led to.
  void DeletePathFromCache(std::string_view path);

  // ==== namespace: opening and closing (open.cc) ====

  // With `failIfNotRegular`, EINVAL for all but regular files and symbolic links.
  [[nodiscard]] int Open(std::string_view file, InodeRef* inode, bool failIfNotRegular = true,
                         std::string* trailpath = nullptr);
  [[nodiscard]] int Open(const Fid& fid, InodeRef* inode, bool failIfNotRegular = true);
  // A regular file below a directory whose servers the caller knows, as address words.
  [[nodiscard]] int OpenFid(const Fid& pfid, std::string_view file,
                            std::span<const uint64_t> ipPorts, InodeRef* inode);
  // A regular file that the caller knows all about. Sends nothing.
  [[nodiscard]] int OpenFidWithParams(const Fid& fid, std::span<const uint64_t> ipPorts,
                                      uint64_t chunkSize, uint64_t fileSize, InodeRef* inode);
  // Gives the reference up whatever the flush returns.
  int Close(InodeRef inode, bool flush = true);

  // ==== namespace: attributes (attributes.cc, xattrs.cc) ====

  // From the inode table while that may be trusted, else from the server.
  [[nodiscard]] int GetAttr(const Fid& fid, TulmClntFileAttr* fattr,
                            const char* username = nullptr);
  // From the server, and not cached. A `fid` without `uniq` comes back complete in `fattr->fid`.
  [[nodiscard]] int DoGetAttr(const Fid& fid, TulmClntFileAttr* fattr,
                              const char* username = nullptr);
  [[nodiscard]] int GetFileSize(const Fid& fid, uint64_t* fileSize, const char* username = nullptr);
  // These two send nothing. The first gives 1 when nothing is cached, the second -1 unless the file
  // is open.
  int GetAttrFromCache(const Fid& fid, TulmClntFileAttr* fattr);
  int GetFileSizeFromCache(const Fid& fid, uint64_t* size);

  // Changes what `fattr.mask` selects.
  [[nodiscard]] int SetAttr(const Fid& fid, const TulmClntFileAttr& fattr,
                            const SetAttrOptions& options);
  // Sends a finished request and leaves the caches alone. `mask` is only traced.
  [[nodiscard]] int DoSetAttr(SetattrRequest* request, SetattrResponse* response, int mask);

  // Which of the file server's AccessBits the caller holds; hasAccess gives EACCES unless all.
  [[nodiscard]] int GetUserPermission(const Fid& fid, int accessBitsIn, int* accessBitsOut);
  [[nodiscard]] int hasAccess(const Fid& fid, int accessBits);

  // "ace", or "user.", "raw.", "system.", "security." or "trusted." and more. Others give EINVAL.
  static bool IsXAttrNameValid(std::string_view name);
  [[nodiscard]] int SetXAttr(const Fid& fid, std::string_view name, std::string_view value,
                             const Fid* hintAce = nullptr);
  // `resp` may be null.
  [[nodiscard]] int GetXAttr(const Fid& fid, std::string_view name, GetXAttrResponse* resp);
  [[nodiscard]] int ListXAttr(const Fid& fid, ListXAttrResponse* resp);
  [[nodiscard]] int RemoveXAttr(const Fid& fid, std::string_view name);

  // ==== namespace: new names (create.cc, mkdir.cc, links.cc) ====

  // Makes and opens a regular file with the `mode` of `fattr` and, if its `mask` says so, the
  // `chunkSize`. With EEXIST `*inode` is the object of that name, open, if the server described it.
  [[nodiscard]] int Create(const Fid& parent, std::string_view file, const TulmClntFileAttr& fattr,
                           InodeRef* inode, const CreateOptions& options);
  // Makes a node with the `mode`, `filesubType`, `major` and `minor` of `fattr`, and opens nothing.
  [[nodiscard]] int CreateDevice(const Fid& parent, std::string_view file,
                                 const TulmClntFileAttr& fattr, const CreateOptions& options);
  // Makes a file without a name, which its server deletes in two hours unless it is claimed.
  [[nodiscard]] int CreateDanglingWithTimeout(uint32_t cid, const Fid* parent, FileType ft,
                                              FileSubType fst, const CredentialsMsg& creds,
                                              Fid* retfid);

  // EEXIST fills `*childFid` for a directory only. A link of that name is followed, and gives 0.
  [[nodiscard]] int Mkdir(const Fid& parentFid, std::string_view name, Fid* childFid,
                          const MkdirOptions& options);
  // Sees to it that the directory `parentName` exists, and `childName` in it unless that is empty.
  // `*returnFid` is the last of them. A trail path that starts in `parentName` lacks `childName`.
  [[nodiscard]] int TraverseAndCreateDirs(std::string_view parentName, std::string_view childName,
                                          Fid* returnFid, const MkdirOptions& options);

  // `attrs->valid` is not set if the server sent no attributes.
  [[nodiscard]] int Link(const Fid& srcFid, const Fid& dstDirFid, std::string_view linkName,
                         TulmClntFileAttr* attrs = nullptr);
  [[nodiscard]] int createSymlink(const Fid& parentFid, std::string_view target,
                                  std::string_view fname, Fid* childFid = nullptr,
                                  TulmClntFileAttr* childAttrs = nullptr);
  [[nodiscard]] int Readlink(const Fid& fid, std::string* target);

  // ==== namespace: directories (readdir.cc, remove.cc, remove_tree.cc, rename.cc) ====

  // Appends a record for each entry. `dirname` is the directory's path, for the path cache.
  [[nodiscard]] int Readdir(const Fid& dirFid, std::string_view dirname,
                            std::vector<TulmClntFileAttr>* fattrs, const ReaddirOptions& options);

  // A removal whose reply is lost is sent again, and its copy may find the name gone. Where the
  // caller saw the name just before, with `seen`, the first try removed it and the call succeeds;
  // otherwise its outcome is not known, and it ends ETIMEDOUT.
  [[nodiscard]] int Unlink(const Fid& parentFid, std::string_view name, bool seen = false);
  [[nodiscard]] int Rmdir(const Fid& parentFid, std::string_view name, bool seen = false);
  // Remove the directory `name` with all that is in it; without a name, all that is in `parentFid`.
  // They follow no link of either kind: one that is `name` itself gives ENOTDIR. The first reads
  // each directory whole, the second a batch at a time.
  [[nodiscard]] int Rmdirs(const Fid& parentFid, std::optional<std::string_view> name);
  [[nodiscard]] int RmdirsBatched(const Fid& parentFid, std::optional<std::string_view> name);

  // A rename whose reply is lost is sent again, and its copy may find the source gone. It has
  // succeeded where the target now is `srcFid`, the source's fid from before the call; without
  // that fid a target that stands is no proof, and the call ends ETIMEDOUT, its outcome not known.
  [[nodiscard]] int Rename(const Fid& srcParentFid, const Fid& dstParentFid, std::string_view src,
                           std::string_view dst, const Fid* srcFid = nullptr);
  // Puts ".fuse" before the name, as often as it takes to reach one that is free.
  [[nodiscard]] int MakeHidden(const Fid& parentFid, std::string_view name);

  // ==== namespace: volumes (volumes.cc, snapshots.cc) ====

  [[nodiscard]] int createVolLink(std::string_view vName, const Fid& parentFid,
                                  std::string_view vLink, bool writeable, bool hidden);
  [[nodiscard]] int deleteVolLink(const Fid& parentFid, std::string_view vLink);
  [[nodiscard]] int MountVolume(const Fid& parentFid, std::string_view dirEntryName,
                                std::string_view mountPath, std::string_view volName,
                                const char* username, int mode);
  [[nodiscard]] int UnmountVolume(const Fid& parentFid, std::string_view dirEntryName,
                                  std::string_view volName, const char* username);
  // The path of any fid from the cluster's root; nothing after any failure.
  std::optional<std::string> GetMountPath(const Fid& fid, const char* username = nullptr);
  // In bytes; 0 on failure.
  [[nodiscard]] int GetNameContainerSize(const Fid& f, uint64_t* size);

  // `vName` is only traced.
  [[nodiscard]] int createSnapshot(std::string_view vName, int volId, int rootCid,
                                   std::string_view sName, bool mirrorSnapshot,
                                   const CredentialsMsg& userCreds);
  [[nodiscard]] int createSnapshot(std::string_view vName, int volId, int rootCid,
                                   std::string_view sName, bool mirrorSnapshot,
                                   const char* username);

  // ==== namespace: key-value store files (kvstore.cc) ====

  // With the `mode` and `keytype` of `fattr`.
  [[nodiscard]] int CreateKvStore(const Fid& parent, std::string_view file,
                                  const TulmClntFileAttr& fattr);
  [[nodiscard]] int LookupKV(const Fid& fid, const KvStoreKey& key,
                             KvstoreLookupResponse* lookupResp);
  // A null key is an open end, and a `maxKeys` of 0 no limit. `name` is only traced. The error is
  // negative when no server of the store is known.
  [[nodiscard]] int ScanKV(const Fid& kvfid, std::string_view name, const KvStoreKey* startKey,
                           const KvStoreKey* endKey, int maxKeys, KvList* kvlist);
  [[nodiscard]] int ScanKVBatch(const Fid& fid, const KvStoreKey& stKey, const KvStoreKey* enKey,
                                KvstoreScanResponse* scanResp);

  // ==== namespace: tiering (tier_status.cc, tiering.cc) ====

  // The tiering command: `op` is a radi::FileTierOp. Prints, and returns 0 or TierStatus's result.
  int TierOp(std::string_view name, int op, bool verbose);
  // Prints and returns a radi::FileTierOpStatus. `*err` says why that is CANNOT_DETERMINE.
  int TierStatus(std::string_view name, bool verbose, int* err = nullptr);

  [[nodiscard]] int completelyOffloaded(const Fid& fid, bool* offloaded, bool* hasVcd);
  // Appends one reply's worth of the ranges that a file or chunk holds locally.
  [[nodiscard]] int GetOwnedBlockOffsets(const Fid& offloadFid, const BlockScanOptions& options,
                                         std::vector<OwnedBlocks>* oBlks, bool* hasMore,
                                         bool* hasVcds = nullptr);
  // Sends `req` as it is. Stale containers give ESTALE; `*numStaleCids` of them fit `staleCids`.
  [[nodiscard]] int SendTieredDataPurgeReq(uint32_t rwCid, const TieredDataPurgeRequest& req,
                                           std::span<uint32_t> staleCids, int* numStaleCids);

  // ==== namespace: for the tiering gateway (gateway.cc) ====

  // One page. The first call brings an empty cookie, each further one the cookie it got.
  [[nodiscard]] int GetInodes(int cid, int snapCid, InodeIteratorCookie* cookie, bool* eof,
                              InodeListMsg* inodeMsg);
  // Appends all snapshots of the container, and then the container itself as snapshot 1.
  [[nodiscard]] int GetSnapshotList(int cid, SnapshotList* snapshotList);
  // One page, of at most `*numCntrs` ids, which `cntrs` must have room for; `*numCntrs` becomes
  // the number copied. Moves `*startContainerId` on to the next.
  [[nodiscard]] int GetContainerList(int volId, std::span<int> cntrs, int* numCntrs,
                                     int* startContainerId, bool* hasMoreContainers);
  // Replaces `*f` by the root of its container's volume.
  [[nodiscard]] int GetRootInfo(Fid* f);
  // The container that a snapshot container was taken from, or `cid` itself; 0 on failure.
  uint32_t GetRWContainerId(uint32_t cid, int* errp);
  [[nodiscard]] int SendGWJobStatusToRADI(int64_t gatewayId, int volId, radi::VolumeTierOp op,
                                          int taskState, int taskStatus);

  // ==== data: reading and writing (read_rpc.cc, write_buffered.cc, write_rpc.cc) ====

  // Reads from the servers, heedless of buffered writes; see data/file_io.h. Returns the number of
  // bytes read, or the negated error.
  [[nodiscard]] int ReadRPC(const ReadArgs& args, ReadOutcome* outcome);

  // Hands the first `len` bytes of `iov`, however they are cut, to the file's write buffers.
  // Returns `len`, or the negated error, which may be that of an earlier write.
  [[nodiscard]] int WriteBuffered(Inode& inode, uint64_t startOff, int len,
                                  std::span<const iovec> iov, const WriteOptions& options);

  // Sends one prepared request, whose blocks are in `iov`. `*releaseShmPages` (may be null) turns
  // false when a server may go on reading them. The error is negated when no server was found.
  // A stale fid (ESTALE) is returned as it stands, for the caller to write to the file's fid of
  // now; `*mayHaveRun` (may be null) turns true when a try may have written without a reply.
  [[nodiscard]] int DoWriteRPC(Inode& inode, WriteFileRequest* wreq, bool allpagesFromShm,
                               std::span<const iovec> iov, uint64_t offsetInPrimary,
                               bool* releaseShmPages, bool* mayHaveRun = nullptr);

  // Made, and its thread started, by the first write.
  IdleFlusherList& idleFlusherList();

  // ==== data: chunks (chunk_fids.cc) ====

  // As in Fidmap, with this client as the source.
  [[nodiscard]] int GetFidForOffset(Inode& inode, uint64_t offset, bool create, Fid* fid,
                                    SecondaryFid* sfid = nullptr, bool* eof = nullptr);
  // As in ChunkFidSource.
  [[nodiscard]] int FetchFidsForChunks(Inode& inode, uint64_t chunkIndex, std::span<Fid> fids,
                                       uint64_t* bitmap);
  [[nodiscard]] int AllocateFid(Inode& inode, uint64_t chunkIndex, Fid* newFid);

  // The fid that holds the byte at `start`, and its servers; `replicas` and `master` may be null.
  // In a hole and past the last chunk, the fid's container is 0 and the servers are left alone.
  // An error of the container's lookup is negated.
  [[nodiscard]] int GetFidMap(Inode& inode, uint64_t start, std::vector<HostPort>* replicas,
                              HostPort* master, Fid* fid);

  // ==== data: whole files (file_data.cc) ====

  // A `length` of 0 reaches to the file's end. What the servers answer is only traced.
  int AdviseFile(Inode& inode, AdviseFileType type, uint64_t startOff, uint64_t length);
  // Brings the caches in line with a truncation that somebody else has made. Returns 0.
  int LocalTruncate(const Fid& fid, uint64_t filesize);

  // These return the file's sticky write error; 0 for a fid that is not open.
  int FlushBuffers(const Fid& fid);
  // Waits for the writes up to `filesize`, and has readers drop what they hold from there on.
  int FlushAndInvalidateReadPages(const Fid& fid, uint64_t filesize);
  // Only starts the writes, and returns 0 while there are any.
  int FlushBuffersNoWait(Inode& inode);

  // ==== data: blocks (blocks.cc) ====

  // Compresses one block into at most three pages, from `outPos` of the first on. Returns 0, or the
  // compressor's negative code when the block is to stay plain.
  [[nodiscard]] static int Compress(uint32_t compressorType, std::span<const uint8_t> block,
                                    std::span<const iovec> outVec, size_t outPos, uint16_t* retLen,
                                    uint32_t* crc);
  // A debugging aid: whether the request's check words are those of the bytes in `iov`.
  static bool VerifyCRCWriteReq(const WriteFileRequest& wreq, std::span<const iovec> iov);

  // ==== table: row calls (table_calls.cc, table_row_calls.cc) ====
  //
  // One try after another as HandleRpcReply decides, like every call. A result is 0, a positive
  // code (the transport's or the server's `status`: ESTALE for a stale tablet, ERANGE for a key
  // outside it, ENOSYS), or the negated error of the container lookup when no server of the
  // tablet's container can be found. `tablet` is what the caller found with
  // Inode::GetTabletEntry. Row bytes travel beside the messages, never inside them.

  // `payload` holds the encoded rows; it is encrypted into pool pages when the table asks for wire
  // security, once for all tries. Always to the master. The call is sent again after a try whose
  // reply did not come; `*mayHaveRun` (may be null) becomes true when such a try may have reached
  // the server, whatever the call's result, so that its rows may be stored though it failed.
  [[nodiscard]] int DBPutRPC(Inode& table, const Fid& tablet, PutRequest* req, PutResponse* resp,
                             std::span<const iovec> payload, bool* mayHaveRun = nullptr);
  // The rows of the reply land in `buffer`, which grows to fit and is replaced when it holds
  // ciphertext; `*bytesReceived` is the plain length. `bindings` (may be null) receives those of
  // the server that answered, or nothing after a failure.
  [[nodiscard]] int DBScanRPC(Inode& table, const Fid& tablet, ScanRequest* req, ScanResponse* resp,
                              std::vector<RpcBinding*>* bindings, ScanBuffer* buffer,
                              uint64_t* bytesReceived);
  // The values of the reply land in `payload`, whose memory comes from `arena`.
  [[nodiscard]] int DBGetRPC(Inode& table, const Fid& tablet, GetRequest* req, GetResponse* resp,
                             iovec* payload, Arena* arena);
  [[nodiscard]] int DBIncrementRPC(Inode& table, const Fid& tablet, IncrementRequest* req,
                                   IncrementResponse* resp);
  [[nodiscard]] int DBCheckAndPutRPC(Inode& table, const Fid& tablet, CheckAndPutRequest* req,
                                     CheckAndPutResponse* resp);
  [[nodiscard]] int DBAppendRPC(Inode& table, const Fid& tablet, AppendRequest* req,
                                AppendResponse* resp);
  [[nodiscard]] int DBUpdateAndGetRPC(Inode& table, const Fid& tablet, UpdateAndGetRequest* req,
                                      UpdateAndGetResponse* resp, std::span<const iovec> payload);
  [[nodiscard]] int DBJsonUpdateAndGetRPC(Inode& table, const Fid& tablet, UpdateAndGetRequest* req,
                                          UpdateAndGetResponse* resp,
                                          std::span<const iovec> payload);
  // The bulk loader's requests go as it built them. `*mayHaveRun` is set when a try may have been
  // carried out without a reply, so that a segment's answer may be to what that try imported.
  [[nodiscard]] int SendSegmentImportRequest(const Fid& tablet, ImportSegmentRequest* req,
                                             ImportSegmentResponse* resp,
                                             bool* mayHaveRun = nullptr);
  [[nodiscard]] int SendBucketImportRequest(const Fid& tablet, ImportBucketRequest* req,
                                            ImportBucketResponse* resp, bool* mayHaveRun = nullptr);

  // ==== table: stream server calls (stream_calls.cc) ====
  //
  // Calls addressed to a tablet go to its container's master, or to any replica once the master
  // of a snapshot's or mirror's container has failed or cannot be found. A stale tablet (ESTALE)
  // or a key outside it (ERANGE) ends a call at once; when no server of the container can be found
  // the result is the lookup's error negated, so callers compare codes by absolute value.

  // Sizes, sequences and time range of one partition's keys in [startKey, endKey) of the stream
  // `table`, over as many tablets as the range spans; the last tablet's fid and servers.
  [[nodiscard]] int TovrinTopicFeedStat(Inode& table, StringRef startKey, StringRef endKey,
                                        TopicFeedStatInfo* statp);
  // Every partition stored on one tablet.
  [[nodiscard]] int TovrinStatFeedsOnTablet(const Fid& tabletFid, TopicFeedStatResponse* resp);
  // The binding of the live master of the fid's container. EAGAIN when the master is known to be
  // down, so that a failure never reads as success.
  [[nodiscard]] int GetMasterServerId(const Fid& fid, RpcBinding** outBinding);
  // Whether the stream table lives in a snapshot or mirror volume.
  bool VerifySnapshotInode(Inode& table);
  // One message fetch from the given server, not repeated: -2 without a binding, else the
  // transport's error or the reply's status. Each scan answer that has rows gets one buffer of
  // `iovArray`, which must be empty, in answer order; sealed data arrives opened.
  [[nodiscard]] int TovrinMessageFetchRPC(RpcBinding* binding, MessageFetchRequest* req,
                                          MessageFetchResponse* resp, IovArray* iovArray);

  // ==== table: consumer group calls (stream_group_calls.cc) ====

  // A consumer's subscription change, or its acknowledgement of assignments, to the master of the
  // tablet of `table` that holds `rowKey`; ESTALE and ERANGE come back untried.
  [[nodiscard]] int TovrinSubscription(Inode& table, StringRef rowKey, SubscriptionRequest* req,
                                       SubscriptionResponse* resp);
  [[nodiscard]] int TovrinSubscriptionAck(Inode& table, StringRef rowKey,
                                          SubscriptionUpdateAck* req);
  // One heartbeat to the given server, not repeated: -2 without a binding, else the transport's
  // error or the reply's status.
  [[nodiscard]] int TovrinHeartbeat(RpcBinding* binding, const HeartbeatRequest& req,
                                    HeartbeatResponse* resp);

  // ==== table: tablet lookups (tablet_cache_lookups.cc) ====

  // Fills `te` with the tablet that holds `key`, with its partition start keys for `isIncrBL`.
  [[nodiscard]] int LookupTabletRPC(Inode& table, StringRef key, TabletEntry* te, bool isIncrBL);
  [[nodiscard]] int LookupPartitionRPC(Inode& table, TabletEntry* te);
  // Up to `numFids` tablets from the one that holds `startKey` on, in `resp`.
  [[nodiscard]] int GetTabletsRPC(Inode& table, StringRef startKey, int numFids,
                                  TabletLookupResponse* resp);

  // ==== table: attributes of an inode (table_state_attr.cc) ====

  // Fetches the table's attributes and stores them in the inode; false when they cannot be read.
  bool setTableAttr(Inode& table);

  // ==== table: put buffers (put_buffer.cc, periodic_flusher.cc) ====

  // The client's put-buffer state, made on first use.
  PutBufferClient& putBufferClient();
  // Starts the thread that sends idle put buffers, once; for a client with a root volume.
  void StartPeriodicFlusher();

  // ==== table: opening (table_open.cc) ====

  // Opens the table at `path`: EINVAL for anything else. `*trailPath` (may be null) receives the
  // rest of a path that leaves the cluster. The caller closes the table with Close.
  [[nodiscard]] int OpenTable(std::string_view path, InodeRef* table,
                              std::string* trailPath = nullptr);
  // The table's column families, each with its attributes.
  [[nodiscard]] int ListColumnFamily(const Fid& tableFid, bool wantAces,
                                     ColumnFamilyScanResponse* scanResp);

  // ==== table: creation (table_create.cc) ====
  //
  // `user` (null: the calling thread's) owns the table; `attr` and `aces` may be null. An
  // `auditValue` of -1 leaves auditing to the server, 1 turns it on, others off. `*fid` is set on
  // success only.

  [[nodiscard]] int CreateTableRPC(std::string_view name, const Fid& pfid, const char* user,
                                   int mode, const TableAttr* attr, const TableAces* aces, Fid* fid,
                                   int auditValue);
  // One tablet for each range between the split keys, which must be strictly increasing (EINVAL,
  // with nothing sent). The table is linked into its directory last.
  [[nodiscard]] int CreatePreSplitTableRPC(std::string_view name, const Fid& pfid, const char* user,
                                           int mode, const TableAttr* attr, const TableAces* aces,
                                           std::span<const StringRef> splitKeys, Fid* fid,
                                           int auditValue);

  // ==== table: administration (table_admin.cc) ====

  [[nodiscard]] int CreateColumnFamily(const Fid& tFid, std::string_view cfname,
                                       const ColumnFamilyAttr& schFamily);
  [[nodiscard]] int ModifyColumnFamily(const Fid& tFid, std::string_view cfname,
                                       const ColumnFamilyAttr& schFamily);
  [[nodiscard]] int DeleteColumnFamily(const Fid& tFid, std::string_view cfname);
  // `attr` and `aces` may be null; `*vnp` receives the table's new schema version.
  [[nodiscard]] int ModifyTableAttr(const Fid& tFid, const TableAttr* attr, const TableAces* aces,
                                    bool genUuid, uint64_t* vnp);
  // From any replica.
  [[nodiscard]] int GetTableAttr(const Fid& tFid, bool wantUpstreams,
                                 GetTableSchemaResponse* schemaResp);
  [[nodiscard]] int SchemaRefresh(const Fid& tablet, uint64_t vn);
  [[nodiscard]] int SplitTableRegion(const Fid& tFid, bool ignoreRegionTooSmallError);
  // `comtype` is a ForcedCompactionType.
  [[nodiscard]] int PackTableRegion(const Fid& tFid, int comtype);
  [[nodiscard]] int MergeTableRegion(const Fid& tFid);
  [[nodiscard]] int TabletStat(const Fid& tFid, TabletStatResponse* statResp);
  // Announces `vn` to every tablet, on the write-queue threads: never call it from one of them.
  void RefreshSchemaOnAllTablets(Inode& table, uint64_t vn);

  // ==== table: replication (table_replicas.cc) ====
  //
  // `retVN` may be null.

  [[nodiscard]] int AddTableReplica(const Fid& tFid, const TableReplicaDesc& desc, uint64_t* retVN);
  [[nodiscard]] int EditTableReplica(const Fid& tFid, std::string_view cname,
                                     std::string_view rpath, bool allowAllCfs,
                                     const TableReplicaDesc& desc, uint64_t* retVN);
  [[nodiscard]] int RemoveTableReplica(const Fid& tFid, const TableReplicaDesc& desc);
  [[nodiscard]] int ListTableReplicas(const Fid& tFid, bool wantStats, bool refreshNow,
                                      TableReplicaListResponse* listResp);
  // Merges the statistics of every container of the table's volume but its name container, on
  // the write-queue threads: never call it from one of them.
  [[nodiscard]] int GetTableReplicationStats(const Fid& tFid, TableActivity* retReport);
  [[nodiscard]] int GetTableReplicationStatsOnCid(const Fid& tFid, uint32_t cid,
                                                  TableActivity* treport);
  [[nodiscard]] int AddTableUpstream(const Fid& tFid, const TableUpstreamDesc& desc,
                                     uint64_t* retVN);
  [[nodiscard]] int RemoveTableUpstream(const Fid& tFid, const TableUpstreamDesc& desc);
  [[nodiscard]] int ListTableUpstreams(const Fid& tFid, TableUpstreamListResponse* listResp);
  // The gateways of cluster `dstClusterName` (null: this one), as the server of `file` knows
  // them: for each group the number of its hosts in `hosts`, and every host in `ips` as an address
  // word. Both are empty after a failure. `source` (may be null) is a GatewayLookupSource.
  [[nodiscard]] int GetGatewayIps(const char* dstClusterName, std::string_view file, bool skipCache,
                                  std::vector<uint32_t>* hosts, std::vector<uint64_t>* ips,
                                  uint32_t* source);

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
  bool IsTicketReplaced() const;
  void PublishIdentity(ProcessIdentity identity) EXCLUDES(mutex_);
  void CheckImpersonation(const std::string& userName);
  // ImpersonationEnabled, looked at again when the last look is more than five minutes old.
  bool MayImpersonateNow();
  void TraceRefusalToActAs(std::string_view user) const;

  void FallBackToOlderProcedure(int procId);

  // Fixed once GetClient has returned.
  const std::string clusterName_;
  const std::string clusterPath_;
  const std::string clusterPathSlash_;
  std::string rootVolumeName_;
  jstring authority_ = nullptr;
  bool dontCache_ = false;
  bool securityEnabled_ = false;
  bool setSeperateAuditPath_ = false;

  std::atomic<uint32_t> rootCid_ = 0;
  std::atomic<uint64_t> rootCidLastRefreshed_ = 0;
  std::atomic<bool> closeInProgress_ = false;
  std::atomic<bool> isFuseClient_ = false;
  std::atomic<bool> isPrivilegedProcess_ = false;
  std::atomic<bool> performImpersonationCheck_ = false;
  std::atomic<bool> impersonationEnabled_ = false;
  std::atomic<uint64_t> lastImpersonationCheck_ = 0;  // In monotonic seconds.
  std::atomic<bool> useMCProc_ = true;
  std::atomic<bool> useSUProc_ = true;
  std::atomic<int> numOldRWProc_ = 0;

  std::atomic<uint32_t> numConnected_ = 0;
  std::atomic<bool> disconnected_ = false;
  std::atomic<uint64_t> disconnectedTime_ = 0;

  // The sealed ticket that the identity comes from. After start-up it is the ticket monitor's.
  std::string ticketInUse_;

  mutable Mutex mutex_;  // A leaf.
  std::shared_ptr<const ProcessIdentity> identity_ GUARDED_BY(mutex_);
  // The uid of identity_ in the high half, its path cache walker in the low one.
  std::atomic<uint64_t> processWalker_ = 0;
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
  LayerState<IdleFlusherList> idleFlusherList_;
  LayerState<PutBufferClient> putBufferClient_;
};

}  // namespace vesk::fs

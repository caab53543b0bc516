// New regular files and device nodes.

#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "client/fid_cache.h"
#include "client/inode_table.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "client/unknown_outcome.h"
#include "fileserver.pb.h"
#include "namespace/options.h"
#include "namespace/paths.h"
#include "namespace/replies.h"

namespace vesk::fs {
namespace {

// Sent as deleteaftersecs: 7200 seconds are two hours.
constexpr uint32_t kDanglingLifeSeconds = 7200;
constexpr uint32_t kDanglingMode = 0666;

// Tells SendCreate whether the answer it holds belongs to a repeated send. Prepare overwrites the
// flag for the attempt at hand, so after Send it describes the last one prepared: number 0 leaves
// it false, number 1 makes it true.
class RepeatDetector : public CallHooks {
 public:
  int Prepare(Attempt& attempt) override {
    repeated = attempt.number > 0;
    return 0;
  }

  bool repeated = false;
};

bool IsSameTime(const FileTimeMsg& a, const FileTimeMsg& b) {
  return a.sec() == b.sec() && a.husec() == b.husec();
}

// Holds as long as the entry is empty and both its times equal the one in the request. An entry
// created at second 100 and written at second 101 fails by its mtime, and one that was merely read
// later can fail by its atime.
bool IsUntouchedSince(const AttrMsg& attr, const FileTimeMsg& creation) {
  return attr.size() == 0 && IsSameTime(attr.mtime(), creation) &&
         IsSameTime(attr.atime(), creation);
}

// Builds the part that files and devices have in common. The attributes asked for here are what
// DescribesChild later looks for in the reply.
template <typename Request>
Request NewEntryRequest(const Fid& parent, std::string_view name, const TulmClntFileAttr& fattr) {
  Request request;
  parent.CopyTo(request.mutable_parent());
  request.set_name(std::string(name));
  request.set_needrespattrs(true);

  SetattrMsg* sattr = request.mutable_sattr();
  sattr->set_mode(fattr.mode);
  // One clock reading serves both times. Two readings could differ by a fraction, and
  // IsUntouchedSince, which compares both with mtime, would then not recognize the request's own
  // entry. The request is built once, before sending, so a repeat carries the same time.
  SetToNow(sattr->mutable_mtime());
  *sattr->mutable_atime() = sattr->mtime();
  return request;
}

// The fid and the attributes are needed together: the inode table takes both, and CachePath reads
// the type from the attributes.
template <typename Response>
bool DescribesChild(const Response& response) {
  return NamesObject(response.child()) && response.has_postchildattr();
}

// Sent again, a create whose first try made the entry is answered EEXIST for it. The times that
// the request gives the new object tell whether an entry still untouched since was made by this
// very request. For an exclusive create, any other EEXIST after a try that may have run proves
// nothing: the first try may have made the entry and another writer changed it since, so its
// outcome is not known. Any other create takes the entry that is there, whoever made it.
template <typename Request, typename Response>
int SendCreate(ServerCall& call, Request* request, Response* response, bool exclusive) {
  RepeatDetector tries;
  // EEXIST is an answer to work with here, not just a failure: the reply that comes with it may
  // describe the entry that holds the name.
  const int err = call.SetOwner(request->mutable_sattr())
                      .Hooks(&tries)
                      .KeepsAnswer(EEXIST)
                      .Send(request, response);
  // An EEXIST for attempt 0 is plain: the entry was there before this request, so the error goes
  // back unchanged.
  if (err != EEXIST || !tries.repeated) return err;
  // DescribesChild has to come first, since without attributes in the reply there is nothing to
  // compare.
  const bool ownObject = DescribesChild(*response) &&
                         IsUntouchedSince(response->postchildattr(), request->sattr().mtime());
  if (ownObject) return 0;
  return exclusive ? OutcomeOnceTried(err, call.aTryMayHaveRun()) : err;
}

// The new path proves no more than the way to its directory did; that directory's entry may run out
// while the call is on its way, so its proof is taken before. Nothing when `path` is empty.
uint64_t ParentProof(TulmClient* client, const Fid& parent, std::string_view path) {
  if (path.empty()) return FidCache::kUnproved;
  return client->fidCache().ProofBelow(SplitPath(path).parent, client->PathWalker(), parent,
                                       WallSeconds());
}

// `tracePrefix` tells the operations apart.
template <typename Response>
void CachePath(TulmClient* client, const char* tracePrefix, std::string_view name,
               std::string_view path, uint64_t provenAt, const Response& response) {
  // The three numbers are joined by OR, so a single test finds the top bit in whichever of them
  // has it, for instance in a uniq of 0x80000001.
  constexpr uint32_t kTopBit = 1U << 31;
  const Fid child = Fid::From(response.child());
  if ((child.cid | child.cinum | child.uniq) & kTopBit) {
    TRACE(Client, Err, "%sINVALID_FID: fid %llu.%llu.%llu for the file %s, ppath %s is invalid",
          tracePrefix, FID_ARGS(child), name, OrNil(path));
  }
  // The path of a link leads to another fid than the link's own.
  const FileType type = response.postchildattr().type();
  if (!path.empty() && type != FTSymlink && type != FTVolLink) {
    client->fidCache().CreateFidCacheEntry(path, client->PathWalker(), child, provenAt);
  }
}

// Hands `err` back so that a caller can trace and return in one statement. The fid traced is that
// of the parent, as a failed create has no child to name.
int FailCreate(const char* operation, const Fid& parent, std::string_view file, int err) {
  TRACE(Client, Err, "%s failed for file %s, error %s(%lld) fid %llu.%llu.%llu", operation, file,
        STRERROR(err), err, FID_ARGS(parent));
  return err;
}

void TraceChunkSize(std::string_view file, const Inode& inode) {
  if (!TRACE_ENABLED(Client, Debug)) return;
  const uint64_t chunkSize = inode.chunkSize();
  TRACE(Client, Debug, "Create: File %s using chunkSize %llu", file, chunkSize);
  if (chunkSize == 0) TRACE(Client, Debug, "Create: File %s, No fidmap for the file", file);
}

}  // namespace

// Asks the server for the entry, then fills the inode table, the path cache and the caller's
// outputs from the one reply. EEXIST does not end it early: if the reply describes the existing
// entry, `inode` is set and EEXIST is still returned, so a caller has to look at both.
int TulmClient::Create(const Fid& parent, std::string_view file, const TulmClntFileAttr& fattr,
                       InodeRef* inode, const CreateOptions& options) {
  const std::string ppath(OrNil(options.parent_path));
  TRACE(Client, Debug, ">Create: File %s, ppath %s, pfid %llu.%llu.%llu", file, ppath,
        FID_ARGS(parent));
  // Done before the first check, so that a failure leaves the caller with an empty reference and
  // not with the inode of an earlier call.
  inode->reset();
  if (fattr.keytype != 0) return FailCreate("Create", parent, file, EINVAL);

  auto request = NewEntryRequest<CreateRequest>(parent, file, fattr);
  // Without the mask bit the field stays unset, which differs from sending a chunk size of 0.
  if (fattr.mask & TulmClntFileAttr::AttrMaskChunkSize) {
    request.mutable_sattr()->set_chunksize(fattr.chunkSize);
  }
  if (options.nameSizeInBytes != nullptr) request.set_needcontainersize(true);
  CreateResponse response;
  ServerCall call(this, CreateProc, parent, kUpdate);
  call.Profile("Create File %s, ppath %s", request.name().c_str(), ppath.c_str());
  // Taken before the call, because the server may have read the attributes at any moment after it.
  // A time taken on return would make them look fresher than they are.
  const AskedAt askedAt = MonotonicClock::now();
  const uint64_t provenAt = ParentProof(this, parent, options.parent_path);
  const int err = SendCreate(call, &request, &response, options.exclusive);
  if (err != 0 && err != EEXIST) return FailCreate("Create", parent, file, err);
  // A success that describes no child turns into EIO, as there is nothing to build an inode from.
  // EEXIST stays EEXIST.
  if (!DescribesChild(response)) {
    TRACE(Client, Err,
          "Create failed for file %s, No attributes returned in response. fid %llu.%llu.%llu", file,
          FID_ARGS(parent));
    return err != 0 ? err : EIO;
  }

  *inode =
      itab_->AllocateInode(Fid::From(response.child()), response.postchildattr(), file, askedAt);
  // By now the entry exists on the server, so ENFILE speaks of the local inode table and does not
  // mean that nothing was created.
  if (!*inode) return FailCreate("Create", parent, file, ENFILE);
  TraceChunkSize(file, **inode);
  // After EEXIST this call has added nothing to the directory, so the parent is left as it is.
  if (err == 0) RefreshParent(*itab_, parent, response);
  CachePath(this, "", file, options.parent_path, provenAt, response);

  if (options.respFattr != nullptr) *options.respFattr = (*inode)->fattr();
  ReportContainerSize(response, options.nameSizeInBytes);
  TRACE(Client, Debug, "<Create: File %s, ppath %s, pfid %llu.%llu.%llu", file, ppath,
        FID_ARGS(parent));
  return err;
}

// Unlike Create, this treats EEXIST as a failure and returns no inode; the attributes go straight
// to the inode table and to `respFattr`.
int TulmClient::CreateDevice(const Fid& parent, std::string_view file,
                             const TulmClntFileAttr& fattr, const CreateOptions& options) {
  const std::string ppath(OrNil(options.parent_path));
  TRACE(Client, Debug, ">Create: File %s, ppath %s, pfid %llu.%llu.%llu", file, ppath,
        FID_ARGS(parent));
  // The subtype is checked before it reaches the protobuf enum field, which is meant to hold known
  // values.
  if (fattr.keytype != 0 || !FileSubType_IsValid(fattr.filesubType)) {
    return FailCreate("CreateDevice", parent, file, EINVAL);
  }

  auto request = NewEntryRequest<CreateDevRequest>(parent, file, fattr);
  request.set_subtype(fattr.filesubType);
  request.set_major(fattr.major);
  request.set_minor(fattr.minor);
  CreateDevResponse response;
  ServerCall call(this, CreateDevProc, parent, kUpdate);
  call.Profile("CreateDev major %u, minor %u File %s, ppath %s", fattr.major, fattr.minor,
               request.name().c_str(), ppath.c_str());
  const uint64_t provenAt = ParentProof(this, parent, options.parent_path);
  int err = SendCreate(call, &request, &response, /*exclusive=*/true);
  // Missing attributes are an error only for a caller that wants them. Otherwise the device counts
  // as made, and the caching of the child below is skipped.
  if (err == 0 && options.respFattr != nullptr && !DescribesChild(response)) err = EIO;
  if (err != 0) return FailCreate("CreateDevice", parent, file, err);

  RefreshParent(*itab_, parent, response);
  if (DescribesChild(response)) {
    const Fid child = Fid::From(response.child());
    ReportAttributes(child, response.postchildattr(), options.respFattr);
    itab_->CacheThisInode(child, response.postchildattr());
    CachePath(this, "CreateDevice ", file, options.parent_path, provenAt, response);
  }
  TRACE(Client, Debug, "<CreateDevice: File %s, ppath %s, pfid %llu.%llu.%llu", file, ppath,
        FID_ARGS(parent));
  return 0;
}

// Makes an object that has no name, in container `cid`, with a request to delete it after a set
// time. `parent` may be null and is then left out. `retfid` is written only on success.
int TulmClient::CreateDanglingWithTimeout(uint32_t cid, const Fid* parent, FileType ft,
                                          FileSubType fst, const CredentialsMsg& creds,
                                          Fid* retfid) {
  // The group list must not be empty, because its first entry becomes the group of the object.
  if (ft != FTRegular || !FileSubType_IsValid(fst) || creds.gids().empty()) return EINVAL;

  CreateDanglingWithTimeoutRequest request;
  request.set_cid(cid);
  request.set_ftype(ft);
  request.set_fsubtype(fst);
  request.set_deleteaftersecs(kDanglingLifeSeconds);
  request.set_deleteflags(DeleteTypeMe);
  request.set_needrespattrs(false);
  *request.mutable_creds() = creds;
  if (parent != nullptr) {
    TRACE(Client, Debug, "CreateDanglingwith parent tableFid %u.%u.%u", FID_ARGS(*parent));
    parent->CopyTo(request.mutable_parent());
  }
  SetattrMsg* sattr = request.mutable_sattr();
  sattr->set_mode(kDanglingMode);
  sattr->set_uid(creds.uid());
  sattr->set_gid(creds.gids(0));
  sattr->set_cancompress(true);
  sattr->set_chunksize(0);
  sattr->set_compressortype(FCT_LZ4);

  // The object has no fid before the reply, so the call is addressed by the container alone.
  const Fid container{.cid = cid};
  CreateDanglingWithTimeoutResponse response;
  int err = ServerCall(this, CreateDanglingWithTimeoutProc, container, kUpdate)
                .TraceName("CreateDanglingWithTimeoutProc,")
                .Profile("CreateDanglingWithTimeout")
                .Send(&request, &response);
  // The fid is the sole way to reach an object without a name, so a success that lacks it is of no
  // use to the caller.
  if (err == 0 && !NamesObject(response.child())) err = EIO;
  if (err != 0) {
    TRACE(Client, Err,
          "CreateDanglingWithTimeoutProc failed with error %s(%lld) for fid %llu.%llu.%llu",
          STRERROR(err), err, FID_ARGS(container));
    return err;
  }
  *retfid = Fid::From(response.child());
  return 0;
}

}  // namespace vesk::fs

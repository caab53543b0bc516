// Reading and changing an object's attributes, and asking what the caller may do with it.

#include <algorithm>
#include <optional>
#include <utility>

#include "base/errors.h"
#include "client/fid_cache.h"
#include "client/fidmap.h"
#include "client/inode_table.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"
#include "namespace/options.h"
#include "namespace/replies.h"

namespace vesk::fs {
namespace {

using enum TulmClntFileAttr::BitMask;

// Marks a mode, uid or gid that the caller selected in the mask but did not fill in.
constexpr int32_t kNotGiven = -1;

// The uncached read behind DoGetAttr and GetFileSize. A reply without attributes becomes EIO, so
// after a 0 both may use attr() without a check.
int FetchAttr(TulmClient* client, const Fid& fid, const char* username, const char* profile,
              GetattrResponse* response) {
  GetattrRequest request;
  fid.CopyTo(request.mutable_node());
  if (int err = ServerCall(client, GetattrProc, fid, kRead)
                    .AsUser(username)
                    .Profile("%s", profile)
                    .Send(&request, response)) {
    return err;
  }
  if (!response->has_attr()) return EIO;
  TRACE(Client, Debug, "mtime = %llu", response->attr().mtime().sec());
  return 0;
}

// A uid of -1 matters only if the mask selects the uid; in a field that is not selected it is
// ignored.
bool SelectsMissingValue(const TulmClntFileAttr& fattr) {
  return ((fattr.mask & AttrMaskMode) && fattr.mode == kNotGiven) ||
         ((fattr.mask & AttrMaskUid) && fattr.uid == kNotGiven) ||
         ((fattr.mask & AttrMaskGid) && fattr.gid == kNotGiven);
}

void FillChanges(const TulmClntFileAttr& fattr, SetattrMsg* sattr) {
  const int32_t mask = fattr.mask;
  if (mask & AttrMaskSize) {
    sattr->set_setservermtime(true);
    sattr->set_setserverctime(true);
    sattr->set_size64(fattr.fileSize);
  }
  if (mask & AttrMaskMode) sattr->set_mode(fattr.mode);
  if (mask & AttrMaskUid) sattr->set_uid(fattr.uid);
  if (mask & AttrMaskGid) sattr->set_gid(fattr.gid);
  // If the mask has both bits, the caller's own time is sent and the server-time bit adds nothing.
  if (mask & AttrMaskMtime) {
    MillisToFileTime(fattr.mtime, sattr->mutable_mtime());
  } else if (mask & AttrMaskServerMtime) {
    sattr->set_setservermtime(true);
  }
  if (mask & AttrMaskAtime) MillisToFileTime(fattr.atime, sattr->mutable_atime());
  if (mask & AttrMaskServerCtime) sattr->set_setserverctime(true);
  if (mask & AttrMaskWireSecurity) sattr->set_wiresecurityenabled(fattr.wireSecurityEnabled);
  if (mask & AttrMaskCanCompress) sattr->set_cancompress(fattr.canCompress);
  if (mask & AttrMaskChunkSize) sattr->set_chunksize(fattr.chunkSize);
  if (mask & AttrMaskCompressorType) sattr->set_compressortype(fattr.compressorType);
  if (mask & AttrMaskAudit) sattr->set_audit(fattr.audit);
}

// The caches' side of a change of size, which begins before the server is asked.
class Truncation {
 public:
  // Cuts the cached side to the new size at once and learns the former size. That starts out as
  // the new one, so Commit still has a sensible value should the table leave it alone. Either
  // Commit or Undo has to follow, once the server has answered.
  Truncation(TulmClient* client, const Fid& fid, uint64_t size)
      : client_(client), fid_(fid), size_(size), sizeBefore_(size) {
    cached_ = client_->itab().FlushBuffersOnTruncate(fid_, size_, &sizeBefore_);
  }

  void Commit() const {
    // The smaller size is passed on: 40 both when 100 shrinks to 40 and when 40 grows to 100. The
    // bytes below it belong to the file before and after the change.
    client_->itab().IncrementVersion(fid_, std::min(size_, sizeBefore_));
    client_->fidmap().ClearAllEntriesForFid(fid_);
  }

  // Puts the old size back unless a writer has gone past it meanwhile. Say a cut from 100 to 40
  // fails. If the table still has 40, the size returns to 100; if a write has taken it to 150, the
  // first call sets 100 and the second 150. The comparison with `size_` is for failed growth: from
  // 40 to 100 the table holds 100, which is above 40 but is no writer's doing.
  void Undo() const {
    if (!cached_) return;
    InodeTab& itab = client_->itab();
    uint64_t current = size_;
    itab.FlushBuffersOnTruncate(fid_, sizeBefore_, &current);
    const bool writtenMeanwhile = current != size_ && current > sizeBefore_;
    if (writtenMeanwhile) itab.FlushBuffersOnTruncate(fid_, current);
  }

 private:
  TulmClient* const client_;
  const Fid fid_;
  const uint64_t size_;
  uint64_t sizeBefore_;
  bool cached_;
};

// Prepares the caches, asks the server, then settles the caches by its answer. A failed request
// leaves nothing to settle but the truncation, which is undone.
int ApplyChanges(TulmClient* client, const Fid& fid, const TulmClntFileAttr& fattr,
                 const SetAttrOptions& options) {
  SetattrRequest request;
  fid.CopyTo(request.mutable_node());
  FillChanges(fattr, request.mutable_sattr());
  request.set_needrespattrs(true);

  InodeTab& itab = client->itab();
  std::optional<Truncation> truncation;
  if (fattr.mask & AttrMaskSize) {
    request.set_checkpermsforowner(options.perm);
    truncation.emplace(client, fid, fattr.fileSize);
  } else if (options.flush) {
    itab.FlushBuffers(fid);  // A write error is sticky, so the writer still hears of it.
  }

  SetattrResponse response;
  // Taken before the request goes out. The answer may date from any moment after this, and a later
  // stamp would make the attributes look fresher than they are.
  const AskedAt askedAt = MonotonicClock::now();
  if (int err = client->DoSetAttr(&request, &response, fattr.mask)) {
    if (truncation) truncation->Undo();
    return err;
  }

  if (truncation) {
    truncation->Commit();
  } else if (fattr.mask & (AttrMaskMode | AttrMaskUid | AttrMaskGid)) {
    itab.IncrementVersion(fid, 0);  // Readers have to prove their right anew.
    // And so do the users of the paths that pass through a directory, whichever front they use.
    if (!response.has_attr() || response.attr().type() == FTDirectory) {
      client->fidCache().PurgePathsThrough(fid);
    }
  }
  // The server has accepted the change, so the steps above stand even here. With nothing to put in
  // its place, the cached inode is invalidated, and the caller gets EIO although the change was
  // made.
  if (!response.has_attr()) {
    itab.Invalidate(fid, /*force=*/false);
    return EIO;
  }
  itab.CacheThisInode(fid, response.attr(), askedAt);
  ReportAttributes(fid, response.attr(), options.retAttr);
  return 0;
}

}  // namespace

// Serves from the inode table when the entry is usable, and otherwise asks the server and stores
// the answer. The caller's record is written only on success.
int TulmClient::GetAttr(const Fid& fid, TulmClntFileAttr* fattr, const char* username) {
  TRACE(Client, Debug, ">Getattr: fid %llu.%llu.%llu", FID_ARGS(fid));
  // A record of its own, so that nothing else that the caller's holds gets into the table.
  TulmClntFileAttr current;
  bool usable = false;
  itab_->FillFattrFromInodeCache(fid, &current, isFuseClient_, &usable);
  if (usable) {
    TRACE(Client, Debug, ">Getattr: attributes filled from cache");
  } else {
    const AskedAt askedAt = MonotonicClock::now();
    if (int err = DoGetAttr(fid, &current, username)) return err;
    // The entry goes under the fid of the record, not the one asked for, because DoGetAttr may
    // have completed a missing `uniq`.
    itab_->CacheThisInode2(current.fid, current, askedAt);
  }
  *fattr = std::move(current);
  return 0;
}

int TulmClient::DoGetAttr(const Fid& fid, TulmClntFileAttr* fattr, const char* username) {
  TRACE(Client, Debug, "<DoGetAttr: fid %llu.%llu.%llu", FID_ARGS(fid));
  Fid whole = fid;
  GetattrResponse response;
  const int err = FetchAttr(this, fid, username, "Getattr", &response);
  if (err == 0) {
    // A `uniq` of 0 is filled in from the reply: with a `childuniq` of 77, the attributes are
    // reported for a fid whose `uniq` is 77.
    if (whole.uniq == 0) whole.uniq = response.attr().childuniq();
    ReportAttributes(whole, response.attr(), fattr);
  }
  TRACE(Client, Debug, "<Exit DoGetAttr: fid %llu.%llu.%llu err %d", FID_ARGS(whole), err);
  return err;
}

// Asks the server and neither reads nor fills the inode table. After a failure the size is 0.
int TulmClient::GetFileSize(const Fid& fid, uint64_t* fileSize, const char* username) {
  *fileSize = 0;
  TRACE(Client, Debug, ">GetFileSize: fid %llu.%llu.%llu", FID_ARGS(fid));
  GetattrResponse response;
  if (int err = FetchAttr(this, fid, username, "Getattr: GetFileSize ", &response)) return err;
  *fileSize = response.attr().size();
  return 0;
}

// Doesn't turn to the server. The table's result goes straight to the caller, and so does whatever
// it writes to `fattr`.
int TulmClient::GetAttrFromCache(const Fid& fid, TulmClntFileAttr* fattr) {
  TRACE(Client, Debug, ">GetattrFromCache: fid %llu.%llu.%llu", FID_ARGS(fid));
  const int missing = itab_->FillFattrFromInodeCache(fid, fattr, /*isFuse=*/false);
  TRACE(Client, Debug, "<GetattrFromCache: fid %llu.%llu.%llu", FID_ARGS(fid));
  return missing;
}

int TulmClient::GetFileSizeFromCache(const Fid& fid, uint64_t* size) {
  return itab_->FileSizeFromCache(fid, size);
}

int TulmClient::SetAttr(const Fid& fid, const TulmClntFileAttr& fattr,
                        const SetAttrOptions& options) {
  // An empty mask sends no change; the attributes are read only if the caller wants them back.
  if (fattr.mask == 0) return options.retAttr != nullptr ? GetAttr(fid, options.retAttr) : 0;
  // This comes before ApplyChanges, which would already have cut or flushed cached buffers by the
  // time a server could refuse.
  if (SelectsMissingValue(fattr)) return EINVAL;

  const int err = ApplyChanges(this, fid, fattr, options);
  if (err != 0) {
    TRACE(Client, Err, "Setattr failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(err), err,
          FID_ARGS(fid));
  }
  TRACE(Client, Debug, "Setattr: exit %lld", err);
  return err;
}

// The changes are those in `request`; `mask` serves the profile and the trace alone.
int TulmClient::DoSetAttr(SetattrRequest* request, SetattrResponse* response, int mask) {
  const int err = ServerCall(this, SetattrSUProc, Fid::From(request->node()), kUpdate)
                      .Profile("Setattr fattr mask %d", mask)
                      .Send(request, response);
  TRACE(Client, Debug, "<SetAttr: mask %d err %d ", mask, err);
  return err;
}

int TulmClient::GetUserPermission(const Fid& fid, int accessBitsIn, int* accessBitsOut) {
  TRACE(Client, Debug, "GetUserPermission: enter %llu.%llu.%llu with access bits %lld",
        FID_ARGS(fid), accessBitsIn);
  PermissionRequest request;
  fid.CopyTo(request.mutable_fid());
  request.set_access(accessBitsIn);
  PermissionResponse response;
  int err = ServerCall(this, PermissionProc, fid, kRead)
                .TraceName("GetUserPermission")
                .Profile("GetUserPermission accesbitsin %d", accessBitsIn)
                .Send(&request, &response);
  // A reply that lacks the access bits is an error, so that it can't pass for an answer of no
  // rights.
  if (err == 0 && !response.has_access()) err = EIO;

  if (err == 0) {
    *accessBitsOut = static_cast<int>(response.access());
  } else {
    TRACE(Client, Err, "PermissionProc failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(err),
          err, FID_ARGS(fid));
  }
  TRACE(Client, Debug, "PermissionProc: exit %lld", err);
  return err;
}

// Returns an error number and not a truth value, so 0 means yes. The bits held must equal those
// asked for: with 6 asked and 4 held, the result is EACCES.
int TulmClient::hasAccess(const Fid& fid, int accessBits) {
  int held = 0;
  if (int err = GetUserPermission(fid, accessBits, &held)) return err;
  return held == accessBits ? 0 : EACCES;
}

}  // namespace vesk::fs

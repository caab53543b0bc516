// Key-value store files: ordered maps that a file server keeps.

#include <string>
#include <utility>

#include "base/errors.h"
#include "base/server_address.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"
#include "namespace/replies.h"
#include "rpc/rpc_binding.h"

namespace vesk::fs {
namespace {

// Compares all the value fields and not just the one that the type calls for; a field that is
// unset reads as its default on both sides.
bool IsSameKey(const KvStoreKey& a, const KvStoreKey& b) {
  return a.type() == b.type() && a.intkey() == b.intkey() && a.longkey() == b.longkey() &&
         a.varkey() == b.varkey();
}

// Whether following the reply's cookie would bring the same batch again.
bool LeadsNowhere(const KvstoreScanRequest& request, const KvstoreScanResponse& response) {
  // Without more to fetch nobody follows the cookie, so a missing one does no harm. A request that
  // had no start key cannot be repeated by a cookie, and for it any cookie is progress.
  if (!response.hasmore()) return false;
  return !response.has_cookie() ||
         (request.has_startkey() && IsSameKey(request.startkey(), response.cookie()));
}

// A null bound is left out of the request. ScanKV later overwrites the start key batch by batch,
// while the end key stays the same throughout.
KvstoreScanRequest NewScanRequest(const Fid& fid, const KvStoreKey* startKey,
                                  const KvStoreKey* endKey) {
  KvstoreScanRequest request;
  fid.CopyTo(request.mutable_fid());
  if (startKey != nullptr) *request.mutable_startkey() = *startKey;
  if (endKey != nullptr) *request.mutable_endkey() = *endKey;
  return request;
}

// Returns `err` unchanged, so that it can end a method in one statement.
int TraceOutcome(const char* operation, const Fid& fid, int err) {
  if (err == 0) {
    TRACE(Client, Debug, "%s: success", operation);
  } else {
    TRACE(Client, Err, "%s failed with error %s(%lld) for fid %llu.%llu.%llu", operation,
          STRERROR(err), err, FID_ARGS(fid));
  }
  return err;
}

// Does the tracing for ScanKV and turns a full reply into a success. The name is held as a view,
// so its text must outlive the call that uses these hooks.
class ScanHooks : public CallHooks {
 public:
  ScanHooks(const Fid& fid, std::string_view name) : fid_(fid), name_(name) {}

  int Inspect(Attempt& attempt) override {
    // Must come before the tests below, or a batch that merely filled the reply would be traced as
    // a failure.
    if (attempt.status == ENOSPC) attempt.status = 0;  // The reply is full, and good.
    if (attempt.err != 0) {
      TRACE(Client, Err, "KvstoreScan RPC failed with an error %lld", attempt.err);
    } else if (attempt.status != 0) {
      TRACE(Client, Err, "Kvstore rpc status is non zero %lld", attempt.status);
    }
    return 0;
  }

  void Finish(const Attempt& attempt) override {
    TRACE(ClntProfileRpc, Debug,
          "Profile: CltRpcDone: server%s took %ld msec for Proc KvstoreScan error %d "
          "FID%llu.%llu.%lluname %s",
          FormatServerAddress(attempt.binding->GetPeer()), attempt.elapsedMillis, attempt.err,
          FID_ARGS(fid_), name_);
  }

 private:
  const Fid fid_;
  const std::string_view name_;
};

}  // namespace

int TulmClient::CreateKvStore(const Fid& parent, std::string_view file,
                              const TulmClntFileAttr& fattr) {
  // InvalidKey gets past this check if the enum knows it, and is then left out of the request
  // below. Checking first is what makes the cast to FSKeyType sound.
  if (!FSKeyType_IsValid(fattr.keytype)) return EINVAL;
  CreateKvstoreRequest request;
  parent.CopyTo(request.mutable_parent());
  request.set_name(std::string(file));
  SetattrMsg* sattr = request.mutable_sattr();
  sattr->set_mode(fattr.mode);
  if (fattr.keytype != InvalidKey) sattr->set_keytype(static_cast<FSKeyType>(fattr.keytype));
  SetToNow(sattr->mutable_mtime());
  TRACE(Client, Debug, "sec = %llu husec = %llu", sattr->mtime().sec(), sattr->mtime().husec());

  CreateKvstoreResponse response;
  const int err = ServerCall(this, CreateKvstoreProc, parent, kUpdate)
                      .SetOwner(sattr)
                      .TraceName("CreateKvstore")
                      .Profile("CreateKvstoreProc file %s", request.name().c_str())
                      .Send(&request, &response);
  TRACE(Client, Debug, "CreateKvstore: File %s, resp status %lld", file, err);
  // The new fid goes to the trace alone; the caller gets nothing but the error.
  if (response.has_child()) {
    TRACE(Client, Debug, "CreateKvstore: File %s, resp fid %llu.%llu.%llu", file,
          FID_ARGS(Fid::From(response.child())));
  }
  return err;
}

// The reply is received directly into `lookupResp`, so what it holds means something only when 0
// is returned.
int TulmClient::LookupKV(const Fid& fid, const KvStoreKey& key, KvstoreLookupResponse* lookupResp) {
  TRACE(Client, Debug, "-- Enter LookupKV for fid %llu.%llu.%llu", FID_ARGS(fid));
  KvstoreLookupRequest request;
  fid.CopyTo(request.mutable_fid());
  *request.mutable_key() = key;
  const int err = ServerCall(this, KvstoreLookupProc, fid, kRead)
                      .Profile("KvstoreLookup")
                      .Send(&request, lookupResp);
  return TraceOutcome("LookupKV", fid, err);
}

// Brings one batch and leaves the loop to the caller, who goes on by passing the reply's cookie as
// the next `stKey`. As a start key is sent each time, a cookie equal to it is noticed at once.
int TulmClient::ScanKVBatch(const Fid& fid, const KvStoreKey& stKey, const KvStoreKey* enKey,
                            KvstoreScanResponse* scanResp) {
  TRACE(Client, Debug, "-- Enter ScanKVBatch for fid %llu.%llu.%llu", FID_ARGS(fid));
  KvstoreScanRequest request = NewScanRequest(fid, &stKey, enKey);
  int err =
      ServerCall(this, KvstoreScanProc, fid, kRead).Profile("KvstoreScan").Send(&request, scanResp);
  // The entries received stay in `scanResp` even then, but the caller must not follow its cookie.
  if (err == 0 && LeadsNowhere(request, *scanResp)) err = EIO;
  return TraceOutcome("ScanKVBatch", fid, err);
}

// Gathers batches until the server has no more or `maxKeys` entries are there. The list is cleared
// at the start, and after an error it keeps what had been gathered. The limit is compared after an
// entry is added, so a `maxKeys` of 0 or less is never met and sets no limit.
int TulmClient::ScanKV(const Fid& kvfid, std::string_view name, const KvStoreKey* startKey,
                       const KvStoreKey* endKey, int maxKeys, KvList* kvlist) {
  KvstoreScanRequest request = NewScanRequest(kvfid, startKey, endKey);
  request.set_keysonly(false);
  kvlist->Clear();

  // One call for all batches: they share its count of tries.
  ScanHooks hooks(kvfid, name);
  ServerCall call(this, KvstoreScanProc, kvfid, kRead);
  call.Hooks(&hooks).OwnTraces().SkipAliveTest().BindToMaster();
  for (KvstoreScanResponse response;;) {
    if (int err = call.Send(&request, &response)) {
      // When no server was found the error comes back negated, which sets it apart from the errors
      // returned as they are.
      if (!call.noServerFound()) return err;
      TRACE(Client, Err, "Scan failed on kvstore %s, no server found for cid %llu", name,
            kvfid.cid);
      return -err;
    }
    // The limit may fall inside a batch: with a `maxKeys` of 5 and batches of 3, the second batch
    // gives two entries and its third is dropped.
    for (KvMsg& entry : *response.mutable_kvmsg()) {
      *kvlist->add_entries() = std::move(entry);
      if (kvlist->entries_size() == maxKeys) return 0;
    }
    if (!response.hasmore()) return 0;
    // Tested after the entries were moved, so those of this last batch are in the list although
    // EIO is returned.
    if (LeadsNowhere(request, response)) return EIO;
    *request.mutable_startkey() = response.cookie();
  }
}

}  // namespace vesk::fs

// Taking a snapshot of a volume.

#include <cerrno>
#include <string>

#include "base/clock.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"
#include "location/cid_cache.h"
#include "radi.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Stored with the snapshot, so that a try whose forerunner's reply was lost knows its own work.
uint64_t NewVerifier() {
  // The seconds move above the low 31 bits, so the two parts stay apart while husec is below 2^31:
  // sec 1 and husec 5 give 2147483653. Widening comes before the shift, since 32 bits would lose
  // nearly all of the seconds.
  uint32_t sec = 0;
  uint32_t husec = 0;
  GetTime(&sec, &husec);
  return (uint64_t{sec} << 31) + husec;
}

// One creation with its repeats. The request is held by reference and must outlive Run; every
// round sends it unchanged, so the verifier stays the same and a later round can recognize what an
// earlier one left behind.
struct SnapshotCall {
  int Run() {
    for (;;) {
      SnapVolumeResponse response;
      const int err = ServerCall(client, SnapVolumeV2Proc, {.cid = request.rwrootcid()}, kUpdate)
                          .KeepsAnswer(EEXIST)
                          .Profile("SnapVolumeV2 volume %s snapshot %s", volume.c_str(),
                                   request.snapname().c_str())
                          .Send(&request, &response);
      // Success leaves here too. Only EEXIST goes on, and for it the response describes the
      // snapshot that already has the name.
      if (err != EEXIST) return err;

      const radi::SnapshotInfo& existing = response.snapshotinfo();
      // Ownership is settled before anything is deleted, so a snapshot with another verifier, or
      // with none, is left alone.
      if (!IsOwn(existing)) return EEXIST;
      if (!existing.snapshotinprogress()) {
        TraceFinding("verifier matches. Treating this as successful");
        return 0;
      }
      // Only a successful deletion leads to another round. When it fails, its own error is just
      // traced and the caller sees EEXIST.
      if (!DeleteIncomplete(existing)) return EEXIST;
    }
  }

  bool IsOwn(const radi::SnapshotInfo& existing) const {
    if (existing.has_verifier() && existing.verifier() == request.verifier()) return true;
    TraceFinding(existing.has_verifier() ? "verifier mismatches" : "verifier missing");
    return false;
  }

  bool DeleteIncomplete(const radi::SnapshotInfo& existing) const {
    TRACE(Client, Info,
          "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier matches, but "
          "snapshot create is incomplete. Deleting snapshot and retrying",
          volume, request.snapname());
    const int err = client->cidCache().DeleteSnapshot(existing.snapshotid(), request.creds());
    // ENOENT means that the snapshot is gone already, which frees the name just as well.
    if (err == 0 || err == ENOENT) return true;
    TRACE(Client, Err,
          "createSnapshot volume %s snapshot %s : failed with EEXIST, and deletion of incomplete "
          "snapshot failed %lld",
          volume, request.snapname(), err);
    return false;
  }

  void TraceFinding(const char* finding) const {
    TRACE(Client, Debug, "createSnapshot volume %s snapshot %s : failed with EEXIST, and %s",
          volume, request.snapname(), finding);
  }

  TulmClient* const client;
  const std::string volume;
  SnapVolumeV2Request& request;
};

}  // namespace

int TulmClient::createSnapshot(std::string_view vName, int volId, int rootCid,
                               std::string_view sName, bool mirrorSnapshot,
                               const CredentialsMsg& userCreds) {
  SnapVolumeV2Request request;
  request.set_snapname(std::string(sName));
  request.set_volid(volId);
  request.set_rwrootcid(rootCid);
  request.set_ismirrorsnapshot(mirrorSnapshot);
  *request.mutable_creds() = userCreds;
  // Drawn once per call, before Run, and not once per try.
  request.set_verifier(NewVerifier());
  if (mirrorSnapshot) request.set_matchfeaturelist(false);

  const int err = SnapshotCall{this, std::string(vName), request}.Run();
  if (err != 0) {
    TRACE(Client, Err, "Snapshot create failed for Volume %s, snapshot %s, error %lld", vName,
          sName, err);
  }
  return err;
}

int TulmClient::createSnapshot(std::string_view vName, int volId, int rootCid,
                               std::string_view sName, bool mirrorSnapshot, const char* username) {
  CredentialsMsg creds;
  // A failure to fill in the credentials is returned before any request is sent.
  if (int err = AddCredentials(&creds, username)) return err;
  return createSnapshot(vName, volId, rootCid, sName, mirrorSnapshot, creds);
}

}  // namespace vesk::fs

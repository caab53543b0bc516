// Removing one directory entry.

#include <string>

#include "base/errors.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// A removal is sent again when its reply is lost, and the copy then finds the name gone. Where the
// caller saw the name just before the call, the try whose reply was lost removed it, and the
// removal has succeeded. Otherwise the name may never have been there: the outcome is not known.
int RemovedByALostTry(const ServerCall& call, int err, bool seen) {
  if (err != ENOENT || !call.anEarlierTryMayHaveRun()) return err;
  return seen ? 0 : ETIMEDOUT;
}

}  // namespace

int TulmClient::Unlink(const Fid& parentFid, std::string_view name, bool seen) {
  UnlinkRequest request;
  parentFid.CopyTo(request.mutable_parent());
  request.set_name(std::string(name));
  UnlinkResponse response;
  ServerCall call(this, UnlinkProc, parentFid, kUpdate);
  call.KeepsAnswer(ENOENT);
  if (int err = RemovedByALostTry(
          call, call.Profile("Unlink File %s", request.name().c_str()).Send(&request, &response),
          seen)) {
    TRACE(Client, Err, "Unlink failed for file %s, error %s(%lld)", name, STRERROR(err), err);
    return err;
  }
  TRACE(Client, Debug, "Unlink: File %s, Success", name);
  return 0;
}

int TulmClient::Rmdir(const Fid& parentFid, std::string_view name, bool seen) {
  TRACE(Client, Debug, "removing dir %s", name);
  RmdirRequest request;
  parentFid.CopyTo(request.mutable_parent());
  request.set_name(std::string(name));
  RmdirResponse response;
  ServerCall call(this, RmdirProc, parentFid, kUpdate);
  call.KeepsAnswer(ENOENT);
  const int err = RemovedByALostTry(
      call, call.Profile("Rmdir Dir %s", request.name().c_str()).Send(&request, &response), seen);
  if (err != 0) {
    TRACE(Client, Err, "Rmdir failed for dir %s, error %s(%lld)", name, STRERROR(err), err);
  }
  TRACE(Client, Debug, "Rmdir: Dir %s, err %lld", name, err);
  return err;
}

}  // namespace vesk::fs

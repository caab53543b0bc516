// Removing one directory entry.

#include <string>

#include "base/errors.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// A removal is sent again when its reply is lost, and the copy then finds the name gone: the try
// whose reply was lost removed it, and the removal has succeeded.
int RemovedByALostTry(const ServerCall& call, int err) {
  return err == ENOENT && call.anEarlierTryMayHaveRun() ? 0 : err;
}

}  // namespace

int TulmClient::Unlink(const Fid& parentFid, std::string_view name) {
  UnlinkRequest request;
  parentFid.CopyTo(request.mutable_parent());
  request.set_name(std::string(name));
  UnlinkResponse response;
  ServerCall call(this, UnlinkProc, parentFid, kUpdate);
  if (int err = RemovedByALostTry(
          call, call.Profile("Unlink File %s", request.name().c_str()).Send(&request, &response))) {
    TRACE(Client, Err, "Unlink failed for file %s, error %s(%lld)", name, STRERROR(err), err);
    return err;
  }
  TRACE(Client, Debug, "Unlink: File %s, Success", name);
  return 0;
}

int TulmClient::Rmdir(const Fid& parentFid, std::string_view name) {
  TRACE(Client, Debug, "removing dir %s", name);
  RmdirRequest request;
  parentFid.CopyTo(request.mutable_parent());
  request.set_name(std::string(name));
  RmdirResponse response;
  ServerCall call(this, RmdirProc, parentFid, kUpdate);
  const int err = RemovedByALostTry(
      call, call.Profile("Rmdir Dir %s", request.name().c_str()).Send(&request, &response));
  if (err != 0) {
    TRACE(Client, Err, "Rmdir failed for dir %s, error %s(%lld)", name, STRERROR(err), err);
  }
  TRACE(Client, Debug, "Rmdir: Dir %s, err %lld", name, err);
  return err;
}

}  // namespace vesk::fs

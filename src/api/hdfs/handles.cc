#include "api/hdfs/handles.h"

#include <cerrno>

#include "api/hdfs/arguments.h"
#include "base/forked_child.h"
#include "client/identity.h"
#include "client/tulm_client.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Every read and write comes through here, so the usual case allocates nothing.
void ActAsUserOf(const hdfsFSInternal& handle) {
  const currentUserInfo* user = ThreadLocalUserInfo();
  const bool already = user != nullptr && user->userID == handle.uid && user->egid == kNoGid &&
                       user->groupIDList == handle.gids;
  if (!already) SetThreadLocalUserInfo(handle.uid, handle.gids);
}

}  // namespace

int GetTulmClntFromFs(hdfsFS fs, TulmClient** clnt) {
  if (fs == nullptr) return ErrnoResult(BadArgument("NULL fs"));
  if (RefusedInForkedChild("A call on an hdfsFS")) return ErrnoResult(ECHILD);
  if (!fs->isValid) {
    TRACE(LibHdfsApi, Err, "File system has been disconnected");
    return ErrnoResult(ESTALE);
  }
  if (fs->clnt == nullptr) {
    return ErrnoResult(BadArgument("Client reference not present in file system handle"));
  }
  *clnt = fs->clnt;
  return 0;
}

TulmClient* GetTulmClntFromFS(hdfsFS fs) {
  TulmClient* client = GetTulmClntToFinish(fs);
  // A handle made while the process could act for its user is refused once it no longer can:
  // going on as that user is what the process may not do.
  if (client != nullptr && fs->type == C_CLIENT && !fs->gids.empty() &&
      fs->uid != client->clientUid() && client->MayActAs(fs->uid) != 0) {
    errno = EPERM;
    return nullptr;
  }
  return client;
}

TulmClient* GetTulmClntToFinish(hdfsFS fs) {
  TulmClient* client = nullptr;
  if (GetTulmClntFromFs(fs, &client) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (fs->type == C_CLIENT && !fs->gids.empty()) ActAsUserOf(*fs);
  return client;
}

hdfsFS GetFSFromClient(TulmClient* clnt, const char* user) {
  if (int err = clnt->MayActAs(user)) {
    errno = err;
    return nullptr;
  }
  auto handle = std::make_unique<hdfsFSInternal>();
  handle->clnt = clnt;
  const char* name = TulmClient::ImpersonationEnabled() ? user : nullptr;
  if (clnt->AddCredsForUsername(name, &handle->uid, &handle->gids) != 0) {
    TRACE(LibHdfsApi, Err, "Unable to add creds of user %s to the client", user);
    errno = EINVAL;
    return nullptr;
  }
  return handle.release();
}

}  // namespace vesk::fs

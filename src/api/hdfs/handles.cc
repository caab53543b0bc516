#include "api/hdfs/handles.h"

#include <cerrno>

#include "api/hdfs/arguments.h"
#include "base/forked_child.h"
#include "client/identity.h"
#include "client/tulm_client.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Whether the calling thread's requests are already those of the handle's user, as they are in the
// usual case of a handle of the process user on a thread without an identity of its own. Every
// read and write comes through here, so that case takes no copy of the identity.
bool ActsAsUserOf(const hdfsFSInternal& handle, bool processUser) {
  const currentUserInfo* user = ThreadLocalUserInfo();
  if (processUser) return user == nullptr || user->userID == handle.uid;
  return user != nullptr && user->userID == handle.uid && user->egid == kNoGid &&
         user->groupIDList == handle.gids;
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

FsUserCall::FsUserCall(hdfsFS fs, Purpose purpose) {
  TulmClient* client = nullptr;
  if (GetTulmClntFromFs(fs, &client) != 0) {
    errno = EINVAL;
    return;
  }
  if (fs->type != C_CLIENT || fs->gids.empty()) {
    // Such a call acts as the thread's user. After a refusal that is nobody: not even what the
    // library keeps (the pages of a file that another user opened, cached attributes) is served.
    const currentUserInfo* user = ThreadLocalUserInfo();
    if (purpose == kUse && user != nullptr && user->refused) {
      errno = EPERM;
      return;
    }
    client_ = client;
    return;
  }
  const bool processUser = fs->uid == client->clientUid();
  // A handle made while the process could act for its user is refused once it no longer can:
  // going on as that user is what the process may not do.
  if (purpose == kUse && !processUser && client->MayActAs(fs->uid) != 0) {
    errno = EPERM;
    return;
  }
  if (!ActsAsUserOf(*fs, processUser)) {
    if (processUser) {
      user_.emplace(std::nullopt);
    } else {
      user_.emplace(fs->uid, fs->gids);
    }
  }
  client_ = client;
}

hdfsFS GetFSFromClient(TulmClient* clnt, const char* user) {
  if (int err = clnt->MayActAs(user)) {
    errno = err;
    return nullptr;
  }
  auto handle = std::make_unique<hdfsFSInternal>();
  handle->clnt = clnt;
  // The answer above is the one that counts: a grant that lapses meanwhile refuses the handle's
  // calls later, rather than turning it into one of the process user. The process user keeps the
  // process's groups.
  const char* name = user != nullptr && user != clnt->userName() ? user : nullptr;
  if (clnt->AddCredsForUsername(name, &handle->uid, &handle->gids) != 0) {
    TRACE(LibHdfsApi, Err, "Unable to add creds of user %s to the client", user);
    errno = EINVAL;
    return nullptr;
  }
  return handle.release();
}

}  // namespace vesk::fs

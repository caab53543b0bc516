#include "api/hdfs/handles.h"

#include <cerrno>

#include "api/hdfs/arguments.h"
#include "api/posix/client_list.h"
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
         user->groupIDList == handle.gids && user->allowedBy == handle.clnt;
}

}  // namespace

const char* FsRefusalWords(const HandleKind& /*kind*/, const char* /*call*/, RefusalReason why) {
  switch (why) {
    case RefusalReason::kNull:
      return "NULL fs";
    case RefusalReason::kUnknown:
    case RefusalReason::kClosing:
      return "File system has been disconnected";
    case RefusalReason::kOtherKind:
      return "Client reference not present in file system handle";
    default:
      return nullptr;
  }
}

int Refuse(const HandleCall& handle, const char* call, Module module) {
  if (handle.error() == ECHILD) {
    RefusedInForkedChild(call);
  } else {
    // As a text of its own: a "%s" argument keeps only its first 63 characters.
    static constinit trace::Site site{__FILE__, __LINE__};
    trace::WriteText(site, module, TraceLevel::Err, handle.Refusal(call));
  }
  return handle.error();
}

FsUserCall::FsUserCall(hdfsFS fs, Purpose purpose, const char* call, Module module)
    : gate_(fs, kFsHandle) {
  if (!gate_) {
    errno = Refuse(gate_, call, module);
    return;
  }
  TulmClient* client = fs->clnt;
  if (purpose == kNameUser && fs->type != FUSE) {
    // A C handle's calls act as its own user, so a user named through it would serve nobody.
    TRACE_AT(module, TraceLevel::Err, "%s: the handle is no FUSE handle", call);
    errno = EINVAL;
    return;
  }
  if (fs->type != C_CLIENT || fs->gids.empty()) {
    // Such a call acts as the thread's user, if this client may act for it now: a user that another
    // client allowed, or that a lapsed grant allowed, is refused. After a refusal that is nobody:
    // not even what the library keeps (the pages of a file that another user opened, cached
    // attributes) is served.
    if (purpose == kUse && MayUseThreadIdentity(*client) != 0) {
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
      user_.emplace(fs->uid, fs->gids, kNoGid, client);
    }
  }
  client_ = client;
}

hdfsFile AdoptFile(std::unique_ptr<hdfsFile_internal> file) {
  EnterHandle(file.get(), kFileHandle);
  return file.release();
}

int TakeBack(const void* handle, const HandleKind& kind, const char* call, Module module) {
  {
    const HandleCall probe(handle, kind);  // For the line that says why it cannot be taken back.
    if (!probe) return Refuse(probe, call, module);
  }
  if (int err = CloseHandle(handle, kind)) {
    TRACE_AT(module, TraceLevel::Err, "%s: the %s is being closed by another call", call,
             kind.name);
    return err;
  }
  return 0;
}

int CloseFile(hdfsFile file, const char* call, Module module,
              const std::function<int(hdfsFile_internal&)>& close) {
  if (int err = TakeBack(file, kFileHandle, call, module)) return err;
  const std::unique_ptr<hdfsFile_internal> owner(file);
  return close(*owner);
}

int Disconnect(hdfsFS fs, const char* call, Module module) {
  if (int err = TakeBack(fs, kFsHandle, call, module)) return err;
  TulmClient* client = fs->clnt;
  delete fs;
  posix::LeaveClient(client);
  return 0;
}

hdfsFS GetFSFromClient(TulmClient* clnt, const char* user, hdfsHandleType type) {
  if (int err = clnt->MayActAs(user)) {
    errno = err;
    return nullptr;
  }
  auto handle = std::make_unique<hdfsFSInternal>();
  handle->clnt = clnt;
  handle->type = type;
  // The answer above is the one that counts: a grant that lapses meanwhile refuses the handle's
  // calls later, rather than turning it into one of the process user. The process user keeps the
  // process's groups.
  if (clnt->AddCredsForUsername(user, &handle->uid, &handle->gids) != 0) {
    TRACE(LibHdfsApi, Err, "Unable to add creds of user %s to the client", user);
    errno = EINVAL;
    return nullptr;
  }
  // Who the process user is now decides, not the name it had: a replaced ticket may be another's.
  if (user != nullptr && handle->uid == clnt->clientUid()) {
    (void)clnt->AddCredsForUsername(nullptr, &handle->uid, &handle->gids);
  }
  EnterHandle(handle.get(), kFsHandle);
  return handle.release();
}

}  // namespace vesk::fs

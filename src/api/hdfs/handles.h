// What the opaque handles of hdfs.h are, for the C file interface and the FUSE entry points alike.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <vector>

#include "client/identity.h"
#include "data/inode_plus.h"
#include "hdfs.h"

namespace vesk::fs {

enum hdfsHandleType {
  C_CLIENT = 0,  // Each call acts as the handle's user, and leaves the thread as it found it.
  FUSE = 1,      // The daemon sets each thread's user itself, with fusePopulateUid.
};

}  // namespace vesk::fs

// Made with `new`, and not changed while it is in use. It counts as one user of its client.
struct hdfs_internal {
  vesk::fs::TulmClient* clnt = nullptr;
  uid_t uid = 0;
  std::vector<gid_t> gids;  // Empty: the handle has no identity of its own.
  bool isValid = true;
  vesk::fs::hdfsHandleType type = vesk::fs::C_CLIENT;
};

// Made with `new`. All work on the file goes through `file->client()`, not the client of an hdfsFS.
struct hdfsFile_internal {
  std::unique_ptr<vesk::fs::InodePlus> file;
  vesk::fs::hdfsStreamType type = vesk::fs::UNINITIALIZED;
  int flags = 0;
};

namespace vesk::fs {

using hdfsFSInternal = hdfs_internal;

// One call on a handle. While it lives, the calling thread acts as the user of a C_CLIENT handle;
// then the thread has back the identity that it had, so that nothing called next on it (a stream,
// another handle) acts as this handle's user.
class FsUserCall {
 public:
  enum Purpose {
    kUse,
    // For work that began while the process could act for the handle's user and that must end lest
    // it be lost: closing a file, which writes what is left of its data. It is not refused EPERM.
    kFinish,
    // Naming the user of the calling thread (fusePopulateUid), which is how a thread whose user was
    // refused serves again.
    kNameUser,
  };

  explicit FsUserCall(hdfsFS fs, Purpose purpose = kUse);
  FsUserCall(const FsUserCall&) = delete;
  FsUserCall& operator=(const FsUserCall&) = delete;

  // Null, with errno EINVAL for a handle that cannot be used, or EPERM when the handle is another
  // user's and the process may no longer act for others, or when it has no user of its own and the
  // thread's user was refused.
  TulmClient* client() const { return client_; }

 private:
  TulmClient* client_ = nullptr;
  std::optional<ScopedIdentity> user_;
};

// The client alone. Returns 0, or -1 with errno EINVAL or, after a disconnect, ESTALE.
int GetTulmClntFromFs(hdfsFS fs, TulmClient** clnt);

// A new handle for `user`, or for the process user when `user` is null. Null, with errno EPERM when
// `user` is another user and this process may not impersonate, or EINVAL for a user who cannot be
// resolved.
hdfsFS GetFSFromClient(TulmClient* clnt, const char* user);

inline void SetFSHandleType(hdfsFS fs, hdfsHandleType value) { fs->type = value; }

// Whole entry points, exported under their plain names but left out of the public header.
extern "C" {

// hdfsExists, or with `skipCache` hdfsExists2.
int hdfsExistsCommon(hdfsFS fs, const char* path, bool skipCache);

// hdfsCreateDirectory2 with a mode of the caller's choice, which no umask changes.
int hdfsCreateDirectoryInternal(hdfsFS fs, const char* path, int* nameSizeInBytes, int mode);

}  // extern "C"

}  // namespace vesk::fs

// What the opaque handles of hdfs.h are, for the C file interface and the FUSE entry points alike.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "api/boundary.h"
#include "base/handle_registry.h"
#include "client/identity.h"
#include "data/inode_plus.h"
#include "hdfs.h"
#include "trace/modules.h"

namespace vesk::fs {

enum hdfsHandleType {
  C_CLIENT = 0,  // Each call acts as the handle's user, and leaves the thread as it found it.
  FUSE = 1,      // The daemon sets each thread's user itself, with fusePopulateUid.
};

}  // namespace vesk::fs

// Made with `new`, in handle memory, and not changed while it is in use. It counts as one user of
// its client.
struct hdfs_internal {
  vesk::fs::TulmClient* clnt = nullptr;
  uid_t uid = 0;
  std::vector<gid_t> gids;  // Empty: the handle has no identity of its own.
  vesk::fs::hdfsHandleType type = vesk::fs::C_CLIENT;

  static void* operator new(size_t size) { return vesk::fs::HandleMemory::operator new(size); }
  static void operator delete(void* handle) { vesk::fs::HandleMemory::operator delete(handle); }
};

// Made with `new`, in handle memory. All work on the file goes through `file->client()`, not the
// client of an hdfsFS, which may be of another cluster (a link may lead there) or have gone: any
// live hdfsFS may be handed with the file, and each call acts as that handle's user. Its client
// stays while it is open.
struct hdfsFile_internal {
  std::unique_ptr<vesk::fs::InodePlus> file;
  vesk::fs::hdfsStreamType type = vesk::fs::UNINITIALIZED;
  int flags = 0;

  static void* operator new(size_t size) { return vesk::fs::HandleMemory::operator new(size); }
  static void operator delete(void* handle) { vesk::fs::HandleMemory::operator delete(handle); }
};

namespace vesk::fs {

using hdfsFSInternal = hdfs_internal;

// The kinds of the handles that hdfs.h and vesk_fuse.h hand out. Every entry point asks the handle
// registry about each handle it is given before it reads a byte of it.
// A refusal of an hdfsFS starts with the interface's own words for it, such as "File system has
// been disconnected" or "NULL fs".
const char* FsRefusalWords(const HandleKind& kind, const char* call, RefusalReason why);
inline constexpr HandleKind kFsHandle{"hdfsFS", FsRefusalWords, /*manyThreads=*/true};
inline constexpr HandleKind kFileHandle{"hdfsFile", nullptr, /*manyThreads=*/true};
inline constexpr HandleKind kBuilderHandle{"hdfsBuilder"};
// fuseGetFid's FidMsg, until the call that frees it.
inline constexpr HandleKind kSecondaryFidHandle{"secondary fid"};
// What hdfs.h hands out for the caller to free, until it is freed.
inline constexpr HandleKind kFileInfoHandle{"hdfsFileInfo list"};
inline constexpr HandleKind kBlockHostsHandle{"block hosts list"};
inline constexpr HandleKind kReadStatisticsHandle{"hdfsReadStatistics"};

// Gives the caller what `owner` holds, from now on a live handle of `kind`. Returns it, or null
// with errno ENOMEM when memory runs out for its entry, and the object is then freed.
template <typename Owner>
auto HandOut(Owner& owner, const HandleKind& kind) {
  if (owner != nullptr && !Guarded(false, [&] {
        EnterHandle(owner.get(), kind);
        return true;
      })) {
    owner.reset();
  }
  return owner.release();
}

// Ends `handle`, which the caller then frees, once the calls in it have left. Returns 0, or the
// refusal of the handle (traced under `module`), when it is no live handle of `kind`: never handed
// out, freed already, or being freed by another call.
int TakeBack(const void* handle, const HandleKind& kind, const char* call, Module module);

// Says why `call` was refused a handle (a line on standard error in a child of fork(), where the
// trace may not be used, else a trace line under `module`) and returns the error: EINVAL, or
// ECHILD in such a child.
int Refuse(const HandleCall& handle, const char* call, Module module = Module::LibHdfsApi);

// One call on an hdfsFS, for the lifetime of this object: the handle is counted in the registry, so
// that its disconnect waits for the call. While it lives, the calling thread acts as the user of a
// C_CLIENT handle; then the thread has back the identity that it had, so that nothing called next
// on it (a stream, another handle) acts as this handle's user.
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

  // `call` is the entry point, which refusals name.
  explicit FsUserCall(hdfsFS fs, Purpose purpose = kUse, const char* call = __builtin_FUNCTION(),
                      Module module = Module::LibHdfsApi);
  FsUserCall(const FsUserCall&) = delete;
  FsUserCall& operator=(const FsUserCall&) = delete;

  // Null, with errno EINVAL for a handle that cannot be used (null, not live, of another kind or
  // being disconnected), ECHILD in a child of fork(), or EPERM when the handle is another user's
  // and the process may no longer act for others, or when it has no user of its own and the
  // thread's user was refused. Each refusal is traced.
  TulmClient* client() const { return client_; }

 private:
  const HandleCall gate_;
  TulmClient* client_ = nullptr;
  std::optional<ScopedIdentity> user_;
};

// Makes a file that has just been opened a live handle.
hdfsFile AdoptFile(std::unique_ptr<hdfsFile_internal> file);

// Waits for the calls in `file` to leave, then closes it with `close(hdfsFile_internal&)`, which
// returns 0 or an error, and frees it. Returns that error, or the refusal of the file (traced)
// without closing anything.
int CloseFile(hdfsFile file, const char* call, Module module,
              const std::function<int(hdfsFile_internal&)>& close);

// A new live handle of `type` for `user`, or for the process user when `user` is null. Null, with
// errno EPERM when `user` is another user and this process may not impersonate, or EINVAL for a
// user who cannot be resolved.
hdfsFS GetFSFromClient(TulmClient* clnt, const char* user, hdfsHandleType type = C_CLIENT);

// Ends the handle once the calls in it have left, and frees it. The files opened through it stay
// open, for other handles. Returns 0 or the refusal of the handle.
int Disconnect(hdfsFS fs, const char* call, Module module);

// Whole entry points, exported under their plain names but left out of the public header.
extern "C" {

// hdfsExists, or with `skipCache` hdfsExists2.
int hdfsExistsCommon(hdfsFS fs, const char* path, bool skipCache);

// hdfsCreateDirectory2 with a mode of the caller's choice, which no umask changes.
int hdfsCreateDirectoryInternal(hdfsFS fs, const char* path, int* nameSizeInBytes, int mode);

}  // extern "C"

}  // namespace vesk::fs

// What all FUSE entry points do around their work.
#pragma once

#include <cerrno>
#include <optional>

#include "api/boundary.h"
#include "api/hdfs/handles.h"
#include "trace/trace.h"
#include "vesk_fuse.h"

namespace vesk::fs {

// One call from the daemon. It checks the arguments, traces the entry and the exit, hands the work
// its client, stops exceptions, and gives the result the form that the entry point promises:
//
//   return FidCall(__func__, fs).On(pFid).Needs(name).Code([&](TulmClient& client) {
//     return client.Unlink(ToFid(*pFid), name);
//   });
//
// The first check that fails traces its complaint. The work is then not run, and fails with EINVAL;
// or with EPERM, where the handle may not act as its user or the thread's requester was refused;
// or with ECHILD for a handle in a child of fork(). The handles (the hdfsFS, a file) are asked of
// the handle registry before anything of them is read, and counted in it while the work runs, so
// that a close waits for the work.
class FuseCall {
 public:
  FuseCall(Module module, const char* name, hdfsFS fs, const char* noHandle)
      : module_(module), name_(name), fs_(fs) {
    Needs(fs, noHandle);
  }

  // For a call that a thread whose requester was refused must still make: naming the next
  // requester, or closing a file. Comes before the call's work.
  FuseCall& For(FsUserCall::Purpose purpose) {
    purpose_ = purpose;
    return *this;
  }

  // ---- Checks ----

  FuseCall& Needs(bool given, const char* complaint = "NULL argument",
                  TraceLevel level = TraceLevel::Err);

  // These also name the call's object in the traces. A file is asked of the registry once the
  // hdfsFS is.
  FuseCall& On(const fuse_fid* fid, const char* complaint = "fid is NULL");
  FuseCall& On(hdfsFile file, const char* complaint = "Invalid file object");
  // Another handle, whose call on it comes before this one.
  FuseCall& Admits(const HandleCall& handle);
  // Reduces a URI to its path.
  FuseCall& OnPath(const char** path);

  // These follow On(file), and are checked with it.
  FuseCall& ToRead();
  FuseCall& ToWrite();

  // ---- Results, of a `work(TulmClient&)` that returns a code. Every failure sets errno. ----

  template <typename Work>
  int Code(Work work) {
    TulmClient* client = Enter();
    return Exit(client != nullptr ? GuardedCode([&] { return work(*client); }) : refusal_);
  }

  // 0 or -1.
  template <typename Work>
  int Status(Work work) {
    return ErrnoResult(Code(work));
  }

  // The code, but -1 for a call that is refused.
  template <typename Work>
  int CodeUnlessRefused(Work work) {
    const int code = Code(work);
    return refused_ ? -1 : code;
  }

  // For a `work()` that returns a number of bytes, or -1 with errno.
  template <typename Work>
  tSize Bytes(Work work) {
    tSize bytes = -1;
    Code([&](TulmClient&) {
      bytes = work();
      return bytes < 0 ? errno : 0;
    });
    return bytes;
  }

 private:
  // Null for a call that is refused.
  TulmClient* Enter();
  // Whether the call's file may be used, once its hdfsFS may.
  bool EnterFile();
  int Exit(int code) const;

  const Module module_;
  const char* const name_;
  const hdfsFS fs_;
  bool refused_ = false;
  int refusal_ = EINVAL;  // The code of a refused call.
  FsUserCall::Purpose purpose_ = FsUserCall::kUse;
  hdfsFile file_ = nullptr;
  bool toRead_ = false;
  bool toWrite_ = false;
  // In this order, so that the call leaves the file before the hdfsFS.
  std::optional<FsUserCall> call_;  // The handle's user, for as long as the call lasts.
  std::optional<HandleCall> inFile_;
  Fid fid_;
  const char* path_ = nullptr;
};

// The two families differ in their trace module.
inline FuseCall PathCall(const char* name, hdfsFS fs, const char* noHandle = "NULL fs") {
  return {Module::FuseAPI, name, fs, noHandle};
}
inline FuseCall FidCall(const char* name, hdfsFS fs, const char* noHandle = "fs object is NULL") {
  return {Module::LibHdfsApiSupport, name, fs, noHandle};
}

}  // namespace vesk::fs

/*
 * Runs the checks and the bookkeeping around one call from the daemon. The chained checks keep the
 * first refusal; Code() then calls Enter(), which registers the call with the hdfsFS and after it
 * with the file, and yields the client for the work. Exit() turns the outcome into a positive code
 * and errno. Whatever has to look inside the file waits for EnterFile(), where its handle is
 * admitted.
 */
#include "api/fuse/call.h"

#include <cstdlib>

#include "api/fuse/conversions.h"
#include "api/posix/path_names.h"
#include "client/identity.h"

namespace vesk::fs {

FuseCall& FuseCall::Needs(bool given, const char* complaint, TraceLevel level) {
  if (!given && !refused_) {
    TRACE_AT(module_, level, "%s", complaint);
    refused_ = true;
  }
  return *this;
}

FuseCall& FuseCall::On(const fuse_fid* fid, const char* complaint) {
  if (fid != nullptr) fid_ = ToFid(*fid);
  return Needs(fid, complaint);
}

FuseCall& FuseCall::On(hdfsFile file, const char* complaint) {
  file_ = file;
  return Needs(file != nullptr, complaint);
}

FuseCall& FuseCall::Admits(const HandleCall& handle) {
  if (!handle && !refused_) {
    refusal_ = Refuse(handle, name_, module_);
    refused_ = true;
  }
  return *this;
}

// Replaces the caller's own pointer, so that the work, which runs later, sees the reduced path.
FuseCall& FuseCall::OnPath(const char** path) {
  Needs(IsText(*path), "NULL or Invalid path");
  if (refused_) return *this;
  *path = path_ = posix::parsePath(*path);
  return Needs(IsText(path_), "Failed to parse uri");
}

FuseCall& FuseCall::ToRead() {
  toRead_ = true;
  return *this;
}

FuseCall& FuseCall::ToWrite() {
  toWrite_ = true;
  return *this;
}

TulmClient* FuseCall::Enter() {
  if (refused_) return nullptr;
  // An exception here also ends as null: errno is then ENOMEM or EIO, which the refusal below
  // reports as EINVAL.
  TulmClient* client =
      Guarded(nullptr, [&] { return call_.emplace(fs_, purpose_, name_, module_).client(); });
  if (client == nullptr) {
    refused_ = true;
    refusal_ = errno == EPERM || errno == ECHILD ? errno : EINVAL;
    return nullptr;
  }
  if (file_ != nullptr && !EnterFile()) return nullptr;
  if (path_ != nullptr) {
    TRACE_AT(module_, TraceLevel::Debug, " -- Enter %s -- %s", name_, path_);
  } else {
    TRACE_AT(module_, TraceLevel::Debug, " -- Enter %s -- %llu.%llu.%llu", name_, FID_ARGS(fid_));
  }
  return client;
}

bool FuseCall::EnterFile() {
  if (const HandleCall& inFile = inFile_.emplace(file_, kFileHandle); !inFile) {
    refused_ = true;
    refusal_ = Refuse(inFile, name_, module_);
    return false;
  }
  fid_ = file_->file->primaryFid();
  // A file that a link led to is another cluster's: its own client decides whether the
  // requester may act there, as at the open. Closing it is not acting for anyone.
  if (TulmClient* const owner = file_->file->client();
      purpose_ != FsUserCall::kFinish && owner != call_->client()) {
    if (const int err = MayUseThreadIdentity(*owner)) {
      refused_ = true;
      refusal_ = err;
      return false;
    }
  }
  // Tested here and not in ToRead(), because `type` may be read only once the registry has
  // admitted the file.
  Needs(!toRead_ || CanRead(file_->type),
        "For a read operation, file->type should be INPUT_STREAM");
  Needs(!toWrite_ || CanWrite(file_->type),
        "For a write operation, file->type should be OUTPUT_STREAM");
  return !refused_;
}

int FuseCall::Exit(int code) const {
  // The work may return a code of either sign: -13 leaves as 13. On 0, errno keeps its old value.
  code = std::abs(code);
  if (path_ != nullptr) {
    TRACE_AT(module_, TraceLevel::Debug, " -- Exit %s -- %s, error %d", name_, path_, code);
  } else {
    TRACE_AT(module_, TraceLevel::Debug, " -- Exit %s -- %llu.%llu.%llu, error %d", name_,
             FID_ARGS(fid_), code);
  }
  if (code != 0) errno = code;
  return code;
}

}  // namespace vesk::fs

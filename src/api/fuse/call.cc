#include "api/fuse/call.h"

#include <cstdlib>

#include "api/fuse/conversions.h"
#include "api/posix/path_names.h"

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
  Needs(file != nullptr && file->file != nullptr, complaint);
  if (!refused_) fid_ = file->file->primaryFid();
  return *this;
}

FuseCall& FuseCall::OnPath(const char** path) {
  Needs(IsText(*path), "NULL or Invalid path");
  if (refused_) return *this;
  *path = path_ = posix::parsePath(*path);
  return Needs(IsText(path_), "Failed to parse uri");
}

FuseCall& FuseCall::ToRead(hdfsFile file) {
  return Needs(refused_ || CanRead(file->type),
               "For a read operation, file->type should be INPUT_STREAM");
}

FuseCall& FuseCall::ToWrite(hdfsFile file) {
  return Needs(refused_ || CanWrite(file->type),
               "For a write operation, file->type should be OUTPUT_STREAM");
}

TulmClient* FuseCall::Enter() {
  if (refused_) return nullptr;
  if (path_ != nullptr) {
    TRACE_AT(module_, TraceLevel::Debug, " -- Enter %s -- %s", name_, path_);
  } else {
    TRACE_AT(module_, TraceLevel::Debug, " -- Enter %s -- %llu.%llu.%llu", name_, FID_ARGS(fid_));
  }
  TulmClient* client = Guarded(nullptr, [&] { return call_.emplace(fs_, purpose_).client(); });
  if (client == nullptr) {
    refused_ = true;
    refusal_ = errno == EPERM ? EPERM : EINVAL;
  }
  return client;
}

int FuseCall::Exit(int code) const {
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

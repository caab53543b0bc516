#include "rpc/splice_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/server_address.h"
#include "rpc/rpc_trace.h"

namespace vesk::fs {
namespace {

constexpr int kPipeSize = 1 << 20;

}  // namespace

ssize_t SplicePipe::ConnWriteViaSplice(int sock, const OutgoingFrame::IovecGroup& group,
                                       uint64_t peer) {
  if (bytesInPipe_ == 0 && !(CreatePipes(peer) && Fill(group, peer))) {
    ClosePipes();
    return kUnusable;
  }
  const ssize_t moved = splice(readEnd_.get(), nullptr, sock, nullptr, bytesInPipe_,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (moved > 0) {
    bytesInPipe_ -= moved;
    return moved;
  }
  const int err = errno;
  if (moved < 0 && err == EAGAIN) return 0;
  RPC_TRACE(3, "INFO:Error in splice %d %d %p %zd %s\n", err, readEnd_.get(),
            static_cast<const void*>(group.vecs.data()), moved, FormatServerAddress(peer).c_str());
  ClosePipes();
  return kUnusable;
}

void SplicePipe::ClosePipes() {
  readEnd_.reset();
  writeEnd_.reset();
  bytesInPipe_ = 0;
}

bool SplicePipe::CreatePipes(uint64_t peer) {
  if (readEnd_) return true;
  int ends[2];
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    const int err = errno;
    RPC_TRACE(0, "INFO:Unable to open pipes for vmsplice err = %d %s\n", err,
              FormatServerAddress(peer).c_str());
    return false;
  }
  readEnd_.reset(ends[0]);
  writeEnd_.reset(ends[1]);
  if (fcntl(readEnd_.get(), F_SETPIPE_SZ, kPipeSize) < 0) {
    const int err = errno;
    RPC_TRACE(0, "INFO:Unable to set F_SETPIPE_SZ  vmsplice %d err = %d   %s\n", readEnd_.get(),
              err, FormatServerAddress(peer).c_str());
    return false;
  }
  return true;
}

// A group that does not go into the pipe whole is a failure.
bool SplicePipe::Fill(const OutgoingFrame::IovecGroup& group, uint64_t peer) {
  const ssize_t moved = vmsplice(writeEnd_.get(), group.vecs.data(), group.vecs.size(),
                                 SPLICE_F_GIFT | SPLICE_F_NONBLOCK);
  if (moved != static_cast<ssize_t>(group.groupLen)) {
    const int err = moved < 0 ? errno : 0;
    RPC_TRACE(3, "INFO:Error in vmsplicing the data %d  %zu %zu%s\n", err, group.vecs.size(),
              group.groupLen, FormatServerAddress(peer).c_str());
    return false;
  }
  bytesInPipe_ = group.groupLen;
  return true;
}

}  // namespace vesk::fs

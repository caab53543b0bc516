#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/unique_fd.h"
#include "rpc/outgoing_frame.h"

namespace vesk::fs {

// The pipe through which one connection hands whole pages to its socket without copying them.
class SplicePipe {
 public:
  static constexpr ssize_t kUnusable = -1;

  // Moves as much of `group` as `sock` takes and returns that count, 0 when the socket is full. The
  // next call passes the rest of the group. After kUnusable the pipe is closed, and the same bytes
  // are to be written in the ordinary way. `peer` is an address word for trace lines.
  ssize_t ConnWriteViaSplice(int sock, const OutgoingFrame::IovecGroup& group, uint64_t peer);
  void ClosePipes();

 private:
  bool CreatePipes(uint64_t peer);
  bool Fill(const OutgoingFrame::IovecGroup& group, uint64_t peer);

  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  size_t bytesInPipe_ = 0;
};

}  // namespace vesk::fs

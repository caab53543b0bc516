// A stream's writes, which go to the buffers of its inode.

#include <algorithm>
#include <cerrno>

#include "base/errors.h"
#include "client/tulm_client.h"
#include "data/file_io.h"
#include "data/inode_plus.h"
#include "data/page_cache.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Bounds the list of blocks that a write makes of its data.
constexpr int kSliceSize = 1 << 20;

}  // namespace

int InodePlus::write(bool pwrite, const void* buffer, uint64_t position, int len) {
  Operation operation(this);
  if (operation.refused()) return -1;
  if (len < 0) return operation.Finish(-EINVAL);
  if (!pwrite) position = curPos_;
  TRACE(LibHdfsApiSupport, Debug,
        " -- Enter libhdfs write -- File %s, startOff: %llu, length: %llu", inode_->name(),
        position, len);

  auto* bytes = static_cast<uint8_t*>(const_cast<void*>(buffer));
  int result = 0;
  while (result >= 0 && result < len) {
    const int length = std::min(len - result, kSliceSize);
    const iovec slice{bytes + result, static_cast<size_t>(length)};
    const int written = WriteSlice({&slice, 1}, position + result, length);
    if (written < 0) {
      TRACE(LibHdfsApiSupport, Err, "write failed, file %s, error: %s(%lld)", inode_->name(),
            STRERROR(written), -written);
    } else {
      TRACE(LibHdfsApiSupport, Debug, "libhdfs write: File %s, bytesWritten: %d", inode_->name(),
            written);
    }
    result = written < 0 ? written : result + written;
  }

  if (!pwrite && result >= 0) curPos_ = position + result;
  TRACE(LibHdfsApiSupport, Debug,
        " -- Exit libhdfs write -- File %s, startOff: %llu, length: %llu, bytesWritten: %d",
        inode_->name(), position, len, std::max(result, -1));
  return operation.Finish(result);
}

int InodePlus::writev(bool pwrite, std::span<const iovec> iov, uint64_t position, int len) {
  TRACE(FuseAPI, Info, " -- Enter writev -- File %llu.%llu.%llu , startOff: %llu, length: %llu",
        FID_ARGS(primaryFid_), position, len);
  Operation operation(this);
  if (operation.refused()) return -1;
  if (!pwrite) position = curPos_;

  const int result = len != 0 ? WriteSlice(iov, position, len) : 0;
  if (result < 0) {
    TRACE(FuseAPI, Err, "write failed, file %llu.%llu.%llu, error: %d", FID_ARGS(primaryFid_),
          -result);
  } else if (!pwrite) {
    curPos_ = position + result;
  }
  TRACE(FuseAPI, Info,
        " -- Exit writev -- File %llu.%llu.%llu, startOff: %llu, length: %llu, bytesWritten: %d "
        "error: %d ",
        FID_ARGS(primaryFid_), position, len, std::max(result, -1), std::max(-result, 0));
  return operation.Finish(result);
}

// Returns `len` or the negated error.
int InodePlus::WriteSlice(std::span<const iovec> iov, uint64_t position, int len) {
  if (pageCache_ != nullptr && !skipCache_ && len > 0) {
    pageCache_->invalidateRange(position / BlockSize, (position + len - 1) / BlockSize);
  }
  return client_->WriteBuffered(*inode_, position, len, iov, {.flushInline = flushInline_});
}

int InodePlus::flushBuffers() {
  Operation operation(this);
  return operation.refused() ? EBADF : inode_->FlushBuffers();
}

}  // namespace vesk::fs

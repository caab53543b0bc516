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

// Runs `write(offset)`, which returns `len` or the negated error, at `position` or, without
// `pwrite`, on the bytes it claims at the stream's position.
template <typename Write>
int WriteAt(bool pwrite, uint64_t position, int len, StreamPosition& streamPosition, Write write) {
  // Checked before any claim is made, so a negative length leaves the stream's position alone.
  if (len < 0) return -EINVAL;
  if (pwrite) return write(position);
  StreamPosition::Claim claim;
  // The claim comes before the write, so the range is fixed before any of its bytes are handed on.
  // If the claim fails, `write` does not run; if `write` fails, the position hears of it with the
  // same claim and the positive error.
  if (int err = streamPosition.ClaimWrite(len, &claim)) return -err;
  const int result = write(claim.start);
  if (result < 0) streamPosition.WriteFailed(claim, -result);
  return result;
}

}  // namespace

int InodePlus::write(bool pwrite, const void* buffer, uint64_t position, int len) {
  Operation operation(this);
  if (operation.refused()) return -1;
  // An iovec has a non-const base, hence the cast.
  auto* bytes = static_cast<uint8_t*>(const_cast<void*>(buffer));
  return operation.Finish(WriteAt(pwrite, position, len, position_, [&](uint64_t start) {
    TRACE(LibHdfsApiSupport, Debug,
          " -- Enter libhdfs write -- File %s, startOff: %llu, length: %llu", inode_->name(), start,
          len);
    int result = 0;
    while (result >= 0 && result < len) {
      // A write of 2.5 MiB makes slices of 1 MiB, 1 MiB and 0.5 MiB. If the second fails, the
      // result is its error alone, although the first has already been handed to the client. A
      // length of zero skips the loop and returns 0.
      const int length = std::min(len - result, kSliceSize);
      const iovec slice{bytes + result, static_cast<size_t>(length)};
      const int written = WriteSlice({&slice, 1}, start + result, length);
      if (written < 0) {
        TRACE(LibHdfsApiSupport, Err, "write failed, file %s, error: %s(%lld)", inode_->name(),
              STRERROR(written), -written);
      } else {
        TRACE(LibHdfsApiSupport, Debug, "libhdfs write: File %s, bytesWritten: %d", inode_->name(),
              written);
      }
      result = written < 0 ? written : result + written;
    }
    TRACE(LibHdfsApiSupport, Debug,
          " -- Exit libhdfs write -- File %s, startOff: %llu, length: %llu, bytesWritten: %d",
          inode_->name(), start, len, std::max(result, -1));
    return result;
  }));
}

int InodePlus::writev(bool pwrite, std::span<const iovec> iov, uint64_t position, int len) {
  Operation operation(this);
  if (operation.refused()) return -1;
  return operation.Finish(WriteAt(pwrite, position, len, position_, [&](uint64_t start) {
    TRACE(FuseAPI, Info, " -- Enter writev -- File %llu.%llu.%llu , startOff: %llu, length: %llu",
          FID_ARGS(primaryFid_), start, len);
    // The caller's vectors go down in one piece, whatever the length.
    const int result = len != 0 ? WriteSlice(iov, start, len) : 0;
    if (result < 0) {
      TRACE(FuseAPI, Err, "write failed, file %llu.%llu.%llu, error: %d", FID_ARGS(primaryFid_),
            -result);
    }
    TRACE(FuseAPI, Info,
          " -- Exit writev -- File %llu.%llu.%llu, startOff: %llu, length: %llu, bytesWritten: "
          "%d error: %d ",
          FID_ARGS(primaryFid_), start, len, std::max(result, -1), std::max(-result, 0));
    return result;
  }));
}

// Returns `len` or the negated error.
int InodePlus::WriteSlice(std::span<const iovec> iov, uint64_t position, int len) {
  if (pageCache_ != nullptr && !skipCache_ && len > 0) {
    // Both bounds are inclusive: two bytes at BlockSize - 1 touch blocks 0 and 1. With a length of
    // zero at position 0 the last byte's position would wrap around, hence the test for it.
    pageCache_->invalidateRange(position / BlockSize, (position + len - 1) / BlockSize);
  }
  return client_->WriteBuffered(*inode_, position, len, iov, {.flushInline = flushInline_});
}

int InodePlus::flushBuffers() {
  Operation operation(this);
  // The result is zero or the positive error itself, where the writes above return -1 when
  // refused.
  return operation.refused() ? EBADF : inode_->FlushBuffers();
}

}  // namespace vesk::fs

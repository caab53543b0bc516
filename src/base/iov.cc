/*
 * Reads and fills a range of bytes scattered over vectors, through one cursor that all calls
 * share. Each copy or mapping checks its range, seeks to its start, then takes chunk after chunk
 * until it is done. Seeking forward goes on from the cursor; seeking backward starts again at the
 * first vector.
 */
#include "base/iov.h"

#include <cerrno>
#include <climits>

#include "base/check.h"

namespace vesk::fs {

void IOVHandler::Init(const iovec* iov, int niov, int totalLen) {
  owned_.reset();
  iov_ = iov;
  niov_ = niov;
  totalLen_ = totalLen;
  curOff_ = curIdx_ = 0;
  curoffInIov_ = 0;
}

// For 20000 bytes this makes three buffers of 8192 bytes, whose vectors get the lengths 8192, 8192
// and 3616.
void IOVHandler::AllocInit(int byteCount) {
  auto buffers = std::make_unique<IovArray>();
  for (int left = byteCount; left > 0; left -= kBufferSize) {
    buffers->AddIov(kBufferSize);
    buffers->iov(buffers->niovs() - 1)->iov_len = std::min(left, kBufferSize);
  }
  // Init frees whatever `owned_` holds, so the new buffers are stored there only after it.
  Init(buffers->iovs(), buffers->niovs(), byteCount);
  owned_ = std::move(buffers);
}

void IOVHandler::ReleaseMem() {
  if (owned_) Init(nullptr, 0, 0);
}

void IOVHandler::SeekToOffset(int offset) {
  VESK_CHECK(offset >= 0);
  VESK_CHECK(offset < totalLen_);
  if (offset < curOff_) {
    curOff_ = curIdx_ = 0;
    curoffInIov_ = 0;
  }
  while (curOff_ < offset) NextChunk(offset - curOff_);
}

void IOVHandler::CopyIn(const void* source, int byteCount, int offset) {
  StartRange(offset, byteCount);
  for (int done = 0; done < byteCount;) {
    const std::span<char> chunk = NextChunk(byteCount - done);
    std::copy_n(static_cast<const char*>(source) + done, chunk.size(), chunk.data());
    done += chunk.size();
  }
}

void IOVHandler::CopyOut(void* destination, int byteCount, int offset) {
  StartRange(offset, byteCount);
  for (int done = 0; done < byteCount;) {
    const std::span<char> chunk = NextChunk(byteCount - done);
    std::copy_n(chunk.data(), chunk.size(), static_cast<char*>(destination) + done);
    done += chunk.size();
  }
}

int IOVHandler::Map(int offset, int byteCount, iovec* out, int capacity, int* count) {
  StartRange(offset, byteCount);
  *count = 0;
  for (int done = 0; done < byteCount;) {
    // Tested only while bytes remain, so a range that exactly fills `capacity` succeeds.
    if (*count >= capacity) return E2BIG;
    const std::span<char> chunk = NextChunk(byteCount - done);
    out[(*count)++] = {chunk.data(), chunk.size()};
    done += chunk.size();
  }
  return 0;
}

void IOVHandler::StartRange(int offset, int byteCount) {
  // The subtraction cannot overflow once `offset` is known not to be negative, and it keeps the
  // sum below within an int.
  VESK_CHECK(offset >= 0 && byteCount >= 0 && byteCount <= INT_MAX - offset);
  VESK_CHECK(offset + byteCount <= totalLen_);
  if (byteCount > 0) SeekToOffset(offset);  // An empty range may lie at the very end.
}

// Moves the cursor over the next run of adjacent bytes, at least one, and returns them.
std::span<char> IOVHandler::NextChunk(int maxBytes) {
  // Passes used-up and empty vectors. With lengths 4, 0 and 6, a seek to 5 takes 4 bytes, then 1
  // from the third vector.
  for (;; ++curIdx_, curoffInIov_ = 0) {
    VESK_CHECK(curIdx_ < niov_);
    if (curoffInIov_ < iov_[curIdx_].iov_len) break;
  }
  const iovec& vector = iov_[curIdx_];
  const std::span chunk(static_cast<char*>(vector.iov_base) + curoffInIov_,
                        std::min<size_t>(vector.iov_len - curoffInIov_, maxBytes));
  curoffInIov_ += chunk.size();
  curOff_ += chunk.size();
  return chunk;
}

}  // namespace vesk::fs

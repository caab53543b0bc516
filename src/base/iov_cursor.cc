/*
 * Walks a list of buffers by narrowing a view of it and keeping an offset into the first buffer
 * left. Copies, skips and peeks all advance through TakeChunk, which relies on Contiguous to drop
 * the buffers that are used up.
 */
#include "base/iov_cursor.h"

#include <algorithm>

#include "base/check.h"

namespace vesk::fs {

size_t TotalLength(std::span<const iovec> buffers) {
  size_t total = 0;
  for (const iovec& buffer : buffers) total += buffer.iov_len;
  return total;
}

size_t IovCursor::Contiguous() {
  while (!buffers_.empty() && offset_ == buffers_.front().iov_len) {
    buffers_ = buffers_.subspan(1);
    offset_ = 0;
  }
  VESK_CHECK(!buffers_.empty());
  return buffers_.front().iov_len - offset_;
}

std::span<uint8_t> IovCursor::TakeChunk(size_t maxBytes) {
  // Contiguous comes first, since it may change which buffer is at the front.
  const size_t size = std::min(maxBytes, Contiguous());
  const std::span<uint8_t> chunk(BaseOf(buffers_.front()) + offset_, size);
  offset_ += size;
  return chunk;
}

std::span<iovec> IovCursor::Peek(std::span<iovec> vecs, size_t maxBytes) const {
  // Works on a copy, so this cursor stays put. For 10 bytes over buffers of 4, 0 and 8, two
  // vectors of 4 and 6 come back.
  IovCursor ahead = *this;
  size_t count = 0;
  while (maxBytes > 0 && count < vecs.size()) {
    const std::span<uint8_t> chunk = ahead.TakeChunk(maxBytes);
    vecs[count++] = {chunk.data(), chunk.size()};
    maxBytes -= chunk.size();
  }
  return vecs.first(count);
}

void IovCursor::Skip(size_t bytes) {
  while (bytes > 0) bytes -= TakeChunk(bytes).size();
}

void IovCursor::CopyIn(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::span<uint8_t> chunk = TakeChunk(bytes.size());
    std::copy_n(bytes.data(), chunk.size(), chunk.data());
    bytes = bytes.subspan(chunk.size());
  }
}

void IovCursor::CopyOut(std::span<uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::span<uint8_t> chunk = TakeChunk(bytes.size());
    std::copy_n(chunk.data(), chunk.size(), bytes.data());
    bytes = bytes.subspan(chunk.size());
  }
}

}  // namespace vesk::fs

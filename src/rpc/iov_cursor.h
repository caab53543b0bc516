#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::fs {

inline std::span<const uint8_t> BytesOf(const iovec& buffer) {
  return {static_cast<const uint8_t*>(buffer.iov_base), buffer.iov_len};
}

size_t TotalLength(std::span<const iovec> buffers);

// A position in a list of buffers that are being filled. The list itself is never changed.
class IovCursor {
 public:
  IovCursor() = default;
  explicit IovCursor(std::span<const iovec> buffers) : buffers_(buffers) {}

  // Describes in `vecs` as much as it can of the next `maxBytes`, and returns the part it used.
  std::span<iovec> Peek(std::span<iovec> vecs, size_t maxBytes) const;

  // Neither may pass the end of the buffers.
  void Skip(size_t bytes);
  void CopyIn(std::span<const uint8_t> bytes);

 private:
  std::span<uint8_t> TakeChunk(size_t maxBytes);

  std::span<const iovec> buffers_;
  size_t offset_ = 0;  // Into the first of them.
};

}  // namespace vesk::fs

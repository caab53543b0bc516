// Walking lists of buffers that somebody else owns.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::fs {

inline uint8_t* BaseOf(const iovec& buffer) { return static_cast<uint8_t*>(buffer.iov_base); }
inline std::span<const uint8_t> BytesOf(const iovec& buffer) {
  return {BaseOf(buffer), buffer.iov_len};
}

// A list as C callers give it. A negative count gives an empty one.
inline std::span<const iovec> VectorsOf(const iovec* iov, int count) {
  return {iov, count > 0 ? static_cast<size_t>(count) : 0};
}

size_t TotalLength(std::span<const iovec> buffers);

// A position in a list of buffers that are being read or filled. The list itself is never changed.
// To pass its end is the caller's bug: compare lengths from outside with TotalLength first.
class IovCursor {
 public:
  IovCursor() = default;
  explicit IovCursor(std::span<const iovec> buffers) : buffers_(buffers) {}

  // How many of the next bytes lie side by side: at least one.
  size_t Contiguous();
  // Moves past those bytes, but no more than `maxBytes`, and returns them.
  std::span<uint8_t> TakeChunk(size_t maxBytes);

  // Describes in `vecs` as much as it can of the next `maxBytes`, and returns the part it used.
  std::span<iovec> Peek(std::span<iovec> vecs, size_t maxBytes) const;

  void Skip(size_t bytes);
  void CopyIn(std::span<const uint8_t> bytes);
  void CopyOut(std::span<uint8_t> bytes);

 private:
  std::span<const iovec> buffers_;
  size_t offset_ = 0;  // Into the first of them.
};

}  // namespace vesk::fs

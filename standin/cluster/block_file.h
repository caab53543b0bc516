#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/mutex.h"
#include "base/unique_fd.h"

namespace vesk::fs::standin {

inline constexpr size_t kBlockSize = 8192;

// The number of blocks that a range touches.
constexpr size_t BlocksTouched(uint64_t offset, size_t count) {
  return count == 0 ? 0 : (offset + count - 1) / kBlockSize - offset / kBlockSize + 1;
}

// File data as it travels: plain bytes, or the compressed form of one whole aligned block.
struct Block {
  size_t plainSize() const { return compressor ? kBlockSize : bytes.size(); }

  ByteSpan bytes;
  std::optional<uint8_t> compressor = {};
};

// The data of one fid, in a sparse local file that is made at the first write and goes with the
// object. A compressed block stays as it was sent until a part of it is changed.
//
// Thread-safe. Errors are thrown as Failure.
class BlockFile {
 public:
  explicit BlockFile(std::string path) : path_(std::move(path)) {}
  ~BlockFile();

  // Writes blocks that follow each other from `offset` on.
  void Write(uint64_t offset, std::span<const Block> blocks) EXCLUDES(mutex_);

  // Puts the j-th block of the range into `pages[j]`, at its own position. Whole blocks stay
  // compressed up to the type `maxCompressor`. What was never written reads as zeros.
  std::vector<Block> Read(uint64_t offset, size_t count, std::span<uint8_t* const> pages,
                          std::optional<uint32_t> maxCompressor) const EXCLUDES(mutex_);

  void Truncate(uint64_t size) EXCLUDES(mutex_);

 private:
  // The descriptor for one operation; `temporary` owns it when the file is not kept open.
  int Open(UniqueFd* temporary) const REQUIRES_SHARED(mutex_);
  void Create() REQUIRES(mutex_);
  bool IsCompressed(uint64_t offset) const REQUIRES_SHARED(mutex_);
  void Mark(uint64_t offset, const Block& block) REQUIRES(mutex_);
  // Makes it safe to change the bytes on one side of `offset` only.
  void ExpandAround(int fd, uint64_t offset) REQUIRES(mutex_);

  const std::string path_;
  mutable SharedMutex mutex_;
  bool created_ GUARDED_BY(mutex_) = false;
  UniqueFd keptOpen_ GUARDED_BY(mutex_);
  std::vector<bool> compressed_ GUARDED_BY(mutex_);  // By block.
};

}  // namespace vesk::fs::standin

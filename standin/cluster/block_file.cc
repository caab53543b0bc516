/*
 * Keeps file data in a local file in which each 8192-byte slot holds its block either plain or
 * compressed. A compressed block has its bytes at the start of the slot, then padding, then a
 * trailer, so offsets are the same for both forms; compressed_ records in memory which form a slot
 * has. Write and Truncate first expand a compressed block that they would change only in part.
 * Read hands out whole blocks as stored if the caller accepts their compressor, and expands the
 * others. Writers hold the mutex alone, while readers share it.
 */
#include "standin/cluster/block_file.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>

#include "compress/compressor.h"
#include "standin/cluster/failure.h"

namespace vesk::fs::standin {
namespace {

using Page = std::array<uint8_t, kBlockSize>;

// Ends the slot of a compressed block, whose bytes start it.
struct Trailer {
  uint16_t length;
  uint16_t compressor;
};
// The trailer takes 4 bytes, so this is 8188, which is also the most that a compressed block may
// occupy.
constexpr size_t kTrailerOffset = kBlockSize - sizeof(Trailer);

// Further files are opened for each operation, so that descriptors do not run out.
constexpr int kMaxKeptOpen = 256;
// Counts over all BlockFile objects; the destructor gives a place back.
std::atomic<int> filesKeptOpen = 0;

// Joins neighbours, so that the kernel copies in large pieces.
void Append(const void* bytes, size_t size, std::vector<iovec>* pieces) {
  if (!pieces->empty() &&
      static_cast<uint8_t*>(pieces->back().iov_base) + pieces->back().iov_len == bytes) {
    pieces->back().iov_len += size;
  } else if (size > 0) {
    // Empty pieces are left out because Transfer would return one at the end as not transferred,
    // and Write would report ENOSPC. The padding is empty when a compressed block has exactly 8188
    // bytes. The cast is needed because iovec has no const form; pwritev only reads the bytes.
    pieces->push_back({const_cast<void*>(bytes), size});
  }
}

// Returns the pieces, or the parts of them, that lie beyond the end of the file.
std::span<iovec> Transfer(decltype(preadv) transfer, int fd, uint64_t offset,
                          std::span<iovec> pieces) {
  while (!pieces.empty()) {
    // The kernel refuses more than IOV_MAX pieces in one call.
    const int batch = static_cast<int>(std::min<size_t>(pieces.size(), IOV_MAX));
    const ssize_t moved = transfer(fd, pieces.data(), batch, static_cast<off_t>(offset));
    FailIf(moved < 0, errno);
    // When reading, this is the end of the file; the callers decide what the remaining pieces
    // mean.
    if (moved == 0) break;
    offset += moved;
    // A call may stop within a piece. If 120 bytes were moved for pieces of 100 and 50, the first
    // is dropped and the second shrinks to its last 30 bytes. This alters the caller's array in
    // place.
    for (size_t left = moved; left > 0;) {
      iovec& piece = pieces.front();
      const size_t done = std::min(left, piece.iov_len);
      piece = {static_cast<uint8_t*>(piece.iov_base) + done, piece.iov_len - done};
      left -= done;
      if (piece.iov_len == 0) pieces = pieces.subspan(1);
    }
  }
  return pieces;
}

// The result points into `slot`, which must outlive it. The trailer is copied out because the
// bytes need not be aligned for it.
Block StoredBlock(const uint8_t* slot) {
  Trailer trailer;
  memcpy(&trailer, slot + kTrailerOffset, sizeof(trailer));
  return {{slot, trailer.length}, trailer.compressor};
}

Page ReadExpanded(int fd, uint64_t offset) {
  Page slot;
  iovec whole = {slot.data(), slot.size()};
  // Rounds down to the start of the slot: offset 10000 reads from 8192. A compressed block fills
  // its slot up to the trailer, so a short read is an error here, not a run of zeros.
  FailIf(!Transfer(preadv, fd, offset - offset % kBlockSize, {&whole, 1}).empty(), EIO);
  const Block stored = StoredBlock(slot.data());
  const iovec bytes = {slot.data(), stored.bytes.size()};
  Page plain;
  FailIf(Compressor::Decompress(*stored.compressor, &bytes, 1, plain.data(), kBlockSize) < 0, EIO);
  return plain;
}

}  // namespace

BlockFile::~BlockFile() {
  if (keptOpen_) --filesKeptOpen;
  // The file exists only after a first write.
  if (created_) unlink(path_.c_str());
}

void BlockFile::Write(uint64_t offset, std::span<const Block> blocks) {
  static constexpr Page kPadding = {};
  WriterLock lock(mutex_);
  Create();
  UniqueFd temporary;
  const int fd = Open(&temporary);

  std::vector<Trailer> trailers;
  // `pieces` will point at the trailers, so the vector must not move them as it grows.
  trailers.reserve(blocks.size());
  std::vector<iovec> pieces;
  uint64_t end = offset;
  for (const Block& block : blocks) {
    Append(block.bytes.data(), block.bytes.size(), &pieces);
    if (block.compressor) {
      Require(end % kBlockSize == 0, "compressed blocks that are aligned");
      Require(block.bytes.size() <= kTrailerOffset, "compressed blocks that have shrunk");
      trailers.push_back({static_cast<uint16_t>(block.bytes.size()), *block.compressor});
      Append(kPadding.data(), kTrailerOffset - block.bytes.size(), &pieces);
      Append(&trailers.back(), sizeof(Trailer), &pieces);
    }
    // The file position advances by the plain size. A compressed block of 3000 bytes is written as
    // 3000, 5188 of padding and 4 of trailer, which makes 8192 again.
    end += block.plainSize();
  }
  // Only the blocks at the two ends can be overwritten in part; those between are replaced whole.
  // This must come before the write, which could destroy compressed bytes or the trailer.
  ExpandAround(fd, offset);
  ExpandAround(fd, end);
  FailIf(!Transfer(pwritev, fd, offset, pieces).empty(), ENOSPC);
  for (const Block& block : blocks) {
    Mark(offset, block);
    offset += block.plainSize();
  }
}

std::vector<Block> BlockFile::Read(uint64_t offset, size_t count, std::span<uint8_t* const> pages,
                                   std::optional<uint32_t> maxCompressor) const {
  std::vector<Block> blocks;
  std::vector<iovec> pieces;
  for (uint64_t at = offset; at < offset + count; at += blocks.back().bytes.size()) {
    const size_t position = at % kBlockSize;
    // Cuts the range at block boundaries. Offset 8000 with count 1000 gives 192 bytes at position
    // 8000 of the first page and 808 at the start of the second.
    const size_t size = std::min<uint64_t>(kBlockSize - position, offset + count - at);
    blocks.push_back({{pages[blocks.size()] + position, size}});
    Append(blocks.back().bytes.data(), size, &pieces);
  }

  ReaderLock lock(mutex_);
  UniqueFd temporary;
  const int fd = created_ ? Open(&temporary) : -1;
  // Before the first write there is no file, and the whole range counts as a gap. Holes inside the
  // file are read as zeros by the kernel.
  for (const iovec& gap : created_ ? Transfer(preadv, fd, offset, pieces) : std::span(pieces)) {
    memset(gap.iov_base, 0, gap.iov_len);
  }
  for (size_t j = 0; j < blocks.size(); ++j) {
    const size_t size = blocks[j].bytes.size();
    const uint64_t at = std::exchange(offset, offset + size);
    if (!IsCompressed(at)) continue;
    // The page can serve as it is only if the whole slot was asked for, as the trailer is needed
    // too. Otherwise the slot is read again, expanded, and the requested part copied over the
    // compressed bytes.
    if (size == kBlockSize && maxCompressor && StoredBlock(pages[j]).compressor <= maxCompressor) {
      blocks[j] = StoredBlock(pages[j]);
    } else {
      memcpy(pages[j] + at % kBlockSize, ReadExpanded(fd, at).data() + at % kBlockSize, size);
    }
  }
  return blocks;
}

void BlockFile::Truncate(uint64_t size) {
  WriterLock lock(mutex_);
  if (!created_) return;
  UniqueFd temporary;
  const int fd = Open(&temporary);
  // Cutting a compressed block would take its trailer away. With size 10000, block 1 is made plain
  // first, and then only the mark of block 0 is kept.
  ExpandAround(fd, size);
  compressed_.resize(std::min<uint64_t>(compressed_.size(), size / kBlockSize));
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) throw Failure(errno);
}

int BlockFile::Open(UniqueFd* temporary) const {
  if (keptOpen_) return keptOpen_.get();
  temporary->reset(open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!temporary->valid()) throw Failure(errno);
  return temporary->get();
}

void BlockFile::Create() {
  created_ = true;
  // Past the limit keptOpen_ stays empty and Open makes the file when the operation asks for a
  // descriptor.
  if (keptOpen_ || filesKeptOpen >= kMaxKeptOpen) return;
  Open(&keptOpen_);
  ++filesKeptOpen;
}

bool BlockFile::IsCompressed(uint64_t offset) const {
  // Blocks beyond the end of the vector are plain, so it need not cover the whole file.
  return offset / kBlockSize < compressed_.size() && compressed_[offset / kBlockSize];
}

void BlockFile::Mark(uint64_t offset, const Block& block) {
  const uint64_t first = offset / kBlockSize;
  // Only a compressed block makes the vector grow; the blocks skipped are marked plain.
  if (block.compressor && first >= compressed_.size()) compressed_.resize(first + 1);
  const uint64_t end = first + BlocksTouched(offset, block.plainSize());
  // A plain block may span several slots: 8192 bytes at offset 4096 clear the marks of blocks 0
  // and 1.
  for (uint64_t index = first; index < end && index < compressed_.size(); ++index) {
    compressed_[index] = block.compressor.has_value();
  }
}

void BlockFile::ExpandAround(int fd, uint64_t offset) {
  // At a boundary no block is split, so nothing has to be expanded.
  if (offset % kBlockSize == 0 || !IsCompressed(offset)) return;
  Page plain = ReadExpanded(fd, offset);
  iovec whole = {plain.data(), plain.size()};
  FailIf(!Transfer(pwritev, fd, offset - offset % kBlockSize, {&whole, 1}).empty(), ENOSPC);
  // The mark may change only once the plain bytes are in the file, since ReadExpanded and Read
  // rely on it.
  compressed_[offset / kBlockSize] = false;
}

}  // namespace vesk::fs::standin

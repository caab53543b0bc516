// The entry of all file writes: cuts them at the chunks' borders and hands them to the buffers.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/iov_cursor.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "data/blocks.h"
#include "data/file_io.h"
#include "data/inode_buffers.h"
#include "namespace/options.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Cuts a caller's vectors anew, into one for each block. Only a block that is spread over several
// of them is copied.
class BlockCutter {
 public:
  explicit BlockCutter(std::span<const iovec> iov) : source_(iov) {}

  // The next `length` bytes, which belong at `offset`. Good until the next call.
  std::span<const iovec> Cut(uint64_t offset, uint32_t length) {
    gathered_.clear();
    blocks_.clear();
    blocks_.reserve(calculateNumIovs(offset, length));
    for (uint32_t done = 0; done < length; done += blocks_.back().iov_len) {
      blocks_.push_back(NextBlock(LengthWithin(BlockSize, offset + done, length - done)));
    }
    return blocks_;
  }

 private:
  iovec NextBlock(size_t length) {
    if (source_.Contiguous() >= length) return {source_.TakeChunk(length).data(), length};
    std::vector<uint8_t>& block = gathered_.emplace_back(length);
    source_.CopyOut(block);
    return {block.data(), length};
  }

  IovCursor source_;
  std::vector<iovec> blocks_;
  std::vector<std::vector<uint8_t>> gathered_;
};

// A file that is written no longer lends its owner's rights. The write goes on whatever the result.
void ClearSetIdBits(Inode& inode, int32_t mode) {
  constexpr int32_t kSetIdBits = S_ISUID | S_ISGID;
  if ((mode & kSetIdBits) == 0) return;
  TulmClntFileAttr attr;
  attr.mode = mode & ~kSetIdBits;
  attr.mask = TulmClntFileAttr::AttrMaskMode | TulmClntFileAttr::AttrMaskServerMtime |
              TulmClntFileAttr::AttrMaskServerCtime;
  static_cast<void>(inode.client()->SetAttr(inode.primaryFid(), attr, {}));
}

int WritePiece(Inode& inode, WriteRange rest, const WriteOptions& options) {
  auto& buffers = inode.writes<InodeBuffers>();
  while (rest.length > 0) {
    const uint64_t start = rest.offsetInPrimary;
    const int err = buffers.AddClustersToBuffer(&rest, options);
    // The size comes first: a reader who sees the new version must not stop at the old end.
    if (err == 0) inode.set_filesize(rest.offsetInPrimary);
    inode.IncrementVersion(start);
    if (err != 0) return err;
  }
  return 0;
}

}  // namespace

int TulmClient::WriteBuffered(Inode& inode, uint64_t startOff, int len, std::span<const iovec> iov,
                              const WriteOptions& options) {
  TRACE(Client, Debug, " -- Enter WriteBuffered -- %s, start off %lu, len %d", inode.name(),
        startOff, len);
  if (len < 0 || TotalLength(iov) < static_cast<size_t>(len)) return -EINVAL;
  if (startOff > static_cast<uint64_t>(INT64_MAX - len)) return -EFBIG;

  const Inode::DataAttrs attrs = inode.dataAttrs();
  ClearSetIdBits(inode, attrs.mode);
  const WriteOptions effective{options.compression,
                               options.flushInline || Settings().confFlushInline};

  BlockCutter cutter(iov);
  for (uint64_t start = startOff, end = startOff + len; start < end;) {
    const ChunkPiece piece = FirstPiece(start, end - start, attrs.chunkSize);
    const auto length = static_cast<uint32_t>(piece.length);
    WriteRange range{start, {}, piece.offsetInFid, length, cutter.Cut(piece.offsetInFid, length)};
    int err = WriteErrorOf(inode);
    if (err == 0) err = GetFidForOffset(inode, start, /*create=*/true, &range.filelet);
    if (err == 0) err = WritePiece(inode, range, effective);
    if (err != 0) {
      inode.FlushBuffers();
      return -std::abs(err);
    }
    start += length;
  }
  TRACE(Client, Debug, " -- Exit WriteBuffered -- %s", inode.name());
  return len;
}

}  // namespace vesk::fs

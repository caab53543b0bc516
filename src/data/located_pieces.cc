/*
 * Walks a range piece by piece: CutIntoLocatedPieces asks the inode how many pieces there are,
 * then calls LocatedPieceAt that many times, each call starting where the last piece ended.
 */
#include "data/located_pieces.h"

#include <algorithm>

namespace vesk::fs {

LocatedPiece LocatedPieceAt(const Inode::DataAttrs& attrs, uint64_t offset, uint64_t remaining,
                            bool usePrimaryFid) {
  const uint64_t chunkSize = attrs.chunkSize;
  if (chunkSize == 0 || attrs.fileSize <= PrimaryFileSizeMax)
    return {offset, remaining, offset, remaining};
  const bool inPrimary = usePrimaryFid && offset < PrimaryFileSizeMax;
  // With 1 MiB chunks, offset 0 has room for 65536 bytes under the primary fid and 1048576 without
  // it. In the second case reqOffset is 65536, past the primary's part.
  const uint64_t room = inPrimary ? PrimaryFileSizeMax - offset : chunkSize - offset % chunkSize;
  return {.curOffset = offset,
          .length = std::min(room, remaining),
          .reqOffset = inPrimary ? offset : std::max(offset, PrimaryFileSizeMax),
          .chunkRemaining = room};
}

std::vector<LocatedPiece> CutIntoLocatedPieces(const Inode& inode, uint64_t start, uint64_t len,
                                               bool usePrimaryFid) {
  if (!inode.fattr().isRegular()) return {{start, len, start, len}};

  const Inode::DataAttrs attrs = inode.dataAttrs();
  // Such a first chunk ends within the first 64 KiB, so no later offset in it could stand for it.
  usePrimaryFid = usePrimaryFid || attrs.chunkSize <= PrimaryFileSizeMax;
  if (attrs.fileSize == 0 && !usePrimaryFid) return {};

  const uint64_t numChunks = inode.NumChunks(start, len, usePrimaryFid);
  std::vector<LocatedPiece> pieces;
  for (uint64_t done = 0; pieces.size() < numChunks; done += pieces.back().length) {
    pieces.push_back(LocatedPieceAt(attrs, start + done, len - done, usePrimaryFid));
  }
  return pieces;
}

}  // namespace vesk::fs

#include "data/located_pieces.h"

#include <algorithm>

#include "client/inode.h"

namespace vesk::fs {
namespace {

LocatedPiece PieceAt(uint64_t offset, uint64_t remaining, uint64_t chunkSize, bool usePrimaryFid) {
  const bool inPrimary = usePrimaryFid && offset < PrimaryFileSizeMax;
  const uint64_t room = inPrimary ? PrimaryFileSizeMax - offset : chunkSize - offset % chunkSize;
  return {.curOffset = offset,
          .length = std::min(room, remaining),
          .reqOffset = inPrimary ? offset : std::max(offset, PrimaryFileSizeMax),
          .chunkRemaining = room};
}

}  // namespace

std::vector<LocatedPiece> CutIntoLocatedPieces(const Inode& inode, uint64_t start, uint64_t len,
                                               bool usePrimaryFid) {
  const LocatedPiece whole = {start, len, start, len};
  const TulmClntFileAttr fattr = inode.fattr();
  if (!fattr.isRegular()) return {whole};

  usePrimaryFid = usePrimaryFid || fattr.chunkSize <= PrimaryFileSizeMax;
  if (fattr.fileSize == 0 && !usePrimaryFid) return {};
  const uint64_t numChunks = inode.NumChunks(start, len, usePrimaryFid);
  if (numChunks == 0) return {};
  if (fattr.chunkSize == 0 || fattr.fileSize <= PrimaryFileSizeMax) return {whole};

  std::vector<LocatedPiece> pieces;
  for (uint64_t done = 0; pieces.size() < numChunks; done += pieces.back().length) {
    pieces.push_back(PieceAt(start + done, len - done, fattr.chunkSize, usePrimaryFid));
  }
  return pieces;
}

}  // namespace vesk::fs

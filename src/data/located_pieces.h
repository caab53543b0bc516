// Cuts a range of a file into the pieces that are kept apart, for callers who place their work near
// the data.
#pragma once

#include <cstdint>
#include <vector>

#include "client/inode.h"

namespace vesk::fs {

struct LocatedPiece {
  uint64_t curOffset;
  uint64_t length;
  uint64_t reqOffset;       // The fid that holds this offset stands for the piece.
  uint64_t chunkRemaining;  // From the piece's start to the end of its chunk.
};

// The first piece of a range. With `usePrimaryFid` the file's first 64 KiB are a piece of their
// own, else a part of the first chunk. In a file without chunks the piece is the whole range.
LocatedPiece LocatedPieceAt(const Inode::DataAttrs& attrs, uint64_t offset, uint64_t remaining,
                            bool usePrimaryFid);

// The pieces that the range touches within the file; the last is not cut at the file's end.
// Anything but a regular file is one piece.
std::vector<LocatedPiece> CutIntoLocatedPieces(const Inode& inode, uint64_t start, uint64_t len,
                                               bool usePrimaryFid);

}  // namespace vesk::fs

/*
 * Cuts file ranges at the borders of fids and blocks, and works on block data that is spread over
 * vectors. Alignment follows the offset in the file, not the address of the buffer, so the first
 * and last vectors of a range may be partial. Compress and VerifyCRCWriteReq both accept data
 * whose vectors do not match the blocks one to one.
 */
#include "data/blocks.h"

#include <algorithm>
#include <array>

#include "base/check.h"
#include "client/file_attr.h"
#include "client/tulm_client.h"
#include "compress/compressor.h"
#include "fileserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {

// Chunk 0 keeps the file's own offsets, so its first 64 KiB stay unused.
ChunkPiece FirstPiece(uint64_t fileOffset, uint64_t length, uint64_t chunkSize) {
  // Covers only the start of the range; a caller gets the rest by calling again from the end of
  // the piece. With 256 MiB chunks, 1 MiB at 4 KiB before the 512 MiB mark gives offset 256 MiB -
  // 4 KiB and length 4 KiB.
  if (chunkSize == 0) return {fileOffset, length};
  if (fileOffset < PrimaryFileSizeMax) {
    return {fileOffset, std::min(length, PrimaryFileSizeMax - fileOffset)};
  }
  const uint64_t offsetInChunk = fileOffset % chunkSize;
  return {offsetInChunk, std::min(length, chunkSize - offsetInChunk)};
}

std::span<iovec> fillIov(std::span<iovec> iov, const void* buffer, uint64_t fileOffset,
                         size_t length) {
  iov = iov.first(std::min(iov.size(), calculateNumIovs(fileOffset, length)));
  auto* bytes = static_cast<uint8_t*>(const_cast<void*>(buffer));
  size_t done = 0;
  for (iovec& vector : iov) {
    // For 9000 bytes at offset 8000 the vectors hold 192, 8192 and 616 bytes. If `iov` has too few
    // entries, the tail of the range is left out, so the caller has to go by the returned span.
    vector = {bytes + done, LengthWithin(BlockSize, fileOffset + done, length - done)};
    done += vector.iov_len;
  }
  TRACE(LibHdfsApiSupport, Debug, "libhdfs fillIov: numIov: %lld, startOff: %llu, length: %lld",
        iov.size(), fileOffset, length);
  return iov;
}

int TulmClient::Compress(uint32_t compressorType, std::span<const uint8_t> block,
                         std::span<const iovec> outVec, size_t outPos, uint16_t* retLen,
                         uint32_t* crc) {
  // A copy, because the first vector is moved past the `outPos` bytes already in use and the
  // caller's own vectors must stay as they are.
  std::array<iovec, 3> room;
  VESK_CHECK(!outVec.empty() && outVec.size() <= room.size() && outPos < outVec[0].iov_len);
  std::ranges::copy(outVec, room.begin());
  room[0] = {BaseOf(room[0]) + outPos, room[0].iov_len - outPos};
  return Compressor::Compress(compressorType, block.data(), block.size(), room.data(),
                              static_cast<int>(outVec.size()), retLen, crc);
}

bool TulmClient::VerifyCRCWriteReq(const WriteFileRequest& wreq, std::span<const iovec> iov) {
  bool allMatch = true;
  uint64_t offset = wreq.offset();
  IovCursor data(iov);
  size_t left = TotalLength(iov);
  for (int i = 0; i < wreq.blockinfo_size(); ++i) {
    const WriteRequestBlockInfo& block = wreq.blockinfo(i);
    uint32_t crc = 0;
    size_t done = 0;
    // A block may span several vectors: each part is computed at its own offset and folded in by
    // XOR. Running out of data ends the loop early, and the short block then counts as a mismatch.
    while (done < block.length() && left > 0) {
      const std::span<const uint8_t> chunk = data.TakeChunk(block.length() - done);
      crc ^= XorCrc32::ComputeUnalign(chunk.data(), offset + done, chunk.size());
      done += chunk.size();
      left -= chunk.size();
    }
    if (done < block.length() || crc != block.crc()) {
      TRACE(Client, Err,
            "Write : CRC mismatch in req for fid %llu.%llu.%llu offset %llu count %llu for block "
            "%llu, expected %llu computed %llu",
            FID_ARGS(Fid::From(wreq.fid())), wreq.offset(), wreq.count(), i, block.crc(), crc);
      // Goes on, so that every bad block of the request is traced.
      allMatch = false;
    }
    // A compressed block still stands for a whole block of the file: one stored in 3000 bytes uses
    // up 3000 bytes of data but moves the offset by 8192.
    offset += block.iscompressed() ? BlockSize : block.length();
  }
  return allMatch;
}

}  // namespace vesk::fs

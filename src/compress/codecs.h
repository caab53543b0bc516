// The algorithms behind Compressor, which checks the arguments and does what they have in common.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <span>

#include "compress/compressor.h"
#include "compress/scratch.h"

namespace vesk::fs {

// The most that a compressed chunk may take: an eighth must be saved.
constexpr size_t CompressedBound(size_t inputLength) { return inputLength - inputLength / 8; }

// One algorithm. It has no state: all that it changes is in its arguments.
class BaseCompressor {
 public:
  using Bytes = std::span<const uint8_t>;
  using Vectors = std::span<const iovec>;
  // What a chunk expands into: at least CompressChunkSize bytes, more for the larger chunks of
  // documents.
  using Block = std::span<uint8_t>;

  // Compresses 1 to CompressChunkSize bytes into `out` and points `compressed` at an unbroken copy
  // of the result, valid until the scratch is used again. Returns 0 or a negative error.
  virtual int Compress(Bytes in, Vectors out, CompressorScratchMem& scratch,
                       Bytes* compressed) const = 0;

  // Expands a chunk into `out`. Returns `expected` when at least as many bytes came out, else a
  // negative error. The first vector is not empty.
  virtual int Decompress(Vectors in, Block out, int expected,
                         CompressorScratchMem& scratch) const = 0;

 protected:
  ~BaseCompressor() = default;

  // Copies `compressed` into the vectors; kKeepRaw when it exceeds the bound or the vectors.
  static int Scatter(Bytes compressed, size_t inputLength, Vectors out);

  // The bytes of the vectors in one piece, at most a chunk's worth: in place when there is one
  // vector, else copied to `staging`.
  static Bytes Gather(Vectors in, std::span<uint8_t> staging);

  // As Gather, for formats that mark their own end: a first vector that is longer than any
  // compressed chunk holds all of it.
  static Bytes GatherDelimited(Vectors in, std::span<uint8_t> staging);
};

// The stream of liblzf, without a header.
class LZF final : public BaseCompressor {
 public:
  int Compress(Bytes in, Vectors out, CompressorScratchMem& scratch,
               Bytes* compressed) const override;
  int Decompress(Vectors in, Block out, int expected, CompressorScratchMem& scratch) const override;
};

// One bare LZ4 block. Bytes that follow a block of a whole chunk are ignored.
class LZ4Compressor final : public BaseCompressor {
 public:
  int Compress(Bytes in, Vectors out, CompressorScratchMem& scratch,
               Bytes* compressed) const override;
  int Decompress(Vectors in, Block out, int expected, CompressorScratchMem& scratch) const override;
};

// A zlib stream with its header and trailer, and a window of one chunk.
class ZLIBCompressor final : public BaseCompressor {
 public:
  int Compress(Bytes in, Vectors out, CompressorScratchMem& scratch,
               Bytes* compressed) const override;
  int Decompress(Vectors in, Block out, int expected, CompressorScratchMem& scratch) const override;
};

// The chunks that zlib has handled in this process.
extern constinit std::atomic<uint64_t> zlibDeflateCount;
extern constinit std::atomic<uint64_t> zlibInflateCount;

}  // namespace vesk::fs

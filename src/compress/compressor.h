// Compresses and expands single chunks of file data and documents.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "compress/checksum.h"
#include "compress/compression_type.h"

namespace vesk::fs {

inline constexpr uint32_t CompressChunkSize = 8192;

// Working memory for one call at a time (compress/scratch.h).
union CompressorScratchMem;

// The calling thread's scratch: made on first use, freed when the thread ends. Null only when
// memory has run out.
CompressorScratchMem* CreateCompressScratchMem();

// Thread-safe, and uses no heap for a chunk. A null `scratch` means the calling thread's own.
// Compressed bytes lie in the vectors as one stream: each is full before the next is used.
class Compressor {
 public:
  // The answer of Compress that asks the caller to keep the chunk raw.
  static constexpr int kKeepRaw = -7;

  // Returns 0 and fills in `retLen` and `crc` (the XorCrc32 of the compressed bytes), either of
  // which may be null. Returns kKeepRaw when less than an eighth would be saved, the vectors are
  // too small, or the input is empty or longer than a chunk; -EINVAL for an unknown type; or a
  // negative zlib code. LZF writes to at most two vectors, and may do so when it fails too.
  [[nodiscard]] static int Compress(uint32_t type, const void* in, uint32_t inLen, const iovec* out,
                                    int outCount, uint16_t* retLen, uint32_t* crc,
                                    CompressorScratchMem* scratch = nullptr);

  // Expands one chunk, which may come from anywhere, and writes nothing past `outLen` bytes. A
  // chunk may be larger than CompressChunkSize.
  // Returns `outLen`, or a negative error: -EBADE for a chunk that is too short or bad LZ4, -E2BIG
  // for bad LZF, a zlib code, or -EINVAL for an unknown type or unusable vectors (an empty first
  // one; for LZF more than two).
  [[nodiscard]] static int Decompress(uint32_t type, const iovec* in, int inCount, void* out,
                                      int outLen, CompressorScratchMem* scratch = nullptr);
};

}  // namespace vesk::fs

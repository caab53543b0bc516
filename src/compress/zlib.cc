/*
 * Turns one block into a zlib stream or back in a single pass, with zlib's own memory taken from
 * the caller's scratch. MakeStream must come first, since it resets the allocator that the init
 * call draws on; Deflate or Inflate then does init, work and end, and returns 0 only for a
 * complete stream. After that, DeInit can check the allocator's counts. ZLIB_CONST has to precede
 * zlib.h, or `next_in` would not accept const input.
 */
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "compress/codecs.h"

namespace vesk::fs {

constinit std::atomic<uint64_t> zlibDeflateCount = 0;
constinit std::atomic<uint64_t> zlibInflateCount = 0;

namespace {

constexpr int kLevel = 6;
// With 13 and 6, deflate's buffers take (1 << 15) + (1 << 15) = 65536 of the 71680 scratch bytes,
// which leaves 6144 for its state. One step up in either value adds 32768 bytes, and the init
// would fail with Z_MEM_ERROR.
constexpr int kWindowBits = 13;
constexpr int kMemoryLevel = 6;

void* AllocFunc(void* memInfo, uInt items, uInt size) {
  // Widened before multiplying, as the product of two uInt values could wrap.
  return static_cast<MemInfo*>(memInfo)->DumbAlloc(size_t{items} * size);
}

void FreeFunc(void* memInfo, void* pointer) { static_cast<MemInfo*>(memInfo)->DumbFree(pointer); }

// A stream from `in` to `out` that takes its memory from the scratch.
z_stream MakeStream(BaseCompressor::Bytes in, std::span<uint8_t> out, ZLIBScratchMem& scratch) {
  scratch.mi.Init(scratch.scratch);
  return {.next_in = in.data(),
          .avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT_MAX)),
          .next_out = out.data(),
          .avail_out = static_cast<uInt>(out.size()),
          .zalloc = AllocFunc,
          .zfree = FreeFunc,
          .opaque = &scratch.mi};
}

int Deflate(z_stream& stream) {
  if (const int err = deflateInit2(&stream, kLevel, Z_DEFLATED, kWindowBits, kMemoryLevel,
                                   Z_DEFAULT_STRATEGY)) {
    return err;
  }
  const int code = deflate(&stream, Z_FINISH);
  // Ends the stream even after a failure, so that the allocations are given back. Its code counts
  // only after Z_STREAM_END, because ending an unfinished stream is itself reported as an error.
  const int endCode = deflateEnd(&stream);
  if (code == Z_STREAM_END) return endCode;
  return code == Z_OK ? Z_BUF_ERROR : code;
}

int Inflate(z_stream& stream) {
  if (const int err = inflateInit(&stream)) return err;
  const int code = inflate(&stream, Z_FINISH);
  const int endCode = inflateEnd(&stream);
  if (code == Z_STREAM_END) return endCode;
  // When all input is used up without reaching the stream's end, the data is cut short.
  // Z_BUF_ERROR with input left over means that `out` is too small, and is passed on.
  if (code == Z_NEED_DICT || (code == Z_BUF_ERROR && stream.avail_in == 0)) return Z_DATA_ERROR;
  return code == Z_OK ? Z_BUF_ERROR : code;
}

}  // namespace

// `*compressed` points into the scratch, so it is valid only until the scratch is used again.
int ZLIBCompressor::Compress(Bytes in, Vectors out, CompressorScratchMem& scratch,
                             Bytes* compressed) const {
  ZLIBScratchMem& memory = scratch.zlibScratch;
  z_stream stream = MakeStream(in, memory.ioBuf, memory);
  if (const int err = Deflate(stream)) return err;
  memory.mi.DeInit();

  *compressed = {memory.ioBuf, stream.total_out};
  if (compressed->size() <= CompressedBound(in.size())) {
    zlibDeflateCount.fetch_add(1, std::memory_order_relaxed);
  }
  return Scatter(*compressed, in.size(), out);
}

int ZLIBCompressor::Decompress(Vectors in, Block out, int expected,
                               CompressorScratchMem& scratch) const {
  ZLIBScratchMem& memory = scratch.zlibScratch;
  z_stream stream = MakeStream(GatherDelimited(in, memory.ioBuf), out, memory);
  if (const int err = Inflate(stream)) return err;
  memory.mi.DeInit();

  // Too few bytes are an error, while more than `expected` are accepted as far as `out` has room:
  // the result is `expected` either way.
  if (stream.total_out < static_cast<uLong>(expected)) return -EBADE;
  zlibInflateCount.fetch_add(1, std::memory_order_relaxed);
  return expected;
}

}  // namespace vesk::fs

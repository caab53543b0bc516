#include <lz4.h>

#include <cerrno>

#include "compress/codecs.h"

namespace vesk::fs {
namespace {

using Bytes = BaseCompressor::Bytes;

static_assert(LZ4_COMPRESSBOUND(CompressChunkSize) <= sizeof(LZ4ScratchMem::ioBuf));

// The part of `in` that a block of one whole chunk of `chunkSize` bytes takes; empty when it starts
// with no such block. The library's partial decoder would skip trailing bytes too, but it also
// accepts a damaged block that goes on past the chunk.
Bytes WholeChunkBlock(Bytes in, size_t chunkSize) {
  constexpr size_t kLengthContinues = 15;
  constexpr size_t kDistanceBytes = 2;
  constexpr size_t kMinMatch = 4;

  size_t at = 0;
  const auto readLength = [&](size_t length) {
    for (bool more = length == kLengthContinues; more && at < in.size(); ++at) {
      length += in[at];
      more = in[at] == UINT8_MAX;
    }
    return length;
  };
  for (size_t made = 0; at < in.size() && made < chunkSize;) {
    const uint8_t token = in[at++];
    const size_t literals = readLength(token >> 4);
    at += literals;
    made += literals;
    if (made == chunkSize && at <= in.size()) return in.first(at);
    at += kDistanceBytes;
    made += kMinMatch + readLength(token & 0x0f);
  }
  return {};
}

// The bytes made, or a negative number.
int Decode(Bytes block, BaseCompressor::Block out) {
  if (block.empty() || block.size() > LZ4_MAX_INPUT_SIZE) return -1;
  return LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                             reinterpret_cast<char*>(out.data()), static_cast<int>(block.size()),
                             static_cast<int>(out.size()));
}

}  // namespace

int LZ4Compressor::Compress(Bytes in, Vectors out, CompressorScratchMem& scratch,
                            Bytes* compressed) const {
  auto& staging = scratch.lz4Scratch.ioBuf;
  const int size = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                        reinterpret_cast<char*>(staging),
                                        static_cast<int>(in.size()), sizeof(staging));
  if (size <= 0) return Compressor::kKeepRaw;
  *compressed = {staging, static_cast<size_t>(size)};
  return Scatter(*compressed, in.size(), out);
}

int LZ4Compressor::Decompress(Vectors in, Block out, int expected,
                              CompressorScratchMem& scratch) const {
  const Bytes block = GatherDelimited(in, scratch.lz4Scratch.ioBuf);
  int made = Decode(block, out);
  if (made < 0) made = Decode(WholeChunkBlock(block, out.size()), out);
  return made < expected ? -EBADE : expected;
}

}  // namespace vesk::fs

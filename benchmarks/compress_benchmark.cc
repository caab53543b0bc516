// What the block compressor adds to the bare libraries, and the speed of its checksum.

#include <lz4.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compress/compressor.h"
#include "support/bytes.h"
#include "support/compare.h"
#include "support/heap_use.h"

namespace vesk::fs::bench {
namespace {

// Runs one chunk of random text through each compression type and sets the speed beside the bare
// library working on the same chunk's buffers. A Chunk compresses itself when built, so its packed
// bytes are ready for any decompression that follows. The heap check comes before the timings and
// alone decides the exit status.
constexpr int kChunk = CompressChunkSize;
// At 0.85 the layer may take about 1.18 times as long as the library.
constexpr double kGoal = 0.85;

struct Chunk {
  // The text member is initialized before this body runs, so Compress already has its input.
  explicit Chunk(uint8_t type) : type(type) { Compress(); }

  void Compress() {
    const iovec vector = {packed, sizeof(packed)};
    uint32_t crc;
    DoNotOptimize(Compressor::Compress(type, text.data(), kChunk, &vector, 1, &length, &crc));
  }
  void Decompress() {
    const iovec vector = {packed, length};
    // The checksum of the packed bytes is timed with the decompression. The bare baselines compute
    // none, so its cost counts against the layer.
    DoNotOptimize(XorCrc32::ComputeUnalign(packed, 0, length));
    DoNotOptimize(Compressor::Decompress(type, &vector, 1, out, kChunk));
  }

  Measurement Compressing() {
    return Repeating(kChunk, [this] { Compress(); });
  }
  Measurement Decompressing() {
    return Repeating(kChunk, [this] { Decompress(); });
  }

  const uint8_t type;
  std::string text = test::RandomText(kChunk);
  uint16_t length = 0;
  char packed[kChunk];
  // The bare compressors write here too, and their output can be larger than the input when the
  // data does not shrink.
  char out[2 * kChunk];
};

Bytef* ZlibBytes(char* bytes) { return reinterpret_cast<Bytef*>(bytes); }

void BareDeflate(Chunk& chunk) {
  z_stream stream = {.next_in = ZlibBytes(chunk.text.data()),
                     .avail_in = kChunk,
                     .next_out = ZlibBytes(chunk.out),
                     .avail_out = sizeof(chunk.out)};
  // Window bits of 13 mean a window of 8192 bytes. State is set up and torn down on each call, so
  // both are part of the time.
  deflateInit2(&stream, 6, Z_DEFLATED, 13, 6, Z_DEFAULT_STRATEGY);
  deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
}

void BareInflate(Chunk& chunk) {
  // In and out: the room available on entry, the inflated size on return, hence set afresh for
  // each call.
  uLongf size = kChunk;
  // Inflates what the layer packed, so both sides work on the same bytes.
  uncompress(ZlibBytes(chunk.out), &size, ZlibBytes(chunk.packed), chunk.length);
}

// Returns whether a chunk, once the thread has its scratch, goes both ways off the heap.
bool ChunksStayOffTheHeap(Chunk& lzf, Chunk& lz4, Chunk& zlib) {
  return StaysOffTheHeap("Compressing or decompressing a chunk", [&] {
    for (Chunk* chunk : {&lzf, &lz4, &zlib}) {
      chunk->Compress();
      chunk->Decompress();
    }
  });
}

bool Run() {
  Chunk lzf(CompressionType::LZF);
  Chunk lz4(CompressionType::LZ4);
  Chunk zlib(CompressionType::ZLIB);
  // The constructors above have each compressed once on this thread, so its scratch exists before
  // allocations are counted.
  const bool ok = ChunksStayOffTheHeap(lzf, lz4, zlib);
  // Writes to out rather than packed, which the decompression measurements still need intact.
  const Measurement bareLz4Compress = Repeating(
      kChunk, [&] { LZ4_compress_default(lz4.text.data(), lz4.out, kChunk, sizeof(lz4.out)); });
  const Measurement bareLz4Decompress =
      Repeating(kChunk, [&] { LZ4_decompress_safe(lz4.packed, lz4.out, lz4.length, kChunk); });

  Compare({"LZ4 compression / bare LZ4", "B", kGoal}, lz4.Compressing(), bareLz4Compress);
  Compare({"LZ4 decompression / bare LZ4", "B", kGoal}, lz4.Decompressing(), bareLz4Decompress);
  Compare({"zlib compression / bare zlib", "B", kGoal}, zlib.Compressing(),
          Repeating(kChunk, [&] { BareDeflate(zlib); }));
  Compare({"zlib decompression / bare zlib", "B", kGoal}, zlib.Decompressing(),
          Repeating(kChunk, [&] { BareInflate(zlib); }));
  // LZF has no bare library here, so LZ4 serves as a yardstick, without a goal.
  Compare({"LZF compression / bare LZ4", "B"}, lzf.Compressing(), bareLz4Compress);
  Compare({"LZF decompression / bare LZ4", "B"}, lzf.Decompressing(), bareLz4Decompress);

  const volatile size_t size = kChunk;  // Keeps the copy a call to the library.
  // The checksum may take up to twice as long as the copy.
  Compare({"checksum / memcpy", "B", 0.5},
          Repeating(kChunk, [&] { DoNotOptimize(XorCrc32::ComputeUnalign(lz4.out, 0, size)); }),
          Repeating(kChunk, [&] { DoNotOptimize(std::memcpy(lz4.out, lz4.text.data(), size)); }));
  return ok;
}

}  // namespace
}  // namespace vesk::fs::bench

int main() { return vesk::fs::bench::Run() ? EXIT_SUCCESS : EXIT_FAILURE; }

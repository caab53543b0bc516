/*
 * Compresses and expands one chunk at a time by choosing a codec from the type number and passing
 * it checked arguments and scratch. Codecs that need contiguous bytes use the base class: Gather
 * joins split input in a staging buffer, and Scatter spreads a finished stream over the caller's
 * vectors.
 */
#include "compress/compressor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/iov_cursor.h"
#include "compress/codecs.h"

namespace vesk::fs {
namespace {

constexpr LZF kLzf;
constexpr LZ4Compressor kLz4;
constexpr ZLIBCompressor kZlib;

const BaseCompressor* CodecOf(uint32_t type) {
  switch (type) {
    case CompressionType::OLD_LZF:
    case CompressionType::LZF:
      return &kLzf;
    case CompressionType::LZ4:
      return &kLz4;
    case CompressionType::ZLIB:
      return &kZlib;
    default:
      return nullptr;
  }
}

// The codecs want room for a whole chunk, which this caller's buffer need not have.
int DecompressHead(const BaseCompressor& codec, BaseCompressor::Vectors in, uint8_t* out,
                   int outLen, CompressorScratchMem& scratch) {
  std::array<uint8_t, CompressChunkSize> block;
  // For a 100-byte request the codec may fill more of `block`, but only 100 bytes are copied. An
  // error leaves `out` untouched.
  const int result = codec.Decompress(in, block, outLen, scratch);
  if (result > 0) std::memcpy(out, block.data(), result);
  return result;
}

}  // namespace

int BaseCompressor::Scatter(Bytes compressed, size_t inputLength, Vectors out) {
  // Too little saved and too little room give the same answer, both before a byte is copied.
  if (compressed.size() > CompressedBound(inputLength)) return Compressor::kKeepRaw;
  if (compressed.size() > TotalLength(out)) return Compressor::kKeepRaw;
  IovCursor(out).CopyIn(compressed);
  return 0;
}

// A single vector is used whole where it lies. Several are copied, up to 8192 bytes, into
// `staging`, which must have room for them.
BaseCompressor::Bytes BaseCompressor::Gather(Vectors in, std::span<uint8_t> staging) {
  if (in.size() == 1) return BytesOf(in[0]);
  staging = staging.first(std::min<size_t>(TotalLength(in), CompressChunkSize));
  IovCursor(in).CopyOut(staging);
  return staging;
}

BaseCompressor::Bytes BaseCompressor::GatherDelimited(Vectors in, std::span<uint8_t> staging) {
  // Scatter accepts nothing above this bound, so a longer first vector is taken to hold the whole
  // chunk and is read without a copy.
  return Gather(in[0].iov_len > CompressedBound(CompressChunkSize) ? in.first(1) : in, staging);
}

int Compressor::Compress(uint32_t type, const void* in, uint32_t inLen, const iovec* out,
                         int outCount, uint16_t* retLen, uint32_t* crc,
                         CompressorScratchMem* scratch) {
  const BaseCompressor* codec = CodecOf(type);
  if (codec == nullptr) return -EINVAL;
  if (inLen == 0 || inLen > CompressChunkSize || outCount < 1) return kKeepRaw;
  if (scratch == nullptr) scratch = CreateCompressScratchMem();
  if (scratch == nullptr) return kKeepRaw;

  BaseCompressor::Bytes compressed;
  if (const int err =
          codec->Compress({static_cast<const uint8_t*>(in), inLen},
                          {out, static_cast<size_t>(outCount)}, *scratch, &compressed)) {
    return err;
  }
  if (retLen != nullptr) *retLen = static_cast<uint16_t>(compressed.size());
  // The stream is still in one piece here, in scratch or in the caller's own vector, so `out` need
  // not be walked.
  if (crc != nullptr) *crc = XorCrc32::ComputeUnalign(compressed.data(), 0, compressed.size());
  return 0;
}

int Compressor::Decompress(uint32_t type, const iovec* in, int inCount, void* out, int outLen,
                           CompressorScratchMem* scratch) {
  const BaseCompressor* codec = CodecOf(type);
  if (codec == nullptr || inCount < 1 || in[0].iov_len == 0 || outLen < 0) return -EINVAL;
  if (scratch == nullptr) scratch = CreateCompressScratchMem();
  if (scratch == nullptr) return -ENOMEM;

  const BaseCompressor::Vectors vectors(in, inCount);
  auto* bytes = static_cast<uint8_t*>(out);
  // A request for 8191 bytes goes through a local block. From 8192 the codec writes straight into
  // the caller's buffer, which a failed chunk may leave partly written.
  if (outLen < static_cast<int>(CompressChunkSize)) {
    return DecompressHead(*codec, vectors, bytes, outLen, *scratch);
  }
  return codec->Decompress(vectors, BaseCompressor::Block(bytes, outLen), outLen, *scratch);
}

}  // namespace vesk::fs

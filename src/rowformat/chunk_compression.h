// The compressed body of a document: a descriptor, then the chunks back to back. A chunk is raw
// when its two lengths are equal.
#pragma once

#include <cstdint>
#include <span>

#include "rowformat/byte_streams.h"
#include "rowformat/small_vector.h"

namespace vesk::fs {

class Arena;

inline constexpr uint32_t kRowColCompressMinChunkSz = 8192;  // The only size that is written.
inline constexpr uint32_t kRowColCompressMaxChunkSz = 7 * kRowColCompressMinChunkSz;

// Serialized: 'Z'; the flags; then as uint16 the number of chunks, the plain length of the last
// one, and the stored length of each.
class RowColCompressionDesc {
 public:
  struct ChunkInfo {
    uint16_t compressedSize;
    uint16_t uncompressedSize;
  };

  explicit RowColCompressionDesc(uint32_t compressionType = 0)
      : compressionType_(compressionType) {}

  static bool IsValidCompressionType(uint32_t type);
  static bool IsValidChunkSize(uint32_t size);
  static uint8_t EncodeFlags(uint32_t type, uint32_t chunkSize);
  static void DecodeFlags(uint8_t flags, uint32_t* type, uint32_t* chunkSize);
  static size_t ComputeSerializedSize(size_t inputSize);

  uint32_t compressionType() const { return compressionType_; }
  uint32_t chunkSize() const { return chunkSize_; }
  std::span<const ChunkInfo> chunks() const { return chunkInfos_; }
  uint32_t TotalCompressedSize() const;
  uint32_t TotalUncompressedSize() const;

  void AddChunk(uint16_t uncompressedSize, uint16_t compressedSize) {
    chunkInfos_.push_back({compressedSize, uncompressedSize});
  }

  // Returns the bytes written.
  size_t Serialize(MutableByteSpan output) const;
  // Returns 0, or prints what is wrong and returns EINVAL.
  [[nodiscard]] int Deserialize(ByteReader* reader);

 private:
  static constexpr size_t MaxInlineChunks = 16;

  int DeserializeFlags(ByteReader* reader);
  int DeserializeChunk(ByteReader* reader, uint32_t uncompressedSize);

  uint32_t compressionType_;
  uint32_t chunkSize_ = kRowColCompressMinChunkSz;
  SmallVector<ChunkInfo, MaxInlineChunks> chunkInfos_;
};

class RowColCompressor {
 public:
  // The room that Compress needs.
  static size_t MaxCompressedSize(size_t inputSize);

  // Returns the bytes written. A chunk that does not shrink is stored raw.
  static size_t Compress(StringRef input, uint32_t compressionType, MutableByteSpan output);

  // `output` must hold the plain length rounded up to whole chunks. Returns 0, EINVAL, or the block
  // decompressor's error made positive. Safe on any bytes.
  [[nodiscard]] static int Decompress(ByteReader* reader, MutableByteSpan output,
                                      uint32_t* usedSize);
  // Takes no memory for chunks that are not there.
  [[nodiscard]] static int DecompressToArena(ByteReader* reader, Arena* arena, StringRef* output);
};

}  // namespace vesk::fs

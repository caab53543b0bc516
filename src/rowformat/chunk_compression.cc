/*
 * Packs the body of a serialized document into separately compressed chunks and unpacks it again,
 * leaving the header plain but for one flag bit. Writing goes from CompressSerializedDoc through
 * RowColCompressor::Compress, which places the chunks first and fills in the descriptor in front
 * of them last. Reading parses the descriptor, compares its lengths with the bytes left and with
 * the output room, and only then expands. ExpandChunks tests no lengths itself and relies on
 * CheckChunks having passed.
 */
#include "rowformat/chunk_compression.h"

#include <array>

#include "base/arena.h"
#include "base/check.h"
#include "compress/compressor.h"
#include "rowformat/diagnostics.h"
#include "rowformat/document_parser.h"

namespace vesk::fs {
namespace {

// Compress cuts the input by CompressChunkSize, while the descriptor it fills keeps its default
// chunk size of kRowColCompressMinChunkSz. If the two differed, the flags would describe other
// chunks than those written.
static_assert(kRowColCompressMinChunkSz == CompressChunkSize);

constexpr uint8_t kMagic = 'Z';
constexpr int kTypeShift = 4;
// The low three bits of the flags count units of 8192 bytes, so a chunk has at most 7 * 8192 =
// 57344, which still fits the uint16 lengths.
constexpr uint8_t kChunkUnitsMask = 7;
constexpr size_t kFixedDescriptorSize = 6;

// Documents outside these sizes stay plain.
constexpr size_t kMinCompressedDocSize = 32;
// At 8192 bytes a chunk this gives at most 32768 chunks, within the uint16 count that Serialize
// checks.
constexpr size_t kMaxCompressedDocSize = 256 << 20;

using ChunkInfo = RowColCompressionDesc::ChunkInfo;

size_t ChunksFor(size_t bytes, size_t chunkSize) { return (bytes + chunkSize - 1) / chunkSize; }

// A compressed last chunk expands to its padded size.
size_t RoomToExpand(const RowColCompressionDesc& desc) {
  return ChunksFor(desc.TotalUncompressedSize(), desc.chunkSize()) * desc.chunkSize();
}

// Stores one chunk at `out`, which has room for a whole one, and returns its length.
uint16_t CompressChunk(StringRef chunk, uint32_t type, uint8_t* out) {
  // The decompressors want whole chunks.
  std::array<char, CompressChunkSize> padded;
  const char* whole = chunk.data();
  if (chunk.size() < padded.size()) {
    // Zeros fill the rest, so no uninitialized stack bytes reach the compressor.
    std::fill_n(CopyBytes(chunk, padded.data()), padded.size() - chunk.size(), 0);
    whole = padded.data();
  }
  const iovec room = {out, CompressChunkSize};
  uint16_t length = 0;
  const int err = Compressor::Compress(type, whole, CompressChunkSize, &room, 1, &length, nullptr);
  // Strictly shorter than the unpadded chunk, because equal lengths tell the reader that it is
  // raw. A 100-byte chunk that packs to 120 is therefore stored as its 100 bytes, without the
  // padding.
  if (err == 0 && length < chunk.size()) return length;
  CopyBytes(chunk, out);
  return chunk.size();
}

int ChunkFailed(int result, size_t index, const ChunkInfo& chunk) {
  PrintLine("decompress failed %d for chunk %zu clen %d ulen %d", result, index,
            chunk.compressedSize, chunk.uncompressedSize);
  return -result;
}

// What can be told without expanding anything.
int CheckChunks(const RowColCompressionDesc& desc, size_t inputLeft) {
  for (size_t index = 0; const ChunkInfo& chunk : desc.chunks()) {
    if (chunk.compressedSize > inputLeft) {
      PrintLine("input buffer incomplete for decompression of chunk %zu expected %d found %zu",
                index, chunk.compressedSize, inputLeft);
      return EINVAL;
    }
    // A last chunk with a plain length of 0 ends here too, since DeserializeChunk allows it no
    // stored length but 0.
    if (chunk.compressedSize == 0) return ChunkFailed(-EINVAL, index, chunk);
    inputLeft -= chunk.compressedSize;
    ++index;
  }
  return 0;
}

// The chunks are checked, and `out` has RoomToExpand.
int ExpandChunks(const RowColCompressionDesc& desc, ByteReader* reader, uint8_t* out) {
  for (size_t index = 0; const ChunkInfo& chunk : desc.chunks()) {
    const StringRef stored = reader->ReadString(chunk.compressedSize);
    if (chunk.compressedSize == chunk.uncompressedSize) {
      CopyBytes(stored, out);
    } else {
      const iovec in = {const_cast<char*>(stored.data()), stored.size()};
      // The room offered is a whole chunk even for a short last one, whose padding lands behind
      // the plain bytes. With 20000 bytes in chunks of 8192 the last holds 3616 plain bytes and
      // 4576 of padding, hence RoomToExpand's 24576.
      const int result =
          Compressor::Decompress(desc.compressionType(), &in, 1, out, desc.chunkSize());
      if (result < 0) return ChunkFailed(result, index, chunk);
    }
    out += chunk.uncompressedSize;
    ++index;
  }
  return 0;
}

// Both views point into the serialized input, which has to outlive them.
struct SerializedDoc {
  bool isCompressed = false;
  StringRef header;
  StringRef body;
};

// The parser's position after the root and the times marks where the body starts. On a parse error
// `doc` stays as it was.
int SplitAtBody(StringRef input, SerializedDoc* doc) {
  DocByteReader reader(input);
  RootTimeDescriptor root;
  TimeDescriptor times;
  if (int err = DocumentParser::ParseDocHeader(&reader, &root, &times)) return err;
  *doc = {root.HasCompression(), input.substr(0, reader.position()), AsStringView(reader.rest())};
  return 0;
}

// Returns the room after the header. Copying keeps its times in whichever form they were written.
MutableByteSpan CopyHeaderFlippingCompression(StringRef header, MutableByteSpan output) {
  CopyBytes(header, output.data());
  // The flag is in the first byte, and XOR serves both directions: it sets the bit in a plain
  // header and clears it in a compressed one. The caller must know which it has.
  output.front() ^= RootTimeDescriptor::HasCompressionMask;
  return output.subspan(header.size());
}

}  // namespace

bool RowColCompressionDesc::IsValidCompressionType(uint32_t type) {
  return type <= CompressionType::MaxVal;
}

// Refusing 0 also keeps ChunksFor from dividing by zero.
bool RowColCompressionDesc::IsValidChunkSize(uint32_t size) {
  return size > 0 && size <= kRowColCompressMaxChunkSz && size % kRowColCompressMinChunkSz == 0;
}

// Type 2 with chunks of 8192 bytes gives 2 << 4 | 1 = 0x21. The type has to fit in four bits, and
// the size must be a valid one: 65536 would be masked to 0.
uint8_t RowColCompressionDesc::EncodeFlags(uint32_t type, uint32_t chunkSize) {
  return type << kTypeShift | (chunkSize / kRowColCompressMinChunkSz & kChunkUnitsMask);
}

// Any byte decodes, and bit 3 is dropped, so the caller validates both results.
void RowColCompressionDesc::DecodeFlags(uint8_t flags, uint32_t* type, uint32_t* chunkSize) {
  *type = flags >> kTypeShift;
  *chunkSize = (flags & kChunkUnitsMask) * kRowColCompressMinChunkSz;
}

size_t RowColCompressionDesc::ComputeSerializedSize(size_t inputSize) {
  return kFixedDescriptorSize + sizeof(uint16_t) * ChunksFor(inputSize, kRowColCompressMinChunkSz);
}

uint32_t RowColCompressionDesc::TotalCompressedSize() const {
  uint32_t total = 0;
  for (const ChunkInfo& chunk : chunkInfos_) total += chunk.compressedSize;
  return total;
}

// Cannot overflow after Deserialize: 65535 chunks of 57344 bytes stay below 2^32.
uint32_t RowColCompressionDesc::TotalUncompressedSize() const {
  uint32_t total = 0;
  for (const ChunkInfo& chunk : chunkInfos_) total += chunk.uncompressedSize;
  return total;
}

size_t RowColCompressionDesc::Serialize(MutableByteSpan output) const {
  ByteWriter writer(output);
  writer.WriteByte(kMagic);
  writer.WriteByte(EncodeFlags(compressionType_, chunkSize_));
  writer.WriteLe<uint16_t>(chunkInfos_.size());
  writer.WriteLe<uint16_t>(chunkInfos_.empty() ? 0 : chunks().back().uncompressedSize);
  for (const ChunkInfo& chunk : chunkInfos_) writer.WriteLe<uint16_t>(chunk.compressedSize);
  VESK_CHECK(writer.ok() && chunkInfos_.size() <= UINT16_MAX);
  return writer.position();
}

// Clears first, so a descriptor can be read into again; after an error it holds the chunks read so
// far. The flags come first because the chunk size they give bounds the lengths that follow.
int RowColCompressionDesc::Deserialize(ByteReader* reader) {
  chunkInfos_.clear();
  if (int err = DeserializeFlags(reader)) return err;
  const uint32_t nChunks = reader->ReadLe<uint16_t>();
  if (!reader->ok()) return PrintInvalid("input buf insufficient for nchunks");
  const uint32_t lastSize = reader->ReadLe<uint16_t>();
  if (!reader->ok()) return PrintInvalid("input buf insufficient for uncompressedSz of last chunk");
  if (lastSize > chunkSize_) {
    return PrintInvalid("uncompressedSz %u of last chunk is > chunkSize %u", lastSize, chunkSize_);
  }
  // Only the last chunk has its own plain length: 3 chunks of 8192 with a last length of 3616 make
  // 8192 + 8192 + 3616 = 20000. With no chunks the last length is ignored.
  for (uint32_t i = 1; i <= nChunks; ++i) {
    if (int err = DeserializeChunk(reader, i < nChunks ? chunkSize_ : lastSize)) return err;
  }
  return 0;
}

int RowColCompressionDesc::DeserializeFlags(ByteReader* reader) {
  if (const uint8_t magic = reader->ReadByte(); magic != kMagic) {
    return PrintInvalid("invalid magic in compression desc, expected %x found %x", kMagic, magic);
  }
  const uint8_t flags = reader->ReadByte();
  DecodeFlags(flags, &compressionType_, &chunkSize_);
  if (!IsValidCompressionType(compressionType_)) {
    return PrintInvalid("invalid compressionType %u from flags %u", compressionType_, flags);
  }
  if (!IsValidChunkSize(chunkSize_)) {
    return PrintInvalid("invalid chunkSize %u from flags %u", chunkSize_, flags);
  }
  return 0;
}

int RowColCompressionDesc::DeserializeChunk(ByteReader* reader, uint32_t uncompressedSize) {
  const uint32_t index = chunkInfos_.size();
  const uint32_t size = reader->ReadLe<uint16_t>();
  if (!reader->ok()) {
    return PrintInvalid("input buf insufficient for compressedSz for chunk %d", index);
  }
  if (size > chunkSize_) {
    return PrintInvalid("compressedSz %u of chunk at index %u is > chunkSize %u", size, index,
                        chunkSize_);
  }
  if (size > uncompressedSize) {
    return PrintInvalid("compressedSz %u of chunk at index %u is > uncompressedSz %u", size, index,
                        uncompressedSize);
  }
  AddChunk(uncompressedSize, size);
  return 0;
}

// Counts a whole chunk for a short last one too, as CompressChunk offers the compressor that much
// room. For 20000 bytes it is 12 + 24576 = 24588.
size_t RowColCompressor::MaxCompressedSize(size_t inputSize) {
  return RowColCompressionDesc::ComputeSerializedSize(inputSize) +
         ChunksFor(inputSize, CompressChunkSize) * CompressChunkSize;
}

size_t RowColCompressor::Compress(StringRef input, uint32_t compressionType,
                                  MutableByteSpan output) {
  VESK_CHECK(output.size() >= MaxCompressedSize(input.size()));
  RowColCompressionDesc desc(compressionType);
  // The descriptor's length depends only on the input's, so its space is left free here and filled
  // once the stored lengths are known. Empty input yields just the 6 fixed bytes.
  size_t used = RowColCompressionDesc::ComputeSerializedSize(input.size());
  for (size_t offset = 0; offset < input.size(); offset += CompressChunkSize) {
    const StringRef chunk = input.substr(offset, CompressChunkSize);
    const uint16_t stored = CompressChunk(chunk, compressionType, &output[used]);
    desc.AddChunk(chunk.size(), stored);
    used += stored;
  }
  desc.Serialize(output);
  return used;
}

int RowColCompressor::Decompress(ByteReader* reader, MutableByteSpan output, uint32_t* usedSize) {
  RowColCompressionDesc desc;
  if (int err = desc.Deserialize(reader)) return err;
  // Has to come before ExpandChunks, which writes without looking at the size of `output`.
  if (output.size() < RoomToExpand(desc)) {
    return PrintInvalid("output buffer insufficient for decompression, expected %zu found %zu",
                        RoomToExpand(desc), output.size());
  }
  if (int err = CheckChunks(desc, reader->remaining())) return err;
  if (int err = ExpandChunks(desc, reader, output.data())) return err;
  *usedSize = desc.TotalUncompressedSize();
  return 0;
}

int RowColCompressor::DecompressToArena(ByteReader* reader, Arena* arena, StringRef* output) {
  RowColCompressionDesc desc;
  if (int err = desc.Deserialize(reader)) return err;
  if (int err = CheckChunks(desc, reader->remaining())) return err;
  char* room = arena->Allocate(RoomToExpand(desc));
  if (int err = ExpandChunks(desc, reader, reinterpret_cast<uint8_t*>(room))) return err;
  *output = {room, desc.TotalUncompressedSize()};
  return 0;
}

StringRef Document::CompressSerializedDoc(StringRef input, uint32_t compressionType, Arena* arena) {
  SerializedDoc doc;
  // Any reason not to compress, a header that does not parse included, gives back `input` itself
  // rather than a copy, so the result may live in the caller's memory or in the arena.
  if (!RowColCompressionDesc::IsValidCompressionType(compressionType) ||
      input.size() < kMinCompressedDocSize || input.size() > kMaxCompressedDocSize ||
      SplitAtBody(input, &doc) != 0 || doc.isCompressed) {
    return input;
  }
  const size_t room = doc.header.size() + RowColCompressor::MaxCompressedSize(doc.body.size());
  char* output = arena->Allocate(room);
  const MutableByteSpan rest =
      CopyHeaderFlippingCompression(doc.header, AsMutableBytes(output, room));
  return {output, doc.header.size() + RowColCompressor::Compress(doc.body, compressionType, rest)};
}

int Document::DecompressSerializedDoc(StringRef input, MutableByteSpan output, uint32_t* usedSize) {
  SerializedDoc doc;
  if (int err = SplitAtBody(input, &doc)) return err;
  // For a compressed document just the header's part is tested, enough for the subspan below;
  // Decompress tests the rest.
  if (output.size() < (doc.isCompressed ? doc.header.size() : input.size())) return EINVAL;
  if (!doc.isCompressed) {
    CopyBytes(input, output.data());
    *usedSize = input.size();
    return 0;
  }
  ByteReader body(doc.body);
  uint32_t bodySize = 0;
  if (int err = RowColCompressor::Decompress(&body, output.subspan(doc.header.size()), &bodySize)) {
    return err;
  }
  // Copied only after the body has expanded, so a failure leaves the header's part of `output`
  // unwritten.
  CopyHeaderFlippingCompression(doc.header, output);
  *usedSize = doc.header.size() + bodySize;
  return 0;
}

int Document::ComputeSizePostUncompression(StringRef input, bool* isCompressed, uint32_t* size) {
  SerializedDoc doc;
  if (int err = SplitAtBody(input, &doc)) return err;
  RowColCompressionDesc desc;
  if (doc.isCompressed) {
    // The caller allocates this size, so the chunks had better be there.
    ByteReader body(doc.body);
    if (int err = desc.Deserialize(&body)) return err;
    if (int err = CheckChunks(desc, body.remaining())) return err;
  }
  *isCompressed = doc.isCompressed;
  *size = doc.isCompressed ? doc.header.size() + desc.TotalUncompressedSize() : input.size();
  return 0;
}

}  // namespace vesk::fs

// Input: the flags, offset and length of a read, and then a reply message for each request. The
// server supplies the blocks that a message announces. No read may count a byte that it left unset.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/byte_reader.h"
#include "client/inode_table.h"
#include "client/shmem.h"
#include "compress/compressor.h"
#include "data/file_io.h"
#include "data/page_pool.h"
#include "fileserver.pb.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scripted_server.h"
#include "security/security.h"
#include "support/bytes.h"

namespace vesk::fs::test {
namespace {

// The first four choose the kind of read; the rest act on the server's answer.
enum Flags : uint8_t {
  kLocal = 1,
  kIntoPoolPages = 2,
  kForTier = 4,
  kByName = 8,
  // These make the server fill in what no mutation would get right.
  kCompress = 16,
  kSetCheckWords = 32,
  kSeal = 64,
};

constexpr uint64_t kChunkSize = 1 << 20;

// Without a zero byte.
const std::string kBlock = RandomText(BlockSize);
const std::string kKey(Security::KeySizeInBytes, 'k');

// A whole kBlock compressed with that type, cut to the length the compressor reports. The result
// has to fit in one block.
std::string Compressed(uint32_t type) {
  std::string bytes(BlockSize, '\0');
  const iovec room = {bytes.data(), bytes.size()};
  uint16_t length = 0;
  VESK_CHECK(Compressor::Compress(type, kBlock.data(), BlockSize, &room, 1, &length, nullptr) == 0);
  return bytes.substr(0, length);
}

// Supplies the bytes for one announced block and, where the flags ask, changes its entry to match.
// A length above BlockSize yields just the block, since substr stops at the end. Compression comes
// before the check word, which has to cover the bytes as sent.
std::string_view MakeBlock(uint8_t flags, size_t position, ReadResponseBlockInfo* info) {
  static const std::string compressed[] = {Compressed(0), Compressed(1), Compressed(2),
                                           Compressed(3)};
  std::string_view bytes = std::string_view(kBlock).substr(0, info->length());
  if (info->iscompressed() && (flags & kCompress)) {
    // The remainder keeps a mutated type in range: type 5 gets the bytes of type 1, though the
    // message still says 5.
    bytes = compressed[info->compressortype() % std::size(compressed)];
    info->set_length(bytes.size());
  }
  if (flags & kSetCheckWords) {
    info->set_crc(XorCrc32::ComputeUnalign(bytes.data(), position, bytes.size()));
  }
  return bytes;
}

// Bytes may follow a message beyond its blocks, or be missing; `dataChange` says how many.
int Answer(uint8_t flags, int8_t dataChange, const ReadFileRequest& request,
           ReadFileResponse* response, const BulkData& data) {
  // Blocks go through shared memory only if the request names a segment and the reply does not
  // claim to be remote.
  const bool shared = request.has_shmsegid() && !response->isremote();
  std::string stream;
  for (int i = 0; i < response->blockinfo_size(); ++i) {
    // Only the first block can start inside a page; later ones begin at the front of theirs.
    const size_t position = i == 0 ? OffsetInLastBlock(request.offset()) : 0;
    const std::string_view block = MakeBlock(flags, position, response->mutable_blockinfo(i));
    if (!shared) {
      stream += block;
    } else if (i < request.shmindex_size()) {
      // Widened before the multiplication, so that a high page index cannot overflow 32 bits.
      uint8_t* page = shmem().GetShmBase() + size_t{BlockSize} * request.shmindex(i);
      // Stops at the end of the page, whatever length was announced.
      memcpy(page + position, block.data(), std::min(block.size(), BlockSize - position));
    }
  }
  // Signed arithmetic lets the change exceed the stream: 100 bytes with a change of -128 become 0,
  // not a huge size. This precedes sealing, so the seal covers the altered data.
  stream.resize(std::max<ptrdiff_t>(0, std::ssize(stream) + dataChange), 'x');

  if (flags & kSeal) {
    VESK_CHECK(Security::Encrypt(kKey, std::string(stream), &stream) == 0);
    response->mutable_datakey()->set_key(kKey);
    // An encrypted length already in the message stays, so that mutated ones reach the client.
    if (!response->has_encryptedlength()) response->set_encryptedlength(stream.size());
  }
  return SendReplyData(stream, data);
}

// Zeroed room for a range: pages of the pool, or for each block an allocation of its exact size.
struct Destination {
  // The room is zeroed because IsFilledUpTo takes a zero byte for one left unset. Heap blocks
  // follow the range: from BlockSize - 3, a length of BlockSize + 73 gives 3, BlockSize and 70
  // bytes, so an overrun of any of them is caught.
  Destination(uint64_t offset, uint32_t length, bool inPool) {
    const size_t blocks = calculateNumIovs(offset, length);
    if (inPool) VESK_CHECK(pages.Take(blocks, PageSource::kSharedIfFree));
    for (size_t i = 0; i < blocks; ++i) {
      const uint32_t size = LengthWithin(BlockSize, offset, length);
      iov.push_back(inPool ? iovec{memset(pages[i], 0, BlockSize), BlockSize}
                           : iovec{heap.emplace_back(size).data(), size});
      offset += size;
      length -= size;
    }
  }

  // Relies on kBlock having no zero byte. A count of 5 over vectors of 3 and 4 checks 3 bytes,
  // then 2; a count beyond the room leaves a remainder and fails.
  bool IsFilledUpTo(size_t count) const {
    for (const iovec& vector : iov) {
      const size_t size = std::min(count, vector.iov_len);
      if (memchr(vector.iov_base, 0, size)) return false;
      count -= size;
    }
    return count == 0;
  }

  PageSet pages;
  // Growth moves the inner vectors but not their buffers, so the addresses already in iov hold.
  std::vector<std::vector<char>> heap;
  std::vector<iovec> iov;
};

// The head asks for as many bytes as the blocks add up to, which must fit in 16 bits. The message
// is there twice, so that a second request gets the same answer.
std::string Seed(uint8_t flags, uint16_t offset, std::initializer_list<uint32_t> blocks) {
  ReadFileResponse reply;
  reply.set_status(0);
  reply.set_isremote(false);
  ScriptedServer::kRoot.CopyTo(reply.mutable_child());
  reply.mutable_attr()->set_type(FTRegular);
  reply.mutable_attr()->set_size(100000);
  reply.mutable_attr()->set_chunksize(kChunkSize);
  for (const uint32_t length : blocks) {
    reply.set_count(reply.count() + length);
    ReadResponseBlockInfo* block = reply.add_blockinfo();
    block->set_length(length);
    block->set_iscompressed(length == BlockSize);
    // Counted after the entry is added: in the five-block seed the compressed blocks get types 2,
    // 3 and 0.
    block->set_compressortype(reply.blockinfo_size() % 4);
  }
  std::string head = {static_cast<char>(flags | kCompress | kSetCheckWords), 0};
  AppendLe<uint16_t>(&head, offset);
  AppendLe<uint16_t>(&head, reply.count());
  const std::string message = reply.SerializeAsString();
  return JoinParts({head, message, message});
}

}  // namespace

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  // The plus signs turn the enumerators into int, since the list's elements must share one type.
  for (const uint8_t flags : {0, +kSeal, +kLocal, kLocal | kIntoPoolPages, +kForTier, +kByName}) {
    seeds.push_back(Seed(flags, 5, {100}));
    seeds.push_back(Seed(flags, BlockSize - 3, {3, BlockSize, BlockSize, BlockSize, 70}));
  }
  return seeds;
}

void TryInput(std::string_view input) {
  Parts parts(input);
  ByteReader head(parts.Next());
  const uint8_t flags = head.ReadByte();
  const auto dataChange = head.ReadLe<int8_t>();
  const auto offset = head.ReadLe<uint16_t>();
  const auto length = head.ReadLe<uint16_t>();

  ScriptedServer server(
      [&](const MessageLite& request, MessageLite* response, const BulkData& data) {
        if (int err = ParseMessage(parts.Next(), response)) return err;
        const auto* read = dynamic_cast<const ReadFileRequest*>(&request);
        if (read == nullptr) return 0;
        return Answer(flags, dataChange, *read, static_cast<ReadFileResponse*>(response), data);
      },
      flags & kLocal);

  TulmClntFileAttr attr;
  attr.fileType = FTRegular;
  // Offset and length have 16 bits each, so a read ends by 131070, well inside this one chunk.
  attr.fileSize = attr.chunkSize = kChunkSize;
  attr.canCompress = false;
  const InodeRef inode =
      server.client().itab().GetInodeWithRef(ScriptedServer::kRoot, attr, MonotonicClock::now());
  Destination destination(offset, length, flags & kIntoPoolPages);
  std::vector<VcdAttr> vcds;
  ReadOutcome outcome;
  const int result = server.client().ReadRPC({.inode = flags & kByName ? nullptr : inode.get(),
                                              .startOff = offset,
                                              .reqLength = length,
                                              .iov = destination.iov,
                                              .dirFid = ScriptedServer::kRoot,
                                              .file = "f",
                                              .dirChunkSize = kChunkSize,
                                              .vcdList = flags & kForTier ? &vcds : nullptr},
                                             &outcome);
  // Both sides are compared as int, so a negative error passes.
  VESK_CHECK(result <= length);
  if (result > 0 && !(flags & kForTier)) VESK_CHECK(destination.IsFilledUpTo(result));
}

}  // namespace vesk::fs::test

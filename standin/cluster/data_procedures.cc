// The file server's procedures that move file data, map its chunks and tell where it is stored.

#include <cstring>
#include <deque>
#include <optional>

#include "compress/compressor.h"
#include "fileserver.pb.h"
#include "radi.pb.h"
#include "security/security.h"
#include "standin/cluster/file_server.h"
#include "standin/cluster/page_pools.h"

namespace vesk::fs::standin {
namespace {

constexpr size_t kMaxWriteBytes = 16 * kBlockSize;  // As they travel.
constexpr size_t kMaxLightRead = 2 * kBlockSize;
constexpr uint32_t kChunksInRun = 64;
constexpr uint64_t kVcdSize = 8 * kBlockSize;

// Leads from a chunk's node to the file it belongs to; a node with no file set is the file itself.
// Size and permissions are taken from the file, data and container from the node that was named.
Node& FileOf(Node& holder) {
  FailIf(holder.Is(FTDirectory), EISDIR);
  FailIf(!holder.Is(FTRegular) && !holder.Is(FTFilelet), EINVAL);
  return holder.file ? *holder.file : holder;
}

// The file offset that an offset within a fid stands for.
uint64_t FileOffset(Node& holder, uint64_t offset) {
  // The offset may use half of the signed range, and AllocateFid holds a chunk's start to the
  // other half, so their sum stays below INT64_MAX.
  FailIf(offset > INT64_MAX / 2, EFBIG);
  return holder.chunkIndex * FileOf(holder).attr.chunksize() + offset;
}

// A client must split its range at the edge of a fid. An empty range passes wherever it starts,
// but its node must still be file data and its offset within FileOffset's bound.
void CheckHolds(Node& holder, uint64_t offset, uint64_t count) {
  const Store::Piece piece = Store::PieceAt(FileOf(holder), FileOffset(holder, offset));
  Require(count == 0 || (piece.holder == &holder && count <= piece.room),
          "a range that lies within its fid");
}

uint64_t ChunksOf(const Node& file) {
  const uint64_t size = file.attr.size();
  const uint64_t chunkSize = file.attr.chunksize();
  // Up to kPrimarySize the data needs no chunk. Beyond that the division rounds up: with chunks of
  // 256 MiB, a file of 256 MiB fills one, and one more byte makes it two.
  const uint64_t filled = size <= kPrimarySize || chunkSize == 0 ? 0 : (size - 1) / chunkSize + 1;
  // A chunk can be allocated past the end of the data, so the highest index in the map counts as
  // well: chunk 4 alone makes five.
  return std::max(filled, file.chunks.empty() ? 0 : file.chunks.rbegin()->first + 1);
}

bool IsLastFilelet(const Node& holder) {
  return holder.file && holder.chunkIndex + 1 == ChunksOf(*holder.file);
}

bool MustSeal(const Call& call, const Node& file) {
  return call.cluster.options.secure && file.attr.wiresecurityenabled();
}

// Covers the bytes as they travel, so a compressed block is checked without being unpacked. The
// block's offset goes in too, so both ends must mean the same offset within the fid.
uint32_t CheckWord(const Block& block, uint64_t offset) {
  return XorCrc32::ComputeUnalign(block.bytes.data(), offset, block.bytes.size());
}

template <typename Request>
std::optional<PagePool> PoolOf(const Request& request) {
  // The road must be named, or an unset field would pass silently for one of the two. No pool
  // means that the data goes over the socket.
  Require(request.has_isremote(), "a choice of road");
  if (request.isremote()) return std::nullopt;
  Require(request.has_shmsegid(), "a page pool");
  return PagePool(request.shmsegid());
}

// ---- Reading. ----

Node& ReachToRead(Call& call, const ReadFileRequest& request) {
  if (!request.has_filepath()) return Reach(call, request.fid(), kRead);
  Node& directory = Reach(call, request.dirfid(), kRead);
  Node* file = call.store.Lookup(directory, request.filepath());
  // Comes before ENOENT, so that a caller who may not search the directory does not learn whether
  // the name exists.
  call.caller.Needs(Caller::kExecute, directory);
  FailIf(!file, ENOENT);
  return *file;
}

std::vector<uint8_t*> PagesForRead(Call& call, const ReadFileRequest& request, size_t count,
                                   const std::optional<PagePool>& pool) {
  std::vector<uint8_t*> pages(BlocksTouched(request.offset(), count));
  if (pool) {
    // The client lists pages for all it asked for, which may be more than the read fills: of 24
    // KiB wanted from offset 0 with 10 KiB left in the file, three pages are listed and the first
    // two used.
    Require(
        std::cmp_equal(request.shmindex_size(), BlocksTouched(request.offset(), request.count())),
        "one page for each block");
    for (size_t j = 0; j < pages.size(); ++j) {
      // The cast keeps a negative index from being sign-extended, and the 64-bit type keeps the
      // product whole: page 600000 starts at byte 4915200000, which 32 bits can't hold.
      const uint64_t index = static_cast<uint32_t>(request.shmindex(static_cast<int>(j)));
      pages[j] = pool->Bytes(index * kBlockSize, kBlockSize).data();
    }
  } else {
    // One stretch for all pages, so that Compact can slide the blocks together into a single span.
    uint8_t* room = call.replyBuffer.Allocate(pages.size() * kBlockSize).data();
    for (size_t j = 0; j < pages.size(); ++j) pages[j] = room + j * kBlockSize;
  }
  return pages;
}

void DescribeBlocks(const Call& call, std::span<const Block> blocks, uint64_t offset,
                    ReadFileResponse& response) {
  for (const Block& block : blocks) {
    ReadResponseBlockInfo* info = response.add_blockinfo();
    info->set_length(block.bytes.size());
    // Damage flips the lowest bit of the first block's word and leaves the data alone.
    info->set_crc(CheckWord(block, offset) ^ (call.damageCheckWord && &block == blocks.data()));
    info->set_iscompressed(block.compressor.has_value());
    if (block.compressor) info->set_compressortype(*block.compressor);
    // Moves on by the plain size, however few bytes travelled, since check words go by the place
    // in the fid.
    offset += block.plainSize();
  }
}

// Closes the gaps that compressed blocks leave in the reply's buffer.
ByteSpan Compact(std::span<const Block> blocks) {
  // Needs at least one block, and blocks in the order of their addresses. A block may overlap its
  // new place, hence memmove: after a first block of 3 KiB, a full second one moves from 8 KiB
  // down to 3 KiB.
  uint8_t* const start = const_cast<uint8_t*>(blocks.front().bytes.data());
  uint8_t* end = start;
  for (const Block& block : blocks) {
    if (block.bytes.data() != end) memmove(end, block.bytes.data(), block.bytes.size());
    end += block.bytes.size();
  }
  return {start, end};
}

void SealReply(Call& call, ReadFileResponse& response) {
  Security::GenerateRandomKey(response.mutable_datakey());
  const int plainSize = static_cast<int>(call.replyData.size());
  Buffer buffer;
  const std::span<uint8_t> sealed = buffer.Allocate(Security::GetEncryptedSize(plainSize));
  const int err = Security::Encrypt(response.datakey(), call.replyData.data(), plainSize,
                                    sealed.data(), static_cast<int>(sealed.size()), nullptr);
  FailIf(err != 0, err);
  response.set_encryptedlength(sealed.size());
  // The plain data lies in the call's old buffer, so that one is replaced only after Encrypt has
  // read it.
  call.replyData = sealed;
  call.replyBuffer = std::move(buffer);
}

void ListVcds(const Node& holder, uint64_t offset, uint64_t count, ReadFileResponse& response) {
  for (const uint64_t end = offset + count; offset < end;) {
    // Cuts the range at multiples of 64 KiB: 10 KiB from offset 60 KiB give 4 KiB with seqnum 0
    // and 6 KiB with seqnum 1.
    const uint64_t length = std::min(end - offset, kVcdSize - offset % kVcdSize);
    VcdAttr* vcd = response.add_vcdlist();
    vcd->mutable_vcd()->set_cycleid(holder.fid.uniq);
    vcd->mutable_vcd()->set_seqnum(offset / kVcdSize);
    vcd->set_len(length);
    vcd->set_isoffloaded(holder.offloaded);
    offset += length;
  }
}

void ReadFile(Call& call, const ReadFileRequest& request, ReadFileResponse& response) {
  Require(request.has_offset() && request.has_count(), "a range");
  Require(request.checkpermsforowner() && request.has_clientid() && request.has_isremote(),
          "the owner's check, the reader's id and a choice of road");
  Require(request.has_maxcompressortype() == (call.procedure == FileReadMCProc),
          "a highest compressor with the newer procedure, and only there");
  Node& named = ReachToRead(call, request);
  Node& file = FileOf(named);
  call.caller.Needs(Caller::kRead, file, request.checkpermsforowner());

  // A client without a chunk map names the file itself for the range of a chunk.
  if (!request.needrespattrs() && !request.isoffloadread()) {
    CheckHolds(named, request.offset(), request.count());
  }
  const uint64_t start = FileOffset(named, request.offset());
  const Store::Piece piece = Store::PieceAt(file, start);
  // Zero for a start past the end, where a plain subtraction would wrap around.
  const uint64_t left = file.attr.size() - std::min(file.attr.size(), start);
  // The read stops at the end of its piece or of the file. Only the latter sets eof: with 4 KiB
  // left, a read of 16 KiB returns 4 KiB and eof, while one cut short by its piece tells the
  // client to go on.
  const size_t count = std::min<uint64_t>({request.count(), piece.room, left});
  response.set_count(count);
  response.set_eof(count == left);
  response.set_isremote(request.isremote());
  response.set_islastfilelet(IsLastFilelet(named));
  if (request.needrespattrs()) {
    *response.mutable_attr() = file.attr;
    SetFid(file.fid, response.mutable_child());
  }
  if (request.isoffloadread())
    ListVcds(piece.holder ? *piece.holder : file, start, count, response);
  if (count == 0) return;

  // The shared pointer keeps the data alive while the lock is away. A range that has no chunk gets
  // a BlockFile of its own.
  const std::shared_ptr<BlockFile> data =
      piece.holder ? call.store.DataOf(*piece.holder) : std::make_shared<BlockFile>("");
  // Looks at the file's attributes, so it is settled while the lock is still held.
  const bool seal = MustSeal(call, file);
  call.WithoutLock([&] {
    const std::optional<PagePool> pool = PoolOf(request);
    // The older procedure names no highest compressor, so LZF is the least that is assumed.
    const std::vector<Block> blocks =
        data->Read(piece.offset, count, PagesForRead(call, request, count, pool),
                   std::max<uint32_t>(request.maxcompressortype(), CompressionType::LZF));
    // Must come before Compact, which moves the bytes that the blocks still point to.
    DescribeBlocks(call, blocks, piece.offset, response);
    // The data is already in the client's pages, so there is nothing to send or seal.
    if (pool) return;
    call.replyData = Compact(blocks);
    if (seal) SealReply(call, response);
  });
}

// Copying even a large read costs less than the way to a worker and back. Sealing it does not.
bool IsHeavyRead(const Call& call) {
  // Runs before the procedure and parses the message for itself. The file has not been reached
  // yet, so the cluster's option stands in for the file's own wish to be sealed. A message that
  // does not parse counts as light.
  ReadFileRequest request;
  return call.cluster.options.secure && ParseMessage(call.message, &request) == 0 &&
         request.isremote() && request.count() > kMaxLightRead;
}

// ---- Writing. ----

ByteSpan OpenRequestData(Call& call, const WriteFileRequest& request) {
  if (!request.has_datakey()) return call.requestData;
  Require(request.encryptedlength() == call.requestData.size(), "the length of the sealed data");
  Buffer buffer;
  const std::span<uint8_t> plain = buffer.Allocate(call.requestData.size());
  const int size = static_cast<int>(plain.size());
  int plainSize = 0;
  Require(Security::Decrypt(request.datakey(), call.requestData.data(), size, plain.data(), size,
                            &plainSize) == 0,
          "data that opens with its key");
  // The returned span points into this buffer, which therefore has to live as long as the call.
  call.requestBuffer = std::move(buffer);
  return plain.first(plainSize);
}

// Takes the blocks of a write from the road that they have come by.
class BlockSource {
 public:
  // The data from the socket is taken up for a pool write too, so that `exhausted` can tell of
  // bytes that belong to no block.
  BlockSource(Call& call, const WriteFileRequest& request)
      : pool_(PoolOf(request)), unread_(OpenRequestData(call, request)) {}

  ByteSpan Next(const WriteRequestBlockInfo& info) {
    Require(info.length() <= kBlockSize, "blocks of at most 8 KiB");
    const ByteSpan bytes = pool_ ? FromPool(info) : FromSocket(info);
    // Catches a socket that ran short as well as pool parts that add up to another length than the
    // block's.
    Require(bytes.size() == info.length(), "the bytes of every block");
    return bytes;
  }

  bool exhausted() const { return unread_.empty(); }

 private:
  ByteSpan FromSocket(const WriteRequestBlockInfo& info) {
    // Hands out what is left when that is less than the block needs; Next then refuses it.
    const ByteSpan bytes = unread_.first(std::min<size_t>(info.length(), unread_.size()));
    unread_ = unread_.subspan(bytes.size());
    return bytes;
  }

  ByteSpan FromPool(const WriteRequestBlockInfo& info) {
    // A block in one part is used where it lies; one in several parts is copied together first.
    if (info.shmiov_size() == 1) return pool_->Bytes(info.shmiov(0).base(), info.shmiov(0).len());
    std::string& joined = joined_.emplace_back();
    for (const ShmIovec& part : info.shmiov()) {
      joined += AsStringView(pool_->Bytes(part.base(), part.len()));
    }
    return AsBytes(joined);
  }

  const std::optional<PagePool> pool_;
  ByteSpan unread_;
  // A deque, because adding to it leaves earlier strings in place. A vector would move them, and a
  // short string keeps its bytes within itself, so spans handed out before would dangle.
  std::deque<std::string> joined_;  // The blocks that straddle two pages.
};

// Checks every block before it writes the first, so a refused request leaves the data as it was.
// `source` owns the joined blocks and has to outlive the write.
void StoreBlocks(Call& call, const WriteFileRequest& request, BlockFile& data) {
  BlockSource source(call, request);
  std::vector<Block> blocks;
  // Counts plain bytes, while `travelled` counts those sent: two blocks of 8 KiB that come as 3
  // KiB each add 16 KiB here and 6 KiB there.
  uint64_t offset = request.offset();
  size_t travelled = 0;
  for (const WriteRequestBlockInfo& info : request.blockinfo()) {
    Block& block = blocks.emplace_back(Block{source.Next(info)});
    if (info.iscompressed()) {
      Require(offset >= kPrimarySize, "plain blocks in the first 64 KiB of a fid");
      block.compressor = CompressionType::Canonical(request.compressortype());
    }
    // A call marked for damage fails just as a real mismatch does. The compressor is set by now,
    // as the plain size below depends on it.
    FailIf(info.crc() != CheckWord(block, offset) || call.damageCheckWord, EBADE);
    offset += block.plainSize();
    travelled += block.bytes.size();
  }
  Require(source.exhausted(), "no data beside that of its blocks");
  Require(offset == request.offset() + request.count(), "blocks that add up to its count");
  Require(travelled <= kMaxWriteBytes, "at most 128 KiB of blocks");
  data.Write(request.offset(), blocks);
}

void WriteFile(Call& call, const WriteFileRequest& request, WriteFileResponse& response) {
  Require(request.has_offset() && request.has_count(), "a range");
  Require(request.has_checkpermsforowner(), "to say whether the owner is checked");
  RequireWishForAttributes(request);
  const uint32_t maxCompressor =
      call.procedure == FileWriteMCProc ? CompressionType::MaxVal : CompressionType::LZF;
  Require(request.has_compressortype() && request.compressortype() <= maxCompressor,
          "a compressor that its procedure knows");
  Node* holder = &Reach(call, request.fid(), kUpdate);
  call.caller.Needs(Caller::kWrite, FileOf(*holder), request.checkpermsforowner());
  CheckHolds(*holder, request.offset(), request.count());
  // Only data that comes over the socket has to be sealed; a write through the page pool or
  // without data is exempt.
  Require(!request.isremote() || request.count() == 0 || request.has_datakey() ||
              !MustSeal(call, FileOf(*holder)),
          "sealed data");

  const std::shared_ptr<BlockFile> data = call.store.DataOf(*holder);
  call.WithoutLock([&] { StoreBlocks(call, request, *data); });

  // Other calls may have run while the lock was away, so the old pointer is not used again and the
  // fid is looked up anew.
  holder = &call.store.Get(request.fid());
  holder->offloaded = false;
  Node& file = FileOf(*holder);
  const uint64_t end = FileOffset(*holder, request.offset()) + request.count();
  // A write only ever grows the file: 8 KiB at 96 KiB take a size of 100 KiB to 104 KiB, and the
  // same at 0 change nothing. Comes before IsLastFilelet, which goes by the size.
  if (request.count() > 0 && end > file.attr.size()) Store::SetSize(file, end);
  // After a write to any other chunk, the time is the client's to set.
  if (holder == &file || IsLastFilelet(*holder)) file.Modified();
  response.set_count(request.count());
  response.set_islastfilelet(IsLastFilelet(*holder));
  *response.mutable_postopattr() = file.attr;
}

// ---- Chunks. ----

void GetFidMap(Call& call, const GetFidMapRequest& request, GetFidMapResponse& response) {
  Require(request.has_chunkindex() && request.chunkindex() % kChunksInRun == 0 &&
              request.nchunks() == kChunksInRun,
          "a whole run of chunks");
  const Node& file = FileOf(Reach(call, request.primaryfid(), kRead));
  // Can lie before the first index asked for. With 70 chunks, the run from 64 yields six fids and
  // eof; the run from 128 yields none, and eof too.
  const uint64_t end = std::min(ChunksOf(file), request.chunkindex() + request.nchunks());
  for (uint64_t index = request.chunkindex(); index < end; ++index) {
    const auto chunk = file.chunks.find(index);
    // A chunk that was never allocated still takes its place in the list, with an empty fid, so
    // that positions match indexes.
    SetFid(chunk == file.chunks.end() ? Fid{} : chunk->second->fid, response.add_fid());
  }
  response.set_eof(end == ChunksOf(file));
}

void AllocateFid(Call& call, const AllocateFidRequest& request, AllocateFidResponse& response) {
  Require(request.has_chunkindex(), "a chunk");
  Require(request.has_checkpermsforowner(), "to say whether the owner is checked");
  Node& file = FileOf(Reach(call, request.primaryfid(), kUpdate));
  Require(file.attr.chunksize() != 0, "a file that is cut into chunks");
  // Dividing the limit avoids the overflow that multiplying could cause, and needs the check for
  // zero above. It also bounds the chunk's start for FileOffset.
  FailIf(request.chunkindex() > INT64_MAX / 2 / file.attr.chunksize(), EFBIG);
  call.caller.Needs(Caller::kWrite, file, request.checkpermsforowner());
  const Node& chunk = call.store.Chunk(file, request.chunkindex());
  SetFid(chunk.fid, response.mutable_fid());
  call.cluster.Describe(*chunk.container, response.mutable_cinfo());
}

// Checks the range and does nothing with the advice.
void AdviseFile(Call& call, const AdviseFileRequest& request, AdviseFileResponse&) {
  Require(request.has_type() && request.has_offset() && request.has_count(), "advice and a range");
  CheckHolds(Reach(call, request.fid(), kRead), request.offset(), request.count());
}

// ---- Tiers. Offloading only changes what is reported; the data stays readable. ----

void ScanFileClusters(Call& call, const ScanFileClustersRequest& request,
                      ScanFileClustersResponse& response) {
  Require(request.has_foroffload() && request.has_forrecall() &&
              request.forrecall() != request.foroffload(),
          "one purpose");
  Require(request.has_offset() && request.has_includeallblocks(), "a start and a choice of blocks");
  Node& holder = Reach(call, request.fid(), kRead);
  Node& file = FileOf(holder);
  response.set_hasvcds(holder.container->volume->tiered);
  response.set_hasmore(false);

  const uint64_t base = FileOffset(holder, 0);
  // The first 64 KiB of a file belong to its primary, so a scan of chunk 0 starts behind them. In
  // a file of 200 KiB it reports offset 64 KiB and at most 136 KiB.
  const uint64_t start =
      std::max(FileOffset(holder, request.offset()), holder.file ? kPrimarySize : 0);
  const Store::Piece piece = Store::PieceAt(file, start);
  if (holder.offloaded || piece.holder != &holder || start >= file.attr.size()) return;
  OwnedBlocks* owned = response.add_ownedblocks();
  // Relative to the fid, as the request's offset is.
  owned->set_offset(start - base);
  owned->set_len(std::min<uint64_t>({piece.room, file.attr.size() - start, UINT32_MAX}));
}

void TieredDataPurge(Call& call, const TieredDataPurgeRequest& request,
                     TieredDataPurgeResponse& response) {
  Require(request.vcdlists_size() > 0, "a file");
  for (const VcdListForFid& list : request.vcdlists()) {
    // A container that is gone is reported back and does not fail the rest of the request.
    if (call.store.FindContainer(list.fid().cid())) {
      Node& holder = call.store.Get(list.fid());
      call.caller.Needs(Caller::kWrite, FileOf(holder), /*checkOwner=*/false);
      // Marks the whole fid, whichever of its parts the list names. The next write to the fid
      // clears the mark.
      holder.offloaded = true;
    } else {
      response.add_stalecontainers(list.fid().cid());
    }
  }
}

}  // namespace

void AddDataProcedures(Service& service) {
  for (const FSProg id : {FileReadProc, FileReadMCProc}) {
    // Exchange asks this before each run, and sends a heavy call to a worker. ReadFile serves both
    // procedures and tells them apart by the call's own number.
    service.Add(id, ReadFile).isHeavy = IsHeavyRead;
  }
  for (const FSProg id : {FileWriteProc, FileWriteMCProc}) {
    // Checking and storing the blocks always goes to a worker, however small the write.
    service.Add(id, WriteFile).isHeavy = [](const Call&) { return true; };
  }
  service.Add(GetFidMapProc, GetFidMap);
  service.Add(AllocateFidProc, AllocateFid);
  service.Add(AdviseFileProc, AdviseFile);
  service.Add(FileClusterScanProc, ScanFileClusters);
  service.Add(TieredDataPurgeProc, TieredDataPurge);
}

}  // namespace vesk::fs::standin

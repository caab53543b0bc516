/*
 * Brings the data of a read reply into the caller's vectors, through shared memory or over the
 * connection. For shared memory, OfferSharedPages names the pages in the request; for the
 * connection, SetupReadIovCB looks at the reply's message and returns the vectors for the bytes
 * that follow. Receive then settles which road was taken and leaves in `blocks_` where each block
 * landed. CrcOk and Deliver work from `blocks_`, and CrcOk has to come first, because Deliver may
 * expand a block over its own landed bytes.
 */
#include "data/read_landing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/iov_cursor.h"
#include "client/shmem.h"
#include "compress/compressor.h"
#include "fileserver.pb.h"
#include "security/security.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

const ReadResponseBlockInfo& BlockOf(const ReadFileResponse& response, size_t index) {
  return response.blockinfo(static_cast<int>(index));
}

bool IsStartOfPoolPage(const iovec& vector) {
  // The request names pages by index alone, so a vector that starts inside a page cannot be
  // offered.
  return shmem().Contains(vector.iov_base) && shmem().GetShmOff(vector.iov_base) % BlockSize == 0;
}

}  // namespace

// ---- What a reply may say ----

// Records beyond the range's blocks are ignored.
size_t ReadLanding::NumBlocks(const ReadFileResponse& response) const {
  return std::min<size_t>(iov_.size(), response.blockinfo_size());
}

uint32_t ReadLanding::LengthOfBlock(size_t index) const {
  // `before` is what earlier blocks hold of the range. For offset 1000 and length 10000, block 1
  // has 7192 bytes before it, so it starts at 8192 with 2808 left.
  const uint64_t before = index == 0 ? 0 : index * BlockSize - OffsetInLastBlock(offset_);
  return LengthWithin(BlockSize, offset_ + before, length_ - before);
}

bool ReadLanding::NeedsExpanding(const ReadResponseBlockInfo& block) const {
  return block.iscompressed() && !keepCompressed_;
}

bool ReadLanding::IsPlausible(const ReadFileResponse& response) const {
  uint64_t filled = 0;  // From the range's start, without a gap.
  bool gap = false;
  for (size_t i = 0; i < NumBlocks(response); ++i) {
    const ReadResponseBlockInfo& block = BlockOf(response, i);
    const uint32_t room = LengthOfBlock(i);
    // A longer block would run past its place. A compressed one expands to 8192 bytes, so the
    // range must cover its block whole.
    if (block.length() > room || (block.iscompressed() && room != BlockSize)) return false;
    const uint32_t yield = block.iscompressed() ? BlockSize : block.length();
    // The first short block still counts, those after it do not: yields of 8192, 100 and 8192 make
    // 8292.
    if (!gap) filled += yield;
    gap = gap || yield < room;
  }
  // Data that has been purged to the tier is counted, and has no blocks.
  return response.count() <= (keepCompressed_ ? length_ : filled);
}

// ---- The shared-memory road ----

bool ReadLanding::TakeOwnPages() {
  // Pages taken earlier are kept, so those offered in vain serve the network road too. The extra
  // page is for surplus records.
  return !cIov_.empty() || cIov_.Take(iov_.size() + 1, PageSource::kSharedIfFree);
}

uint8_t* ReadLanding::SharedPage(size_t index) const {
  return useCallerShm_ ? BaseOf(iov_[index]) : cIov_[index];
}

// False leaves the request as it was. Heap pages that Take fell back on cannot be offered.
bool ReadLanding::OfferSharedPages(bool preferCallers, ReadFileRequest* request) {
  useCallerShm_ = preferCallers && std::ranges::all_of(iov_, IsStartOfPoolPage);
  if (useCallerShm_) {
    TRACE(Client, Debug, "Using caller passed shared memory for read");
  } else if (!TakeOwnPages() || !cIov_.shared()) {
    return false;
  }
  request->set_shmsegid(shmem().GetShmid());
  for (size_t i = 0; i < iov_.size(); ++i) {
    request->add_shmindex(static_cast<int32_t>(shmem().GetPageIndex(SharedPage(i))));
  }
  return true;
}

void ReadLanding::FindInSharedPages(const ReadFileResponse& response) {
  blocks_.resize(NumBlocks(response));
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const uint32_t start = i == 0 ? OffsetInLastBlock(offset_) : 0;
    blocks_[i] = {SharedPage(i) + start, BlockOf(response, i).length()};
  }
}

// ---- The network road ----

// The blocks follow each other without gaps. False when memory has run out.
bool ReadLanding::LayOutStream(const ReadFileResponse& response) {
  blocks_.resize(NumBlocks(response));
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const ReadResponseBlockInfo& block = BlockOf(response, i);
    TRACE(Client, Debug, "%lld: rbi->len=%llu comp(%lld)", i, block.length(), block.iscompressed());
    // Compressed blocks land in pages of our own, from which Deliver expands them into the
    // caller's.
    if (NeedsExpanding(block) && !TakeOwnPages()) return false;
    blocks_[i] = {NeedsExpanding(block) ? cIov_[i] : BaseOf(iov_[i]), block.length()};
  }
  // Surplus records still have bytes in the stream. These land over each other in the extra page,
  // and Receive drops the entries.
  if (const size_t numRecords = response.blockinfo_size(); numRecords > iov_.size()) {
    if (!TakeOwnPages()) return false;
    blocks_.resize(numRecords, cIov_.vectors().back());  // The data of every surplus record.
  }
  return true;
}

std::span<const iovec> ReadLanding::SetupReadIovCB(const ReadFileResponse& response) {
  TRACE(Client, Debug, "SetupRd(%llu, %llu) bInfo(%lld)", offset_, length_,
        response.blockinfo_size());
  if (!IsPlausible(response) || !LayOutStream(response)) return {};
  if (!response.has_datakey()) return blocks_;

  // The sealed bytes get pages of their own, while `blocks_` stays laid out as the target for
  // Decrypt.
  const size_t numCipherIovs = calculateNumIovs(0, response.encryptedlength());
  // The reply's length may claim at most two pages more than the range has. Zero is refused
  // because EndAt needs a last page.
  if (numCipherIovs == 0 || numCipherIovs > iov_.size() + 2) return {};
  if (!cipherIov_.Take(numCipherIovs, PageSource::kHeap)) return {};
  // 20000 bytes take three pages, the last cut to 20000 - 16384 = 3616.
  cipherIov_.EndAt(response.encryptedlength());
  return cipherIov_.vectors();
}

// Turns `*streamBytes` from the length of the sealed data into that of the blocks.
int ReadLanding::Decrypt(const ReadFileResponse& response, uint32_t* streamBytes) {
  // Less than the message tells of was cut short on its way; more cannot be true.
  if (*streamBytes < response.encryptedlength()) return ENODATA;
  if (*streamBytes != response.encryptedlength()) return EIO;
  int decrypted = 0;
  const int err = Security::Decrypt(response.datakey(), cipherIov_.vectors().data(),
                                    static_cast<int>(cipherIov_.size()), blocks_.data(),
                                    static_cast<int>(blocks_.size()), &decrypted);
  cipherIov_.Trim(0);
  *streamBytes = decrypted;
  return err;
}

// ---- Both roads ----

int ReadLanding::Receive(const ReadFileResponse& response, bool localTry, uint32_t replyBytes) {
  if (!IsPlausible(response)) return EIO;
  // A server that cannot reach the pool answers a local request over the connection.
  inSharedPages_ = localTry && replyBytes == 0 && !response.isremote();
  if (inSharedPages_) {
    FindInSharedPages(response);
    return 0;
  }

  // Without reply bytes SetupReadIovCB may not have run, so the blocks are laid out here. If they
  // claim any data, the check at the end gives ENODATA.
  if (replyBytes == 0) {
    if (!LayOutStream(response)) return ENOMEM;
  } else if (response.has_datakey()) {
    if (int err = Decrypt(response, &replyBytes)) return err;
  }
  blocks_.resize(NumBlocks(response));
  return replyBytes >= TotalLength(blocks_) ? 0 : ENODATA;
}

bool ReadLanding::CrcOk(const ReadFileResponse& response) const {
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const ReadResponseBlockInfo& block = BlockOf(response, i);
    // The offset within the block goes into the checksum, and only block 0 can begin inside one.
    const uint32_t crc = XorCrc32::ComputeUnalign(
        blocks_[i].iov_base, i == 0 ? OffsetInLastBlock(offset_) : 0, blocks_[i].iov_len);
    if (crc == block.crc()) continue;
    TRACE(Client, Err,
          "*** Read: CRC FAILURE on%s block %lld, bad crc %x, expect %x eof(%lld) len(%lld) "
          "isRemote(%lld)",
          block.iscompressed() ? " Compressed" : "", i, crc, block.crc(), response.eof(),
          block.length(), response.isremote());
    return false;
  }
  return true;
}

int ReadLanding::Deliver(const ReadFileResponse& response) {
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const iovec& landed = blocks_[i];
    if (NeedsExpanding(BlockOf(response, i))) {
      if (int err = Expand(BlockOf(response, i), i)) return err;
    } else if (inSharedPages_ && !useCallerShm_) {
      memcpy(iov_[i].iov_base, landed.iov_base, landed.iov_len);
      iov_[i].iov_len = landed.iov_len;
    } else {
      // In the caller's shared pages, block 0 lies at its offset within the page, so the vector's
      // base moves there. Over the connection only the length can change.
      iov_[i] = landed;
    }
  }
  return 0;
}

int ReadLanding::Expand(const ReadResponseBlockInfo& block, size_t index) {
  iovec source = blocks_[index];
  // A file that no longer compresses may still have such blocks, which then lie in their own way.
  std::array<uint8_t, BlockSize> aside;
  // This happens when the server wrote into the caller's own pages. `aside` is large enough, since
  // IsPlausible limits the length to 8192.
  if (source.iov_base == iov_[index].iov_base) {
    source.iov_base = memcpy(aside.data(), source.iov_base, source.iov_len);
  }
  const uint32_t type = block.has_compressortype() ? block.compressortype() : CompressionType::LZF;
  return Compressor::Decompress(type, &source, 1, iov_[index].iov_base, BlockSize) < 0 ? EIO : 0;
}

}  // namespace vesk::fs

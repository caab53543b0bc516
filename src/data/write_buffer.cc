/*
 * Gathers adjoining writes of one user to one filelet into a single request, whose bytes are
 * compressed, copied or used in place, and sends it. A buffer comes from a process-wide pool
 * through Allocate, is bound to an owner and a range by Start, and takes clusters in Fill for as
 * long as FlushRequired allows. Seal, FlushWrite and Free then follow in that order. The vectors
 * in sendIOV_ and the block records in writeReq_ describe the same bytes, so they grow and are
 * taken back together. An error met while filling or sending is left with the owner, where it
 * stops later sends.
 */
#include "data/write_buffer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/errors.h"
#include "client/fidmap.h"
#include "client/identity.h"
#include "client/settings.h"
#include "client/shmem.h"
#include "client/tulm_client.h"
#include "client/unknown_outcome.h"
#include "compress/compressor.h"
#include "data/idle_flusher.h"
#include "data/inode_buffers.h"
#include "data/out_of_memory.h"
#include "fileserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// A cluster joins a buffer only while that uses no more than half of its pages and three quarters
// of its vectors, so it always fits.
constexpr size_t kPagesPerBuffer = 2 * ClusterSize / BlockSize;
constexpr size_t MaxSendIov = 64;
// Leaves 16 of the 64 reserved vectors for the cluster that joins last.
constexpr size_t kMaxSendIovBeforeCluster = 48;

constinit Mutex availMtx_;
constinit IntrusiveStack<TulmClntWriteBuffer> avail_ GUARDED_BY(availMtx_);
// Counts the buffers handed out, including one still being constructed, but not those in `avail_`.
// A new buffer is made only when `avail_` is empty, so no more than kMaxWriteBuffersInUse ever
// exist.
constinit int inUse_ GUARDED_BY(availMtx_) = 0;
constinit CondVar bufferFreed_;
// Atomic, so that WritersWaiting can read it without the mutex.
constinit std::atomic<int> writersWaiting_ = 0;

bool IsPrebufEnabled() { return Settings().aggregateWrites && !Settings().flushUnaligned; }

// Older servers know only LZF.
uint8_t CompressorTypeFor(const Inode& inode, const CompressionChoice& compression) {
  // An explicit choice wins over the file's attributes and is not checked against what the servers
  // know.
  if (compression.useInCompressType) return compression.compressorType;
  const uint8_t type = inode.dataAttrs().compressorType;
  const bool usable = inode.client()->useMCProc() && type <= CompressionType::MaxVal;
  return usable ? CompressionType::Canonical(type) : CompressionType::LZF;
}

}  // namespace

WriteRange WriteRange::Take(uint32_t count) {
  // There is one vector per block touched, and vectors are not split here. `count` must therefore
  // end at a block's end or at the range's end; otherwise the tail of the last vector would belong
  // to neither part.
  const size_t numBlocks = calculateNumIovs(off, count);
  const WriteRange front{offsetInPrimary, filelet, off, count, blocks.first(numBlocks)};
  *this = {offsetInPrimary + count, filelet, off + count, length - count,
           blocks.subspan(numBlocks)};
  return front;
}

// ---- Life cycle ----

TulmClntWriteBuffer::TulmClntWriteBuffer()
    : WriteBuffer(kFileWrite), writeReq_(std::make_unique<WriteFileRequest>()) {
  sendIOV_.reserve(MaxSendIov);
}

TulmClntWriteBuffer::~TulmClntWriteBuffer() = default;

TulmClntWriteBuffer* TulmClntWriteBuffer::Allocate(Deadline deadline,
                                                   const std::function<void()>& makeRoom,
                                                   int* err) {
  {
    // The place is counted under the mutex and the buffer constructed after it is released, so the
    // limit holds without allocating under the lock.
    MutexLock lock(availMtx_);
    if (inUse_ >= kMaxWriteBuffersInUse) {
      TRACE(Client, Debug, "Enter throttle for the process's write buffers");
      ++writersWaiting_;
      {
        // Free takes this mutex too, so a `makeRoom` that frees a buffer would deadlock if it were
        // held here.
        MutexUnlock unlock(availMtx_);
        makeRoom();
      }
      bool timedOut = false;
      while (inUse_ >= kMaxWriteBuffersInUse && !timedOut) {
        timedOut = !bufferFreed_.WaitUntil(availMtx_, deadline);
      }
      --writersWaiting_;
      TRACE(Client, Debug, "Exit throttle for the process's write buffers");
      // The count decides, not the time-out: a place that came free just as the deadline passed is
      // still taken.
      if (inUse_ >= kMaxWriteBuffersInUse) {
        *err = ETIMEDOUT;
        return nullptr;
      }
    }
    ++inUse_;
    if (TulmClntWriteBuffer* buffer = avail_.Pop()) return buffer;
  }
  try {
    return new TulmClntWriteBuffer;
  } catch (const std::bad_alloc&) {
    // The place counted above goes back, and one waiter is woken to use it.
    MutexLock lock(availMtx_);
    --inUse_;
    bufferFreed_.Signal();
    *err = ENOMEM;
    return nullptr;
  }
}

bool TulmClntWriteBuffer::WritersWaiting() { return writersWaiting_ > 0; }

void TulmClntWriteBuffer::Free(JNIEnv* /*env*/) {
  MutexLock lock(availMtx_);
  // The buffer is kept for reuse, not destroyed. One place comes free, so one waiter is enough to
  // wake.
  avail_.Push(this);
  --inUse_;
  bufferFreed_.Signal();
}

int TulmClntWriteBuffer::Start(InodeBuffers* owner, const WriteRange& range,
                               const CompressionChoice& compression) {
  Inode& inode = owner->inode();
  writeReq_->Clear();
  // Credentials without a user would read as those of root. The thread's identity is kept after
  // them, since they complete its groups.
  const auto identify = [&] {
    if (int err = inode.client()->AddCredentials(writeReq_->mutable_creds())) return err;
    writer_ = SaveThreadLocalUserInfo();
    return 0;
  };
  if (int err = UnlessOutOfMemory(identify)) {
    DiscardRequest();
    TRACE(Client, Err,
          "CreateNewBuffer: table: %s, failed to add credentials, rc %lld for fid %llu.%llu.%llu",
          inode.name(), err, FID_ARGS(range.filelet));
    return err;
  }
  TRACE(Client, Debug, "CreateNewBuffer: table: %s, added credentials for user %lld", inode.name(),
        writeReq_->creds().uid());
  writeReq_->set_compressortype(CompressorTypeFor(inode, compression));

  // Reached only once the credentials are in, so after a failure these fields still describe the
  // previous use. The totals, vectors and staged length are not cleared here; Seal and Reset must
  // have left them empty.
  owner_ = owner;
  inode_ = InodeRef(inode);
  filelet_ = range.filelet;
  offsetInPrimary_ = range.offsetInPrimary;
  offsetInFid_ = range.off;
  count_ = 0;
  return 0;
}

// A message in which memory has run out can be destroyed, but not cleared and used again.
void TulmClntWriteBuffer::DiscardRequest() { WriteFileRequest().Swap(writeReq_.get()); }

// The range stays, since the owner has yet to find out who waits for it.
void TulmClntWriteBuffer::Reset(bool releaseShmPages) {
  // Shared pages that a send did not release must be abandoned before the list is cut to nothing,
  // or there would be none left to abandon.
  if (!releaseShmPages) compressIOV_.AbandonIfShared();
  compressIOV_.Trim(0);
  directPages_ = false;
  ctotal_ = wirelen_ = 0;
  sendIOV_.clear();
}

// ---- Filling ----

bool TulmClntWriteBuffer::FlushRequired(const WriteRange& next) const {
  const uint32_t len = next.GetClusterLenToAdd();
  TRACE(Client, Debug,
        "*>WBUF FlushRequired: File %s, offsetInPrimary %lld len %lld fid %llu.%llu.%llu off %lld",
        inode_->name(), next.offsetInPrimary, len, FID_ARGS(next.filelet), next.off);
  const char* reason = nullptr;
  const currentUserInfo* caller = ThreadLocalUserInfo();
  // Two absent identities match, as do two equal ones. Bytes of different writers may not share a
  // request, because it is sent under one set of credentials.
  if (caller != nullptr ? writer_ != *caller : writer_.has_value()) {
    reason = "FlushRequired: another user's write, flush";
  } else if (next.filelet != filelet_) {
    reason = "FlushRequired: fids don't match, flush";
  } else if (next.offsetInPrimary != endPos() + 1) {
    reason = "FlushRequired: req not contigous, flush";
  } else if (prebuflen_ == 0 && OffsetInLastBlock(next.off) != 0) {
    return true;  // The request ends within a block.
  } else if (wirelen_ > ClusterSize || ctotal_ > ClusterSize) {
    // With at most ClusterSize of the pages used, a further cluster still fits into the 2 *
    // ClusterSize that a buffer takes.
    reason = "FlushRequired: wirelen > 64k";
  } else if (sendIOV_.size() + (prebuflen_ > 0 ? 1 : 0) > kMaxSendIovBeforeCluster) {
    // Staged bytes will need a vector of their own. With 47 vectors and a staged block the sum is
    // 48 and the cluster may join; with 48 and a staged block it is 49 and the buffer is flushed.
    reason = "FlusherRequired: nsediov reached maximum";
  } else if (len + prebuflen_ + count_ > MaxWriteRequestLen) {
    reason = "FlushRequired: larger write";
  }
  if (reason != nullptr) TRACE(Client, Debug, "%s", reason);
  return reason != nullptr;
}

// Returns true when the buffer should be sent now; whatever is left in `rest` then needs another
// buffer. The first cluster is taken without a check, so the buffer must be freshly started for
// this range or FlushRequired must have returned false for it.
bool TulmClntWriteBuffer::Fill(WriteRange* rest, const WriteOptions& options) {
  const bool staging = IsPrebufEnabled() && !options.flushInline;
  do {
    const WriteRange cluster = rest->Take(rest->GetClusterLenToAdd());
    if (staging) {
      AddOrStage(cluster, options.compression);
    } else {
      AddCluster(cluster, options.compression, /*isDirectWrite=*/options.flushInline);
    }
    // With bytes staged, the rest of their block is worth waiting for.
    if (rest->length == 0) {
      // Exactly ClusterSize on the wire is not yet enough to send.
      return prebuflen_ == 0 && (wirelen_ > ClusterSize || !Settings().aggregateWrites);
    }
  } while (!FlushRequired(*rest));
  return true;
}

void TulmClntWriteBuffer::AddOrStage(WriteRange cluster, const CompressionChoice& compression) {
  // For a cluster at offset BlockSize - 100 with 2 * BlockSize + 300 bytes, the first 100 are
  // staged and complete their block, the next two blocks are added directly, and the last 200 stay
  // staged. Each cut falls on a block's end, as Take needs.
  if (OffsetInLastBlock(cluster.off) != 0) {
    CopyIntoPrebuf(cluster.Take(LengthWithin(BlockSize, cluster.off, cluster.length)), compression);
  }
  // A single whole block is not more than BlockSize, so it is staged as well, and moves on at once
  // because it is complete.
  if (cluster.length > BlockSize) {
    AddCluster(cluster.Take(cluster.length - cluster.length % BlockSize), compression,
               /*isDirectWrite=*/false);
  }
  if (cluster.length > 0) CopyIntoPrebuf(cluster, compression);
}

// `bytes` lie in one block. When they complete it, it moves on into the request.
void TulmClntWriteBuffer::CopyIntoPrebuf(const WriteRange& bytes,
                                         const CompressionChoice& compression) {
  TRACE(Client, Debug, "--- Enter CopyIntoPrebuf --- %lu %d", bytes.offsetInPrimary, bytes.length);
  // The choice made for the first staged bytes holds for the whole block, even if later writes
  // complete it.
  if (prebuflen_ == 0) prebufCompression_ = compression;
  // Bytes are staged at their offset within the block, so a block begun in the middle leaves the
  // front of `prebuf_` unused.
  memcpy(&prebuf_[OffsetInLastBlock(bytes.off)], bytes.blocks[0].iov_base, bytes.length);
  prebuflen_ += bytes.length;
  if (OffsetInLastBlock(bytes.off + bytes.length) == 0) AddPrebufToCluster();
}

void TulmClntWriteBuffer::AddPrebufToCluster() {
  TRACE(Client, Debug, "--- Enter %s --- %llu.%llu.%llu", "AddPrebufToCluster", FID_ARGS(filelet_));
  // Staged bytes are not part of `count_` until AddCluster adds them. They therefore start at
  // `offsetInFid_ + count_`, which is also how their place in `prebuf_` is found again.
  const uint32_t length = std::exchange(prebuflen_, 0);
  // Counted from its cluster's start, the block lies too low to be compressed.
  const uint64_t off = (offsetInFid_ + count_) % ClusterSize;
  const iovec staged{&prebuf_[OffsetInLastBlock(off)], length};
  AddCluster({offsetInPrimary_ + count_, filelet_, off, length, {&staged, 1}}, prebufCompression_,
             /*isDirectWrite=*/false);
}

void TulmClntWriteBuffer::AddCluster(const WriteRange& cluster,
                                     const CompressionChoice& compression, bool isDirectWrite) {
  TRACE(
      Client, Debug,
      "*>WBUF Enter AddCluster: File %s, offsetInPrimary %lld len %lld fid %llu.%llu.%llu off %lld",
      inode_->name(), cluster.offsetInPrimary, cluster.length, FID_ARGS(filelet_), cluster.off);
  const bool fileCompresses = inode_->dataAttrs().canCompress;
  if (count_ == 0 && isDirectWrite && !fileCompresses && !Settings().confFastLocalDirectIO) {
    TRACE(Client, Debug,
          "AddCluster: Using the direct write pages for file %s fid %llu.%llu.%llu off %lld",
          inode_->name(), FID_ARGS(filelet_), cluster.off);
    // Decided by the first cluster and kept until Reset, so one request never mixes the caller's
    // pages with copies. The vectors then point into the caller's memory, which has to stay valid
    // until the send is over.
    directPages_ = true;
  }
  count_ += cluster.length;
  const bool wanted = compression.useInCompressType ? compression.canCompress : fileCompresses;
  // Blocks below PrimaryFileSizeMax are sent plain, whatever was chosen.
  const bool tryCompress = wanted && cluster.off >= PrimaryFileSizeMax;
  const bool markFailed = compression.useInCompressType && compression.markCompressFailed;
  if (int err = UnlessOutOfMemory([&] { return AddBlocks(cluster, tryCompress, markFailed); })) {
    return owner_->SetWriteError(err);  // Which keeps the buffer from being sent.
  }
  TRACE(
      Client, Debug,
      "*>WBUF Exit AddCluster: File %s, offsetInPrimary %lld len %lld fid %llu.%llu.%llu off %lld "
      "wirelen %lld, niov %lld",
      inode_->name(), cluster.offsetInPrimary, cluster.length, FID_ARGS(filelet_), cluster.off,
      wirelen_, sendIOV_.size());
}

int TulmClntWriteBuffer::AddBlocks(const WriteRange& cluster, bool tryCompress, bool markFailed) {
  // All pages are taken at once, for the first cluster that needs them; later clusters find the
  // list filled.
  if (!directPages_ && compressIOV_.empty() &&
      !compressIOV_.Take(kPagesPerBuffer, PageSource::kSharedIfFree)) {
    return ENOMEM;
  }
  if (tryCompress && TryAddCompressed(cluster, markFailed)) return 0;
  uint64_t off = cluster.off;
  for (const iovec& block : cluster.blocks) {
    // The mark is set both when compression was tried here and gave up, and when the caller says
    // that it had failed before.
    AddPlainBlock(block, off, tryCompress || markFailed);
    off += block.iov_len;
  }
  return 0;
}

// Adds the cluster with each of its whole blocks compressed, or nothing at all.
bool TulmClntWriteBuffer::TryAddCompressed(const WriteRange& cluster, bool markFailed) {
  // These four values are all that is needed to take the cluster back. Bytes already written to
  // the pages beyond the old `ctotal_` are simply overwritten by the next blocks.
  const size_t numVectors = sendIOV_.size();
  const int numRecords = writeReq_->blockinfo_size();
  const uint32_t wirelen = wirelen_;
  const uint32_t ctotal = ctotal_;

  uint64_t off = cluster.off;
  for (const iovec& block : cluster.blocks) {
    if (block.iov_len != BlockSize) {
      // A partial block does not spoil the cluster: it goes in plain among the compressed ones.
      AddPlainBlock(block, off, markFailed);
    } else if (!AddCompressedBlock(block, numVectors)) {
      sendIOV_.resize(numVectors);
      while (writeReq_->blockinfo_size() > numRecords) writeReq_->mutable_blockinfo()->RemoveLast();
      wirelen_ = wirelen;
      ctotal_ = ctotal;
      return false;
    }
    off += block.iov_len;
  }
  return true;
}

// Compressed blocks lie back to back, and one may reach into the next page. The vectors before
// `firstOfCluster` are left as they are, so that the cluster can be taken back.
bool TulmClntWriteBuffer::AddCompressedBlock(const iovec& block, size_t firstOfCluster) {
  const size_t page = ctotal_ / BlockSize;
  // Also the way out when the caller's pages are in use and none were taken: the cluster is then
  // added plain.
  if (page >= compressIOV_.size()) return false;
  const auto room =
      compressIOV_.vectors().subspan(page, std::min<size_t>(2, compressIOV_.size() - page));
  uint16_t length = 0;
  uint32_t crc = 0;
  if (TulmClient::Compress(writeReq_->compressortype(), {BaseOf(block), block.iov_len}, room,
                           ctotal_ % BlockSize, &length, &crc) != 0) {
    // Nothing has been recorded for this block yet, so the caller has only the earlier blocks to
    // undo.
    return false;
  }

  WriteRequestBlockInfo* record = writeReq_->add_blockinfo();
  record->set_iscompressed(true);
  record->set_length(length);
  record->set_crc(crc);
  wirelen_ += length;
  // With `ctotal_` 100 bytes short of a page's end and a length of 300, the loop makes pieces of
  // 100 and 200 bytes.
  for (const uint32_t end = ctotal_ + length; ctotal_ < end;) {
    const iovec bytes{compressIOV_[ctotal_ / BlockSize] + ctotal_ % BlockSize,
                      LengthWithin(BlockSize, ctotal_, end - ctotal_)};
    iovec* last = sendIOV_.size() > firstOfCluster ? &sendIOV_.back() : nullptr;
    // Pieces that adjoin in memory share a vector, which saves room under the limit in
    // FlushRequired. The record still names each piece separately.
    if (last != nullptr && BaseOf(*last) + last->iov_len == bytes.iov_base) {
      last->iov_len += bytes.iov_len;
    } else {
      sendIOV_.push_back(bytes);
    }
    NameSharedBytes(bytes, record);
    ctotal_ += bytes.iov_len;
  }
  return true;
}

// A plain block starts a page.
void TulmClntWriteBuffer::AddPlainBlock(const iovec& block, uint64_t off, bool compressFailed) {
  // Rounds up to the next unused page: `ctotal_` of 2 * BlockSize gives page 2, and one byte more
  // gives page 3.
  const size_t page = calculateNumIovs(0, ctotal_);
  iovec bytes = block;
  if (!directPages_) {
    VESK_CHECK(page < compressIOV_.size());
    // memcpy returns its destination, so the vector now points at the copy and the checksum below
    // covers the bytes that are sent.
    bytes.iov_base = memcpy(compressIOV_[page], block.iov_base, block.iov_len);
  }

  WriteRequestBlockInfo* record = writeReq_->add_blockinfo();
  record->set_iscompressed(false);
  if (compressFailed) record->set_compressfailed(true);
  record->set_length(bytes.iov_len);
  record->set_crc(XorCrc32::ComputeUnalign(bytes.iov_base, off, bytes.iov_len));
  NameSharedBytes(bytes, record);
  sendIOV_.push_back(bytes);
  // `ctotal_` is a place in the pages and includes the gap skipped to reach a new one; `wirelen_`
  // counts only bytes sent. From 2 * BlockSize + 1, a block of 100 bytes moves `ctotal_` to 3 *
  // BlockSize + 100 but adds 100 to `wirelen_`.
  ctotal_ = page * BlockSize + bytes.iov_len;
  wirelen_ += bytes.iov_len;
}

void TulmClntWriteBuffer::NameSharedBytes(const iovec& bytes, WriteRequestBlockInfo* record) const {
  if (!compressIOV_.shared()) return;
  ShmIovec* place = record->add_shmiov();
  // An offset into the shared region is given, since an address holds only within this process's
  // mapping.
  place->set_base(shmem().GetShmOff(bytes.iov_base));
  place->set_len(bytes.iov_len);
}

// ---- Sending ----

void TulmClntWriteBuffer::Seal() {
  // Must come first: the staged bytes still change `count_` and `ctotal_`, from which the lines
  // below are worked out.
  if (prebuflen_ > 0) AddPrebufToCluster();
  compressIOV_.Trim(calculateNumIovs(0, ctotal_));
  writeReq_->set_offset(offsetInFid_);
  writeReq_->set_count(count_);
}

int TulmClntWriteBuffer::FlushWrite(JNIEnv** /*env*/) {
  bool releaseShm = true;
  const int err = UnlessOutOfMemory([&] { return FlushWriteBuffer(&releaseShm); });
  if (err != 0) {
    TRACE(Client, Err,
          "FlushWrite failed: File %s, error: %s(%lld), pfid %llu.%llu.%llu, off %lld, fid "
          "%llu.%llu.%llu",
          inode_->name(), STRERROR(err), err, FID_ARGS(inode_->primaryFid()), offsetInPrimary_,
          FID_ARGS(filelet_));
    // The owner keeps the error, so FlushWriteBuffer returns it for the owner's other buffers
    // without sending them.
    owner_->SetWriteError(err);
    DiscardRequest();
  }
  Reset(releaseShm);

  // Fetched while `inode_` is still set, because the client is reached through it and the
  // reference is dropped before the flusher is told.
  IdleFlusherList& flusher = inode_->client()->idleFlusherList();
  owner_->MarkBufferClean(this);
  inode_.reset();
  flusher.BufferFinished();
  return err;
}

// A stale fid is looked up afresh, once. A failure after a try that may have written the bytes
// without a reply, to the stale fid or the fresh one, leaves the write's outcome not known.
int TulmClntWriteBuffer::FlushWriteBuffer(bool* releaseShm) {
  // Whoever sends the buffer, each call acts as its writer, whose bytes it is; a server refuses
  // them if the writer's right to act as that user has gone since.
  const ScopedIdentity asWriter(IdentityOf(writeReq_->creds()));

  // Also catches a failure to add blocks to this very buffer, whose request would lack bytes that
  // `count_` includes.
  if (int err = owner_->writeError()) return err;
  bool mayHaveRun = false;
  const int err = [&] {
    if (int err = SendRequest(releaseShm, &mayHaveRun); err != ESTALE) return err;
    TulmClient* client = inode_->client();
    client->fidmap().ClearEntryForOffset(*inode_, offsetInPrimary_);
    // Writes the fresh fid into `filelet_`, from which the second SendRequest fills the request
    // again.
    if (int err = client->GetFidForOffset(*inode_, offsetInPrimary_, /*create=*/true, &filelet_)) {
      return err;
    }
    // Another of the owner's buffers may have failed during the lookup.
    if (int err = owner_->writeError()) return err;
    return SendRequest(releaseShm, &mayHaveRun);
  }();
  return OutcomeOnceTried(err, mayHaveRun);
}

int TulmClntWriteBuffer::SendRequest(bool* releaseShm, bool* mayHaveRun) {
  const auto trace = [this](const char* stage) {
    TRACE(
        Client, Debug,
        "FlushWrite %s: File: %s, %lld, len: %lld, fid: %llu.%llu.%llu, off: %lld, wirelen: %lld, "
        "niov %lld",
        stage, inode_->name(), offsetInPrimary_, count_, FID_ARGS(filelet_), offsetInFid_, wirelen_,
        sendIOV_.size());
  };
  trace("begin");
  // Set for each send and not in Seal, since the fid may have changed between two tries.
  filelet_.CopyTo(writeReq_->mutable_fid());
  bool release = true;
  const int err = inode_->client()->DoWriteRPC(*inode_, writeReq_.get(), compressIOV_.shared(),
                                               sendIOV_, offsetInPrimary_, &release, mayHaveRun);
  // Only ever cleared: if the first try kept the pages and the second released them, they still
  // count as kept.
  if (!release) *releaseShm = false;
  if (err == 0) trace("done");
  return std::abs(err);
}

}  // namespace vesk::fs

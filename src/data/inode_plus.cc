// A stream's life: setting up, admitting operations, closing.

#include "data/inode_plus.h"

#include <cerrno>
#include <utility>

#include "client/tulm_client.h"
#include "data/blocks.h"
#include "data/page_cache.h"
#include "data/read_ahead.h"
#include "data/unit_gate.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// A file up to this size is not worth reading ahead in.
constexpr uint64_t kSmallFileSize = 8 << 20;

constexpr FillSizes kWithReadAhead{.READ_SIZE = 64 << 10, .RA_SIZE = 256 << 10, .NUM_RA = 2};
constexpr FillSizes kWithoutReadAhead{.READ_SIZE = 512 << 10, .RA_SIZE = 512 << 10, .NUM_RA = 1};

constexpr int kReadAheadPages = 160;
constexpr int kFuseReadAheadPages = 256;
// One fill, which need not be aligned.
constexpr int kSingleFillPages = kWithoutReadAhead.READ_SIZE / BlockSize + 1;

}  // namespace

// The first members read from `inode` before inode_ takes it over, which relies on inode_ being
// declared after them.
InodePlus::InodePlus(InodeRef inode, hdfsStreamType type, const FuseCallbacks& callbacks)
    : client_(inode->client()),
      primaryFid_(inode->primaryFid()),
      chunksz_(inode->chunkSize()),
      fuse_(callbacks),
      inode_(std::move(inode)),
      io_type_(type),
      units_(std::make_shared<UnitGate>(this)) {}

// After an explicit close this finds no inode and does nothing more.
InodePlus::~InodePlus() { closeFile(/*flush=*/false); }

void InodePlus::populateCreds() {
  // The first identity saved stays; later calls change nothing.
  if (!user_) user_ = SaveThreadLocalUserInfo();
}

// ---- The cache ----

bool InodePlus::WantsReadAhead() const {
  // A read-write stream qualifies at any size, a reading one only above 8 MiB, and a write-only
  // one not at all.
  return io_type_ == READ_WRITE_STREAM || (CanRead(io_type_) && fileSize() > kSmallFileSize);
}

void InodePlus::SetReadAhead(bool enabled) {
  TRACE(LibHdfsApiSupport, Debug, "Read ahead is %s for %u.%u.%u",
        enabled ? "enabled" : "not enabled", FID_ARGS(primaryFid_));
  raEnabled_ = enabled;
  // Switched together with raEnabled_, so the fill sizes match the mode; createRACache checks the
  // cache against them.
  sizes_ = enabled ? kWithReadAhead : kWithoutReadAhead;
}

int InodePlus::getCacheSize() {
  SetReadAhead(WantsReadAhead());
  if (!raEnabled_) return kSingleFillPages;
  MutexLock lock(streamMtx_);
  pageDetector_.Prime();
  return kReadAheadPages;
}

int InodePlus::fuseCacheSize(uint64_t fuseChunkSize) {
  if (skipCache_) return 0;
  // Taken before the stream's type and size are looked at, so a small file can hold a session
  // without reading ahead. The caller learns of it from tookRASession().
  tookRASession_ = raSessions().canReadAhead();
  SetReadAhead(tookRASession_ && WantsReadAhead());
  if (!raEnabled_) return kSingleFillPages;
  const bool holdsTwoChunks = chunksz_ != 0 && chunksz_ <= fuseChunkSize;
  // A chunk of 256 blocks gives 513 pages. An unknown or larger chunk size gets the fixed number.
  return holdsTwoChunks ? static_cast<int>(2 * chunksz_ / BlockSize + 1) : kFuseReadAheadPages;
}

int InodePlus::createRACache(hdfsStreamType type, int pages) {
  if (!CanRead(type)) {
    raEnabled_ = false;
    return 0;
  }
  // An existing cache is kept, and `pages` is then ignored.
  if (pageCache_ == nullptr) pageCache_ = std::make_unique<PageCache>(*inode_, pages);
  // The cache must hold at least one whole fill; a smaller one is dropped, and the stream reads
  // directly.
  if (pageCache_->numPages() >= sizes_.READ_SIZE / BlockSize) return 0;
  pageCache_.reset();
  return -1;
}

// ---- The position ----

uint64_t InodePlus::getPos() {
  // The position guards itself: a tell does not wait for a read in progress, and answers where the
  // stream stood before it, or after it once it has ended.
  return position_.get();
}

void InodePlus::seek(uint64_t position) {
  MutexLock lock(streamMtx_);
  position_.set(position);
}

// ---- Admission and closing ----

bool InodePlus::ReadWriteAllowed() const {
  // Tested first, because a closed stream may no longer have an inode to ask.
  if (exiting_) {
    TRACE(LibHdfsApiSupport, Err, "File %s is closed, cannot perform op ",
          inode_ ? inode_->name() : primaryFid_.ToString());
    return false;
  }
  if (!inode_->valid()) {
    TRACE(LibHdfsApiSupport, Err, "File %s doesn't have valid inode, cannot perform op ",
          inode_->name());
    return false;
  }
  return true;
}

InodePlus::Operation::Operation(InodePlus* stream) {
  // The check and the count share one hold of the lock, so closeFile either sees this operation or
  // has already made it fail.
  MutexLock lock(stream->raLock_);
  if (stream->ReadWriteAllowed()) {
    ++stream->rwInProgress_;
    stream_ = stream;
  } else {
    error_ = EBADF;
  }
}

InodePlus::Operation::~Operation() {
  if (!refused()) {
    MutexLock lock(stream_->raLock_);
    if (--stream_->rwInProgress_ == 0 && stream_->exiting_) stream_->exitCond_.SignalAll();
  }
  // Set after the lock is released, so that unlocking cannot overwrite it.
  if (error_ != 0) errno = error_;
}

// Bars new operations, then waits for running ones, then for the units, and only then takes the
// inode away, since all of them may use it.
int InodePlus::closeFile(bool flush) {
  MutexLock lock(raLock_);
  exiting_ = true;
  while (rwInProgress_ > 0) exitCond_.Wait(raLock_);
  lock.Unlock();
  units_->Close();  // No operation is left to queue a unit.
  lock.Lock();
  // Detached under the lock, so of two concurrent closes one gets the inode and the other returns
  // 0.
  InodeRef inode = InodeRef::Adopt(inode_.Detach());
  lock.Unlock();

  if (!inode) return 0;
  // Loans point to pages, so they go before the cache, and the cache goes before the inode it was
  // built on.
  DropLoans();
  pageCache_.reset();
  return client_->Close(std::move(inode), flush);
}

}  // namespace vesk::fs

#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "client/fid.h"
#include "client/identity.h"
#include "client/inode.h"
#include "data/access_pattern.h"
#include "data/stream_position.h"

namespace vesk::fs {

class Page;
class PageCache;
class TulmClient;
struct ReadOutcome;

// Bit 0: the stream reads. Bit 1: it writes.
enum hdfsStreamType {
  UNINITIALIZED = 0,
  INPUT_STREAM = 1,
  OUTPUT_STREAM = 2,
  READ_WRITE_STREAM = 3
};

constexpr bool CanRead(hdfsStreamType type) { return (type & INPUT_STREAM) != 0; }
constexpr bool CanWrite(hdfsStreamType type) { return (type & OUTPUT_STREAM) != 0; }

// What a read-ahead thread calls before and after it fills pages of a FUSE stream.
struct FuseCallbacks {
  void (*RAFuseLockCb)(uint64_t) = nullptr;
  void (*RAFuseUnlockCb)(uint64_t) = nullptr;
  uint64_t fuseCbArg = 0;
};

// An open file of the C and FUSE interfaces: a position, and a private cache of pages that is
// filled on demand and ahead of sequential reads. Writes go to the inode's buffers, which all the
// streams of a file share.
//
//   auto stream = std::make_unique<InodePlus>(std::move(inode), INPUT_STREAM);
//   stream->populateCreds();
//   if (stream->createRACache(INPUT_STREAM, stream->getCacheSize()) != 0) ...
//
// One thread sets a stream up; after that any number may use it. Reads and writes return a count
// of bytes, or -1 with a positive errno, which is EBADF once the stream is closing or its file has
// been removed. `streamMtx_` comes before the cache's lock and before `raLock_`, which are not held
// together.
class InodePlus {
 public:
  explicit InodePlus(InodeRef inode, hdfsStreamType type = UNINITIALIZED,
                     const FuseCallbacks& callbacks = {});
  InodePlus(const InodePlus&) = delete;
  InodePlus& operator=(const InodePlus&) = delete;
  // Closes a stream that is still open, without a flush.
  ~InodePlus();

  // ---- Setting up and closing (inode_plus.cc) ----

  hdfsStreamType type() const { return io_type_; }
  void setType(hdfsStreamType type) { io_type_ = type; }
  void setSkipCache(bool skipCache) { skipCache_ = skipCache; }
  void setFlushInline(bool flushInline) { flushInline_ = flushInline; }

  // The cache is filled as the user whom the calling thread acts for now; else as the process user.
  void populateCreds();

  // These decide on read-ahead from the stream's type and the file's size, and return the number of
  // pages for the cache. The FUSE form returns 0 for a stream that skips the cache, and for any
  // other takes a session of raSessions() if one is free; giving it back is up to the caller.
  int getCacheSize();
  int fuseCacheSize(uint64_t fuseChunkSize);
  bool tookRASession() const { return tookRASession_; }

  // Returns 0, or -1 when too few pages can be had. A stream without a cache reads directly.
  [[nodiscard]] int createRACache(hdfsStreamType type, int pages);

  // Refuses new operations, waits for the running ones and for the read-ahead units that are
  // fetching, and closes the file. A unit that has yet to fetch (queued, or inside RAFuseLockCb)
  // holds no part of the stream: it fetches nothing, and calls RAFuseUnlockCb if it has called
  // RAFuseLockCb, after the close. So a close may come from inside those callbacks, and a thread
  // may close while it holds what they wait for. Returns 0 or the error of the close.
  int closeFile(bool flush) EXCLUDES(raLock_);

  // ---- State. What leads to the inode is good until the close. ----

  Inode* inode() const { return inode_.get(); }
  TulmClient* client() const { return client_; }
  const Fid& primaryFid() const { return primaryFid_; }
  uint64_t chunksz() const { return chunksz_; }
  uint64_t fileSize() const { return inode_->fileSize(); }
  // No stream trusts what it has cached from `offset` on.
  void incrVersion(uint64_t offset) { inode_->IncrementVersion(offset); }

  bool skipCache() const { return skipCache_; }
  bool flushInline() const { return flushInline_; }

  // A tell answers at once; a seek waits for a running `read`.
  uint64_t getPos();
  void seek(uint64_t position) EXCLUDES(streamMtx_);
  void seekToEof() { seek(fileSize()); }

  // What the reads have returned, and how much of that came through shared memory.
  uint64_t totalBytesRead() const { return totalBytesRead_; }
  uint64_t localBytesRead() const { return localBytesRead_; }

  // ---- Reading into a buffer (stream_reads.cc). Fewer bytes than asked mean the file's end. ----

  // Through the cache, with read-ahead, at the stream's position, which they leave behind the bytes
  // read. `readNext` starts where the position is; `read` sets it to `position` first.
  int readNext(void* buffer, int len) EXCLUDES(streamMtx_);
  int read(void* buffer, uint64_t position, int len) EXCLUDES(streamMtx_);
  // Through the cache, in parallel with other reads.
  int readll(void* buffer, uint64_t position, int len);
  // From the servers.
  int pread(void* buffer, uint64_t position, int len);

  // ---- Reading without a copy (stream_reads.cc) ----

  // These lend `*count` pages, and `iov[i]` is the data in `pages[i]`. Both arrays need room for
  // calculateNumIovs(position, len) entries. Without a byte to return they lend nothing. The stream
  // keeps a note of each loan until it is given back or the stream closes, when the pages go.
  int readv(uint64_t position, int len, iovec* iov, int* count, Page** pages) EXCLUDES(streamMtx_);
  int readvll(uint64_t position, int len, iovec* iov, int* count, Page** pages);
  int preadvll(uint64_t position, int len, iovec* iov, int* count, Page** pages);
  // Takes back the pages of one loan of any of the three, as they were lent: `pages` must be the
  // list of a loan not yet given back, with its `count` pages. Clears their slots and returns 0; or
  // returns EINVAL and takes nothing back. The list is read only once its address and count match
  // a loan, so a count too large reads nothing past it.
  [[nodiscard]] int releasePages(Page** pages, int count) EXCLUDES(loansMtx_);

  // ---- Read-ahead for FUSE (stream_cache.cc) ----

  // Precedes a read. Returns whether that read had better bypass the cache.
  bool updateReadAhead(uint64_t offset, int len) EXCLUDES(raLock_);
  void readFinished(uint64_t offset, int len) EXCLUDES(raLock_);
  // Queues the whole units of `rasize` bytes from `start` to `end`, inclusive. Does nothing on a
  // stream that is closing or does not read ahead.
  void readAhead(uint64_t start, uint64_t end, uint32_t rasize) EXCLUDES(raLock_);

  // ---- Writing (stream_writes.cc) ----

  // With `pwrite` these write at `position`; else at the stream's position, which they advance
  // (see StreamPosition for writes on several threads, and for a write that fails).
  int write(bool pwrite, const void* buffer, uint64_t position, int len);
  int writev(bool pwrite, std::span<const iovec> iov, uint64_t position, int len);
  // Waits until all of the file's buffered writes are on the servers. Returns 0 or an error code.
  [[nodiscard]] int flushBuffers();

 private:
  // One running operation, which a close waits for. It sets errno last of all.
  class Operation {
   public:
    explicit Operation(InodePlus* stream);
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation();

    bool refused() const { return stream_ == nullptr; }
    // Turns a count or a negated error into a count, or into -1 with errno set as the scope ends.
    int Finish(int result) {
      if (result < 0) error_ = -result;
      return result < 0 ? -1 : result;
    }

   private:
    InodePlus* stream_ = nullptr;
    int error_ = 0;
  };
  struct Loan;
  class UnitGate;

  bool ReadWriteAllowed() const REQUIRES(raLock_);
  bool WantsReadAhead() const;
  void SetReadAhead(bool enabled);

  int CopyFromCache(uint8_t* buffer, uint64_t position, int len, bool triggerRA);
  int CopyFromServers(uint8_t* buffer, uint64_t position, int len);
  int LendFromCache(uint64_t position, int len, bool triggerRA, Loan* loan);
  int LendFromServers(uint64_t position, int len, Loan* loan);
  int CloseLoan(int result, const Loan& loan) EXCLUDES(loansMtx_);
  void dropPages(std::span<Page* const> pages);
  void DropLoans() EXCLUDES(loansMtx_);
  void CountRead(uint64_t bytes, uint64_t localBytes);

  Page* refillPage(uint64_t position, uint64_t endpos, bool triggerRA);
  Page* getDataIntoCache(uint64_t position, uint32_t size);
  void readPages(std::span<Page* const> pages, bool keepFirst);
  int FetchPages(std::span<Page* const> pages, ReadOutcome* outcome);
  void updateReadAhead(uint64_t position) REQUIRES(streamMtx_);
  void QueueUnits(uint64_t start, uint64_t units, uint32_t rasize) EXCLUDES(raLock_);
  static void FillUnit(UnitGate& gate, const FuseCallbacks& fuse, uint64_t position,
                       uint32_t length, std::span<Page* const> taken);

  int ReadAtPosition(void* buffer, int len) REQUIRES(streamMtx_);
  int WriteSlice(std::span<const iovec> iov, uint64_t position, int len);

  TulmClient* const client_;
  const Fid primaryFid_;
  const uint64_t chunksz_;
  const FuseCallbacks fuse_;

  // Fixed from the first read or write until the close.
  InodeRef inode_;
  hdfsStreamType io_type_;
  bool flushInline_ = false;
  bool raEnabled_ = false;
  bool tookRASession_ = false;
  FillSizes sizes_;
  std::optional<currentUserInfo> user_;
  std::unique_ptr<PageCache> pageCache_;
  // Shared with the read-ahead units, which may outlive the stream.
  const std::shared_ptr<UnitGate> units_;

  std::atomic<bool> skipCache_ = false;
  std::atomic<uint64_t> totalBytesRead_ = 0;
  std::atomic<uint64_t> localBytesRead_ = 0;

  // Comes before the cache's lock.
  Mutex loansMtx_;
  // The list that a loan went into, and its pages.
  struct LentPages {
    Page* const* list = nullptr;
    std::vector<Page*> pages;
  };
  // The loans, the first `numLoans_` of them; the ones past those are kept for the next loans, so
  // that a lending read allocates nothing once as many have been out at once. As many as the reads
  // that the caller has yet to give back.
  std::vector<LentPages> loans_ GUARDED_BY(loansMtx_);
  size_t numLoans_ GUARDED_BY(loansMtx_) = 0;

  Mutex streamMtx_;  // Held through `read` and `readv`, and to set the position.
  StreamPosition position_;
  PageDetector pageDetector_ GUARDED_BY(streamMtx_);

  mutable Mutex raLock_;
  CondVar exitCond_;  // An operation of a closing stream has ended.
  bool exiting_ GUARDED_BY(raLock_) = false;
  int rwInProgress_ GUARDED_BY(raLock_) = 0;
  int pagesInUse_ GUARDED_BY(raLock_) = 0;
  WindowDetector windowDetector_ GUARDED_BY(raLock_);
};

}  // namespace vesk::fs

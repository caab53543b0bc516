// How a stream fills its cache: on demand, and ahead of its reads.

#include <algorithm>
#include <utility>
#include <vector>

#include "client/tulm_client.h"
#include "data/file_io.h"
#include "data/inode_buffers.h"
#include "data/inode_plus.h"
#include "data/out_of_memory.h"
#include "data/page_cache.h"
#include "data/read_ahead.h"
#include "data/unit_gate.h"
#include "trace/trace.h"

namespace vesk::fs {

// The page of `position`, held, for a read that ends at `endpos`. Null when the cache has none to
// give.
Page* InodePlus::refillPage(uint64_t position, uint64_t endpos, bool triggerRA) {
  if (pageCache_ == nullptr) return nullptr;
  if (triggerRA) {
    streamMtx_.AssertHeld();
    updateReadAhead(position);
  }
  const uint64_t size = triggerRA ? sizes_.READ_SIZE : sizes_.RA_SIZE;
  return getDataIntoCache(position, std::min(size, endpos - position + 1));
}

Page* InodePlus::getDataIntoCache(uint64_t position, uint32_t size) {
  PageCache::Pages toFill;
  if (Page* page = pageCache_->lookup(position, size, &toFill)) return page;
  if (toFill.empty()) return nullptr;
  readPages(toFill, /*keepFirst=*/true);
  return toFill.front();
}

void InodePlus::readPages(std::span<Page* const> pages, bool keepFirst) {
  // A write that the fill's flush misses has yet to raise the version.
  const uint64_t version = inode_->version();
  ReadOutcome outcome;
  const int bytesRead = UnlessOutOfMemory([&] { return FetchPages(pages, &outcome); }, -ENOMEM);
  if (bytesRead < 0) {
    TRACE(ReadAhead, Err, "StartOff %llu readSize %llu error %lld",
          pages.front()->pageId() * BlockSize, pages.size() * BlockSize, bytesRead);
  }
  const bool local = std::cmp_equal(outcome.localBytesRead, bytesRead);
  pageCache_->EndFill(pages, {bytesRead, local, version}, keepFirst);
}

// Returns the bytes read, or the negated error.
int InodePlus::FetchPages(std::span<Page* const> pages, ReadOutcome* outcome) {
  const ScopedIdentity asOpener(user_);
  const uint64_t startOff = pages.front()->pageId() * BlockSize;
  const auto readSize = static_cast<uint32_t>(pages.size() * BlockSize);
  std::vector<iovec> iov;
  iov.reserve(pages.size());
  for (const Page* page : pages) iov.push_back({page->base(), BlockSize});

  if (auto* buffers = inode_->writesIfAny<InodeBuffers>()) {
    buffers->CheckIfReadOverlapsWrite(startOff, startOff + readSize - 1);
  }
  return client_->ReadRPC({.inode = inode_.get(),
                           .startOff = startOff,
                           .reqLength = readSize,
                           .intendReadTillOffset = startOff + readSize,
                           .iov = iov},
                          outcome);
}

// ---- Read-ahead ----

void InodePlus::updateReadAhead(uint64_t position) {
  if (!raEnabled_) return;
  const ReadAheadPlan plan = pageDetector_.Update(position, sizes_, chunksz_);
  if (plan.units == 0) return;
  TRACE(ReadAhead, Debug, "curPos_ %llu raPos_  %llu size  %lld", position, pageDetector_.raPos(),
        sizes_.RA_SIZE);
  QueueUnits(plan.start, plan.units, sizes_.RA_SIZE);
}

bool InodePlus::updateReadAhead(uint64_t offset, int /*len*/) {
  const Operation operation(this);
  if (operation.refused() || !raEnabled_) return true;

  MutexLock lock(raLock_);
  const ReadAheadPlan plan = windowDetector_.Update(offset, sizes_, chunksz_);
  const bool skip = windowDetector_.skipCache();
  skipCache_ = skip;
  TRACE(FuseAPI, Debug,
        "curWindow - %llu raWindow - %llu raPosition - %llu raHits - %d raMisses - %d pagesinuse - "
        "%d skipcache - %d return - %d",
        offset / WindowDetector::kWindowSize, windowDetector_.raWindow(), windowDetector_.raPos(),
        windowDetector_.raHits(), windowDetector_.raMisses(), pagesInUse_, skip, skip);
  lock.Unlock();

  if (!skip) QueueUnits(plan.start, plan.units, sizes_.RA_SIZE);
  return skip;
}

void InodePlus::readFinished(uint64_t /*offset*/, int len) {
  MutexLock lock(raLock_);
  pagesInUse_ -= len / static_cast<int>(BlockSize);
}

void InodePlus::readAhead(uint64_t start, uint64_t end, uint32_t rasize) {
  const Operation operation(this);
  if (operation.refused() || !raEnabled_ || rasize == 0 || end < start) return;
  QueueUnits(start, (end - start + 1) / rasize, rasize);
}

// A unit of a stream with the daemon's lock callback takes its pages only once it is past it: a
// page that a reader meets Filling is one whose read is under way, never one whose unit waits on
// the daemon, which may be the reader itself. Without that callback a unit takes its pages at once,
// so that a reader who comes to them waits for the unit instead of fetching them too. Units that
// would need more pages than the cache has, with those that have yet to end, are left out.
void InodePlus::QueueUnits(uint64_t start, uint64_t units, uint32_t rasize) {
  if (pageCache_ == nullptr) return;
  // A unit larger than the cache fills as much of it as it can have.
  const size_t unitPages = std::min(calculateNumIovs(start, rasize), pageCache_->numPages());
  const bool takeAtOnce = fuse_.RAFuseLockCb == nullptr;
  for (uint64_t i = 0; i < units; ++i) {
    if (!units_->Reserve(unitPages, pageCache_->numPages())) return;
    const uint64_t position = start + i * rasize;
    PageCache::Pages pages;
    if (takeAtOnce && (pages = pageCache_->allocatePages(position, rasize)).empty()) {
      units_->Done(unitPages);
      return;
    }
    const auto unit = [gate = units_, fuse = fuse_, position, rasize, unitPages,
                       pages = std::move(pages)] {
      FillUnit(*gate, fuse, position, rasize, pages);
      gate->Done(unitPages);
    };
    if (UnlessOutOfMemory([&] { return g_RARunner().enq(unit); }) != 0) unit();
  }
}

// Once the stream is closing, a unit touches nothing of it; pages that it has taken go with the
// cache. The daemon's callbacks bracket what the unit does after they are called, but not the
// stream's close, which they would otherwise keep waiting.
void InodePlus::FillUnit(UnitGate& gate, const FuseCallbacks& fuse, uint64_t position,
                         uint32_t length, std::span<Page* const> taken) {
  if (gate.closed()) return;
  if (fuse.RAFuseLockCb != nullptr) fuse.RAFuseLockCb(fuse.fuseCbArg);
  if (InodePlus* stream = gate.Enter()) {
    if (!taken.empty()) {
      stream->readPages(taken, /*keepFirst=*/false);
    } else if (const PageCache::Pages pages = stream->pageCache_->allocateAhead(position, length);
               !pages.empty()) {
      // Pages that cannot be had, or that a reader has fetched meanwhile, are left out.
      stream->readPages(pages, /*keepFirst=*/false);
    }
    gate.Leave();
  }
  if (fuse.RAFuseUnlockCb != nullptr) fuse.RAFuseUnlockCb(fuse.fuseCbArg);
}

}  // namespace vesk::fs

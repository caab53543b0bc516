#include "data/page_cache.h"

#include <algorithm>
#include <limits>

#include "base/check.h"
#include "client/inode.h"
#include "data/seconds.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// For this long, what other clients write may go unseen.
constexpr uint64_t kPageLifeSeconds = 3;

}  // namespace

// Compressed data has to be expanded by this process anyway, so no server could fill the page.
Page::Page(const Inode& inode)
    : memory_(inode.dataAttrs().canCompress ? PageSource::kHeap : PageSource::kSharedIfFree) {}

PageCache::PageCache(const Inode& inode, int numPages)
    : inode_(inode), hTable_(std::max(numPages, 1)) {
  for (int i = 0; i < numPages; ++i) {
    Page& page = pages_.emplace_back(inode);
    if (page.base() == nullptr) {
      TRACE(ReadAhead, Err, "Could not allocate page, file %s", inode.name());
      pages_.pop_back();
      break;
    }
    page.inCache_ = true;
    lru_.PushFront(&page);
  }
}

Page* PageCache::lookup(uint64_t position, uint32_t size, Pages* toFill) {
  MutexLock lock(cacheMtx_);
  if (Page* page = isPresent(position / BlockSize)) {
    if (page->ref_++ == 0) lru_.Remove(page);
    while (page->state_ == Page::Filling) page->pageCond_.Wait(cacheMtx_);
    if (IsTrusted(*page)) return page;
    Invalidate(page);
    Release(page, /*reuseFirst=*/true);
  }

  // Only a fill is sure to end. The other pages may be held by the very thread that asks.
  while (lru_.empty() && numFills_ > 0) cacheCond_.Wait(cacheMtx_);
  *toFill = Allocate(position, size);
  return nullptr;
}

Page* PageCache::isPresent(uint64_t pageId) {
  for (Page& page : hash(pageId)) {
    if (page.pageId_ == pageId) return &page;
  }
  return nullptr;
}

bool PageCache::IsTrusted(const Page& page) const {
  // The page in which the file ends is changed by any write beyond it, too.
  const uint64_t lastByte = page.validLen_ == BlockSize ? (page.pageId_ + 1) * BlockSize - 1
                                                        : std::numeric_limits<uint64_t>::max();
  return page.state_ == Page::Valid && page.fetchTime_ + kPageLifeSeconds >= CurrentSecond() &&
         !inode_.isRangeOverwritten(lastByte, page.version_);
}

PageCache::Pages PageCache::allocatePages(uint64_t position, uint32_t len) {
  MutexLock lock(cacheMtx_);
  return Allocate(position, len);
}

PageCache::Pages PageCache::allocateAhead(uint64_t position, uint32_t len) {
  MutexLock lock(cacheMtx_);
  const auto had = [&](uint64_t pageId) REQUIRES(cacheMtx_) {
    const Page* page = isPresent(pageId);
    return page != nullptr && (page->state_ == Page::Filling || IsTrusted(*page));
  };
  const uint64_t end = (position + len + BlockSize - 1) / BlockSize;
  uint64_t first = position / BlockSize;
  while (first < end && had(first)) ++first;
  uint64_t last = first;
  while (last < end && !had(last)) ++last;
  if (first == last) return {};
  return Allocate(first * BlockSize, static_cast<uint32_t>((last - first) * BlockSize));
}

PageCache::Pages PageCache::Allocate(uint64_t position, uint32_t len) {
  const size_t wanted = calculateNumIovs(position, len);
  Pages pages(std::min(wanted, lru_.size()));
  uint64_t pageId = position / BlockSize;
  for (Page*& page : pages) {
    if (Page* older = isPresent(pageId)) Invalidate(older);
    page = lru_.PopBack();
    Invalidate(page);
    page->pageId_ = pageId++;
    page->state_ = Page::Filling;
    page->ref_ = 1;
    hash(page->pageId_).PushFront(page);
  }
  if (!pages.empty()) ++numFills_;
  TRACE(ReadAhead, Debug,
        "Page Cache allocated for %u.%u.%u, total pages %d, avail pages %d, num pages %d",
        FID_ARGS(inode_.primaryFid()), numPages(), lru_.size(), wanted);
  return pages;
}

void PageCache::EndFill(std::span<Page* const> pages, const FillResult& result, bool keepFirst) {
  const uint64_t now = CurrentSecond();
  uint32_t bytesLeft = std::max(result.bytesRead, 0);
  MutexLock lock(cacheMtx_);
  for (Page* page : pages) {
    if (page->state_ == Page::Filling) page->state_ = Page::Valid;
    page->validLen_ = std::min(bytesLeft, BlockSize);
    bytesLeft -= page->validLen_;
    page->error_ = std::max(-result.bytesRead, 0);
    page->readLocally_ = result.local;
    page->version_ = result.version;
    page->fetchTime_ = now;
    if (!keepFirst || page != pages.front()) Release(page, /*reuseFirst=*/false);
  }
  --numFills_;
  lock.Unlock();

  // Nobody is woken only to wait for the lock. A page may have been reused by now, which at worst
  // wakes a reader early.
  for (Page* page : pages) page->pageCond_.SignalAll();
  cacheCond_.SignalAll();
}

void PageCache::dropPage(Page* page) {
  MutexLock lock(cacheMtx_);
  Release(page, /*reuseFirst=*/true);
}

void PageCache::Release(Page* page, bool reuseFirst) {
  VESK_CHECK(page->ref_ > 0);
  if (--page->ref_ > 0) return;
  reuseFirst ? lru_.PushBack(page) : lru_.PushFront(page);
  cacheCond_.Signal();
}

void PageCache::invalidateRange(uint64_t firstId, uint64_t lastId) {
  MutexLock lock(cacheMtx_);
  for (uint64_t pageId = firstId; pageId <= lastId; ++pageId) {
    Page* page = isPresent(pageId);
    if (page != nullptr && (page->ref_ == 0 || firstId == lastId)) Invalidate(page);
  }
}

// Whoever waits for the page's fill learns of this when the fill ends.
void PageCache::Invalidate(Page* page) {
  if (page->state_ != Page::Invalid) hash(page->pageId_).Remove(page);
  page->state_ = Page::Invalid;
}

}  // namespace vesk::fs

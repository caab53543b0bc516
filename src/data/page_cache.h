#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "base/intrusive_list.h"
#include "base/mutex.h"
#include "data/page_pool.h"

namespace vesk::fs {

class Inode;
struct PageHashTag;
struct PageLruTag;

// One block of a file in memory: a page of a PageCache, or one that a single read owns. What the
// public methods tell does not change while the page is held, once its fill has ended.
class Page : public ListNode<PageHashTag>, public ListNode<PageLruTag> {
 public:
  // For a page of the file `inode`. Its `base` is null when memory has run out.
  explicit Page(const Inode& inode);

  uint8_t* base() const { return memory_.base(); }
  bool inCache() const { return inCache_; }
  uint64_t pageId() const { return pageId_; }  // The offset in the file, in blocks.
  // Below a block's size where the file ends.
  uint32_t validLen() const { return validLen_; }
  // Why the fill has failed, or 0.
  int error() const { return error_; }
  bool readLocally() const { return readLocally_; }

 private:
  friend class PageCache;
  enum CacheState { Valid, Invalid, Filling };

  DataPage memory_;
  bool inCache_ = false;

  // Under the cache's lock.
  CacheState state_ = Invalid;
  CondVar pageCond_;  // The fill has ended.
  int ref_ = 0;
  uint64_t pageId_ = 0;
  uint32_t validLen_ = 0;
  int error_ = 0;
  bool readLocally_ = false;
  uint64_t fetchTime_ = 0;  // In seconds.
  uint64_t version_ = 0;    // The inode's, from before the fill.
};

// A stream's fixed set of pages. A page is held by those who fill or read it, and can be reused as
// soon as nobody does: first the pages that have been read, then those that were filled ahead.
//
// Thread-safe. `cacheMtx_` comes before the inode's own lock and is not held during a fill.
class PageCache {
 public:
  // Consecutive pages, which their filler holds.
  using Pages = std::vector<Page*>;

  struct FillResult {
    int bytesRead;  // Or the negated error.
    bool local;
    uint64_t version;
  };

  // Has fewer pages than asked for when memory runs out. `inode` must outlive the cache.
  PageCache(const Inode& inode, int numPages);

  size_t numPages() const { return pages_.size(); }

  // Returns the page of `position`, held, when it can be trusted; this waits for a fill under way.
  // Else returns null, and `*toFill` are as many pages of the `size` bytes from there on as can be
  // had: none only when readers hold them all.
  Page* lookup(uint64_t position, uint32_t size, Pages* toFill) EXCLUDES(cacheMtx_);

  // The pages of the range, to be filled, as far as free ones reach.
  Pages allocatePages(uint64_t position, uint32_t len) EXCLUDES(cacheMtx_);
  // For reading ahead: the same, from the range's first page that the cache does not have (or no
  // longer trusts) to the next one that it has, so that what a reader has fetched or is fetching
  // is not fetched again.
  Pages allocateAhead(uint64_t position, uint32_t len) EXCLUDES(cacheMtx_);

  // Lets go of the pages; with `keepFirst`, of all but the first.
  void EndFill(std::span<Page* const> pages, const FillResult& result, bool keepFirst)
      EXCLUDES(cacheMtx_);

  void dropPage(Page* page) EXCLUDES(cacheMtx_);

  // Forgets the pages in the range of page numbers. In a range of several, held ones stay.
  void invalidateRange(uint64_t firstId, uint64_t lastId) EXCLUDES(cacheMtx_);

 private:
  using Bucket = IntrusiveList<Page, PageHashTag>;

  Bucket& hash(uint64_t pageId) REQUIRES(cacheMtx_) { return hTable_[pageId % hTable_.size()]; }
  Page* isPresent(uint64_t pageId) REQUIRES(cacheMtx_);
  bool IsTrusted(const Page& page) const REQUIRES(cacheMtx_);
  Pages Allocate(uint64_t position, uint32_t len) REQUIRES(cacheMtx_);
  void Invalidate(Page* page) REQUIRES(cacheMtx_);
  void Release(Page* page, bool reuseFirst) REQUIRES(cacheMtx_);

  const Inode& inode_;
  std::deque<Page> pages_;

  Mutex cacheMtx_;
  CondVar cacheCond_;  // A page has become free, or a fill has ended.
  std::vector<Bucket> hTable_ GUARDED_BY(cacheMtx_);           // Every page that is not Invalid.
  IntrusiveList<Page, PageLruTag> lru_ GUARDED_BY(cacheMtx_);  // The free ones, the next one last.
  int numFills_ GUARDED_BY(cacheMtx_) = 0;
};

}  // namespace vesk::fs

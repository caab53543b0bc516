#include "client/inode_table.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/clock.h"
#include "base/scope_exit.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr uint64_t kAttrsFreshSeconds = 2;

constexpr bool kTouch = true;
constexpr bool kNoTouch = false;

}  // namespace

InodeTab::~InodeTab() {
  MutexLock lock(itabMtx_);
  while (Inode* inode = lru_.PopFront()) delete inode;
}

// ---- Entering inodes ----

void InodeTab::CacheThisInode(const Fid& fid, const AttrMsg& attr, AskedAt askedAt) {
  CreateOrUpdate(fid, /*getRef=*/false, /*updateIfCreated=*/true, askedAt,
                 [&](Inode& inode) { inode.SetAttrsFromMsg(attr, kTouch, askedAt); });
}

void InodeTab::CacheThisInode2(const Fid& fid, const TulmClntFileAttr& fattr, AskedAt askedAt) {
  CreateOrUpdate(fid, /*getRef=*/false, /*updateIfCreated=*/true, askedAt,
                 [&](Inode& inode) { inode.SetAttrs(fattr, kTouch, askedAt); });
}

InodeRef InodeTab::GetInodeWithRef(const Fid& fid, const TulmClntFileAttr& fattr, AskedAt askedAt) {
  return CreateOrUpdate(fid, /*getRef=*/true, /*updateIfCreated=*/true, askedAt,
                        [&](Inode& inode) { inode.SetAttrs(fattr, kNoTouch, askedAt); });
}

InodeRef InodeTab::GetInodeWithRef2(const Fid& fid, const TulmClntFileAttr& fattr,
                                    AskedAt askedAt) {
  return CreateOrUpdate(fid, /*getRef=*/true, /*updateIfCreated=*/false, askedAt,
                        [&](Inode& inode) { inode.SetAttrs(fattr, kNoTouch, askedAt); });
}

InodeRef InodeTab::GetInodeWithRef(const Fid& fid) {
  return CreateOrUpdate(fid, /*getRef=*/true, /*updateIfCreated=*/false, kUpToDate,
                        [](Inode& /*inode*/) {});
}

InodeRef InodeTab::AllocateInode(const Fid& fid, const AttrMsg& attr, std::string_view name,
                                 AskedAt askedAt) {
  return CreateOrUpdate(fid, /*getRef=*/true, /*updateIfCreated=*/true, askedAt, [&](Inode& inode) {
    inode.SetAttrsFromMsg(attr, kTouch, askedAt);
    inode.setName(name);
    inode.entryName_ = name;
  });
}

// A new inode always takes the attributes; `updateIfCreated` makes one that is found take them too.
template <typename SetAttrs>
InodeRef InodeTab::CreateOrUpdate(const Fid& fid, bool getRef, bool updateIfCreated,
                                  AskedAt askedAt, SetAttrs setAttrs) {
  TRACE(Inode, Debug, "itab::upd >%llu.%llu.%llu getRef %lld", FID_ARGS(fid), getRef);
  MutexLock lock(itabMtx_);
  Inode* inode = Find(fid);
  const bool created = inode == nullptr;
  if (created) {
    inode = Create(fid);
  } else {
    TRACE(Inode, Debug, "itab::upd %llu.%llu.%llu cache hit, %p", FID_ARGS(fid), inode);
    LruPop(inode);
  }
  if (created || updateIfCreated) {
    RecallWrites(inode, askedAt, created);
    setAttrs(*inode);
  }

  if (!getRef) {
    if (inode->ref_ == 0) {
      TRACE(Inode, Debug, "itab::upd  %llu.%llu.%llu return %p to lru", FID_ARGS(fid), inode);
      lru_.PushBack(inode);
    }
    return {};
  }
  if (inode->ref_ >= kMaxRefs) {
    TRACE(Inode, Err,
          "itab::upd File already opened maximum number of times, failing CreateOrUpdate of fid "
          "%llu.%llu.%llu",
          FID_ARGS(fid));
    return {};
  }
  inode->opened_ = true;
  return TakeRef(inode);
}

Inode* InodeTab::Create(const Fid& fid) {
  Inode* inode = LruPopHead();
  if (inode == nullptr) {
    inode = new Inode(this, fid);
    ++numInodes_;
  }
  TRACE(Inode, Debug, "itab::upd %s %llu.%llu.%llu create %p, #ino %lld", inode->name(),
        FID_ARGS(fid), inode, numInodes_);
  if (inode->valid_) {
    TRACE(Inode, Debug, "itab::upd  %llu.%llu.%llu recycle %p, prev %llu.%llu.%llu", FID_ARGS(fid),
          inode, FID_ARGS(inode->primaryFid()));
    itab_.erase(inode->primaryFid());
  }
  // The old object's table state goes with it, and its teardown is the table's reset.
  std::destroy_at(inode);
  inode = std::construct_at(inode, this, fid);
  inode->valid_ = true;
  itab_.emplace(fid, inode);
  return inode;
}

// A spare inode, or once the table is full the oldest cached one; null when a new one is due.
Inode* InodeTab::LruPopHead() {
  const Inode* head = lru_.front();
  if (head == nullptr || (head->valid_ && numInodes_ < LruSz)) return nullptr;
  return lru_.PopFront();
}

void InodeTab::Invalidate(const Fid& fid, bool force) {
  MutexLock lock(itabMtx_);
  Inode* inode = Find(fid);
  if (inode == nullptr || (inode->opened_ && !force)) return;
  Forget(inode);
  if (inode->ref_ == 0) {
    TRACE(Inode, Debug, "itab:inval >%llu.%llu.%llu back to lru %p", FID_ARGS(fid), inode);
  }
}

// Takes the inode out of the index, and makes it a spare unless somebody holds it.
void InodeTab::Forget(Inode* inode) {
  if (inode->valid_.exchange(false)) itab_.erase(inode->primaryFid());
  inode->ResetTable();
  LruPop(inode);
  if (inode->ref_ == 0) lru_.PushFront(inode);
}

Inode* InodeTab::Find(const Fid& fid) {
  const auto found = itab_.find(fid);
  return found != itab_.end() ? found->second : nullptr;
}

Inode* InodeTab::FindOpen(const Fid& fid) {
  Inode* inode = Find(fid);
  return inode != nullptr && inode->opened_ ? inode : nullptr;
}

void InodeTab::LruPop(Inode* inode) {
  if (lru_.Contains(inode)) lru_.Remove(inode);
}

size_t InodeTab::numInodes() {
  MutexLock lock(itabMtx_);
  return numInodes_;
}

// ---- Writes that a reply may have missed ----

void InodeTab::RememberWrites(const Inode& inode) {
  if (inode.writes_.get() == nullptr) return;
  const ClosedFile file{inode.primaryFid(), inode.fileSize(), inode.lastWriteDone_,
                        MonotonicClock::now()};
  if (closedFiles_.size() < kMaxClosedFiles) {
    closedFiles_.reserve(kMaxClosedFiles);
    closedFiles_.push_back(file);
  } else {
    closedFiles_[closedNext_] = file;
  }
  closedNext_ = (closedNext_ + 1) % kMaxClosedFiles;
}

// Tells the inode of what an earlier inode of its file has written since `askedAt`.
void InodeTab::RecallWrites(Inode* inode, AskedAt askedAt, bool created) {
  const size_t count = closedFiles_.size();
  for (size_t i = 1; i <= count; ++i) {  // The latest first.
    const ClosedFile& file = closedFiles_[(closedNext_ + kMaxClosedFiles - i) % kMaxClosedFiles];
    if (file.closed < askedAt) return;
    if (file.fid != inode->primaryFid() || file.lastWriteDone < askedAt) continue;
    if (created) inode->set_filesize(file.size);
    auto unwritten = MonotonicClock::time_point::min();
    inode->lastWriteDone_.compare_exchange_strong(unwritten, file.lastWriteDone);
    return;
  }
}

// ---- References ----

InodeRef InodeTab::TakeRef(Inode* inode) {
  LruPop(inode);
  ++inode->ref_;
  heldRefs_.fetch_add(1, std::memory_order_relaxed);
  return InodeRef::Adopt(inode);
}

InodeRef InodeTab::Borrow(const Fid& fid) {
  MutexLock lock(itabMtx_);
  Inode* inode = Find(fid);
  return inode != nullptr ? TakeRef(inode) : InodeRef();
}

void InodeTab::AddRef(Inode* inode) {
  MutexLock lock(itabMtx_);
  VESK_CHECK(inode->ref_ > 0);
  ++inode->ref_;
  heldRefs_.fetch_add(1, std::memory_order_relaxed);
}

bool InodeTab::ReleaseUnlessLast(Inode* inode) {
  MutexLock lock(itabMtx_);
  if (inode->ref_ == 1) return false;
  --inode->ref_;
  heldRefs_.fetch_sub(1, std::memory_order_release);
  return true;
}

void InodeTab::Release(Inode* inode) {
  // Constructed before the lock, so that it runs after the unlock and after the unlink.
  const ScopeExit released([this] { heldRefs_.fetch_sub(1, std::memory_order_release); });
  MutexLock lock(itabMtx_);
  VESK_CHECK(inode->ref_ > 0);
  if (--inode->ref_ > 0) return;

  const bool wasOpen = std::exchange(inode->opened_, false);
  if (inode->valid_ && !wasOpen) {
    lru_.PushBack(inode);
    return;
  }

  const UnlinkFunction unlink = inode->valid_ && inode->primary() ? inode->unlinkAtClose_ : nullptr;
  RememberWrites(*inode);
  Forget(inode);
  if (unlink == nullptr) return;

  const Fid parent = inode->parentFid_;
  const std::string name = inode->entryName_.empty() ? inode->name() : inode->entryName_;
  // On a hard mount the request may take for ever; other files are not to wait for it.
  lock.Unlock();
  if (int err = unlink(client_, parent, name.c_str())) {
    TRACE(Inode, Err, "Unlink failed on file %s with error %d ", name, err);
  }
}

// ---- Delete on last close ----

InodeRef InodeTab::MarkDelete(const Fid& fid, const Fid& parentFid, UnlinkFunction unlink) {
  MutexLock lock(itabMtx_);
  Inode* inode = FindOpen(fid);
  if (inode == nullptr) return {};
  inode->unlinkAtClose_ = unlink;
  inode->SetParent(parentFid);
  return TakeRef(inode);
}

void InodeTab::UnmarkDelete(const Fid& fid) {
  MutexLock lock(itabMtx_);
  if (Inode* inode = Find(fid)) inode->unlinkAtClose_ = nullptr;
}

bool InodeTab::IsMarkedForDelete(const Fid& fid) {
  MutexLock lock(itabMtx_);
  const Inode* inode = Find(fid);
  return inode != nullptr && inode->unlinkAtClose_ != nullptr;
}

void InodeTab::RenameInInode(const Fid& fid, const Fid& newParent, std::string_view newName) {
  MutexLock lock(itabMtx_);
  if (Inode* inode = FindOpen(fid)) {
    inode->SetParent(newParent);
    inode->setName(newName);
    inode->entryName_ = newName;
  }
}

// ---- Cached attributes ----

int InodeTab::FillFattrFromInodeCache(const Fid& fid, TulmClntFileAttr* fattr, bool isFuse,
                                      bool* usable) {
  if (usable != nullptr) *usable = false;
  TRACE(Inode, Debug, "itab:fill >%llu.%llu.%llu", FID_ARGS(fid));
  MutexLock lock(itabMtx_);
  Inode* inode = Find(fid);
  if (inode == nullptr) return 1;

  const bool stale = inode->lastTouched_ + kAttrsFreshSeconds < WallSeconds();
  if (stale && !inode->opened_) {
    TRACE(Inode, Debug, "itab:fill  %llu.%llu.%llu cache hit, but stale, recyc %p", FID_ARGS(fid),
          inode);
    Forget(inode);
    return 1;
  }
  // An inode opened by its fid alone holds no attributes to give.
  if (!inode->hasAttrs()) return 1;
  if (fattr != nullptr) *fattr = inode->fattr();
  if (stale && isFuse) return 0;

  TRACE(Inode, Debug, "itab:fill  %llu.%llu.%llu cache hit, copied fattrs from %p ", FID_ARGS(fid),
        inode);
  if (usable != nullptr) *usable = true;
  return 0;
}

int InodeTab::FileSizeFromCache(const Fid& fid, uint64_t* size) {
  MutexLock lock(itabMtx_);
  const Inode* inode = FindOpen(fid);
  if (inode == nullptr) return -1;
  *size = inode->fileSize();
  return 0;
}

void InodeTab::UpdateFattrMTime(const Fid& fid, const AttrMsg& attr) {
  MutexLock lock(itabMtx_);
  if (Inode* inode = Find(fid)) inode->UpdateFattrMTime(attr);
}

// ---- Write buffers and cached data ----

bool InodeTab::HasPendingBuffers(const Fid& fid) {
  MutexLock lock(itabMtx_);
  const Inode* inode = Find(fid);
  return inode != nullptr && inode->HasPendingBuffers();
}

int InodeTab::FlushBuffers(const Fid& fid) {
  const InodeRef inode = Borrow(fid);
  return inode ? inode->FlushBuffers() : 0;
}

int InodeTab::FlushBuffers(const Fid& fid, uint64_t offset) {
  const InodeRef inode = Borrow(fid);
  if (!inode) return 0;
  const int err = inode->FlushBuffers(offset);
  inode->IncrementVersion(offset);
  return err;
}

bool InodeTab::FlushBuffersOnTruncate(const Fid& fid, uint64_t size, uint64_t* previousSize) {
  const InodeRef inode = Borrow(fid);
  if (!inode) return false;
  inode->FlushBuffers();  // A write error is sticky, so the writer still hears of it.
  const uint64_t replaced = inode->ExchangeFileSize(size);
  if (previousSize != nullptr) *previousSize = replaced;
  return true;
}

void InodeTab::IncrementVersion(const Fid& fid, uint64_t offset) {
  MutexLock lock(itabMtx_);
  if (Inode* inode = Find(fid)) inode->IncrementVersion(std::min(offset, inode->fileSize()));
}

}  // namespace vesk::fs

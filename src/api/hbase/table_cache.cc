// Looking tables up, releasing and expiring them, and closing the surplus in the background.

#include "api/hbase/table_cache.h"

#include <cassert>
#include <cerrno>

#include "api/hbase/connection.h"
#include "api/posix/options.h"
#include "base/dispatch.h"
#include "base/errors.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "table/api_common.h"
#include "trace/trace.h"

namespace vesk::db {
namespace {

uint64_t NowMillis() { return fs::GlobalDispatch::CurrentTimeMillis(); }

// In 64 bits: thresholds above 4294967 seconds would wrap in 32.
uint64_t ExpireTimeFromNow() {
  // A threshold of zero or less counts as 0, so the entry expires at the current millisecond. With
  // 300 the result is now plus 300000.
  const int threshold = fs::posix::getTableOpenThresholdSec();
  return NowMillis() + static_cast<uint64_t>(threshold > 0 ? threshold : 0) * 1000;
}

void CloseInode(TulmClient* client, Inode* inode) {
  // Copied first: Close takes over the adopted reference, so the inode may be gone by the time a
  // failure is traced.
  const std::string name = inode->name();
  if (int err = client->Close(fs::InodeRef::Adopt(inode), true)) {
    TRACE(LibHdfsApi, Err, "Error while closing inode for table %s: %s(%d)", name,
          fs::STRERROR(err), err);
  }
}

}  // namespace

VeskDBTableInode::VeskDBTableInode(Inode* inode, StringRef path, uint64_t expireTime)
    : inode(inode), name(path), expireTime(expireTime) {}

// New entries go in front, so the tail has been in the list longest. The entry must be in no other
// list, since it has only one pair of links.
void InodeList::addInode(VeskDBTableInode* entry) {
  entry->setPrev(nullptr);
  entry->setNext(head);
  if (head != nullptr) head->setPrev(entry);
  head = entry;
  if (tail == nullptr) tail = entry;
  ++totalInodes;
}

// The entry must be in this very list: where it has no neighbour, this list's head or tail is
// moved instead. The links are cleared at the end, so a caller walking the list has to read the
// next entry beforehand.
void InodeList::removeInode(VeskDBTableInode* entry) {
  if (entry->getPrev() != nullptr) {
    entry->getPrev()->setNext(entry->getNext());
  } else {
    head = entry->getNext();
  }
  if (entry->getNext() != nullptr) {
    entry->getNext()->setPrev(entry->getPrev());
  } else {
    tail = entry->getPrev();
  }
  entry->setNext(nullptr);
  entry->setPrev(nullptr);
  --totalInodes;
}

VeskDBTableCache::~VeskDBTableCache() {
  // This drops only pointers. The entries themselves are freed by getOverflowInodes or shutdown,
  // so shutdown has to run before the cache goes.
  lookupMap.clear();
  tulmClient = nullptr;
}

int VeskDBTableCache::getVeskTableInode(const char* tablePath, VeskDBTableInode** entry,
                                        bool* inodeCleanupRequired) {
  const StringRef path(tablePath);
  TRACE(LibHdfsApi, Debug, "getVeskTableInode: %s", path);
  if (auto it = lookupMap.find(path); it != lookupMap.end()) {
    VeskDBTableInode* found = it->second;
    if (found->getExpireTime() >= NowMillis()) {
      found->ref();
      // A count of 1 after the increment means that it was 0, so the entry was sitting in
      // unrefList. At 2 or more it is in refList already.
      if (found->getRef() == 1) {
        TRACE(LibHdfsApi, Debug, "getVeskTableInode: Moving from unrefedList to refed List");
        unrefList.removeInode(found);
        refList.addInode(found);
      }
      TRACE(LibHdfsApi, Debug, "getVeskTableInode: ref: %llu", found->getRef());
      *entry = found;
      *inodeCleanupRequired = shouldCleanupExcessInodes();
      return 0;
    }
    // The stale entry must leave the map before the open below, or the emplace of the new entry
    // under the same path would insert nothing.
    expireInode(found);
  }

  int err = 0;
  Inode* inode = fs::apiCommonOpenTable(tulmClient, tablePath, nullptr, &err);
  // Callers take 0 to mean an entry, so an open that gives neither is a failure.
  if (inode == nullptr && err == 0) err = EIO;
  if (err != 0) {
    TRACE(LibHdfsApi, Err, "Could not open table %s. err = %s(%lld)", path,
          err == 0 ? "Success" : fs::STRERROR(err), err);
    if (inode != nullptr) CloseInode(tulmClient, inode);
    *entry = nullptr;
    *inodeCleanupRequired = shouldCleanupExcessInodes();
    return err;
  }
  auto* opened = new VeskDBTableInode(inode, path, ExpireTimeFromNow());
  refList.addInode(opened);
  lookupMap.emplace(opened->getName(), opened);
  TRACE(LibHdfsApi, Debug, "getVeskTableInode: OpenTable %s", path);
  *entry = opened;
  *inodeCleanupRequired = shouldCleanupExcessInodes();
  return 0;
}

void VeskDBTableCache::releaseVeskTableInode(VeskDBTableInode* entry) {
  if (entry == nullptr) return;
  entry->unRef();
  // An expired entry has already left refList for expiredList, so only its count falls;
  // getOverflowInodes frees it once the count is 0.
  if (entry->getIsExpired()) return;
  TRACE(LibHdfsApi, Debug, "releaseVeskTableInode: unRef Inode %s, count %d",
        entry->getInode()->name(), entry->getRef());
  if (entry->getRef() == 0) {
    TRACE(LibHdfsApi, Debug, "Moving Inode %s to unrefList", entry->getInode()->name());
    refList.removeInode(entry);
    unrefList.addInode(entry);
  }
  // Comes after the move above because expireInode picks the list to unlink from by the count: at
  // 0 the entry has to be in unrefList by then.
  if (entry->getExpireTime() < NowMillis()) expireInode(entry);
}

void VeskDBTableCache::expireInode(VeskDBTableInode* entry) {
  // A second pass would unlink the entry from a list it is not in, and could erase a newer entry
  // opened under the same path.
  if (entry->getIsExpired()) return;
  TRACE(LibHdfsApi, Debug, "expireInode: expiring Inode for %s", entry->getInode()->name());
  (entry->getRef() > 0 ? refList : unrefList).removeInode(entry);
  lookupMap.erase(entry->getName());
  entry->setExpired();
  expiredList.addInode(entry);
}

void VeskDBTableCache::expireTable(const char* tablePath) {
  if (auto it = lookupMap.find(StringRef(tablePath)); it != lookupMap.end()) {
    expireInode(it->second);
  }
}

bool VeskDBTableCache::shouldCleanupUnrefedInodes() const {
  // Expired entries do not count toward the bound, and 0 means no bound. With a bound of 100, 60
  // referenced and 45 unreferenced entries are 5 too many; with 120 referenced and none
  // unreferenced there is nothing to close.
  const uint32_t bound = fs::getMaxThreadPoolQueueSize();
  if (bound == 0) return false;
  return refList.size() + unrefList.size() > bound && !unrefList.empty();
}

bool VeskDBTableCache::shouldCleanupExcessInodes() const {
  return !expiredList.empty() || shouldCleanupUnrefedInodes();
}

std::vector<Inode*> VeskDBTableCache::getOverflowInodes() {
  std::vector<Inode*> inodes;
  // Each pass takes the tail, the entry released longest ago, until the total is back at the bound
  // or only referenced entries remain.
  while (shouldCleanupUnrefedInodes()) {
    VeskDBTableInode* oldest = unrefList.getTail();
    unrefList.removeInode(oldest);
    inodes.push_back(oldest->getInode());
    TRACE(LibHdfsApi, Debug, "Removing Inode %s from Unrefed List", oldest->getInode()->name());
    [[maybe_unused]] const size_t erased = lookupMap.erase(oldest->getName());
    assert(erased == 1 && "it != lookupMap.end()");
    delete oldest;
  }
  for (VeskDBTableInode* entry = expiredList.getHead(); entry != nullptr;) {
    VeskDBTableInode* next = entry->getNext();
    if (entry->getRef() == 0) {
      expiredList.removeInode(entry);
      inodes.push_back(entry->getInode());
      TRACE(LibHdfsApi, Debug, "Removing Inode %s from Expired List", entry->getInode()->name());
      delete entry;
    }
    entry = next;
  }
  return inodes;
}

void VeskDBTableCache::closeVeskDBTableInode(VeskDBTableInode* entry, bool isPresentInMap) {
  // The key is the entry's own name, so it leaves the map before the inode goes.
  if (isPresentInMap) {
    [[maybe_unused]] const size_t erased = lookupMap.erase(entry->getName());
    assert(erased == 1 && "it != lookupMap.end()");
  }
  CloseInode(tulmClient, entry->getInode());
  entry->setInode(nullptr);
}

void VeskDBTableCache::closeList(InodeList& list, bool isPresentInMap) {
  while (VeskDBTableInode* entry = list.getHead()) {
    list.removeInode(entry);
    closeVeskDBTableInode(entry, isPresentInMap);
    delete entry;
  }
}

void VeskDBTableCache::shutdown() {
  if (!refList.empty()) {
    TRACE(LibHdfsApi, Warn, "The connection is being closed while there are pending mutations");
    TRACE(LibHdfsApi, Warn, "There are %d tables still ref'ed", refList.size());
  }
  closeList(refList, true);
  closeList(unrefList, true);
  // Expired entries left the map in expireInode, so passing true here would fail the assertion on
  // the erase.
  closeList(expiredList, false);
}

void VeskDBInodeFlusherHandle::doWork() {
  VeskDBConnectionHandle* conn = vkdbConn;
  if (!conn->isShuttingDown()) {
    std::vector<Inode*> inodes = conn->getOverflowInodes();
    for (auto it = inodes.rbegin(); it != inodes.rend(); ++it) {
      TRACE(LibHdfsApi, Debug, "InodeFlusher: Closing Inode %s", (*it)->name());
      CloseInode(conn->getTulmClient(), *it);
    }
  }
  // Reached on both paths, so that a flusher that found the connection shutting down is also
  // counted out.
  conn->removeFlusher();
}

}  // namespace vesk::db

// Each connection's cache of open tables, so that a stream of operations on one table opens it
// once per `tableOpenThresholdSec` and not once per operation.
//
// The cache has no lock of its own: the connection's `connMutex` guards all of it, and the cache
// is only reached through the connection's wrappers (connection.h), which take that mutex.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/hbase/handle.h"
#include "base/string_ref.h"

namespace vesk::fs {
class Inode;
class TulmClient;
}  // namespace vesk::fs

namespace vesk::db {

using fs::Inode;
using fs::StringRef;
using fs::TulmClient;

class VeskDBConnectionHandle;

// One open table. Operations and results hold references; the cache closes the inode once the
// entry is unreferenced and either expired or surplus. Guarded by the connection's `connMutex`,
// except `inode` and `name`, which never change and may be read by any holder of a reference.
class VeskDBTableInode {
 public:
  VeskDBTableInode(Inode* inode, StringRef path, uint64_t expireTime);
  VeskDBTableInode(const VeskDBTableInode&) = delete;
  VeskDBTableInode& operator=(const VeskDBTableInode&) = delete;

  Inode* getInode() const { return inode; }
  // The table's path, NUL-terminated after its length.
  StringRef getName() const { return name; }
  const char* getNameText() const { return name.c_str(); }
  VeskDBTableInode* getNext() const { return next; }
  VeskDBTableInode* getPrev() const { return prev; }
  uint64_t getRef() const { return refCount; }
  uint64_t getExpireTime() const { return expireTime; }
  bool getIsExpired() const { return isExpired; }
  void setInode(Inode* i) { inode = i; }
  void setNext(VeskDBTableInode* n) { next = n; }
  void setPrev(VeskDBTableInode* p) { prev = p; }
  void ref() { ++refCount; }
  void unRef() { --refCount; }
  void setExpired() { isExpired = true; }

 private:
  Inode* inode;  // The cache holds the open reference that TulmClient::Close gives back.
  VeskDBTableInode* next = nullptr;
  VeskDBTableInode* prev = nullptr;
  std::string name;
  uint64_t refCount = 1;
  uint64_t expireTime;
  bool isExpired = false;
};

// An intrusive doubly linked list of entries, newest at the head.
class InodeList {
 public:
  void addInode(VeskDBTableInode* entry);
  void removeInode(VeskDBTableInode* entry);
  VeskDBTableInode* getHead() const { return head; }
  VeskDBTableInode* getTail() const { return tail; }
  uint64_t size() const { return totalInodes; }
  bool empty() const { return totalInodes == 0; }

 private:
  VeskDBTableInode* head = nullptr;
  VeskDBTableInode* tail = nullptr;
  uint64_t totalInodes = 0;
};

// Closes surplus and expired table inodes of one connection on a worker of the normal pool,
// outside `connMutex`. Each connection embeds exactly one; its `numFlushers` says whether it is
// queued or running.
class VeskDBInodeFlusherHandle final : public VeskDBHandle {
 public:
  explicit VeskDBInodeFlusherHandle(VeskDBConnectionHandle* conn)
      : VeskDBHandle(INODE_FLUSHER), vkdbConn(conn) {}
  ~VeskDBInodeFlusherHandle() override { vkdbConn = nullptr; }

  void doWork() override;

 private:
  VeskDBConnectionHandle* vkdbConn;
};

// Pairs a client with an open table inode; it does no work of its own, and no call of the
// interface hands one out.
class VeskDBTableHandle final : public VeskDBHandle {
 public:
  VeskDBTableHandle(VeskDBClientHandle* client, Inode* table) : VeskDBHandle(TABLE), inode(table) {
    vkdbClient = client;
  }
  ~VeskDBTableHandle() override {
    vkdbClient = nullptr;
    inode = nullptr;
  }

  Inode* getInode() const { return inode; }

 private:
  Inode* inode;
};

// Every entry is in exactly one of the three lists; those of `refList` and `unrefList`, and only
// they, are in `lookupMap`. All calls need the owning connection's `connMutex`.
class VeskDBTableCache {
 public:
  explicit VeskDBTableCache(TulmClient* client) : tulmClient(client) {}
  VeskDBTableCache(const VeskDBTableCache&) = delete;
  VeskDBTableCache& operator=(const VeskDBTableCache&) = delete;
  ~VeskDBTableCache();

  // A referenced entry for the path, opening the table when it is missing or expired (a remote
  // call, made with `connMutex` held). 0, or the open's error with `*entry` null; an open that
  // gives neither inode nor error answers EIO. `*inodeCleanupRequired` tells whether the flusher
  // has work.
  int getVeskTableInode(const char* tablePath, VeskDBTableInode** entry,
                        bool* inodeCleanupRequired);
  void releaseVeskTableInode(VeskDBTableInode* entry);
  void incRef(VeskDBTableInode* entry) { entry->ref(); }
  // Takes an entry out of the index: later lookups open the table afresh, while the entry stays
  // open for those that hold it.
  void expireInode(VeskDBTableInode* entry);
  void expireTable(const char* tablePath);
  // Unlinks and frees the entries to be closed, and hands their inodes to the caller to close
  // outside the lock.
  std::vector<Inode*> getOverflowInodes();
  bool shouldCleanupUnrefedInodes() const;
  bool shouldCleanupExcessInodes() const;
  VeskDBTableInode* getRefedList() const { return refList.getHead(); }
  VeskDBTableInode* getExpiredList() const { return expiredList.getHead(); }
  void closeVeskDBTableInode(VeskDBTableInode* entry, bool isPresentInMap);
  // Closes every entry, flushing its put buffers first, with `connMutex` held.
  void shutdown();

 private:
  struct StringRefCmp {
    bool operator()(StringRef a, StringRef b) const { return a < b; }
  };

  void closeList(InodeList& list, bool isPresentInMap);

  TulmClient* tulmClient;
  std::map<StringRef, VeskDBTableInode*, StringRefCmp> lookupMap;  // Keys are the entries' names.
  InodeList refList;
  InodeList unrefList;
  InodeList expiredList;
};

}  // namespace vesk::db

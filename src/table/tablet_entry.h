#pragma once

#include <string>
#include <vector>

#include "base/string_ref.h"
#include "client/fid.h"

namespace vesk::fs {

class Inode;

// One tablet of a table: the range of row keys that it serves, and its fid. The cache keeps one
// per cached tablet; callers get independent copies, which stay usable after the cache has let
// its own go.
//
// A copy takes the tablet, never the cache's bookkeeping.
class TabletEntry {
 public:
  TabletEntry() = default;
  TabletEntry(const TabletEntry& other) { Copy(other); }
  TabletEntry& operator=(const TabletEntry& other) {
    if (this != &other) Copy(other);
    return *this;
  }

  // Reuses the capacity of this entry's strings, so that copying into a kept entry does not
  // allocate.
  void Copy(const TabletEntry& te);
  // Drops the keys and the partition keys, and keeps the fid.
  void Reset();

  // Whether `key` lies in [startKey, endKey).
  bool Covers(StringRef key) const;
  // The same tablet over the same range.
  bool SameTablet(const TabletEntry& other) const;

  int curIdx() const { return static_cast<int>(partitionStartKeys.size()); }

  Fid fid;
  std::string startKey;  // Empty for the table's first tablet.
  std::string endKey;    // Empty for its last.
  // The tablet's partitions, for an incremental bulk load. Only an entry that was looked up for
  // one has them.
  std::vector<std::string> partitionStartKeys;
  bool hasPartitionKeys = false;
  int hintIdx = 0;  // Kept by the bulk loader in its copy.

 private:
  friend class Inode;
  friend class TabletCache;

  // Under the table's lock.
  bool valid_ = false;
  // Under the cache's mutex.
  bool used_ = false;
  bool lru_ = false;
  TabletEntry* next_ = nullptr;  // Also the free list's link.
  TabletEntry* prev_ = nullptr;
  // The table whose map holds the entry. Its fid chooses the lock, and tells a rebuilt inode at
  // the same address from the one that cached the entry.
  Inode* inode_ = nullptr;
  Fid tableFid_;
};

}  // namespace vesk::fs

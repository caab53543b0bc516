// A table's put buffers by key range and user. The map and its ranges are under the table's
// flush-wait lock; see put_buffer.h for the order of the locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/string_ref.h"
#include "table/range_map.h"

namespace vesk::fs {

class DbClntPutBuffer;
class Inode;
class TulmClient;
struct DbClntPutBufferWaiter;

// One key range [sKey, eKey) of a table's map, with at most one buffer for each user. An empty
// `eKey` has no upper bound. It stays while its users' buffers come and go, and is deleted by the
// flush walks once its buffers are marked for flush, or with its map.
class KeyRange {
 public:
  KeyRange(StringRef startKey, StringRef endKey);
  KeyRange(const KeyRange&) = delete;
  KeyRange& operator=(const KeyRange&) = delete;
  // Frees the user map, not the buffers.
  ~KeyRange();

  StringRef startKey() const { return sKey; }
  StringRef endKey() const { return eKey; }

  // ---- put_buffer_map.cc ----

  size_t getNumPutBuffers() const { return uidPutBufferMap.size(); }
  DbClntPutBuffer* lookup(uint32_t uid) const;
  // EEXIST when the user has a buffer in this range already.
  int insert(uint32_t uid, DbClntPutBuffer* pbuf);
  // 1 when the user's entry was removed, 0 when there was none.
  int remove(uint32_t uid);
  // The largest by `bytesUsed_`, the smaller uid on a tie; null when empty.
  DbClntPutBuffer* getLargestPutBuffer() const;
  // Each buffer of the range that holds rows of `streamId`, through Inode::InsertPbufIntoVec.
  void collectPutBuffersOfStream(Inode* inode, std::vector<DbClntPutBuffer*>* pbufs,
                                 DbClntPutBufferWaiter* waiter, uint64_t streamId);

  // ---- put_flush_requests.cc ----

  // Flushes every buffer of the range until it holds none.
  int flushPutBuffers(Inode* inode, TulmClient* client);

  std::map<uint32_t, DbClntPutBuffer*> uidPutBufferMap;
  const std::string sKey;
  const std::string eKey;
  // Threads waiting for a buffer of this range to be marked for flush.
  std::atomic<uint32_t> waiterCount_ = 0;
};

// The table's ranges, which never overlap. It owns its KeyRange objects.
class PutBufferMap {
 public:
  explicit PutBufferMap(Inode* inode) : inode(inode) {}
  PutBufferMap(const PutBufferMap&) = delete;
  PutBufferMap& operator=(const PutBufferMap&) = delete;
  ~PutBufferMap();

  // ---- put_buffer_map.cc ----

  // The buffer of `uid` in the range that holds `key`, or null.
  DbClntPutBuffer* Lookup(StringRef key, uint32_t uid) const;
  // 0, or EEXIST when a range with other bounds overlaps [startKey, endKey) or the user has a
  // buffer in the range already.
  int Insert(StringRef startKey, StringRef endKey, DbClntPutBuffer* pbuf, uint32_t uid);
  // The user's entry in the range that holds `startKey`: 1 when removed, else 0. The range stays.
  int Remove(StringRef startKey, StringRef endKey, uint32_t uid);
  size_t GetNumPutBuffers() const;
  void CollectPutBuffersOfStream(std::vector<DbClntPutBuffer*>* pbufs,
                                 DbClntPutBufferWaiter* waiter, uint64_t streamId);
  // Every buffer of the map, through Inode::InsertPbufIntoVec.
  void CollectPutBuffers(std::vector<DbClntPutBuffer*>* pbufs, DbClntPutBufferWaiter* waiter);
  // Deletes the ranges that hold no buffer and that nobody waits on.
  void DeleteEmptyRanges();

  // The range that holds `key`, or null.
  KeyRange* RangeOf(StringRef key) const;
  // Takes the range out of the map and deletes it. The flush walks call it once its buffers are
  // marked for flush.
  void DeleteRange(KeyRange* range);

  // ---- put_flush_requests.cc ----

  // The ranges from the one that holds `startKey` up to the first that starts at or after
  // `endKey`: flushed, waited for until marked, and removed.
  void FlushRangeBuffers(Inode* inode, TulmClient* client, StringRef startKey, StringRef endKey);
  // Whether a range that meets [startKey, endKey) has flushers waiting in it.
  bool HasWaitersIn(StringRef startKey, StringRef endKey) const;

  RangeMap<KeyRange*> rangeMap;
  Inode* const inode;
};

}  // namespace vesk::fs

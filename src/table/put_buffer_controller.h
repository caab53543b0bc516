// The flush controllers of stream tables: the buffers of one topic feed are sent one at a time, in
// the order they were created. The registry finds a feed's controller by table and feed prefix.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "base/hash_table.h"
#include "base/mutex.h"
#include "base/string_ref.h"
#include "client/fid.h"

namespace vesk::fs {

class DbClntPutBuffer;

// The key of a feed's controller: the stream table and the feed prefix of a row key, with its
// ':'. A key in the registry owns its bytes (`copyMem`); a lookup key borrows them.
struct ControllerKey {
  Fid primaryFid;
  StringRef rowKey;
  bool copyMem = false;
};

// ---- put_buffer_controller_key.cc ----

uint64_t HashControllerKey(ControllerKey* key);
bool EqualsControllerKey(ControllerKey* a, ControllerKey* b);

// Lets the buffers of one feed go in the order they registered. Every registration goes through
// the registry's mutex, which comes before `mtx_`.
class TovrinPutBufferController {
 public:
  // ---- stream_controller.cc ----

  explicit TovrinPutBufferController(ControllerKey* key);
  TovrinPutBufferController(const TovrinPutBufferController&) = delete;
  TovrinPutBufferController& operator=(const TovrinPutBufferController&) = delete;
  // Frees the queue's nodes, not the buffers.
  ~TovrinPutBufferController();

  // Joins the end of the queue.
  void RegisterWithController(DbClntPutBuffer* pbuf) EXCLUDES(mtx_);
  // Whether `pbuf` is at the front.
  bool GetFlushPermission(DbClntPutBuffer* pbuf) EXCLUDES(mtx_);
  // Waits until it is; called with no table or buffer lock held.
  bool GetFlushPermissionBlock(DbClntPutBuffer* pbuf) EXCLUDES(mtx_);
  // Waits until `pbuf` is at the front or another buffer than `seen` is, and returns the front.
  // Called with no table or buffer lock held, by a flusher that sends the older buffers in its way
  // itself.
  DbClntPutBuffer* WaitForTurnOrNewFront(DbClntPutBuffer* pbuf, const DbClntPutBuffer* seen)
      EXCLUDES(mtx_);
  void ReturnFlushPermission(DbClntPutBuffer* pbuf) EXCLUDES(mtx_);
  // Removes `pbuf` and wakes the waiters.
  void UnregisterWithController(DbClntPutBuffer* pbuf) EXCLUDES(mtx_);
  // Deletes the controller when its queue is empty, and says so; the caller then removes and frees
  // the key without touching the controller again.
  bool PossiblyDelete() EXCLUDES(mtx_);

  ControllerKey* key() const { return key_; }

 private:
  ControllerKey* const key_;
  Mutex mtx_;
  CondVar cond_;
  std::deque<DbClntPutBuffer*> createdBuffers GUARDED_BY(mtx_);
};

// The process-wide map of controllers, made on first use and never freed.
struct ControllerRegistry {
  using Map = HashTable<ControllerKey*, TovrinPutBufferController*>;
  static constexpr uint32_t kBuckets = 8191;

  Mutex mutex;  // `controllerHashMapMtx`: the map, and every registration with a controller.
  Map* map GUARDED_BY(mutex) = nullptr;
  std::atomic<bool> made = false;

  // The map, made under the mutex if need be.
  Map& GetMap() REQUIRES(mutex);
};
// ---- put_buffer_controller_key.cc ----
ControllerRegistry& Controllers();

// ---- stream_controller.cc ----

// The length of the key's feed prefix (up to its first ':'); 0 when there is none.
size_t GetTovrinTopicFeedSize(const StringRef* key);
// The part of the tablet's range that belongs to the row's feed, as owned copies.
void GetTovrinStartAndEndKeyForPutBuffer(StringRef tabletStartKey, StringRef tabletEndKey,
                                         StringRef rowKey, std::string* startKey,
                                         std::string* endKey);
// Whether a tablet ending at `endKey` holds only metadata: it ends at or before "p000".
bool IsTovrinMetadataTablet(StringRef endKey);

}  // namespace vesk::fs

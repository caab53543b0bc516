// Stream flush controllers: the buffers of one feed of a stream table go out one at a time, in the
// order in which they were made, so the feed's rows are written in the order in which they came.
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "base/mutex.h"
#include "base/string_ref.h"

namespace vesk::fs {

class DbClntPutBuffer;
struct ControllerKey;

// Decides when a buffer of a feed may be flushed.
//
// Registration, unregistration and deletion run under the client's `controllerHashMapMtx`, which
// comes before the controller's own lock.
class PutBufferController {
 public:
  explicit PutBufferController(ControllerKey* key) : key(key) {}
  PutBufferController(const PutBufferController&) = delete;
  PutBufferController& operator=(const PutBufferController&) = delete;
  virtual ~PutBufferController() = default;

  // Deletes the controller when no buffer is registered, and then returns true: the caller removes
  // the key from the map without touching the controller again.
  virtual bool PossiblyDelete() = 0;
  // Whether `pbuf` may be flushed now.
  virtual bool GetFlushPermission(DbClntPutBuffer* pbuf) = 0;
  // Waits until `pbuf` may be flushed; the caller holds no table or buffer lock.
  virtual bool GetFlushPermissionBlock(DbClntPutBuffer* pbuf) = 0;
  virtual void ReturnFlushPermission(DbClntPutBuffer* pbuf) = 0;
  virtual void RegisterWithController(DbClntPutBuffer* pbuf) = 0;
  virtual void UnregisterWithController(DbClntPutBuffer* pbuf) = 0;

  // The stream table and feed prefix, owned by the map entry that holds the controller.
  ControllerKey* const key;
};

// First made, first flushed: only the oldest registered buffer of the feed may go out, and the
// next one may when it has unregistered at the end of its flush.
//
// Thread-safe.
class TovrinPutBufferController final : public PutBufferController {
 public:
  explicit TovrinPutBufferController(ControllerKey* key) : PutBufferController(key) {}

  bool PossiblyDelete() override EXCLUDES(mtx_);
  bool GetFlushPermission(DbClntPutBuffer* pbuf) override EXCLUDES(mtx_);
  bool GetFlushPermissionBlock(DbClntPutBuffer* pbuf) override EXCLUDES(mtx_);
  // The permission passes on only when the buffer unregisters.
  void ReturnFlushPermission(DbClntPutBuffer* pbuf) override EXCLUDES(mtx_);
  void RegisterWithController(DbClntPutBuffer* pbuf) override EXCLUDES(mtx_);
  void UnregisterWithController(DbClntPutBuffer* pbuf) override EXCLUDES(mtx_);

 private:
  Mutex mtx_;
  CondVar cond_;                                                // A buffer has left the queue.
  std::list<DbClntPutBuffer*> createdBuffers GUARDED_BY(mtx_);  // The oldest first; not owned.
};

// The length of the key's topic-feed prefix: the index of its first ':'. 0 for a null or empty
// key, a key that starts with ':' and a key without one.
size_t GetTovrinTopicFeedSize(const StringRef* key);

// The key range of a stream buffer for `rowKey`: the tablet's range cut to the feed's, which runs
// from the prefix with its ':' up to the prefix followed by ';'. An empty end key has no bound.
void GetTovrinStartAndEndKeyForPutBuffer(StringRef tabletStartKey, StringRef tabletEndKey,
                                         StringRef rowKey, std::string* startKey,
                                         std::string* endKey);

// Whether a tablet that ends at `endKey` holds only the stream's metadata, which sorts at or before
// "p000". An empty key counts as such.
bool IsTovrinMetadataTablet(StringRef endKey);

}  // namespace vesk::fs

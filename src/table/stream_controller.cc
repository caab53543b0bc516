/*
 * Lets put buffers flush one at a time in the order they registered, and works out the key ranges
 * they cover. The buffer at the front of the queue holds the permission, which moves on when that
 * buffer unregisters and all waiters are woken. A buffer has to be registered before its thread
 * waits, because registering signals nobody. The key functions rely on a row key starting with a
 * feed name and a colon, and compare keys as unsigned bytes.
 */
#include <algorithm>
#include <cstring>

#include "table/put_buffer_controller.h"

namespace vesk::fs {

TovrinPutBufferController::TovrinPutBufferController(ControllerKey* key) : key_(key) {}

TovrinPutBufferController::~TovrinPutBufferController() = default;

// Needs a controller made with new. After true the caller must not touch it again.
bool TovrinPutBufferController::PossiblyDelete() {
  {
    // The inner scope releases the mutex before the delete, since the mutex is a member and would
    // otherwise be unlocked after its destruction.
    MutexLock lock(mtx_);
    if (!createdBuffers.empty()) return false;
  }
  // Nobody else can reach the controller now: finding it and registering with it need the map's
  // lock, which the caller holds until the key is gone.
  delete this;
  return true;
}

bool TovrinPutBufferController::GetFlushPermission(DbClntPutBuffer* pbuf) {
  MutexLock lock(mtx_);
  return !createdBuffers.empty() && createdBuffers.front() == pbuf;
}

bool TovrinPutBufferController::GetFlushPermissionBlock(DbClntPutBuffer* pbuf) {
  {
    MutexLock lock(mtx_);
    while (createdBuffers.empty() || createdBuffers.front() != pbuf) cond_.Wait(mtx_);
  }
  return GetFlushPermission(pbuf);
}

DbClntPutBuffer* TovrinPutBufferController::WaitForTurnOrNewFront(DbClntPutBuffer* pbuf,
                                                                  const DbClntPutBuffer* seen) {
  MutexLock lock(mtx_);
  // Also returns for a front the caller has not seen. With A, B, C queued, C waiting with `seen` A
  // gets B once A unregisters.
  while (createdBuffers.empty() ||
         (createdBuffers.front() != pbuf && createdBuffers.front() == seen)) {
    cond_.Wait(mtx_);
  }
  return createdBuffers.front();
}

void TovrinPutBufferController::ReturnFlushPermission(DbClntPutBuffer*) { MutexLock lock(mtx_); }

void TovrinPutBufferController::RegisterWithController(DbClntPutBuffer* pbuf) {
  MutexLock lock(mtx_);
  createdBuffers.push_back(pbuf);
}

void TovrinPutBufferController::UnregisterWithController(DbClntPutBuffer* pbuf) {
  MutexLock lock(mtx_);
  std::erase(createdBuffers, pbuf);
  // Waiters wait for different buffers, so waking just one could wake the wrong one.
  cond_.SignalAll();
}

size_t GetTovrinTopicFeedSize(const StringRef* key) {
  if (key == nullptr) return 0;
  const size_t colon = key->find(':');
  return colon == StringRef::npos ? 0 : colon;
}

namespace {

// Bytewise as unsigned bytes, a proper prefix first.
int CompareKeys(StringRef a, StringRef b) {
  const size_t common = std::min(a.size(), b.size());
  // An empty key may have a null data pointer, which memcmp must not be given.
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0) return order;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

void GetTovrinStartAndEndKeyForPutBuffer(StringRef tabletStartKey, StringRef tabletEndKey,
                                         StringRef rowKey, std::string* startKey,
                                         std::string* endKey) {
  const size_t feed = GetTovrinTopicFeedSize(&rowKey);
  const StringRef prefix = rowKey.substr(0, feed + 1);
  // A tablet that starts at the prefix or inside the feed keeps its own start.
  *startKey = std::string(CompareKeys(tabletStartKey, prefix) < 0 ? prefix : tabletStartKey);
  std::string candidate(rowKey.substr(0, feed));
  // ';' is the byte after ':', so "ab:" up to "ab;" spans every key that starts with "ab:".
  candidate.push_back(';');
  if (!tabletEndKey.empty() && CompareKeys(candidate, tabletEndKey) >= 0) {
    *endKey = std::string(tabletEndKey);
  } else {
    *endKey = std::move(candidate);
  }
}

// True when the end key is at or below "p000": "a", "p" and "p000" pass, "p000:" and "p001" do
// not. An empty end key passes too.
bool IsTovrinMetadataTablet(StringRef endKey) {
  constexpr StringRef kFirstPartition = "p000";
  const StringRef head = endKey.substr(0, kFirstPartition.size());
  if (head != kFirstPartition.substr(0, head.size())) return CompareKeys(head, kFirstPartition) < 0;
  return endKey.size() <= kFirstPartition.size();
}

}  // namespace vesk::fs

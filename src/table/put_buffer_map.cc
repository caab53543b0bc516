/*
 * Keeps a table's put buffers reachable by key range and user, and by size bucket, and gathers
 * them for callers that wait for their flush. PutBufferMap finds or makes the KeyRange, which
 * holds the buffer of each user. The collect walks lock each buffer in turn and pass it to
 * InsertPbufIntoVec, which takes a reference and can attach a waiter. WaitBehind then sleeps until
 * MarkPutBufferClean has counted that waiter down to zero.
 */
#include "table/put_buffer_map.h"

#include <cerrno>

#include "base/check.h"
#include "client/file_locks.h"
#include "table/put_buffer.h"
#include "table/table_state.h"
#include "trace/trace.h"

namespace vesk::fs {

// ---- KeyRange ----

KeyRange::KeyRange(StringRef startKey, StringRef endKey) : sKey(startKey), eKey(endKey) {}

KeyRange::~KeyRange() {
  TRACE(Client, Debug, "Deleting keyrange %p, waiterCount %d", this, waiterCount_.load());
}

DbClntPutBuffer* KeyRange::lookup(uint32_t uid) const {
  const auto found = uidPutBufferMap.find(uid);
  return found != uidPutBufferMap.end() ? found->second : nullptr;
}

int KeyRange::insert(uint32_t uid, DbClntPutBuffer* pbuf) {
  // try_emplace leaves an existing entry as it is, so on EEXIST the user's earlier buffer stays in
  // the map.
  return uidPutBufferMap.try_emplace(uid, pbuf).second ? 0 : EEXIST;
}

int KeyRange::remove(uint32_t uid) { return uidPutBufferMap.erase(uid) > 0 ? 1 : 0; }

DbClntPutBuffer* KeyRange::getLargestPutBuffer() const {
  DbClntPutBuffer* largest = nullptr;
  for (const auto& [uid, pbuf] : uidPutBufferMap) {
    // Strictly larger, so that the smaller uid wins a tie.
    if (largest == nullptr || pbuf->bytesUsed() > largest->bytesUsed()) largest = pbuf;
  }
  return largest;
}

void KeyRange::collectPutBuffersOfStream(Inode* inode, std::vector<DbClntPutBuffer*>* pbufs,
                                         DbClntPutBufferWaiter* waiter, uint64_t streamId) {
  for (const auto& [uid, pbuf] : uidPutBufferMap) {
    // Held while `streams_` is read and while InsertPbufIntoVec changes the buffer's reference
    // count and waiter list.
    MutexLock locked(pbuf->lock_);
    for (const uint64_t stream : pbuf->streams_) {
      if (stream == streamId) {
        inode->InsertPbufIntoVec(pbufs, pbuf, waiter);
        break;
      }
    }
  }
}

// ---- PutBufferMap ----

PutBufferMap::~PutBufferMap() {
  std::vector<KeyRange*> ranges;
  rangeMap.ForEach([&](KeyRange* range) {
    ranges.push_back(range);
    return true;
  });
  rangeMap.Clear();
  for (KeyRange* range : ranges) delete range;
}

KeyRange* PutBufferMap::RangeOf(StringRef key) const {
  KeyRange* const* range = rangeMap.FindFirstInRange(key, key);
  return range != nullptr ? *range : nullptr;
}

DbClntPutBuffer* PutBufferMap::Lookup(StringRef key, uint32_t uid) const {
  const KeyRange* range = RangeOf(key);
  if (range == nullptr) {
    TRACE(Client, Debug, "Lookup %s -> NULL[no map]", KeyText(key).c_str());
    return nullptr;
  }
  DbClntPutBuffer* pbuf = range->lookup(uid);
  if (pbuf == nullptr) {
    TRACE(Client, Debug, "Lookup %s -> NULL", KeyText(key).c_str());
  } else {
    TRACE(Client, Debug, "Lookup %s [uid: %d] -> pbuf: %p", KeyText(key).c_str(), uid, pbuf);
  }
  return pbuf;
}

int PutBufferMap::Insert(StringRef startKey, StringRef endKey, DbClntPutBuffer* pbuf,
                         uint32_t uid) {
  // With [a, m) in the map, a second user's insert for [a, m) shares that range, while one for [a,
  // f) finds it, sees other bounds and gets EEXIST without changing anything.
  KeyRange* range = nullptr;
  // Both keys empty is the whole table, not the point lookup of the empty key.
  KeyRange* const* found = startKey.empty() && endKey.empty()
                               ? rangeMap.First()
                               : rangeMap.FindFirstInRange(startKey, endKey);
  if (found != nullptr) {
    // A range with other bounds is left from before a split or a merge; it must go first.
    if ((*found)->startKey() != startKey || (*found)->endKey() != endKey) return EEXIST;
    range = *found;
  } else {
    // The map is given the range's own copies of the keys, which live as long as the range, not
    // the caller's bytes.
    range = new KeyRange(startKey, endKey);
    VESK_CHECK(rangeMap.Insert(range->startKey(), range->endKey(), range));
  }
  return range->insert(uid, pbuf);
}

int PutBufferMap::Remove(StringRef startKey, StringRef /*endKey*/, uint32_t uid) {
  KeyRange* range = RangeOf(startKey);
  return range != nullptr ? range->remove(uid) : 0;
}

size_t PutBufferMap::GetNumPutBuffers() const {
  size_t count = 0;
  rangeMap.ForEach([&](const KeyRange* range) {
    count += range->getNumPutBuffers();
    return true;
  });
  return count;
}

void PutBufferMap::CollectPutBuffersOfStream(std::vector<DbClntPutBuffer*>* pbufs,
                                             DbClntPutBufferWaiter* waiter, uint64_t streamId) {
  rangeMap.ForEach([&](KeyRange* range) {
    range->collectPutBuffersOfStream(inode, pbufs, waiter, streamId);
    return true;
  });
}

void PutBufferMap::CollectPutBuffers(std::vector<DbClntPutBuffer*>* pbufs,
                                     DbClntPutBufferWaiter* waiter) {
  rangeMap.ForEach([&](KeyRange* range) {
    for (const auto& [uid, pbuf] : range->uidPutBufferMap) {
      MutexLock locked(pbuf->lock_);
      inode->InsertPbufIntoVec(pbufs, pbuf, waiter);
    }
    return true;
  });
}

void PutBufferMap::DeleteEmptyRanges() {
  // Gathered first, because DeleteRange changes the map that ForEach is walking.
  std::vector<KeyRange*> empty;
  rangeMap.ForEach([&](KeyRange* range) {
    if (range->getNumPutBuffers() == 0 && range->waiterCount_.load() == 0) empty.push_back(range);
    return true;
  });
  for (KeyRange* range : empty) DeleteRange(range);
}

void PutBufferMap::DeleteRange(KeyRange* range) {
  // The keys passed here are views into the range's own strings, so the removal has to come before
  // the delete.
  VESK_CHECK(rangeMap.Remove(range->startKey(), range->endKey()));
  delete range;
}

// ---- Size buckets and flush vectors of the table ----

void Inode::InsertPbufInSizeBucket(DbClntPutBuffer* pbuf, uint64_t rowSize) {
  const uint64_t oldSize = pbuf->bytesUsed_;
  // `bytesUsed_` is not changed here. The caller must add `rowSize` to it after this call:
  // RemovePbufFromSizeBucket checks the bucket against the old size now, and against the new one
  // next time.
  const uint64_t newSize = oldSize + rowSize;
  const int newId = PutBufferSizeBucket(newSize);
  TRACE(Client, Debug, "Inserting pbuf %p in SizeBucket. Old:%d New %d (%d --> %d)", pbuf,
        pbuf->sizeListBucketId_, newId, oldSize, newSize);
  // Compared with the bucket the buffer is in, so that one that was set aside (in none) returns.
  if (oldSize != 0 && newId == pbuf->sizeListBucketId_) return;
  RemovePbufFromSizeBucket(pbuf);
  DbClntPutBuffer*& head = TableOf(*this).puts.pbufBucketBySizeHead[newId];
  pbuf->sizeListPrev_ = nullptr;
  pbuf->sizeListNext_ = head;
  if (head != nullptr) head->sizeListPrev_ = pbuf;
  head = pbuf;
  pbuf->sizeListBucketId_ = newId;
}

void Inode::RemovePbufFromSizeBucket(DbClntPutBuffer* pbuf) {
  const int bucketId = pbuf->sizeListBucketId_;
  // -1 means the buffer is in no list, so removing it twice does nothing.
  if (bucketId == -1) return;
  VESK_CHECK(PutBufferSizeBucket(pbuf->bytesUsed()) == bucketId);
  DbClntPutBuffer*& head = TableOf(*this).puts.pbufBucketBySizeHead[bucketId];
  // Without a predecessor the buffer is the head, and `head` refers to the table's array slot
  // itself.
  if (pbuf->sizeListPrev_ != nullptr) {
    pbuf->sizeListPrev_->sizeListNext_ = pbuf->sizeListNext_;
  } else {
    head = pbuf->sizeListNext_;
  }
  if (pbuf->sizeListNext_ != nullptr) pbuf->sizeListNext_->sizeListPrev_ = pbuf->sizeListPrev_;
  pbuf->sizeListNext_ = nullptr;
  pbuf->sizeListPrev_ = nullptr;
  pbuf->sizeListBucketId_ = -1;
}

// Hands the buffer on locked, which the lock analysis cannot follow.
DbClntPutBuffer* Inode::GetLargestPutBuffer() NO_THREAD_SAFETY_ANALYSIS {
  TablePutBuffers& puts = TableOf(*this).puts;
  // Goes from the highest bucket down and takes the first head it meets. Sizes within a bucket are
  // not compared, so the result is the buffer linked there last, not always its largest. It leaves
  // its bucket, and the caller must unlock it.
  for (int bucket = kNumSizeBuckets - 1; bucket >= 0; --bucket) {
    if (DbClntPutBuffer* pbuf = puts.pbufBucketBySizeHead[bucket]) {
      pbuf->Lock();
      RemovePbufFromSizeBucket(pbuf);
      return pbuf;
    }
  }
  return nullptr;
}

void Inode::InsertPbufIntoVec(std::vector<DbClntPutBuffer*>* pbufs, DbClntPutBuffer* pbuf,
                              DbClntPutBufferWaiter* waiter) {
  // The buffers a caller fills are usually the last ones it added.
  for (auto it = pbufs->rbegin(); it != pbufs->rend(); ++it) {
    if (*it == pbuf) return;
  }
  pbufs->push_back(pbuf);
  // One reference for each buffer in the vector, given back through Release. The early return
  // above keeps a buffer met twice from being counted twice.
  ++pbuf->pbRef_;
  if (waiter != nullptr) {
    // The count is the number of buffers still to be cleaned: with three collected,
    // MarkPutBufferClean takes it from 3 to 0 and signals on the last. The list nodes point at the
    // waiter, so it must outlive them.
    ++waiter->count;
    pbuf->waiters_ = new DbClntPutBufferWaiterList{waiter, pbuf->waiters_};
  }
}

void Inode::WaitBehind(DbClntPutBufferWaiter* waiter) {
  if (waiter == nullptr) return;
  FlushWaitLock& fwl = GetFWLock(primaryFid());
  // MarkPutBufferClean lowers the count and signals under this same lock, so no wakeup is lost
  // between the test and the wait. The loop tests again after a spurious one.
  MutexLock locked(fwl.m);
  while (waiter->count > 0) waiter->cv.Wait(fwl.m);
}

}  // namespace vesk::fs

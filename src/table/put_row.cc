// The put path: every row written to a table enters a put buffer here. Nothing is sent here; the
// flushes are queued through the flush requests.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/check.h"
#include "client/file_locks.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "client/write_queue.h"
#include "security.pb.h"
#include "table/put_buffer.h"
#include "table/put_buffer_controller.h"
#include "table/row_interfaces.h"
#include "table/slow_op_timer.h"
#include "table/table_state.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// A buffer that nobody else has seen goes back whole. Its lock is not taken: the caller may hold
// another buffer's, and nobody can contend for this one.
void GiveBack(DbClntPutBuffer* pbuf) NO_THREAD_SAFETY_ANALYSIS {
  pbuf->Reset();
  pbuf->pbRef_ = 0;
  pbuf->InternalFree();
}

}  // namespace

// The put path takes the flush-wait lock that the table's fid chooses, and hands buffers on
// locked from one function to the next, which the lock analysis cannot follow: the functions that
// do so are exempt from it.

int Inode::PutRow(TulmClient& client, ApiCommonPut* row, uint64_t rowSize, bool flushLocked,
                  DbClntPutBufferWaiter* waiter,
                  std::vector<DbClntPutBuffer*>* pbufs) NO_THREAD_SAFETY_ANALYSIS {
  const SlowOpTimer timer;
  const StringRef key = *row->getKey();
  TRACE(Client, Debug, " -- Enter PutRow -- table: %s, rowSize = %llu", name(), rowSize);
  int err = 0;
  if (rowSize >= kMaxPutRowSize) {
    TRACE(Client, Err, "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld",
          name(), KeyText(key).c_str(), rowSize, kMaxPutRowSize);
    err = E2BIG;
  } else if (check_and_clear_periodic_flush() != 0) {
    err = EIO;
  } else if (DbClntPutBuffer* pbuf =
                 GetPutBuffer(client, key, rowSize, 1, flushLocked, waiter, pbufs, &err)) {
    // The key is given back while the buffer is locked: once it is unlocked, a flush may take the
    // row, and destroy it.
    pbuf->AddRow(row, rowSize);
    row->releaseKey();
    pbuf->Unlock();
    TRACE(Client, Debug, " -- Exit PutRow -- table: %s, rowSize = %llu, err = %lld", name(),
          rowSize, 0);
    if (const int64_t ms = timer.SlowMs(); ms >= 0) {
      TRACE(Client, Err, "PutRow for table %s took %lld ms", name(), ms);
    }
    return 0;
  }
  row->releaseKey();
  TRACE(Client, Debug, " -- Exit PutRow -- table: %s, rowSize = %llu, err = %lld", name(), rowSize,
        err);
  return err;
}

int Inode::PutRowMut(TulmClient& client, StringRef rmKey, std::deque<ApiCommonPut*> putList,
                     std::deque<int> putSizeList, DbClntPutBufferWaiter* waiter,
                     std::vector<DbClntPutBuffer*>* pbufs,
                     int32_t totBytes) NO_THREAD_SAFETY_ANALYSIS {
  const auto numElems = static_cast<int>(putList.size());
  TRACE(Client, Debug, " -- Enter PutRowMut -- table: %s, key :%s numElem = %lld, tot=%lld", name(),
        KeyText(rmKey).c_str(), numElems, totBytes);
  int result = 0;
  int err = 0;
  if (check_and_clear_periodic_flush() != 0) {
    result = EIO;
  } else if (DbClntPutBuffer* pbuf =
                 GetPutBuffer(client, rmKey, static_cast<uint32_t>(totBytes),
                              static_cast<uint32_t>(numElems), false, waiter, pbufs, &err)) {
    TRACE(Client, Debug, "PutRowMut: Tab: %s, key: %s found %p", name(), KeyText(rmKey).c_str(),
          pbuf);
    VESK_CHECK(!pbuf->isFlushed());
    VESK_CHECK(static_cast<int>(putSizeList.size()) == numElems);
    while (!putList.empty()) {
      pbuf->AddRow(putList.front(), static_cast<uint32_t>(putSizeList.front()));
      putList.pop_front();
      putSizeList.pop_front();
    }
    pbuf->Unlock();
  } else {
    TRACE(Client, Debug, " -- Error PutRowMut -- table: %s, totalBytes=%lld err=%lld", name(),
          totBytes, err);
    result = ENOMEM;
  }
  TRACE(Client, Debug, " -- Exit PutRowMut -- table: %s, totalBytes=%lld err=%lld", name(),
        totBytes, result);
  return result;
}

DbClntPutBuffer* Inode::GetPutBuffer(TulmClient& client, StringRef key, uint64_t rowSize,
                                     uint32_t rows, bool flushLocked, DbClntPutBufferWaiter* waiter,
                                     std::vector<DbClntPutBuffer*>* pbufs,
                                     int* err) NO_THREAD_SAFETY_ANALYSIS {
  const SlowOpTimer timer;
  bool mustWait = false;
  FlushWaitLock& fwl = GetFWLock(primaryFid());
  const uint32_t uid = client.GetThreadLocalUserId();
  TablePutBuffers& puts = TableOf(*this).puts;
  TRACE(Client, Debug, " -- Enter GetPutBuffer -- table: %s, key %s", name(), KeyText(key).c_str());
  *err = 0;
  if (!flushLocked) fwl.m.Lock();

  DbClntPutBuffer* pbuf = SearchPutBuffer(client, key, rowSize, uid, &mustWait);
  uint64_t charge = rowSize + rows * kPutRowCost;
  if (pbuf != nullptr && puts.unflushedPutBytes_ > Settings().PUT_BUFFER_MEMORY_THRESHOLD) {
    // Past the table's limit a row waits as one that needs a new buffer does, after the largest
    // buffers have gone, even when its own buffer has room: small rows fill the limit long before
    // they fill a buffer.
    pbuf->Unlock();
    pbuf = nullptr;
  }
  if (pbuf != nullptr) {
    VESK_CHECK(!mustWait);
  } else {
    CheckMemoryLimits(client, &mustWait);
    // A row's callback may put rows on a queue thread, whose waits could need that very thread.
    const bool onQueueThread = WriteQueue::OnQueueThread();
    if (!onQueueThread) WaitForFlushedBytes(fwl);
    // Neither the write queue's wait nor a tablet lookup happens under the flush-wait lock.
    fwl.m.Unlock();
    if (mustWait) WaitForRoomInWriteQueue(*this);
    pbuf = CreatePutBuffer(client, key, err);
    if (pbuf == nullptr) {
      if (flushLocked) fwl.m.Lock();
      TRACE(Client, Err, "Failed to create put buffer -- table: %s, key %s", name(),
            KeyText(key).c_str());
      return nullptr;
    }
    fwl.m.Lock();
    // Another thread of the same user may have entered a buffer for this range meanwhile. A flush
    // of it here passes a full queue by one buffer, at most one for each writer.
    bool ignored = false;
    if (DbClntPutBuffer* found = SearchPutBuffer(client, key, rowSize, uid, &ignored)) {
      TRACE(Client, Debug, "Removing old putbuf for table %s: row %s", name(),
            KeyText(key).c_str());
      GiveBack(pbuf);
      pbuf = found;
    } else {
      EnterNewPutBuffer(client, pbuf, key, fwl);
      pbuf->Lock();
      charge += kPutBufferCost;
    }
  }

  InsertPbufInSizeBucket(pbuf, rowSize);
  pbuf->charged_ += charge;
  puts.unflushedPutBytes_ += charge;
  if (pbufs != nullptr) InsertPbufIntoVec(pbufs, pbuf, waiter);
  if (!flushLocked) fwl.m.Unlock();

  if (const int64_t ms = timer.SlowMs(); ms >= 0) {
    TRACE(Client, Err, "GetPutBuffer for table %s took %lld ms", name(), ms);
  }
  TRACE(Client, Debug, " -- Exit GetPutBuffer -- table: %s, key %s", name(), KeyText(key).c_str());
  return pbuf;
}

void WaitForRoomInWriteQueue(const Inode& table) {
  if (WriteQueue::OnQueueThread()) return;
  const SlowOpTimer timer;
  TRACE(Client, Debug, "Table %s, Waiting for background threads. Too many pending requests.",
        table.name());
  g_WriteQueue().Wait();
  TRACE(Client, Debug, "Table %s, Done waiting for background threads.", table.name());
  if (const int64_t ms = timer.SlowMs(); ms >= 0) {
    TRACE(Client, Err, "Waiting for background threads for table %s took %lld ms", table.name(),
          ms);
  }
}

void Inode::WaitForFlushedBytes(FlushWaitLock& fwl) NO_THREAD_SAFETY_ANALYSIS {
  TablePutBuffers& puts = TableOf(*this).puts;
  const uint64_t limit = Settings().PUT_BUFFER_MEMORY_THRESHOLD;
  if (puts.flushedPutBytes_ <= limit || puts.pbufCount_ == 0) return;
  const SlowOpTimer timer;
  TRACE(Client, Debug, "START flushing table %s, bytes = %llu, limit = %llu, buffers = %lld",
        name(), puts.flushedPutBytes_, limit, puts.pbufCount_);
  ++puts.memFullWaiters_;
  while (puts.flushedPutBytes_ > limit && puts.pbufCount_ != 0) puts.memFullCv_.Wait(fwl.m);
  --puts.memFullWaiters_;
  TRACE(Client, Debug, "DONE flushing table %s, bytes = %llu, limit = %llu, buffers = %lld", name(),
        puts.flushedPutBytes_, limit, puts.pbufCount_);
  if (const int64_t ms = timer.SlowMs(); ms >= 0) {
    TRACE(Client, Err,
          "Waiting for flushedPutBytes to go below PUT_BUFFER_MEMORY_THRESHOLD for table %s took "
          "%lld ms",
          name(), ms);
  }
}

void Inode::EnterNewPutBuffer(TulmClient& client, DbClntPutBuffer* pbuf, StringRef key,
                              FlushWaitLock& fwl) {
  TablePutBuffers& puts = TableOf(*this).puts;
  PutBufferMap& map = puts.putbufMap_;
  TRACE(Client, Debug, "Inserting to putbufMap for table %s: startKey %s, endKey %s", name(),
        KeyText(pbuf->startKey_).c_str(), KeyText(pbuf->endKey_).c_str());
  pbuf->valid_ = true;
  // Ranges left from before a split or a merge overlap the new one and go first. While a range
  // flush waits for a stream controller, another thread may enter an overlapping range again.
  const auto enter = [&] { return map.Insert(pbuf->startKey_, pbuf->endKey_, pbuf, pbuf->uid()); };
  while (enter() != 0) {
    map.FlushRangeBuffers(this, &client, pbuf->startKey_, pbuf->endKey_);
    if (enter() == 0) break;
    // A range that the flush left empty may still be in the way because a flusher waits in it;
    // that one needs the flush-wait lock to leave, and removes the range as it goes.
    if (map.HasWaitersIn(pbuf->startKey_, pbuf->endKey_)) puts.rangeWaitersLeft_.Wait(fwl.m);
  }
  // A feed's buffer joins its controller's queue only now, in the same hold of the flush-wait
  // lock as it enters the map, so the queue runs in the order the buffers begin to take rows.
  // Joined on creation, a buffer still on its way here could stand before one already filled;
  // flushing that one would then wait for this one, which waits for it to leave the map.
  if (pbuf->isTovrin_) {
    if (const size_t feedLen = GetTovrinTopicFeedSize(&key); feedLen != 0) {
      RegisterWithFeedController(pbuf, key.substr(0, feedLen + 1));
    }
  }
  // The caller locks it only afterwards, so that no buffer lock is held while the range flushes
  // above retake the flush-wait lock: whoever finds it in the age list needs that lock too.
  DbClntPutBuffer::AddToGlobalList(client, pbuf);
}

DbClntPutBuffer* Inode::SearchPutBuffer(TulmClient& client, StringRef key, uint64_t rowSize,
                                        uint32_t threadUserId,
                                        bool* mustWait) NO_THREAD_SAFETY_ANALYSIS {
  const SlowOpTimer timer;
  TRACE(Client, Debug, " -- Enter SearchPutBuffer -- table: %s key: %s", name(),
        KeyText(key).c_str());
  DbClntPutBuffer* pbuf = TableOf(*this).puts.putbufMap_.Lookup(key, threadUserId);
  if (pbuf != nullptr) {
    TRACE(Client, Debug, "SearchPutBuffer: Table: %s, key: %s found", name(), KeyText(key).c_str());
    TRACE(Client, Debug, "SearchPutBuffer: pbuf %p user: %d, Thread User: %d", pbuf, pbuf->uid(),
          threadUserId);
    pbuf->Lock();
    if (pbuf->isFlushed()) {
      pbuf->Unlock();
      pbuf = nullptr;
    } else if (pbuf->shouldFlush(rowSize)) {
      TRACE(Client, Debug, "SearchPutBuffer: Table: %s, key: %s flushed", name(),
            KeyText(key).c_str());
      FlushPutBuffer(client, pbuf, mustWait, false, true);
      pbuf->Unlock();
      pbuf = nullptr;
    }
  } else {
    TRACE(Client, Debug, "SearchPutBuffer: Table: %s, key: %s not found", name(),
          KeyText(key).c_str());
  }
  TRACE(Client, Debug, " -- Exit SearchPutBuffer -- table: %s, key: %s, pbuf = %p, wait=%lld",
        name(), KeyText(key).c_str(), pbuf, *mustWait);
  if (const int64_t ms = timer.SlowMs(); ms >= 0) {
    TRACE(Client, Err, "SearchPutBuffer for table %s took %lld ms", name(), ms);
  }
  if (pbuf != nullptr) *mustWait = false;
  return pbuf;
}

void Inode::CheckMemoryLimits(TulmClient& client, bool* mustWait) NO_THREAD_SAFETY_ANALYSIS {
  const SlowOpTimer timer;
  TRACE(Client, Debug, " -- Enter CheckMemoryLimit -- table: %s", name());
  TablePutBuffers& puts = TableOf(*this).puts;
  if (puts.unflushedPutBytes_ > Settings().PUT_BUFFER_MEMORY_THRESHOLD) {
    // Stream buffers that their controllers hold back, to go back to their buckets afterwards.
    std::vector<DbClntPutBuffer*> setAside;
    while (DbClntPutBuffer* pbuf = GetLargestPutBuffer()) {
      TRACE(Client, Debug, "CheckMemoryLimits for table %s, Flushing PutBuffer %p size = %lld",
            name(), pbuf, pbuf->bytesUsed());
      FlushPutBuffer(client, pbuf, mustWait, false, false);
      const bool flushed = pbuf->isFlushed();
      pbuf->Unlock();
      if (flushed) break;
      setAside.push_back(pbuf);
    }
    for (DbClntPutBuffer* pbuf : setAside) InsertPbufInSizeBucket(pbuf, 0);
  }
  if (const int64_t ms = timer.SlowMs(); ms >= 0) {
    TRACE(Client, Err, "CheckMemoryLimits for table %s took %lld ms", name(), ms);
  }
  TRACE(Client, Debug, " -- Exit CheckMemoryLimit -- table: %s", name());
}

DbClntPutBuffer* Inode::CreatePutBuffer(TulmClient& client, StringRef key, int* err) {
  const SlowOpTimer timer;
  TRACE(Client, Debug, " -- Enter CreatePutBuffer with key -- table: %s", name());
  DbClntPutBuffer* pbuf = DbClntPutBuffer::AllocatePutBuffer();
  pbuf->inode_ = this;
  pbuf->client_ = &client;
  pbuf->isTovrin_ = tovrin();
  // Held until the buffer's flush has ended, so that the inode outlives it.
  pbuf->tableRef_ = InodeRef(*this);
  const size_t prefixLen = pbuf->isTovrin_ ? GetTovrinTopicFeedSize(&key) : 0;
  pbuf->pbRef_ = 1;

  if (const int rc = client.AddCredentials(pbuf->creds_.get(), nullptr, nullptr); rc != 0) {
    TRACE(Client, Err, " CreatePutBuffer: table: %s, failed to add credentials, rc %lld", name(),
          rc);
    GiveBack(pbuf);
    *err = rc;
    return nullptr;
  }
  if (const int rc = GetTabletEntry(client, key, &pbuf->tablet_, false); rc != 0) {
    const Fid fid = pbuf->tablet_.fid;
    TRACE(Client, Err,
          " CreatePutBuffer: table: %s, %llu.%llu.%llu failed to get tablet entry rc %lld", name(),
          fid.cid, fid.cinum, fid.uniq, rc);
    GiveBack(pbuf);
    *err = rc;
    return nullptr;
  }

  if (pbuf->isTovrin_ && prefixLen != 0) {
    GetTovrinStartAndEndKeyForPutBuffer(pbuf->tablet_.startKey, pbuf->tablet_.endKey, key,
                                        &pbuf->startKey_, &pbuf->endKey_);
    TRACE(Client, Debug, "Tovrin message row tablet start key %s pbuf start key %s",
          KeyText(pbuf->tablet_.startKey).c_str(), KeyText(pbuf->startKey_).c_str());
    TRACE(Client, Debug, "Tovrin message row tablet end key %s pbuf end key %s",
          KeyText(pbuf->tablet_.endKey).c_str(), KeyText(pbuf->endKey_).c_str());
  } else {
    pbuf->startKey_ = pbuf->tablet_.startKey;
    pbuf->endKey_ = pbuf->tablet_.endKey;
    TRACE(Client, Debug, "Regular table, pbuf tablet start key %s, end key %s",
          KeyText(pbuf->startKey_).c_str(), KeyText(pbuf->endKey_).c_str());
  }

  // The buffer joins its feed's controller when it enters the map (EnterNewPutBuffer).
  if (pbuf->isTovrin_) {
    ControllerRegistry& registry = Controllers();
    if (!registry.made.load(std::memory_order_acquire)) {
      MutexLock locked(registry.mutex);
      registry.GetMap();
    }
  }

  pbuf->ctime_ = static_cast<int64_t>(WallSeconds());
  if (const int64_t ms = timer.SlowMs(); ms >= 0) {
    TRACE(Client, Debug, "CreatePutBuffer for table %s took %lld ms", name(), ms);
  }
  TRACE(Client, Debug, " -- Exit CreatePutBuffer with key -- table: %s buf %p", name(), pbuf);
  return pbuf;
}

void Inode::RegisterWithFeedController(DbClntPutBuffer* pbuf, StringRef feed) {
  // The key holds the feed with its ':', as the lookup does: else no two buffers of a feed would
  // meet at one controller.
  ControllerKey lookupKey{primaryFid(), feed, false};
  TRACE(Client, Debug, "Getting controller for topicfeed %s", KeyText(feed).c_str());
  ControllerRegistry& registry = Controllers();
  MutexLock locked(registry.mutex);
  ControllerRegistry::Map& map = registry.GetMap();
  TovrinPutBufferController* controller = map.Lookup(&lookupKey);
  if (controller == nullptr) {
    char* bytes = new char[feed.size()];
    std::memcpy(bytes, feed.data(), feed.size());
    auto* ownedKey = new ControllerKey{primaryFid(), StringRef(bytes, feed.size()), true};
    controller = new TovrinPutBufferController(ownedKey);
    map.Insert(ownedKey, controller);
    TRACE(Client, Debug, "New controller for topicfeed %s created", KeyText(feed).c_str());
  }
  controller->RegisterWithController(pbuf);
  pbuf->controller_ = controller;
}

bool DbClntPutBuffer::shouldFlush(uint64_t needed) {
  VESK_CHECK(isFree_ == 0);
  TRACE(Client, Debug, " -- Enter shouldFlush -- table %s, needed = %llu",
        inode_ != nullptr ? inode_->name() : "", needed);
  const uint64_t target = Settings().TARGET_PUTBUFFER_SIZE;
  bool result = false;
  if (nsiov_ >= kMaxPutBufferPages + 1) {
    result = true;
  } else if ((needed + bytesUsed_ + pbufPageSize_ - 1) / pbufPageSize_ > kMaxPutBufferPages) {
    result = true;
  } else if (needed > target) {
    // A buffer never holds two large rows.
    result = hasLargeRow_;
  } else {
    result = needed + bytesUsed_ > target;
  }
  TRACE(Client, Debug, " -- Exit shouldFlush -- table %s, needed = %llu, result = %lld",
        inode_ != nullptr ? inode_->name() : "", needed, result);
  return result;
}

void DbClntPutBuffer::AddRow(ApiCommonPut* row, uint64_t rowSize) {
  VESK_CHECK(isFree_ == 0);
  if (row == nullptr || rowSize == 0) return;
  veskPutVec_.push_back(row);
  keysOfUser_.push_back(KeyOfUser(uid(), *row->getKey()));
  ++totalRows_;
  maxRowSize_ = std::max(maxRowSize_, rowSize);
  bytesUsed_ += rowSize;
  if (rowSize > Settings().TARGET_PUTBUFFER_SIZE) hasLargeRow_ = true;
  if (row->isAsyncRequest()) {
    hasAsyncRequest_ = true;
  } else if (row->isBufferedRequest()) {
    hasBufferedRequest_ = true;
  } else {
    hasSyncRequest_ = true;
  }
  if (const ARow* arow = row->getARow()) {
    isGateway_ = true;
    if (std::find(streams_.begin(), streams_.end(), arow->streamId) == streams_.end()) {
      streams_.push_back(arow->streamId);
    }
  }
}

}  // namespace vesk::fs

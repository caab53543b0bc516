/*
 * Moves rows through two queues on their way into a table. AppendRow fills the current spill and,
 * once it is over its size or a key falls outside it, queues it for writing, blocking while that
 * queue is full. Workers write queued spills to files, put them on the load list and import them
 * in batches. The lists, flags and request count share one mutex, which is released around tablet
 * lookups, file writes and requests. FinishBulkLoad queues the last spill, lets the workers drain
 * both lists, joins them and only then reads the saved error.
 */
#include "bulkload/bulk_loader.h"

#include <algorithm>
#include <system_error>

#include "base/clock.h"
#include "base/errors.h"
#include "base/thread.h"
#include "client/inode.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "dbserver_bulkload.pb.h"
#include "dbserver_schema.pb.h"
#include "rpc/rpc_binding.h"
#include "security.pb.h"
#include "table/tablet_entry.h"
#include "trace/printable.h"
#include "trace/trace.h"
#include "trace/trace_buffer.h"
#include "trace/tracer.h"

namespace vesk::fs {
namespace {

constexpr uint32_t kFullFlushSize = 2 << 20;
constexpr uint32_t kIncrFlushSize = 32 << 20;
constexpr uint32_t kFullSpillsPerRequest = 16;
constexpr uint32_t kIncrSpillsPerRequest = 1;
constexpr int kBulkLoadRpcTimeoutSeconds = 300;
constexpr uint64_t kStatsIntervalMillis = 1000;

}  // namespace

BulkLoader::BulkLoader() : creds_(std::make_unique<CredentialsMsg>()) {}

BulkLoader::~BulkLoader() {
  if (!workerTid_.empty()) {
    // Dropped without FinishBulkLoad: the workers end at their next check.
    UpdateSavedError(ECANCELED);
    StopWorkers();
  }
  ReleaseMem();
}

int BulkLoader::Init(TulmClient* client, Inode* table, StringRef uuid) {
  {
    MutexLock lock(lock_);
    // The flag is set before the steps that can fail and is not taken back, so after a failed Init
    // the same loader refuses a second one with EINVAL.
    if (isInited_) return EINVAL;
    RpcBinding::timeoutSeconds_ = kBulkLoadRpcTimeoutSeconds;
    isInited_ = true;
    gotFirstSpill_ = false;
  }
  uuid_ = std::string(uuid);
  perfStatsEnabled_ = (Settings().BLflags & 1) != 0;
  TRACE(BulkLoadClient, Debug, "Initializing the bulkloader client");

  GetTableSchemaResponse schema;
  if (client->GetTableAttr(table->primaryFid(), /*wantUpstreams=*/false, &schema) != 0) {
    TRACE(BulkLoadClient, Err, "Get Table Attr failed for Bulk Load setup.%llu.%llu.%llu",
          FID_ARGS(table->primaryFid()));
    return EINVAL;
  }
  isIncrBulkLoad_ = !schema.attr().bulkload();
  TRACE(BulkLoadClient, Debug, "Incremental BulkLoad is %s",
        isIncrBulkLoad_ ? "enabled" : "disabled");

  // Small queues would leave no worker or no room for a waiting spill, and large ones more
  // workers than the thread table holds.
  const uint64_t queue = static_cast<uint64_t>(std::max<int64_t>(Settings().BLQueueSize, 0));
  // Taken as bytes, each waiting slot stands for twice the flush size, and each worker for 128 MiB
  // of queue (incremental) or 64 MiB (full). A setting of 268435456 (2^28) gives an incremental
  // load 4 slots and 2 workers, a full load 64 slots and 4 workers. Zero or a negative setting
  // gives 1 and 1.
  uint64_t pending = 0;
  uint64_t workers = 0;
  if (isIncrBulkLoad_) {
    flushSize_ = kIncrFlushSize;
    numSpillsToLoad_ = kIncrSpillsPerRequest;
    pending = queue >> 26;
    workers = queue >> 27;
  } else {
    flushSize_ = kFullFlushSize;
    numSpillsToLoad_ = kFullSpillsPerRequest;
    pending = queue >> 22;
    workers = queue >> 26;
  }
  MaxFlushPendingListSize_ = static_cast<uint32_t>(std::clamp<uint64_t>(pending, 1, UINT32_MAX));
  numWorkerThreads_ = static_cast<uint32_t>(std::clamp<uint64_t>(workers, 1, kMaxWorkers));
  TRACE(BulkLoadClient, Debug,
        "Bulkload parameter value to be used: SpillSz=%d PendListSz=%d numSpillperRPC=%d "
        "numThrd=%d\n",
        flushSize_, MaxFlushPendingListSize_, numSpillsToLoad_, numWorkerThreads_);

  client_ = client;
  table_ = table;
  if (const int err = client->AddCredentials(creds_.get())) return err;
  std::vector<uint32_t> ids;
  table->GetSchemaFamilyIds(&ids);
  schemaFamilyIds_.assign(ids.begin(), ids.end());
  {
    MutexLock lock(lock_);
    isEndCalled_ = false;
  }
  ResetPerfStats();

  for (uint32_t i = 0; i < numWorkerThreads_; ++i) {
    std::thread worker;
    if (int err = StartThread("vesk-bulkload", [this, i] { WorkerThread(i); }, &worker)) {
      TRACE(BulkLoadClient, Err, "Failed to create bulkloader importsegment thread with error %d",
            err);
      // The workers already started must be gone before Init returns: the saved error and the end
      // flag make them leave, and StopWorkers joins them.
      UpdateSavedError(err);
      StopWorkers();
      return err;
    }
    workerTid_.push_back(std::move(worker));
  }
  return 0;
}

bool BulkLoader::FamiliesAreKnown(const BulkLoadRow& row) const {
  // The range test comes first because nFam bounds the indexing of famInfos below. A row with no
  // families passes.
  if (row.nFam < 0 || row.nFam > BulkLoadRow::kMaxFamilies) return false;
  for (int i = 0; i < row.nFam; ++i) {
    const int id = row.famInfos[i].id;
    if (std::find(schemaFamilyIds_.begin(), schemaFamilyIds_.end(), id) == schemaFamilyIds_.end()) {
      return false;
    }
    for (int j = 0; j < i; ++j) {
      if (row.famInfos[j].id == id) return false;
    }
  }
  return true;
}

int BulkLoader::AppendRow(const BulkLoadRow& row) {
  // Only the call that meets an error returns it. Later rows are dropped without being checked for
  // order or families.
  if (GetSavedError() != 0) return 0;
  BulkLoadSpill* setAside = nullptr;
  {
    MutexLock lock(lock_);
    // The separate flag lets the first key be anything, even empty. After it an equal key is
    // refused as well as a lower one.
    if (hasPrevRowKey_ && !(row.key > StringRef(prevRowKey_))) {
      TRACE(BulkLoadClient, Err, "received out-of-order rows for table %s", table_->name());
      // UpdateSavedError takes lock_ itself, so the lock has to be given up before the call.
      lock.Unlock();
      UpdateSavedError(EINVAL);
      return EINVAL;
    }
    prevRowKey_.assign(row.key);
    hasPrevRowKey_ = true;
    if (!FamiliesAreKnown(row)) {
      lock.Unlock();
      UpdateSavedError(EINVAL);
      return EINVAL;
    }
    // The size is tested before the row is added, so a spill can pass flushSize_ by its last row.
    // In a full load a spill of 2097152 bytes still takes a row, while one of 2097153 is set
    // aside.
    if (currentSpill_ &&
        (currentSpill_->Size() > flushSize_ || !currentSpill_->IsKeyInSpill(row.key))) {
      setAside = currentSpill_;
      currentSpill_ = nullptr;
      // A spill that got no value has no keys to offer; the next one takes over its first row.
      if (!setAside->HasRows()) {
        // The first-spill mark must not vanish with the discarded spill; clearing the flag hands
        // it to the next one made.
        if (setAside->isFirstSpill()) gotFirstSpill_ = false;
        delete setAside;
        setAside = nullptr;
      }
    }
    // Most rows join the current spill, within this one hold of the lock.
    if (currentSpill_) {
      const int err = currentSpill_->AppendRow(row);
      lock.Unlock();
      if (err != 0) UpdateSavedError(err);
      return err;
    }
  }

  // The lookup may call a server, so it runs without the lock; only this thread appends.
  TabletEntry te;
  // While this runs currentSpill_ is null and the full spill is held only by `setAside`, so every
  // way out must either queue or delete it.
  int err = table_->GetTabletEntry(*client_, row.key, &te, isIncrBulkLoad_);
  if (err == 0 && isIncrBulkLoad_ && te.partitionStartKeys.empty()) {
    TRACE(BulkLoadClient, Err, "Invalid setup of destination table %s for incremental bulk load.",
          table_->name());
    err = EINVAL;
  }
  if (err != 0) {
    delete setAside;
    UpdateSavedError(err);
    return err;
  }
  auto* made = new BulkLoadSpill(this, table_, client_, te, row.key);
  {
    MutexLock lock(lock_);
    if (!gotFirstSpill_) {
      made->setFirstSpill(true);
      gotFirstSpill_ = true;
    }
    currentSpill_ = made;
    err = currentSpill_->AppendRow(row);
  }
  // Queued after the lock scope has ended, as the call takes the lock and may block until a worker
  // makes room.
  if (setAside) AppendToFlushPendingList(setAside);
  if (err != 0) UpdateSavedError(err);
  return err;
}

void BulkLoader::AppendToFlushPendingList(BulkLoadSpill* spill) {
  MutexLock lock(lock_);
  // A worker signals after each pop and UpdateSavedError signals on the first error, so a full
  // queue cannot hold the caller once the load has failed. The loop tests both conditions again
  // after each wake-up.
  while (flushPendingList_.count_ >= MaxFlushPendingListSize_ && GetSavedError() == 0) {
    TRACE(BulkLoadClient, Debug, "WorkerThread %u waiting because flushpending list is full", 0u);
    flushPendingListFullCV_.Wait(lock_);
  }
  if (const int saved = GetSavedError()) {
    TRACE(BulkLoadClient, Err,
          "Freeing the bulkload spill %llu.%llu.%llu as the error is already set to %u.",
          FID_ARGS(spill->GetSpillFid()), static_cast<unsigned>(saved));
    lock.Unlock();
    delete spill;
    return;
  }
  // AppendRow has already dropped spills without values, so this matters for the last spill, which
  // FinishBulkLoad passes on unchecked.
  if (!spill->HasRows()) {
    lock.Unlock();
    delete spill;
    return;
  }
  flushPendingList_.PushBack(spill);
  flushPendingListEmptyCV_.SignalAll();
}

int BulkLoader::FinishBulkLoad() {
  TRACE(BulkLoadClient, Debug, "Finish bulkload is called ...");
  BulkLoadSpill* last = nullptr;
  {
    MutexLock lock(lock_);
    last = currentSpill_;
    currentSpill_ = nullptr;
  }
  if (last) {
    if (last->HasRows() && TRACE_ENABLED(BulkLoadClient, Debug)) {
      char first[64];
      char end[64];
      TRACE(BulkLoadClient, Debug,
            "\"Finish bulkload flushing current spill\"tablet startkey=[%s], endkey=[%s]tablet "
            "%llu.%llu.%llu spillfid %llu.%llu.%llu",
            DumpPrintableString(last->FirstKey(), first, sizeof first),
            DumpPrintableString(last->LastKey(), end, sizeof end), FID_ARGS(last->GetTabletFid()),
            FID_ARGS(last->GetSpillFid()));
    }
    // This must come before StopWorkers: workers leave once the end flag is set and both lists are
    // empty, and a spill queued after that would find nobody to write it.
    AppendToFlushPendingList(last);
  }
  StopWorkers();
  // Read after the join, since a worker can save an error up to its last import.
  const int saved = GetSavedError();
  const std::string name = table_ ? table_->name() : std::string();
  if (saved == EOPNOTSUPP) {
    TRACE(BulkLoadClient, Err,
          "Bulkload operation for table %s failed with error %u. This is most likely because "
          "table is not put in the bulkload mode or does not support bulkload mode. Retry the "
          "operation after putting the table in bulkload mode",
          name, static_cast<unsigned>(saved));
  }
  ReleaseMem();
  if (saved != 0) {
    TRACE(BulkLoadClient, Err, "finish bulk load for table_ %s failed with error %u", name,
          static_cast<unsigned>(saved));
  } else {
    TRACE(BulkLoadClient, Debug, "Successfully completed the bulk load for table %s", name);
  }
  // The caller's thread may be a short-lived one of the host's: what it traced goes out now.
  if (GTrace* tracer = GT.load(std::memory_order_acquire)) {
    if (GTraceSingleThread* buffer = tracer->GetMyGT()) buffer->FlushOutput();
  }
  return saved;
}

// The flag changes under the lock, so a worker cannot test it, miss the signal and then sleep.
// Emptying workerTid_ makes a second call harmless and tells the destructor that nothing is left
// to stop.
void BulkLoader::StopWorkers() {
  {
    MutexLock lock(lock_);
    isEndCalled_ = true;
    flushPendingListEmptyCV_.SignalAll();
  }
  for (std::thread& worker : workerTid_) worker.join();
  workerTid_.clear();
}

// Keeps the first error: the exchange succeeds only from 0, so EINVAL followed by ESTALE stays
// EINVAL. Holding the lock keeps a waiter from checking the error just before it is set and then
// missing the signal. Callers must not hold lock_.
void BulkLoader::UpdateSavedError(int code) {
  if (code == 0) return;
  MutexLock lock(lock_);
  int none = 0;
  if (svderr_.compare_exchange_strong(none, code, std::memory_order_acq_rel)) {
    flushPendingListEmptyCV_.SignalAll();
    flushPendingListFullCV_.SignalAll();
  }
}

bool BulkLoader::WaitForWork(uint32_t index) {
  for (;;) {
    if (GetSavedError() != 0) return false;
    // After the end any remaining spill is work, however few there are, so the last batch need not
    // be full.
    if (isEndCalled_) {
      if (flushPendingList_.empty() && loadPendingList_.empty()) {
        TRACE(BulkLoadClient, Debug,
              "WorkerThread %u, exiting as there is no work and end is called", index);
        return false;
      }
      return true;
    }
    if (!flushPendingList_.empty()) return true;
    // A full batch goes at once; a partial one goes only when no request is in flight. In a full
    // load with 5 written spills and one request running, workers wait for more spills or for that
    // request to end, and then the 5 go together.
    if (loadPendingList_.count_ >= numSpillsToLoad_ ||
        (!loadPendingList_.empty() && numActiveRpcs_ == 0)) {
      return true;
    }
    TRACE(BulkLoadClient, Debug, "WorkerThread %u, waiting..., numActiveRpcs %u", index,
          numActiveRpcs_);
    flushPendingListEmptyCV_.Wait(lock_);
  }
}

void BulkLoader::WorkerThread(uint32_t index) {
  MutexLock lock(lock_);
  while (GetSavedError() == 0) {
    if (!WaitForWork(index)) break;

    // Write up to one request's worth of spills.
    bool failed = false;
    for (uint32_t i = 0; i < numSpillsToLoad_; ++i) {
      BulkLoadSpill* spill = flushPendingList_.PopFront();
      // Signalled before the write, as the slot is already free and the caller can fill it
      // meanwhile.
      flushPendingListFullCV_.SignalAll();
      if (!spill) break;
      int err = 0;
      {
        // Once popped, the spill is in no list and belongs to this thread alone, so it can be
        // written, or deleted on failure, without the lock.
        MutexUnlock unlock(lock_);
        TRACE(BulkLoadClient, Debug,
              "Thread %u, writing spill to spill file %llu.%llu.%llu numload=%lld flush=%lld",
              index, FID_ARGS(spill->GetSpillFid()), static_cast<long long>(numSpillsToLoad_),
              static_cast<long long>(flushSize_));
        err = spill->WriteToFile();
        if (err != 0) {
          TRACE(BulkLoadClient, Err,
                "Failed to write spillfile for table %s, with error %s(%lld) for spillfid "
                "%llu.%llu.%llu",
                table_->name(), STRERROR(err), err, FID_ARGS(spill->GetSpillFid()));
          delete spill;
          UpdateSavedError(err);
        }
      }
      if (err != 0) {
        failed = true;
        break;
      }
      // From here any worker may import it. Spills arrive in the order their writes finish, which
      // need not be key order.
      loadPendingList_.PushBack(spill);
    }
    if (failed) break;

    // Import, unless another request is in flight and this one is not yet full.
    if (loadPendingList_.count_ < numSpillsToLoad_ && !isEndCalled_ && numActiveRpcs_ > 0) {
      // The written spills stay on the shared list, and this worker goes back to write more or to
      // wait.
      continue;
    }
    SpillList batch;
    while (batch.count_ < numSpillsToLoad_ && !loadPendingList_.empty()) {
      batch.PushBack(loadPendingList_.PopFront());
    }
    if (batch.empty()) continue;
    // Counted before the lock is released, so that other workers with partial batches see the
    // request and hold back.
    ++numActiveRpcs_;
    {
      MutexUnlock unlock(lock_);
      TRACE(BulkLoadClient, Debug, "Thread %u, loading the import segment list, segment count %u",
            index, batch.count_);
      ImportSpillsFromList(&batch);
      PrintPerfStats();
    }
    --numActiveRpcs_;
    // Spills that waited for this request to end may go now.
    flushPendingListEmptyCV_.SignalAll();
  }
  if (const int saved = GetSavedError()) {
    TRACE(BulkLoadClient, Err, "WorkerThread %u, exiting as error is set %u", index,
          static_cast<unsigned>(saved));
  }
}

void BulkLoader::ReleaseMem() {
  SpillList flushPending;
  SpillList loadPending;
  BulkLoadSpill* current = nullptr;
  {
    MutexLock lock(lock_);
    // The copies take over the pointers and the members are emptied under the same lock, so a
    // second call finds nothing to free. The spills are then destroyed without the lock.
    flushPending = flushPendingList_;
    loadPending = loadPendingList_;
    flushPendingList_ = {};
    loadPendingList_ = {};
    current = currentSpill_;
    currentSpill_ = nullptr;
    prevRowKey_.clear();
    hasPrevRowKey_ = false;
  }
  FreeSpillList(&flushPending);
  FreeSpillList(&loadPending);
  delete current;
  // Cleared without the lock, though spills and imports can read it through uuid(); the workers
  // must have been joined by now, as FinishBulkLoad and the destructor see to.
  uuid_.clear();
}

void BulkLoader::CountCreate(uint64_t millis) {
  numCreates_.fetch_add(1, std::memory_order_relaxed);
  totalCreateTimeMillis_.fetch_add(millis, std::memory_order_relaxed);
}

void BulkLoader::ResetPerfStats() {
  for (std::atomic<uint64_t>* counter :
       {&numCreates_, &numImportRpcs_, &numImportSpills_, &totalCreateTimeMillis_,
        &totalImportRpcTimeMillis_, &totalImportDataSize_, &numRetries_}) {
    counter->store(0, std::memory_order_relaxed);
  }
  lastPrintTimeMillis_.store(WallMillis(), std::memory_order_relaxed);
}

void BulkLoader::PrintPerfStats() {
  if (!perfStatsEnabled_) return;
  // Runs after an import, not on a timer, and prints only when more than a second has passed since
  // the last reset. Each line thus covers its own interval: 4 creates taking 200 ms in all show an
  // average of 50.
  if (WallMillis() - lastPrintTimeMillis_.load(std::memory_order_relaxed) <= kStatsIntervalMillis) {
    return;
  }
  const uint64_t creates = numCreates_.load(std::memory_order_relaxed);
  const uint64_t rpcs = numImportRpcs_.load(std::memory_order_relaxed);
  TRACE(BulkLoadClient, Info,
        "numreates %llu, avgctime %llu(ms), numimportrpc %llu, avgimporttime %llu(ms), numspills "
        "%llu, numretriess %llu, totaldatasize %llu",
        static_cast<unsigned long long>(creates),
        static_cast<unsigned long long>(creates ? totalCreateTimeMillis_.load() / creates : 0),
        static_cast<unsigned long long>(rpcs),
        static_cast<unsigned long long>(rpcs ? totalImportRpcTimeMillis_.load() / rpcs : 0),
        static_cast<unsigned long long>(numImportSpills_.load()),
        static_cast<unsigned long long>(numRetries_.load()),
        static_cast<unsigned long long>(totalImportDataSize_.load()));
  ResetPerfStats();
}

}  // namespace vesk::fs

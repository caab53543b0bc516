// Loads rows into a table without put buffers: the caller hands over encoded rows in strictly
// increasing key order; the loader cuts them into spills, one tablet (or, incrementally, one tablet
// partition) each and at most a size limit each, and worker threads write each spill as a file of
// the tablet's container and ask the tablet to import it. The first error of any thread stops the
// load and is what FinishBulkLoad returns.
//
// A table in bulk-load mode gets a full load: 2 MiB spills imported as segments, 16 a request.
// Any other table gets an incremental load: 32 MiB sorted buckets, one a request, each within one
// partition of its tablet.
//
// Thread-safe as used: one caller thread (Init, AppendRow, FinishBulkLoad, ReleaseMem) and the
// workers. `lock_` guards the lists, the current spill, the previous key, the flags and the count
// of requests in flight; files are written and requests sent without it. Statistics and the saved
// error are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/string_ref.h"
#include "bulkload/bulk_load_spill.h"
#include "table/bulk_load_row.h"

namespace vesk::fs {

class CredentialsMsg;
class ImportBucketRequest;
class ImportBucketResponse;
class ImportSegmentRequest;
class ImportSegmentResponse;
class Inode;
class TulmClient;

class BulkLoader {
 public:
  static constexpr uint32_t kMaxWorkers = 32;

  BulkLoader();
  BulkLoader(const BulkLoader&) = delete;
  BulkLoader& operator=(const BulkLoader&) = delete;
  ~BulkLoader();

  // Once per loader: reads the table's mode, sizes the queue and starts the workers. EINVAL when
  // called twice or when the table's attributes cannot be read, or the error of a thread start.
  [[nodiscard]] int Init(TulmClient* client, Inode* table, StringRef uuid);
  // 0, EINVAL for a key out of order, a family id that is not the table's or comes twice, or an
  // incremental load into a table without partitions, or a tablet lookup's error. Once an error
  // is saved, rows are dropped and 0 is returned: FinishBulkLoad reports it.
  [[nodiscard]] int AppendRow(const BulkLoadRow& row);
  // Queues the last spill, ends the workers and returns the saved error, 0 on success.
  [[nodiscard]] int FinishBulkLoad();
  // Frees what the loader still holds; a second call frees nothing twice.
  void ReleaseMem();

  // The table that Init was given: the only one whose calls may use this loader.
  Inode* table() const { return table_; }

  void UpdateSavedError(int code);
  int GetSavedError() const { return svderr_.load(std::memory_order_acquire); }

  // ---- For the spills and the import. ----

  bool isIncrBulkLoad() const { return isIncrBulkLoad_; }
  const CredentialsMsg& creds() const { return *creds_; }
  const std::string& uuid() const { return uuid_; }
  const std::vector<int>& schemaFamilyIds() const { return schemaFamilyIds_; }
  void CountCreate(uint64_t millis);

  // The sizes that Init chose.
  uint32_t flushSize() const { return flushSize_; }
  uint32_t numSpillsToLoad() const { return numSpillsToLoad_; }
  uint32_t maxFlushPendingListSize() const { return MaxFlushPendingListSize_; }
  uint32_t numWorkerThreads() const { return numWorkerThreads_; }

 private:
  // Whether the row's family ids are the table's, each at most once.
  bool FamiliesAreKnown(const BulkLoadRow& row) const;
  // Queues a full spill for a worker, waiting while the queue is full; frees it once an error is
  // saved, or when it got no rows.
  void AppendToFlushPendingList(BulkLoadSpill* spill);
  void WorkerThread(uint32_t index);
  // Whether a worker has something to do; false when it is to end.
  bool WaitForWork(uint32_t index) REQUIRES(lock_);
  // Imports the written spills, retrying as the tablets answer, and releases them all.
  void ImportSpillsFromList(SpillList* list);
  void InitImportReq(BulkLoadSpill* spill, ImportSegmentRequest* segReq,
                     ImportSegmentResponse* segResp, ImportBucketRequest* bucketReq,
                     ImportBucketResponse* bucketResp);
  void AddImportInfo(BulkLoadSpill* spill, ImportSegmentRequest* segReq,
                     ImportBucketRequest* bucketReq);
  int SendImportRequest(const Fid& tablet, ImportSegmentRequest* segReq,
                        ImportSegmentResponse* segResp, ImportBucketRequest* bucketReq,
                        ImportBucketResponse* bucketResp, bool* mayHaveRun);
  bool RespHasSplitKey(const ImportSegmentResponse& segResp, const ImportBucketResponse& bucketResp,
                       int index) const;
  void GetRespSplitKey(const ImportSegmentResponse& segResp, const ImportBucketResponse& bucketResp,
                       int index, std::string* key) const;
  int SplitSpill(StringRef splitKey, BulkLoadSpill* src, BulkLoadSpill** lower,
                 BulkLoadSpill** upper);
  // Replaces `spill`, the last of `retry`, by its parts below and from `splitKey`, each written
  // anew for the tablet of its first key. The parts are in `retry` on failure too, so that they
  // are released with it.
  int CutSpill(StringRef splitKey, BulkLoadSpill* spill, SpillList* retry);
  static void FillEntryInSpill(StringRef key, SpillKeyFamilyDataIterator* it,
                               BulkLoadSpill* target);
  void StopWorkers();
  void ResetPerfStats();
  void PrintPerfStats();

  Inode* table_ = nullptr;
  Mutex lock_;
  bool isInited_ GUARDED_BY(lock_) = false;
  bool gotFirstSpill_ GUARDED_BY(lock_) = false;
  bool isEndCalled_ GUARDED_BY(lock_) = false;
  bool isIncrBulkLoad_ = false;  // Set by Init before the workers start.
  uint32_t numSpillsToLoad_ = 0;
  uint32_t flushSize_ = 0;
  uint32_t MaxFlushPendingListSize_ = 0;
  BulkLoadSpill* currentSpill_ GUARDED_BY(lock_) = nullptr;
  SpillList flushPendingList_ GUARDED_BY(lock_);
  SpillList loadPendingList_ GUARDED_BY(lock_);
  std::unique_ptr<CredentialsMsg> creds_;
  TulmClient* client_ = nullptr;
  std::string prevRowKey_ GUARDED_BY(lock_);
  bool hasPrevRowKey_ GUARDED_BY(lock_) = false;
  std::string uuid_;
  std::atomic<int> svderr_ = 0;
  uint32_t numActiveRpcs_ GUARDED_BY(lock_) = 0;
  uint32_t numWorkerThreads_ = 0;
  std::vector<std::thread> workerTid_;
  CondVar flushPendingListEmptyCV_;
  CondVar flushPendingListFullCV_;
  std::vector<int> schemaFamilyIds_;
  bool perfStatsEnabled_ = false;

  // Statistics, written by several workers.
  std::atomic<uint64_t> numCreates_ = 0;
  std::atomic<uint64_t> numImportRpcs_ = 0;
  std::atomic<uint64_t> numImportSpills_ = 0;
  std::atomic<uint64_t> totalCreateTimeMillis_ = 0;
  std::atomic<uint64_t> totalImportRpcTimeMillis_ = 0;
  std::atomic<uint64_t> totalImportDataSize_ = 0;
  std::atomic<uint64_t> numRetries_ = 0;
  std::atomic<uint64_t> lastPrintTimeMillis_ = 0;
};

}  // namespace vesk::fs

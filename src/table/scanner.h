// Reads the rows of a key range of a table, tablet after tablet, in pages that the table server
// sends. A page stays as it arrived; each row is handed out as a descriptor that points into it.
// The streams consumer reads its messages through the same class.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/arena.h"
#include "base/mutex.h"
#include "base/string_ref.h"
#include "client/write_queue.h"
#include "dbfilters.pb.h"
#include "dbserver.pb.h"
#include "table/table_calls.h"
#include "table/tablet_entry.h"

namespace vesk::fs {

class DocValue;
class Inode;
class JsonRecord;
class RpcBinding;
class TulmClient;
struct StringValue;

// One row of a page, or one stream message. The first seven fields are the scanner's; the others
// belong to the streams consumer's row decoder and start zeroed.
struct ScannedRow {
  size_t keyLength = 0;
  size_t rowLength = 0;  // Bytes of all family values.
  char* data = nullptr;  // The key, then the family values in order.
  int32_t* fIds = nullptr;
  int32_t* fLengths = nullptr;
  int32_t families = 0;
  int32_t err = 0;  // Of the row decoder, or of the expansion of a compressed message.
  StringRef topic;
  int32_t feedId = 0;
  int64_t seq = 0;
  int64_t timestamp = 0;
  DocValue* producerJson = nullptr;
  int32_t numMsgs = 0;
  StringValue* keyBinaryValues = nullptr;
  StringValue* valueBinaryValues = nullptr;
};

// Gives the key that the next scan starts at, after the last key received; the scanner frees it
// with delete[].
using GetScanNextKey = char* (*)(StringRef lastKey, size_t* nextKeyLength);
// Fills a row's stream fields; its result becomes the row's `err`.
using DecodeScannedRow = int (*)(Inode* inode, Arena* arena, ScannedRow* row);

// A row of a document table as a new record in `arena`. The record's key and document refer to a
// copy of the row in the arena, since the scanner reuses its pages. Returns 0, EINVAL when the
// family lengths run past the row, or the codec's error; `*record` is set only on success
// (table/json_operations.cc).
int DecodeJsonRow(const ScannedRow& row, Inode* table, Arena* arena, JsonRecord** record);

// Thread-safety: one caller thread at a time reads rows (Next, or GetRowFromBuffer and Advance);
// the fetches, in the background on the write queue or on that thread, hold `fetchMutex_` from
// start to end. Rows are handed out from the current buffer without the mutex. The row APIs take
// their steps of rows through a Step, which refuses a second one that comes while one runs.
//
// The streams consumer reads a partition through one scanner for as long as it consumes it, and
// relies on this:
// - Its scan has no end. A fetch with a next-key function that reaches the end of the data moves
//   the request's start key past the last row it queued, and the next fetch asks from there.
// - Pages that the consumer's fetcher received elsewhere (UpdateScanAheadBuffer) and the scanner's
//   own fetches (FetchData) move the same start key, so the two may take turns without a row
//   lost or repeated.
// - A failed fetch ends the scan and keeps its error, which GetRowFromBuffer reports once no row
//   is left. ResumeAfterError, once the consumer has told the error, opens the scan again: the next
//   fetch scans from the start key, looking its tablet up afresh, rather than returning the error.
// - After a fetch, lastBindings() names the servers of the tablet last scanned, which tells the
//   consumer where the partition now lives.
// - GetRowFromBuffer never waits for a running fetch; NeedsRefill and HasFetchedBuffers may be
//   read without the mutex.
class Scanner {
 public:
  // One fetched page.
  struct BufferInfo {
    BufferInfo() : scratchMem_(std::make_unique<Arena>(ArenaDbg::TagPrefetchScanner)) {}

    ScanBuffer buffer_;                  // The received bytes.
    size_t size_ = 0;                    // Of them.
    size_t totalMemUsage_ = 0;           // `size_` and the bytes taken from `scratchMem_`.
    std::unique_ptr<Arena> scratchMem_;  // The rows' family arrays.
    std::vector<ScannedRow> rows_;
    BufferInfo* bnext_ = nullptr;  // The queue's link.
  };

  static constexpr size_t kFirstPageBytes = 65536;
  static constexpr size_t kLaterPageBytes = 131072;
  // Fetches after which pages grow and the next page is fetched in the background.
  static constexpr int kSynchronousFetches = 3;
  // Room beyond the expected size when stream messages are expanded.
  static constexpr size_t kDecompressSlack = 8192;

  // The one step of rows that a scanner allows at a time, held from taking the rows until the
  // caller is done with them, since a later step may free the pages they point into. A step that
  // comes while another runs is refused, and changes nothing.
  //
  //   const Scanner::Step step(*scanner);
  //   if (step.refused()) return EINVAL;
  //   scanner->Next(...), and the rows' decoding
  class Step {
   public:
    explicit Step(Scanner& scanner)
        : scanner_(scanner.stepping_.exchange(true, std::memory_order_acquire) ? nullptr
                                                                               : &scanner) {}
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() {
      if (scanner_ != nullptr) scanner_->stepping_.store(false, std::memory_order_release);
    }

    bool refused() const { return scanner_ == nullptr; }

   private:
    Scanner* const scanner_;
  };

  Scanner() = default;
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;
  // Frees no buffers: Close comes first.
  ~Scanner() = default;

  void set_filter(const FilterMsg& filter) EXCLUDES(fetchMutex_) {
    MutexLock lock(fetchMutex_);
    filter_ = filter;
  }

  // A table scan: one queued buffer, 65,536 bytes. Equal non-empty keys scan that one row.
  // Returns 0; a failure to name the caller is what the first Next returns.
  int Init(TulmClient* client, Inode* inode, const StringRef* startkey, const StringRef* stopkey,
           const RowConstraint& constraint, bool shouldFlush, bool shouldDecompress);
  int InitInternal(TulmClient* client, Inode* inode, const StringRef* startkey,
                   const StringRef* stopkey, const RowConstraint& constraint, bool shouldFlush,
                   bool shouldDecompress, bool isStreamsConsumer, int maxNFetcherBuffer,
                   size_t maxFetcherSize);

  // Copies up to `numRows` descriptors of the current buffer, never crossing into the next one.
  // They stay valid until a later Next moves on to another buffer, or Close. Returns 0 with no rows
  // at the end, or the fetch's error, again on every later call: EDEADLK for a fetch that is to
  // flush first, from a row callback of the table.
  int Next(int numRows, ScannedRow* srows, int* retRows);

  // The next row of a document table as a record in `arena`, independent of the scanner's pages;
  // null at the end and on an error, which is printed (table/json_operations.cc).
  JsonRecord* jsonScanNext(Arena* arena);

  // Waits for a running fetch and frees everything. Returns 0.
  int Close();

  // One fetch into the queue. Each argument may be null.
  void FetchData(bool* needsRefill, GetScanNextKey nextKey, DecodeScannedRow decode,
                 int32_t* sizeAddedToBuffer) EXCLUDES(fetchMutex_);

  // The streams consumer's poll: the current row or null, never waiting for a running fetch. The
  // buffers left behind go on `*toBeDeleted` when it is given, for the caller to free with
  // FreeBufferList; `*bufferMemFreed` gets the bytes of all of them.
  int GetRowFromBuffer(ScannedRow** row, int32_t* bufferMemFreed, BufferInfo** toBeDeleted);
  void Advance() { ++rowIterator_; }
  bool HasMoreRows() const { return binfo_ != nullptr && rowIterator_ < binfo_->rows_.size(); }

  // Queues a page that the streams consumer received for this scanner; takes over `iov`'s bytes,
  // which were allocated with new[], and clears it.
  void UpdateScanAheadBuffer(const ScanResponse* resp, iovec* iov, bool* needsRefill,
                             GetScanNextKey nextKey, DecodeScannedRow decode,
                             int32_t* sizeAddedToBuffer) EXCLUDES(fetchMutex_);

  int32_t MemoryUsage() EXCLUDES(fetchMutex_);

  static void FreeBufferList(BufferInfo* list);

  TulmClient* getClient() const { return client_; }
  Inode* inode() const { return inode_; }
  const std::vector<RpcBinding*>& lastBindings() const { return lastBindings_; }
  int numBindings() const { return static_cast<int>(lastBindings_.size()); }
  int nemptyscans() const { return nemptyscans_; }
  int expectedSize() const { return expectedSize_; }
  int fetchererr() const { return fetchererr_; }
  void setFetchererr(int err) { fetchererr_ = err; }
  // For a streams consumer that has reported the scan's error: clears it and lets the next fetch
  // scan again. Never waits: false, changing nothing, while a fetch runs, whose outcome then
  // stands. A closed scanner stays closed.
  bool ResumeAfterError() EXCLUDES(fetchMutex_);
  uint64_t clientId() const { return clientId_; }
  ScanRequest& scanReq() REQUIRES(fetchMutex_) { return scanReq_; }
  Mutex& fetchMutex() RETURN_CAPABILITY(fetchMutex_) { return fetchMutex_; }
  size_t NumRowsInCurrentBuffer() const { return binfo_ != nullptr ? binfo_->rows_.size() : 0; }
  size_t CurrentBufferSize() const { return binfo_ != nullptr ? binfo_->size_ : 0; }
  size_t CurrentBufferMemUsage() const { return binfo_ != nullptr ? binfo_->totalMemUsage_ : 0; }
  bool NeedsRefill() const {
    return numFetcherBuffer_ < maxNFetcherBuffer_ && fetcherBufferSize_ < maxFetcherBufferSize_;
  }
  bool HasFetchedBuffers() const { return numFetcherBuffer_ > 0; }

 private:
  // The write-queue job. It never flushes: Next has flushed on its own thread before queueing it.
  void BackgroundFetchData();
  void Fetch(bool* needsRefill, GetScanNextKey nextKey, DecodeScannedRow decode,
             int32_t* sizeAddedToBuffer, bool mayFlush) EXCLUDES(fetchMutex_);
  // The loop over tablets; returns the fetch's result and whether `buffer` was queued.
  int FetchPages(BufferInfo* buffer, GetScanNextKey nextKey, DecodeScannedRow decode, bool mayFlush,
                 bool* queued) REQUIRES(fetchMutex_);
  int ScanCallError(int err) REQUIRES(fetchMutex_);
  void MoveStartPastLastRow(const BufferInfo& buffer, GetScanNextKey nextKey) REQUIRES(fetchMutex_);
  void PopulateFetchedRows(BufferInfo* buffer, DecodeScannedRow decode) REQUIRES(fetchMutex_);
  void DecompressRows(BufferInfo* buffer);
  void UpdateBufferInfo(BufferInfo* next, BufferInfo** toBeDeleted);
  void AddToFetcherBufferList(BufferInfo* buffer) REQUIRES(fetchMutex_);
  BufferInfo* RemoveFromHead() REQUIRES(fetchMutex_);
  void DeletePendingBufferInfos() REQUIRES(fetchMutex_);
  void ScheduleBackgroundFetch();

  TulmClient* client_ = nullptr;
  Inode* inode_ = nullptr;
  std::atomic<bool> stepping_ = false;  // A Step runs.
  BufferInfo* binfo_ = nullptr;
  size_t rowIterator_ = 0;
  Mutex fetchMutex_;
  CondVar fetchCV_;  // A fetch that is not a job has ended.
  bool fetchScheduled_ GUARDED_BY(fetchMutex_) = false;
  AsyncReqBuffer::Handle fetchJob_ GUARDED_BY(fetchMutex_);
  BufferInfo* fetcherHead_ GUARDED_BY(fetchMutex_) = nullptr;
  BufferInfo* fetcherTail_ GUARDED_BY(fetchMutex_) = nullptr;
  std::atomic<int32_t> fetchererr_ = 0;
  // Also read without the mutex, by NeedsRefill and HasFetchedBuffers.
  std::atomic<int32_t> numFetcherBuffer_ = 0;
  int32_t maxNFetcherBuffer_ = 1;
  std::atomic<size_t> fetcherBufferSize_ = 0;
  size_t maxFetcherBufferSize_ = kFirstPageBytes;
  ScanRequest scanReq_ GUARDED_BY(fetchMutex_);
  ScanResponse scanResp_ GUARDED_BY(fetchMutex_);
  bool scanFinished_ GUARDED_BY(fetchMutex_) = false;
  bool closed_ GUARDED_BY(fetchMutex_) = false;
  int32_t numScans_ = 0;
  size_t scannerPrefetchBytes_ = kFirstPageBytes;
  std::vector<RpcBinding*> lastBindings_;
  // Written by the fetches under `fetchMutex_`, read by a stream consumer's poll and fetchers under
  // the consumer's own lock only: they steer what to fetch next and when a partition's end is
  // reached, so a value one fetch old is fine, a torn one is not.
  std::atomic<int32_t> nemptyscans_ = 0;
  std::atomic<int32_t> expectedSize_ = static_cast<int32_t>(kFirstPageBytes);
  uint64_t clientId_ = 0;
  TabletEntry tablet_ GUARDED_BY(fetchMutex_);
  FilterMsg filter_ GUARDED_BY(fetchMutex_);
  bool shouldFlush_ = false;
  bool shouldDecompress_ = false;
  bool streamsConsumer_ = false;

  static inline std::atomic<uint32_t> globSeqNumber_ = 0;
};

}  // namespace vesk::fs

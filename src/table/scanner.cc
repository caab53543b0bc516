// The scanner's fetches, and the hand-out of rows to tables and to the streams consumer.

#include "table/scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/errors.h"
#include "client/client_stats.h"
#include "client/inode.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "rowformat/chunk_compression.h"
#include "rowformat/document.h"
#include "table/put_buffer.h"
#include "table/table_state.h"
#include "table/tablet_cache.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The low 16 bits of the process-wide sequence tell the scanners of a process apart.
uint64_t NextClientId(std::atomic<uint32_t>& sequence) {
  const uint64_t processId = Settings().ScanaheadClientId;
  // The counter starts at a random point drawn from the process id. `fetch_add` returns the value
  // before the addition, so the first scanner gets that start itself. Only the low 16 bits are
  // kept: a count of 0x1ffff gives 0xffff and the next, 0x20000, gives 0, so the ids repeat after
  // 65536 scanners.
  if (sequence.load() == 0) {
    srand(static_cast<uint32_t>(processId));
    sequence.fetch_add(static_cast<uint32_t>(rand()));
  }
  return processId | (sequence.fetch_add(1) & 0xffff);
}

// Expands a compressed document whose plain size is `expanded` into `out`. Expansion writes whole
// chunks, so it needs up to a chunk of room beyond that size; a value near the end of a page that
// lacks it (its chunks are larger than the page's slack) expands aside and is copied in.
int Expand(StringRef input, uint32_t expanded, MutableByteSpan out, size_t* written) {
  uint32_t used = 0;
  int err = Document::DecompressSerializedDoc(input, out, &used);
  // The retry is only for a failure that lack of room can explain. With a full chunk of room to
  // spare the failure lies in the data, and a second attempt would end the same way.
  if (err != 0 && out.size() < size_t{expanded} + kRowColCompressMaxChunkSz) {
    const size_t size = size_t{expanded} + kRowColCompressMaxChunkSz;
    std::unique_ptr<uint8_t[]> aside(new (std::nothrow) uint8_t[size]);
    if (aside == nullptr) return ENOMEM;
    err = Document::DecompressSerializedDoc(input, MutableByteSpan(aside.get(), size), &used);
    // The expansion aside may yield more than the page has left, so the size is checked before the
    // copy. On any error `*written` is left as it was.
    if (err == 0 && used > out.size()) err = EINVAL;
    if (err == 0) memcpy(out.data(), aside.get(), used);
  }
  if (err == 0) *written = used;
  return err;
}

}  // namespace

// ---- Set-up and tear-down ----

int Scanner::Init(TulmClient* client, Inode* inode, const StringRef* startkey,
                  const StringRef* stopkey, const RowConstraint& constraint, bool shouldFlush,
                  bool shouldDecompress) {
  return InitInternal(client, inode, startkey, stopkey, constraint, shouldFlush, shouldDecompress,
                      /*isStreamsConsumer=*/false, /*maxNFetcherBuffer=*/1, kFirstPageBytes);
}

// Returns 0 even when the credentials fail: that error waits in `fetchererr_`, and the first read
// reports it. The page pointers are reset without freeing what they point to, so a scanner that is
// set up again must have been closed first.
int Scanner::InitInternal(TulmClient* client, Inode* inode, const StringRef* startkey,
                          const StringRef* stopkey, const RowConstraint& constraint,
                          bool shouldFlush, bool shouldDecompress, bool isStreamsConsumer,
                          int maxNFetcherBuffer, size_t maxFetcherSize) {
  TRACE(Client, Debug, " -- Enter Scanner Init -- table %s", inode->name());
  MutexLock lock(fetchMutex_);
  clientId_ = NextClientId(globSeqNumber_);
  streamsConsumer_ = isStreamsConsumer;
  numScans_ = 0;
  scannerPrefetchBytes_ = kFirstPageBytes;
  client_ = client;
  inode_ = inode;
  binfo_ = nullptr;
  fetchererr_ = 0;
  numFetcherBuffer_ = 0;
  fetcherBufferSize_ = 0;
  fetcherHead_ = fetcherTail_ = nullptr;
  maxNFetcherBuffer_ = maxNFetcherBuffer;
  maxFetcherBufferSize_ = static_cast<uint32_t>(maxFetcherSize);
  fetchScheduled_ = false;
  fetchJob_.reset();
  lastBindings_.clear();
  closed_ = false;

  scanReq_.Clear();
  const StringRef start = startkey != nullptr ? *startkey : StringRef();
  const StringRef stop = stopkey != nullptr ? *stopkey : StringRef();
  scanReq_.set_startkey(std::string(start));
  // Equal bounds name one row only when they are not empty. Without the first test a scan of the
  // whole table, where both bounds are empty, would shrink to the range from "" to "\0".
  if (!stop.empty() && stop == start) {
    // [start, start + "\0") holds the one row `start`.
    std::string end(stop);
    end.push_back('\0');
    scanReq_.set_endkey(std::move(end));
  } else {
    scanReq_.set_endkey(std::string(stop));
  }
  *scanReq_.mutable_constraint() = constraint;
  scanReq_.set_bufsz(static_cast<uint32_t>(scannerPrefetchBytes_));
  scanFinished_ = false;
  // A scan that cannot name its caller would go out as nobody's; it ends with the error instead.
  if (int err = client_->AddCredentials(scanReq_.mutable_creds())) {
    TRACE(Client, Err, "Scanner Init for table %s could not add credentials: %s(%lld)",
          inode->name(), STRERROR(err), err);
    fetchererr_ = err;
    scanFinished_ = true;
  }

  rowIterator_ = 0;
  nemptyscans_ = 0;
  expectedSize_ = static_cast<int32_t>(kFirstPageBytes);
  shouldFlush_ = shouldFlush;
  shouldDecompress_ = shouldDecompress;
  TRACE(Client, Debug, " -- Exit Scanner Init -- table %s", inode->name());
  return 0;
}

int Scanner::Close() {
  MutexLock lock(fetchMutex_);
  // Both flags are set before the wait. `scanFinished_` makes a fetch that has not begun yet
  // return without a call to the server, and `closed_` keeps ResumeAfterError from opening the
  // scan again.
  scanFinished_ = true;
  closed_ = true;
  while (fetchScheduled_) {
    TRACE(Client, Debug, " -- Scanner Close -- table %s, waiting background thread to finish",
          inode_->name());
    // The mutex is given up while waiting, because the fetch needs it to finish. Without a job the
    // pending fetch is either a reader's own, inside Next, or one that is still being queued; both
    // end in Fetch or ScheduleBackgroundFetch, which signal the condition variable.
    if (fetchJob_ != nullptr) {
      AsyncReqBuffer* job = fetchJob_.get();
      MutexUnlock unlock(fetchMutex_);
      job->WaitOnCompletion();
    } else {
      fetchCV_.Wait(fetchMutex_);
    }
  }
  fetchJob_.reset();
  TRACE(Client, Debug, "Scanner Close called with buffered size %d",
        CurrentBufferSize() + fetcherBufferSize_.load());
  // Frees the page being read as well as the queued ones. Rows that Next handed out point into
  // such a page, so they end here.
  UpdateBufferInfo(nullptr, nullptr);
  DeletePendingBufferInfos();
  return 0;
}

// Does not wait: false means that a fetch or another reader holds the mutex and nothing was
// changed. After true the next fetch asks again from the start key of the page that failed, since
// the key moves only after a successful reply. On a closed scanner it returns true and changes
// nothing.
bool Scanner::ResumeAfterError() {
  if (!fetchMutex_.TryLock()) return false;
  if (!closed_) {
    scanFinished_ = false;
    fetchererr_ = 0;
  }
  fetchMutex_.Unlock();
  return true;
}

// ---- Fetches ----

void Scanner::FetchData(bool* needsRefill, GetScanNextKey nextKey, DecodeScannedRow decode,
                        int32_t* sizeAddedToBuffer) {
  Fetch(needsRefill, nextKey, decode, sizeAddedToBuffer, /*mayFlush=*/true);
}

void Scanner::BackgroundFetchData() {
  // The flush has already been done by ScheduleBackgroundFetch. There is no next-key function
  // either, so a scan that reaches its end in the background stays finished.
  Fetch(nullptr, nullptr, nullptr, nullptr, /*mayFlush=*/false);
}

void Scanner::Fetch(bool* needsRefill, GetScanNextKey nextKey, DecodeScannedRow decode,
                    int32_t* sizeAddedToBuffer, bool mayFlush) {
  // Held through the whole fetch, the server calls included. Hence the readers that must not
  // block, GetRowFromBuffer and ResumeAfterError, only try the lock, while MemoryUsage waits for
  // the fetch to end.
  MutexLock lock(fetchMutex_);
  TRACE(Client, Debug, " -- Enter Scanner FetchData -- table %s", inode_->name());
  TRACE(Client, Debug, "Buffers %d - %d", numFetcherBuffer_.load(), maxNFetcherBuffer_);
  TRACE(Client, Debug, "Buffersize %d - %d", fetcherBufferSize_.load(), maxFetcherBufferSize_);

  int result = 0;
  bool queued = false;
  std::unique_ptr<BufferInfo> buffer;
  if (scanFinished_ || !NeedsRefill()) {
    TRACE(Client, Debug,
          "Exiting fetch data: Another thread already fetched rows, background refill not "
          "needed");
    // A scan that has ended keeps the error that ended it, for every later reader to see.
    if (scanFinished_) result = fetchererr_;
  } else {
    // The first kSynchronousFetches fetches ask for pages of kFirstPageBytes. The one after them
    // switches to kLaterPageBytes, and the size then stays: were the limit 2, the third fetch
    // would be the first with the later size. The same count turns on reading ahead in Next.
    if (++numScans_ > kSynchronousFetches && scannerPrefetchBytes_ == kFirstPageBytes) {
      scannerPrefetchBytes_ = kLaterPageBytes;
    }
    buffer = std::make_unique<BufferInfo>();
    scanReq_.set_bufsz(static_cast<uint32_t>(scannerPrefetchBytes_));
    scanReq_.set_clientid(clientId_);
    result = FetchPages(buffer.get(), nextKey, decode, mayFlush, &queued);
  }

  fetchererr_ = result;
  if (needsRefill != nullptr) *needsRefill = NeedsRefill();
  if (sizeAddedToBuffer != nullptr) {
    *sizeAddedToBuffer = queued ? static_cast<int32_t>(buffer->totalMemUsage_) : 0;
  }
  // FetchPages has linked the page into the queue, which now owns it, so the pointer is let go
  // only after its size was read above. The mutex is still held, so no reader can have taken and
  // freed the page in between. A page that was not queued is freed with `buffer`.
  if (queued) buffer.release();
  // Cleared after a skipped or failed fetch too. Threads waiting in Next or Close would otherwise
  // never see the fetch as ended.
  fetchScheduled_ = false;
  fetchCV_.SignalAll();
  TRACE(Client, Debug, " -- Exit Scanner FetchData -- table %s, err %lld needsRefill %d",
        inode_->name(), result, NeedsRefill());
}

// Repeats the request until it has a page with rows, the end of the scan or an error. The end may
// come without rows: an empty page is then queued all the same, so readers must cope with a page
// that holds nothing. With an error nothing is queued, and `scanFinished_` is set so that later
// fetches return that error at once.
int Scanner::FetchPages(BufferInfo* buffer, GetScanNextKey nextKey, DecodeScannedRow decode,
                        bool mayFlush, bool* queued) {
  const uint64_t startMicros = MonotonicMicros();
  bool refreshSchema = false;
  for (;;) {
    if (shouldFlush_ && mayFlush) {
      // From a row callback of the table the flush would wait for itself: the scan ends refused,
      // as a get that flushes first is, rather than reading past the rows it was to write first.
      if (int err = RefuseWaitFromRowCallback(*inode_, "Scan")) {
        scanFinished_ = true;
        return err;
      }
      TRACE(Client, Debug, "Scanner FetchData: Flush before fetch for table %s", inode_->name());
      // A failure stays recorded on the table for the writer's next put, flush or close.
      (void)inode_->FlushPutBuffersKeepingError(*client_);
    }
    if (int err = inode_->GetTabletEntry(*client_, scanReq_.startkey(), &tablet_)) {
      TRACE(Client, Err, "Unable to get tablet entry for table %s, Unexpected error: %s(%lld).",
            inode_->name(), STRERROR(std::abs(err)), err);
      scanFinished_ = true;
      return err;
    }
    if (streamsConsumer_) scanReq_.set_streamsconsumer(true);
    scanReq_.set_schemaversion(TableOf(*inode_).schemaVersion.load());
    // The server hands the filter's state back with each page, for the next request.
    *scanReq_.mutable_filter() = filter_;
    TRACE(Client, Debug, "Scanner FetchData: Sending ScanRPC for table %s with bufferSize %d ",
          inode_->name(), scanReq_.bufsz());
    uint64_t received = 0;
    scanResp_.Clear();
    int err = client_->DBScanRPC(*inode_, tablet_.fid, &scanReq_, &scanResp_, &lastBindings_,
                                 &buffer->buffer_, &received);
    // `size_` stays at the bytes received, and it is the bound for the rows' lengths.
    // `totalMemUsage_` starts from the same number and later grows by the scratch memory used for
    // the row descriptors.
    buffer->size_ = received;
    buffer->totalMemUsage_ = received;
    TRACE(Client, Debug, "Scanner FetchData: Received ScanRPC for table %s with bufferSize %d ",
          inode_->name(), received);
    // Remembered across the turns of the loop, so a notice that came with an empty reply still
    // leads to a schema update once a page has been queued.
    if (scanResp_.schemaversionold()) refreshSchema = true;

    if (err == ERANGE) {
      // The retry looks the tablet up by the same start key, so the entry that just proved wrong
      // has to go first.
      inode_->InvalidateTabletEntry(tablet_);
      TRACE(Client, Debug, "Scanner FetchData: ERANGE during scan for table %s, trying again",
            inode_->name());
      continue;
    }
    if (err == ESTALE) {
      // A failed lookup ends the scan with the stale reply's error.
      int lookupErr = 0;
      if (LookUpAgain(*inode_, *client_, scanReq_.startkey(), &tablet_, &lookupErr) ==
          LookedUpAgain::kNewTablet) {
        TRACE(Client, Debug,
              "Scanner FetchData: Got ESTALE during scan for table %s, trying again after "
              "refreshing tablet-map",
              inode_->name());
        continue;
      }
    }
    // Also reached by a stale reply for which the second lookup found no new tablet.
    if (err != 0) return ScanCallError(err);

    // A reply without a filter leaves the earlier state in place, and the next request sends that
    // again.
    if (scanResp_.has_filter()) filter_.MergeFrom(scanResp_.filter());
    clientStats().scannumrows += scanResp_.rows_size();
    TRACE(Client, Debug, "Scanner FetchData: Scan of table %s received %lld rows memoryadded %d",
          inode_->name(), scanResp_.rows_size(), received);
    const bool hasRows = scanResp_.rows_size() > 0;
    if (hasRows) {
      nemptyscans_ = 0;
      expectedSize_ = static_cast<int32_t>(received);
    } else {
      ++nemptyscans_;
      expectedSize_ = 0;
    }
    // The start key advances only here, after a reply without error, so a failed call can be
    // repeated without skipping or repeating rows. A reply without a next key ends the scan.
    if (scanResp_.has_nextkey()) {
      scanReq_.set_startkey(scanResp_.nextkey());
    } else {
      TRACE(Client, Debug, "Scanner FetchData: Finished scanning for table %s", inode_->name());
      scanFinished_ = true;
    }
    // A tablet without matching rows is no news for the reader: the next key already points beyond
    // it, so the loop goes on with the next request under the same lock.
    if (!hasRows && !scanFinished_) {
      TRACE(Client, Debug,
            "Scanner FetchData: No data returned from current tablet during scan for table %s, "
            "moving to next one.",
            inode_->name());
      continue;
    }

    PopulateFetchedRows(buffer, decode);
    // A caller with a next-key function follows a table that may still grow. For it the end is
    // only the end for now: the start moves past the last row received, and the scan stays open so
    // that a later fetch finds newer rows. If no rows came, the start key stays where it was.
    if (scanFinished_ && nextKey != nullptr) {
      TRACE(Client, Debug,
            "FetchData: scan finished for table, changing startkey to one after last received "
            "key.");
      if (hasRows) MoveStartPastLastRow(*buffer, nextKey);
      scanFinished_ = false;
    }
    AddToFetcherBufferList(buffer);
    *queued = true;
    // The page is already queued, so a failed update does not fail the fetch.
    if (refreshSchema) (void)inode_->UpdateSchema(*client_);
    const int threshold = Settings().slowOpsTraceThreshold;
    // The time covers all turns of the loop, with their flushes, lookups and retries. The division
    // rounds down: 1999 microseconds count as 1 ms. A threshold of 0 or less turns the report off.
    const uint64_t millis = (MonotonicMicros() - startMicros) / 1000;
    if (threshold > 0 && millis >= static_cast<uint64_t>(threshold)) {
      TRACE(Client, Err, "Scanner FetchData for table %s took %lld ms", inode_->name(), millis);
    }
    return 0;
  }
}

// Ends the scan and chooses the code that readers see. EACCES, EINVAL, EFBIG and EOPNOTSUPP come
// back negated, other codes as they are, so a reader has to accept both signs; the traces take the
// absolute value for that reason.
int Scanner::ScanCallError(int err) {
  const Fid& fid = tablet_.fid;
  scanFinished_ = true;
  switch (err) {
    case EACCES:
      TRACE(Client, Err,
            "Failed scanner initialization for table %s, Unexpected error: %s(%lld) for fid "
            "%llu.%llu.%llu",
            inode_->name(), STRERROR(err), -err, FID_ARGS(fid));
      return -err;
    case EINVAL:
      // On a JSON table the error is returned without a trace.
      if (!inode_->json()) {
        TRACE(Client, Err,
              "Invalid Scan Request for table %s. Terminating Scan on tablet %llu.%llu.%llu",
              inode_->name(), FID_ARGS(fid));
      }
      return -err;
    case EFBIG:
      return -err;
    case EOPNOTSUPP:
      TRACE(Client, Err,
            "Scanner initialization failed since bulkload attribute is set on the table");
      return -err;
    case ENOSYS:
      if (streamsConsumer_) {
        TRACE(Client, Err,
              "Failed to read messages of stream %s, error: %s(%lld) for fid %llu.%llu.%llu",
              inode_->name(), STRERROR(err), err, FID_ARGS(fid));
        return err;
      }
      [[fallthrough]];
    default:
      TRACE(Client, Err,
            "Failed scanner initialization for table %s, Unexpected error: %s(%lld) for fid "
            "%llu.%llu.%llu",
            inode_->name(), STRERROR(std::abs(err)), err, FID_ARGS(fid));
      return err;
  }
}

void Scanner::MoveStartPastLastRow(const BufferInfo& buffer, GetScanNextKey nextKey) {
  // Needs at least one row, which both callers check first.
  const ScannedRow& last = buffer.rows_.back();
  size_t length = 0;
  std::unique_ptr<char[]> key(nextKey(StringRef(last.data, last.keyLength), &length));
  // The function returns a new[] array, which is freed here. Null leaves the start key unchanged.
  if (key == nullptr) return;
  scanReq_.set_startkey(key.get(), length);
  TRACE(Client, Debug, "StartKey:[%s]", std::string(key.get(), length));
}

// ---- Row descriptors ----

void Scanner::PopulateFetchedRows(BufferInfo* buffer, DecodeScannedRow decode) {
  char* const page = reinterpret_cast<char*>(buffer->buffer_.data.get());
  size_t offset = 0;
  const size_t firstRow = buffer->rows_.size();
  buffer->rows_.reserve(firstRow + scanResp_.rows_size());
  for (const ScanRow& scanned : scanResp_.rows()) {
    ScannedRow row;
    row.keyLength = scanned.keylength();
    row.families = scanned.values_size();
    if (row.families > 0) {
      // The arrays live in the page's own arena, so they last exactly as long as the bytes they
      // describe.
      Arena& arena = *buffer->scratchMem_;
      row.fIds = reinterpret_cast<int32_t*>(arena.AllocateAligned(sizeof(int32_t) * row.families));
      row.fLengths =
          reinterpret_cast<int32_t*>(arena.AllocateAligned(sizeof(int32_t) * row.families));
    }
    for (int i = 0; i < row.families; ++i) {
      const FamilyValueIndex& value = scanned.values(i);
      row.fIds[i] = value.id();
      row.fLengths[i] = static_cast<int32_t>(value.length());
      row.rowLength += value.length();
    }
    row.data = page + offset;
    // `offset` never exceeds `size_`, so the subtraction cannot wrap. For example, a key of 3
    // bytes with families of 10 and 5 has a `rowLength` of 15 and takes 18 bytes; if it starts at
    // offset 0, the next row starts at 18.
    if (row.keyLength + row.rowLength > buffer->size_ - offset) {
      // The calls check that the lengths add up to the page; a row that still runs past it is
      // handed out empty, with the error. Where the rows after it start is then unknown, so they
      // run past the page too.
      row = ScannedRow{.data = page + buffer->size_, .err = EINVAL};
      offset = buffer->size_;
    }
    offset += row.keyLength + row.rowLength;
    buffer->rows_.push_back(row);
  }
  if (shouldDecompress_ && inode_->tovrin()) DecompressRows(buffer);
  // The decoder points into the rows' bytes, so it reads them where they stay: in the expanded
  // page, once there is one.
  if (decode != nullptr) {
    for (size_t i = firstRow; i < buffer->rows_.size(); ++i) {
      ScannedRow& row = buffer->rows_[i];
      // A row that already failed is not decoded, since its bytes may be missing or still
      // compressed.
      if (row.err == 0) row.err = decode(inode_, buffer->scratchMem_.get(), &row);
    }
  }
  // Counted last, because the decoder may use the arena too.
  buffer->totalMemUsage_ += buffer->scratchMem_->MemoryUsage();
}

// Works in two passes: the first adds up the room needed, the second writes all rows, compressed
// or not, into one new page and points the descriptors there. A page without compressed values is
// left as it is.
void Scanner::DecompressRows(BufferInfo* buffer) {
  // A value counts as the larger of its stored and its claimed expanded size, so that one whose
  // expansion fails still fits when it is copied as it is.
  size_t total = 0;
  bool anyCompressed = false;
  for (const ScannedRow& row : buffer->rows_) {
    total += row.keyLength;
    const char* value = row.data + row.keyLength;
    for (int i = 0; i < row.families; ++i) {
      const size_t stored = static_cast<size_t>(row.fLengths[i]);
      bool compressed = false;
      uint32_t expanded = 0;
      if (Document::ComputeSizePostUncompression(StringRef(value, stored), &compressed,
                                                 &expanded) == 0) {
        anyCompressed |= compressed;
        // For example, a value stored in 400 bytes that expands to 1000 counts as 1000, while one
        // stored in 50 that claims 20 counts as 50.
        total += std::max<size_t>(stored, expanded);
      } else {
        total += stored;
      }
      value += stored;
    }
  }
  if (!anyCompressed) return;

  // The slack gives the last values room for an expansion that writes whole chunks.
  const size_t capacity = total + kDecompressSlack;
  std::unique_ptr<uint8_t[]> expandedPage(new (std::nothrow) uint8_t[capacity]);
  if (expandedPage == nullptr) {
    // The rows keep pointing into the old page with their values still compressed, so each is
    // marked and the decoder passes it by.
    for (ScannedRow& row : buffer->rows_) row.err = ENOMEM;
    return;
  }
  char* const out = reinterpret_cast<char*>(expandedPage.get());
  size_t writePos = 0;
  for (ScannedRow& row : buffer->rows_) {
    const char* read = row.data;
    char* const rowStart = out + writePos;
    memcpy(rowStart, read, row.keyLength);
    writePos += row.keyLength;
    read += row.keyLength;
    size_t rowLength = 0;
    for (int i = 0; i < row.families; ++i) {
      const size_t stored = static_cast<size_t>(row.fLengths[i]);
      const StringRef input(read, stored);
      // All the rest of the page counts as room, not just this value's share. An expansion may
      // spill past its end, because values are written from front to back and the next one
      // overwrites the spill.
      const size_t room = capacity - writePos;
      bool compressed = false;
      uint32_t expanded = 0;
      size_t written = 0;
      int err = Document::ComputeSizePostUncompression(input, &compressed, &expanded);
      if (err == 0 && compressed) {
        err =
            Expand(input, expanded, MutableByteSpan(expandedPage.get() + writePos, room), &written);
      }
      if (err != 0 || !compressed) {
        // The stored bytes are copied in place of the value and the row carries the error; with
        // several failures the last one stays. The remaining values and rows are still processed.
        if (err != 0) row.err = err;
        written = std::min(stored, room);
        memcpy(out + writePos, read, written);
      }
      // The stored length was saved in `stored` above. Reading and writing now move by different
      // amounts: for a value of 400 bytes that expanded to 1000, `read` moves by 400 and
      // `writePos` by 1000.
      row.fLengths[i] = static_cast<int32_t>(written);
      rowLength += written;
      writePos += written;
      read += stored;
    }
    row.data = rowStart;
    row.rowLength = rowLength;
  }
  // This frees the compressed page, so it has to come after the last row was copied out of it.
  buffer->buffer_.data = std::move(expandedPage);
  buffer->buffer_.capacity = capacity;
}

// ---- Stream pages from elsewhere ----

void Scanner::UpdateScanAheadBuffer(const ScanResponse* resp, iovec* iov, bool* needsRefill,
                                    GetScanNextKey nextKey, DecodeScannedRow decode,
                                    int32_t* sizeAddedToBuffer) {
  MutexLock lock(fetchMutex_);
  scanResp_ = *resp;
  clientStats().scannumrows += scanResp_.rows_size();
  TRACE(Client, Debug, "UpdateScanAheadBuffer: Scan of table %s received %lld rows", inode_->name(),
        scanResp_.rows_size());
  // The scan position follows the page that was handed in, so that the scanner's own next fetch
  // continues behind it.
  if (scanResp_.has_nextkey()) scanReq_.set_startkey(scanResp_.nextkey());

  int32_t added = 0;
  if (scanResp_.rows_size() > 0) {
    nemptyscans_ = 0;
    expectedSize_ = static_cast<int32_t>(iov->iov_len);
    auto buffer = std::make_unique<BufferInfo>();
    // With rows in the reply the scanner takes over the bytes, which must come from new[] as they
    // are freed with delete[]. The vector is left null and empty, its length being cleared only
    // after the last use. Without rows it is not touched and stays the caller's.
    buffer->buffer_.data.reset(static_cast<uint8_t*>(std::exchange(iov->iov_base, nullptr)));
    buffer->buffer_.capacity = iov->iov_len;
    buffer->size_ = buffer->totalMemUsage_ = std::exchange(iov->iov_len, 0);
    PopulateFetchedRows(buffer.get(), decode);
    if (!scanResp_.has_nextkey()) {
      TRACE(Client, Debug,
            "UpdateScanAheadBuffer: no nextkey, change startkey for next scan to one after last "
            "received key.");
      if (nextKey != nullptr) MoveStartPastLastRow(*buffer, nextKey);
    }
    added = static_cast<int32_t>(buffer->totalMemUsage_);
    AddToFetcherBufferList(buffer.release());
  } else {
    TRACE(Client, Debug, "UpdateScanAheadBuffer: %d rows fetched, ignore updating buffer.",
          scanResp_.rows_size());
    ++nemptyscans_;
    expectedSize_ = 0;
  }
  if (needsRefill != nullptr) *needsRefill = NeedsRefill();
  if (sizeAddedToBuffer != nullptr) *sizeAddedToBuffer = added;
}

// ---- Hand-out ----

int Scanner::Next(int numRows, ScannedRow* srows, int* retRows) {
  // Gives rows from one page at most: with 3 rows left and 10 asked for, it returns 3, and the
  // next call moves to the next page. The rows are descriptors that point into the page, so they
  // hold only until a later call replaces it or the scanner is closed.
  TRACE(Client, Debug, " -- Enter Scanner Next -- table %s, numRows = %lld", inode_->name(),
        numRows);
  int result = 0;
  if (!HasMoreRows()) {
    bool scheduleAhead = false;
    {
      MutexLock lock(fetchMutex_);
      bool takeHead = false;
      for (;;) {
        // Pages still queued are handed out even after the scan has finished. A failed fetch sets
        // `scanFinished_` as well, so the loop ends instead of repeating the failing request.
        if (scanFinished_ && fetcherHead_ == nullptr) break;
        if (fetcherHead_ != nullptr) {
          takeHead = true;
          break;
        }
        // While the mutex was released, another thread may have put a new page in place.
        if (HasMoreRows()) break;
        if (fetchScheduled_) {
          TRACE(Client, Debug, "Scanner::Next() waiting for scanRPC");
          if (fetchJob_ != nullptr) {
            AsyncReqBuffer* job = fetchJob_.get();
            MutexUnlock unlock(fetchMutex_);
            job->WaitOnCompletion();
          } else {
            fetchCV_.Wait(fetchMutex_);
          }
          continue;
        }
        // With the old job gone, other threads wait on the condition variable for this fetch.
        // `fetchScheduled_` is set before the mutex is released, so they wait rather than fetch
        // the same page too. The release itself is needed because Fetch takes the mutex.
        fetchJob_.reset();
        TRACE(Client, Debug, "Scanner::Next() calling scanRPC");
        fetchScheduled_ = true;
        MutexUnlock unlock(fetchMutex_);
        FetchData(nullptr, nullptr, nullptr, nullptr);
      }
      result = fetchererr_;
      // On an error the head page stays in the queue, even if it arrived before the failure. After
      // ResumeAfterError clears the error, the next call continues with that page and no row is
      // lost.
      if (takeHead && result == 0) {
        UpdateBufferInfo(RemoveFromHead(), nullptr);
        TRACE(Client, Debug,
              " -- Scanner Next Got New Buffer -- table %s, Error = %s(%lld), totalRows = %lld, "
              "bufferSize = %lld",
              inode_->name(), STRERROR(std::abs(result)), result, binfo_->rows_.size(),
              binfo_->size_);
        // A reader on a write-queue thread fetches each page itself: a fetch queued ahead could
        // wait behind jobs that need this thread, while the next step waits for it.
        if (numScans_ > kSynchronousFetches && !fetchScheduled_ && !scanFinished_ &&
            !WriteQueue::OnQueueThread()) {
          fetchJob_.reset();
          fetchScheduled_ = true;
          scheduleAhead = true;
        }
      }
    }
    // Called without the mutex, since it may flush and then takes the mutex itself.
    // `fetchScheduled_` is already true, so Next starts no other fetch meanwhile.
    if (scheduleAhead) ScheduleBackgroundFetch();
  }

  int copied = 0;
  if (result == 0) {
    while (copied < numRows && HasMoreRows()) srows[copied++] = binfo_->rows_[rowIterator_++];
  }
  *retRows = copied;
  TRACE(Client, Debug,
        " -- Exit Scanner Next -- table %s, Error = %s(%lld), retRows = %lld, numRows = %lld",
        inode_->name(), STRERROR(std::abs(result)), result, copied, numRows);
  return result;
}

void Scanner::ScheduleBackgroundFetch() {
  // The write queue runs put flushes too: a job there that waited for a flush could wait for
  // itself. So the flush happens here, on the reader's thread.
  WriteQueue& queue = g_WriteQueue();
  const bool full = queue.IsFull();
  if (!full && shouldFlush_) {
    TRACE(Client, Debug, "Scanner FetchData: Flush before fetch for table %s", inode_->name());
    (void)inode_->FlushPutBuffersKeepingError(*client_);
  }
  MutexLock lock(fetchMutex_);
  // A full queue only means no reading ahead: the reservation made in Next is undone, waiters are
  // woken, and the reader fetches the page itself when it needs it.
  if (full) {
    fetchScheduled_ = false;
    fetchCV_.SignalAll();
    return;
  }
  // Stored under the mutex that the job also needs, so the fetch cannot end before `fetchJob_` is
  // set. The job uses this scanner, which is why Close waits for it.
  fetchJob_ = queue.ScheduleAsyncRequest([this](JNIEnv*) { BackgroundFetchData(); });
}

int Scanner::GetRowFromBuffer(ScannedRow** row, int32_t* bufferMemFreed, BufferInfo** toBeDeleted) {
  TRACE(Client, Debug, " -- Enter GetRowFromBuffer -- table %s, rowIterator at %d and totalRows %d",
        inode_->name(), rowIterator_, NumRowsInCurrentBuffer());
  *row = nullptr;
  // The polling counterpart of Next: it neither fetches nor waits. A null row with result 0 means
  // that there is nothing at the moment, perhaps because a fetch holds the mutex. The row is lent
  // from the page, and `rowIterator_` is not advanced here, so a repeated call returns the same
  // row.
  size_t freed = 0;
  int result = 0;
  if (!HasMoreRows()) {
    if (fetchMutex_.TryLock()) {
      // Repeats past pages without rows, such as the one queued at the end of a scan. An empty
      // queue leaves `binfo_` null, which ends the loop.
      do {
        BufferInfo* head = RemoveFromHead();
        if (binfo_ != nullptr) freed += binfo_->totalMemUsage_;
        UpdateBufferInfo(head, toBeDeleted);
        TRACE(Client, Debug,
              " -- Scanner Poll Got New Buffer -- table %s, Error = %s(%lld), totalRows = %lld, "
              "bufferSize = %lld",
              inode_->name(), STRERROR(std::abs(fetchererr_)), fetchererr_.load(),
              NumRowsInCurrentBuffer(), CurrentBufferSize());
      } while (binfo_ != nullptr && binfo_->rows_.empty());
      fetchMutex_.Unlock();
    }
    // The error is reported only once the queued pages are used up, whereas Next reports it ahead
    // of them.
    if (!HasMoreRows()) result = fetchererr_;
  }
  if (HasMoreRows()) *row = &binfo_->rows_[rowIterator_];
  TRACE(Client, Debug,
        " -- Exit GetRowFromBuffer Poll -- table %s, Error = %s(%lld), rowIterator at %d and "
        "totalRows %d",
        inode_->name(), STRERROR(std::abs(result)), result, rowIterator_, NumRowsInCurrentBuffer());
  if (bufferMemFreed != nullptr) *bufferMemFreed = static_cast<int32_t>(freed);
  return result;
}

int32_t Scanner::MemoryUsage() {
  MutexLock lock(fetchMutex_);
  size_t total = CurrentBufferMemUsage();
  for (const BufferInfo* b = fetcherHead_; b != nullptr; b = b->bnext_) total += b->totalMemUsage_;
  return static_cast<int32_t>(total);
}

// ---- The queue ----

void Scanner::UpdateBufferInfo(BufferInfo* next, BufferInfo** toBeDeleted) {
  BufferInfo* old = std::exchange(binfo_, next);
  rowIterator_ = 0;
  if (old == nullptr) return;
  // The caller may still use rows of the old page, so it can collect such pages and free them
  // later. `*toBeDeleted` must hold null or a valid list beforehand. The newest page goes in
  // front: replacing A and then B gives B, A.
  if (toBeDeleted != nullptr) {
    old->bnext_ = *toBeDeleted;
    *toBeDeleted = old;
  } else {
    delete old;
  }
}

void Scanner::AddToFetcherBufferList(BufferInfo* buffer) {
  buffer->bnext_ = nullptr;
  if (fetcherTail_ != nullptr) {
    fetcherTail_->bnext_ = buffer;
  } else {
    fetcherHead_ = buffer;
  }
  fetcherTail_ = buffer;
  ++numFetcherBuffer_;
  // RemoveFromHead subtracts the same `size_`, so it must not change while the page is queued.
  fetcherBufferSize_ += buffer->size_;
}

Scanner::BufferInfo* Scanner::RemoveFromHead() {
  BufferInfo* head = fetcherHead_;
  if (head == nullptr) return nullptr;
  fetcherHead_ = head->bnext_;
  // Without this, the next page added would be linked to one that has left the queue and may
  // already be freed.
  if (fetcherHead_ == nullptr) fetcherTail_ = nullptr;
  head->bnext_ = nullptr;
  --numFetcherBuffer_;
  fetcherBufferSize_ -= head->size_;
  return head;
}

void Scanner::DeletePendingBufferInfos() {
  while (BufferInfo* head = RemoveFromHead()) delete head;
}

// Frees a chain such as the one UpdateBufferInfo builds. The next link is read before its page is
// deleted, and the queue's counters are not touched.
void Scanner::FreeBufferList(BufferInfo* list) {
  while (list != nullptr) delete std::exchange(list, list->bnext_);
}

}  // namespace vesk::fs

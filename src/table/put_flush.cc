// Sending a put buffer: its rows are encoded once into the buffer's pages, and slices of those
// pages go to the tablets until every row is written or the flush fails.

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/iov.h"
#include "base/stable_sort.h"
#include "client/file_locks.h"
#include "client/identity.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "client/unknown_outcome.h"
#include "client/user_database.h"
#include "client/write_queue.h"
#include "compress/checksum.h"
#include "dbserver.pb.h"
#include "security.pb.h"
#include "table/put_buffer.h"
#include "table/put_buffer_controller.h"
#include "table/row_encoding.h"
#include "table/row_interfaces.h"
#include "table/table_errors.h"
#include "table/table_state.h"
#include "table/tablet_cache.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

constexpr auto kFirstBackoff = std::chrono::microseconds(100'000);
constexpr auto kBackoffStep = std::chrono::microseconds(100'000);
constexpr auto kMaxBackoff = std::chrono::microseconds(1'000'000);
// Sent back by the server for rows it could not take yet, and for rows of another tablet.
constexpr int kRetryRow = EAGAIN;
constexpr int kMovedRow = ERANGE;
// The answer has a status count that differs from the request's row count.
constexpr int kWrongAckCount = -EINVAL;
// A tablet that answers stale while its lookup still names it gets the op again at once, then
// after each step of the back-off up to its longest; then the flush fails.
constexpr int kStaleResends = 1 + static_cast<int>(kMaxBackoff / kBackoffStep);

// One put call for a contiguous slice of the buffer's rows. Its iovecs point into the pages.
struct BatchedPutOp {
  int32_t startRow = 0;
  int32_t endRow = 0;
  size_t startOffset = 0;
  size_t endOffset = 0;
  TabletEntry tablet;
  // Times the op was answered stale by the tablet that its lookup still names, and sent again.
  int staleResends = 0;
  std::vector<iovec> iovs;
  int32_t iovcnt = 0;
  PutRequest putReq;
  PutResponse putResp;
};

using OpList = std::deque<std::unique_ptr<BatchedPutOp>>;

// How one slice's reply reads.
struct Tally {
  int64_t success = 0;
  int64_t retry = 0;
  int64_t erange = 0;
};

}  // namespace

// ---- Checksums ----

uint32_t ComputeCRC(int startIov, size_t startOff, int endIov, size_t endOff, const iovec* iovs,
                    [[maybe_unused]] int niov) {
  assert(iovs != nullptr);
  assert((startIov <= endIov) && (endIov < niov));
  assert(startOff <= iovs[startIov].iov_len);
  assert(endOff <= iovs[endIov].iov_len);
  uint32_t crc = 0;
  size_t position = 0;
  for (int i = startIov; i <= endIov; ++i) {
    const size_t from = i == startIov ? startOff : 0;
    const size_t to = i == endIov ? endOff : iovs[i].iov_len;
    assert(from <= to);
    crc ^= XorCrc32::ComputeUnalign(static_cast<const char*>(iovs[i].iov_base) + from, position,
                                    to - from);
    position += to - from;
  }
  return crc;
}

// ---- Queueing ----

int DbClntPutBuffer::EnqueueFlush(TulmClient* client, bool* mustWait, bool periodicFlush) {
  TRACE(Client, Debug, " -- Enter EnqueueFlush -- table %s, periodicFlush = %lld", inode_->name(),
        static_cast<long long>(periodicFlush));
  assert(!isFree_);
  client_ = client;
  const std::string name = inode_->name();
  queuedBy_ = &client->putBufferClient();
  queuedBy_->Queued();
  // Once queued, the buffer may be flushed and reset on another thread at once.
  *mustWait = g_WriteQueue().Enq(this);
  TRACE(Client, Debug, " -- Exit EnqueueFlush -- table %s, periodicFlush = %lld, wait=%lld", name,
        static_cast<long long>(periodicFlush), static_cast<long long>(*mustWait));
  return 0;
}

int DbClntPutBuffer::FlushWrite(JNIEnv** env) {
  AttachToJavaIfAny(env);
  return FlushPut(client_, /*periodicFlush=*/true, *env);
}

void DbClntPutBuffer::Free(JNIEnv* /*env*/) {
  // Taken before the release: once that is done the buffer may be reused and queued again.
  PutBufferClient* owner = std::exchange(queuedBy_, nullptr);
  Release();
  if (owner != nullptr) owner->Unqueued();
}

void DbClntPutBuffer::Release() {
  TRACE(Client, Debug, "Free: Freeing putBuf %p", this);
  assert(!isFree_);
  InodeRef table;
  {
    MutexLock lock(lock_);
    assert(pbRef_ > 0);
    --pbRef_;
    // The table reference goes with the last holder, outside every lock.
    if (pbRef_ == 0) table = std::move(tableRef_);
    InternalFree();
  }
}

void DbClntPutBuffer::InternalFree() {
  assert(!isFree_);
  if (pbRef_ > 0) {
    TRACE(Client, Debug, "InternalFree: putBuf %p refCount = %lld, returning without free", this,
          static_cast<long long>(pbRef_.load()));
    return;
  }
  startKey_.clear();
  endKey_.clear();
  pbRef_ = 0;
  TRACE(Client, Debug, "InternalFree: Freeing putBuf %p", this);
  PutBufferAvail().Push(this);
}

// ---- Encoding ----

void DbClntPutBuffer::AdjustCompressedIov(int compressedLen) {
  TRACE(Client, Debug,
        " -- Enter AdjustCompressedIov -- table %s, pbufptr = %p, compressedLen = %lld",
        inode_->name(), this, static_cast<long long>(compressedLen));
  const size_t pageSize = static_cast<size_t>(pbufPageSize_);
  const size_t length = static_cast<size_t>(compressedLen);
  if (length < pageSize - currentOffset_) {
    currentOffset_ += length;
  } else {
    const size_t rest = length - (pageSize - currentOffset_);
    currentIov_ += static_cast<int32_t>(1 + rest / pageSize);
    currentOffset_ = rest % pageSize;
  }
  bytesCopied_ += length;
  if (compressIov_ != nullptr && currentIov_ < nsiov_) {
    compressIov_[currentIov_].iov_base =
        static_cast<char*>(sendIov_[currentIov_].iov_base) + currentOffset_;
    compressIov_[currentIov_].iov_len = pageSize - currentOffset_;
  }
  nciov_ = nsiov_ - currentIov_;
  TRACE(Client, Debug,
        " -- Exit AdjustCompressedIov -- table %s, pbufptr = %p, compressedLen = %lld",
        inode_->name(), this, static_cast<long long>(compressedLen));
}

int DbClntPutBuffer::PreparePutRequest(PutRequest* putReq, JNIEnv* env, bool isJson) {
  assert(!isFree_);
  TRACE(Client, Debug,
        " -- Enter PreparePutRequest -- table %s, nsiov_ = %lld, currentIov_ = %lld, pageSize = "
        "%lld, totalRows_ = %lld json = %lld",
        inode_->name(), static_cast<long long>(nsiov_), static_cast<long long>(currentIov_),
        static_cast<long long>(pbufPageSize_), static_cast<long long>(totalRows_),
        static_cast<long long>(isJson));
  for (ApiCommonPut* row : veskPutVec_) row->setEnv(env);
  // Rows of equal keys keep the order in which they were put.
  StableSort(veskPutVec_,
             [](ApiCommonPut* a, ApiCommonPut* b) { return *a->getKey() < *b->getKey(); });

  delete[] sendIov_;
  sendIov_ = new iovec[std::max(nsiov_, 1)]();
  if (nsiov_ > 0) {
    if (int err = AllocIovs()) return err;
  }
  bytesAlloced_ = static_cast<size_t>(nsiov_) * static_cast<size_t>(pbufPageSize_);
  outOfPages_ = false;
  Arena scratch;
  rowEncoder_.Init(CopyFinalBytes, this, /*baseTS=*/0, /*compressTime=*/false, isJson,
                   /*storeFullTs=*/false, &scratch);

  for (int32_t i = 0; i < totalRows_; ++i) {
    ApiCommonPut* row = veskPutVec_[i];
    CompressedRow* crow = putReq->add_compressedrows();
    row->setEnv(env);
    const int32_t startIov = currentIov_;
    const size_t startOffset = currentOffset_;
    bool crcGiven = false;
    if (ARow* arow = row->getARow()) {
      putReq->set_isreplop(true);
      crow->CopyFrom(*arow->crow);
      for (int32_t v = 0; v < arow->numPutVec; ++v) {
        AddBytes(static_cast<const char*>(arow->putVec[v].iov_base), arow->putVec[v].iov_len);
      }
      crcGiven = crow->crc() != 0;
    } else {
      if (const StringRef* uuid = row->getTableUuid(); uuid != nullptr && !uuid->empty()) {
        crow->add_uuids(uuid->data(), uuid->size());
      }
      const StringRef key = *row->getKey();
      AddBytes(key.data(), key.size());
      crow->set_compressedkeylength(static_cast<uint32_t>(key.size()));
      const size_t before = bytesCopied_;
      rowEncoder_.Reset();
      // The encoder's printer moves `bytesCopied_`, so it is the count the row measures its
      // families by.
      if (int err =
              ParseRow(row, crow, nullptr, &rowEncoder_, bytesCopied_, &bytesCopied_, isJson)) {
        FreeIovs(0);
        return err;
      }
      crow->set_payloadlength(static_cast<uint32_t>(bytesCopied_ - before + key.size()));
    }
    if (outOfPages_) {
      FreeIovs(0);
      return ENOMEM;
    }
    if (!crcGiven) {
      crow->set_crc(ComputeCRC(startIov, startOffset, currentIov_, currentOffset_, sendIov_,
                               std::max(nsiov_, currentIov_ + 1)));
    }
    TRACE(Client, Debug, "PreparePutRequest: Table %s, nsiov_ = %lld, currentIov_ = %lld",
          inode_->name(), static_cast<long long>(nsiov_), static_cast<long long>(currentIov_));
  }
  // With no rows there are no pages to trim.
  if (nsiov_ > 0) {
    if (currentIov_ < nsiov_) sendIov_[currentIov_].iov_len = currentOffset_;
    FreeIovs(currentIov_ + 1);
  }
  TRACE(Client, Debug, " -- Exit PreparePutRequest -- table %s, nsiov_ = %llu", inode_->name(),
        static_cast<unsigned long long>(nsiov_));
  return 0;
}

// ---- The flush ----

namespace {

// The flush of one buffer, step by step.
class PutFlush {
 public:
  PutFlush(DbClntPutBuffer& pbuf, TulmClient& client, bool periodicFlush)
      : pbuf_(pbuf), client_(client), table_(*pbuf.inode_), periodicFlush_(periodicFlush) {}

  int Run(JNIEnv* env);

 private:
  int Send();
  LookedUpAgain Address(BatchedPutOp& op, int* err);
  void MapIovs(BatchedPutOp& op);
  std::string KeyAt(size_t offset, size_t length);
  int SplitOp(BatchedPutOp& op, const Tally& tally);
  void RecordRowStatuses(const BatchedPutOp& op);
  int RowOutcome(size_t row, int err) const;
  void Complete(int err);
  int Told(int err) const;
  void Backoff(const BatchedPutOp& op);

  DbClntPutBuffer& pbuf_;
  TulmClient& client_;
  Inode& table_;
  const bool periodicFlush_;
  const std::string name_ = table_.name();
  OpList ops_;
  bool isReplOp_ = false;
  bool schemaOld_ = false;
  std::chrono::microseconds backoff_ = kFirstBackoff;
  // For each row of the request, the status that settled it, or none yet.
  std::vector<int> rowStatus_;
  // For each row, whether a try that carried it may have been carried out without a reply.
  std::vector<bool> maybeStored_;
};

void PutFlush::MapIovs(BatchedPutOp& op) {
  op.iovs.assign(std::max(pbuf_.nsiov_, 1), iovec{});
  op.iovcnt = 0;
  const size_t length = op.endOffset - op.startOffset;
  if (length == 0) return;
  IOVHandler pages(pbuf_.sendIov_, pbuf_.nsiov_, static_cast<int>(pbuf_.bytesCopied_));
  const int err = pages.Map(static_cast<int>(op.startOffset), static_cast<int>(length),
                            op.iovs.data(), static_cast<int>(op.iovs.size()), &op.iovcnt);
  assert(err == 0);
  (void)err;
}

std::string PutFlush::KeyAt(size_t offset, size_t length) {
  std::string key(length, '\0');
  IOVHandler pages(pbuf_.sendIov_, pbuf_.nsiov_, static_cast<int>(pbuf_.bytesCopied_));
  pages.CopyOut(key.data(), static_cast<int>(length), static_cast<int>(offset));
  return key;
}

// Looks the tablet of the op's first row up again, into the op.
LookedUpAgain PutFlush::Address(BatchedPutOp& op, int* err) {
  const CompressedRow& first = op.putReq.compressedrows(0);
  const std::string key = KeyAt(op.startOffset, first.compressedkeylength());
  return LookUpAgain(table_, client_, key, &op.tablet, err);
}

void PutFlush::Backoff(const BatchedPutOp& op) {
  TRACE(Client, Debug,
        "FlushPut: Table %s, tablet %llu.%llu.%llu, Retrying op again backing off %lld", name_,
        FID_ARGS(op.tablet.fid), static_cast<long long>(backoff_.count()));
  BackoffSleep(backoff_);
  backoff_ = std::min(backoff_ + kBackoffStep, kMaxBackoff);
}

// Every maximal run of failed rows becomes an op of its own at the end of the list.
int PutFlush::SplitOp(BatchedPutOp& op, const Tally& tally) {
  const auto& statuses = op.putResp.row_status();
  TRACE(Client, Debug,
        "FlushPut: table %s, tablet %llu.%llu.%llu, ERANGE /+ EAGAIN [success = %lld, retry = "
        "%lld, erange = %lld ] rows = %lld, rstatus = %lld",
        name_, FID_ARGS(op.tablet.fid), static_cast<long long>(tally.success),
        static_cast<long long>(tally.retry), static_cast<long long>(tally.erange),
        static_cast<long long>(op.putReq.compressedrows_size()),
        static_cast<long long>(statuses.size()));
  std::unique_ptr<BatchedPutOp> run;
  size_t offset = op.startOffset;
  auto endRun = [&](int32_t row, size_t end) {
    run->endRow = row;
    run->endOffset = end;
    MapIovs(*run);
    TRACE(Client, Debug,
          "FlushPut: Table %s, tablet %llu.%llu.%llu, splitop end: op=%p, endrow = %lld, endoff = "
          "%lld",
          name_, FID_ARGS(run->tablet.fid), run.get(), static_cast<long long>(run->endRow),
          static_cast<long long>(run->endOffset));
    ops_.push_back(std::move(run));
  };
  // The key of the run's last row. Rows of one key lie side by side, in the order put: a stored
  // row of the key that a run's row failed is sent again after it, so that it stays the later.
  std::string runKey;
  for (int i = 0; i < statuses.size(); ++i) {
    const CompressedRow& row = op.putReq.compressedrows(i);
    const int32_t rowIndex = op.startRow + i;
    const auto keyOfRow = [&] { return KeyAt(offset, row.compressedkeylength()); };
    if (statuses[i] == 0) {
      if (run && keyOfRow() != runKey) endRun(rowIndex, offset);
    } else if (!run) {
      run = std::make_unique<BatchedPutOp>();
      run->startRow = rowIndex;
      run->startOffset = offset;
      TRACE(Client, Debug,
            "splitop start for table %s, tablet %llu.%llu.%llu, op=%p, startrow = %lld, startoff "
            "= %lld, rstatus = %lld",
            name_, FID_ARGS(op.tablet.fid), run.get(), static_cast<long long>(rowIndex),
            static_cast<long long>(offset), static_cast<long long>(statuses[i]));
      run->tablet = op.tablet;
      if (statuses[i] == kMovedRow) {
        int err = 0;
        const std::string key = KeyAt(offset, row.compressedkeylength());
        if (LookUpAgain(table_, client_, key, &run->tablet, &err) == LookedUpAgain::kLookupFailed) {
          return err;
        }
      }
    }
    if (run) {
      *run->putReq.add_compressedrows() = row;
      if (statuses[i] != 0) runKey = keyOfRow();
    }
    offset += row.payloadlength();
  }
  if (run) endRun(op.endRow, op.endOffset);
  return 0;
}

// The rows of a reply that it settles: stored, or refused for good. A row to retry is settled by a
// later reply, or else by the flush's own outcome. A reply may hold statuses for fewer rows than
// were sent; the rows it has no status for were sent whole, and the server may have stored them.
void PutFlush::RecordRowStatuses(const BatchedPutOp& op) {
  const int rows = op.putReq.compressedrows_size();
  for (int i = op.putResp.row_status_size(); i < rows; ++i) {
    const size_t row = static_cast<size_t>(op.startRow) + static_cast<size_t>(i);
    if (row < maybeStored_.size()) maybeStored_[row] = true;
  }
  for (int i = 0; i < std::min(op.putResp.row_status_size(), rows); ++i) {
    const int status = op.putResp.row_status(i);
    const size_t row = static_cast<size_t>(op.startRow) + static_cast<size_t>(i);
    if (status == kRetryRow || status == kMovedRow || row >= rowStatus_.size()) continue;
    // An unknown status counts as an invalid row, as it fails the flush.
    rowStatus_[row] = status == 0 || status == EACCES ? status : EINVAL;
  }
}

int PutFlush::Send() {
  while (!ops_.empty()) {
    BatchedPutOp& op = *ops_.front();
    op.putReq.mutable_creds()->CopyFrom(*pbuf_.creds_);
    op.putReq.set_isreplop(isReplOp_);
    op.putReq.set_schemaversion(TableOf(table_).schemaVersion.load());
    op.putResp.Clear();
    const Fid sentFid = op.tablet.fid;
    bool mayHaveRun = false;
    int err = client_.DBPutRPC(table_, sentFid, &op.putReq, &op.putResp,
                               std::span<const iovec>(op.iovs.data(), op.iovcnt), &mayHaveRun);
    if (mayHaveRun) {
      const size_t end = std::min(
          maybeStored_.size(), static_cast<size_t>(op.startRow) + op.putReq.compressedrows_size());
      for (size_t row = static_cast<size_t>(op.startRow); row < end; ++row) {
        maybeStored_[row] = true;
      }
    }
    if (op.putResp.schemaversionold()) schemaOld_ = true;
    if (err == ESTALE) {
      int lookupErr = 0;
      const LookedUpAgain again = Address(op, &lookupErr);
      if (again == LookedUpAgain::kLookupFailed) return lookupErr;
      if (again == LookedUpAgain::kNewTablet) {
        TRACE(Client, Debug,
              "FlushPut: Table %s, old tablet %llu.%llu.%llu, Retrying op again with updated "
              "tablet%llu.%llu.%llu",
              name_, FID_ARGS(sentFid), FID_ARGS(op.tablet.fid));
        continue;
      }
      // Sent again from here, the rows keep their place ahead of younger buffers of their keys,
      // which the row layer's own retry of a failed flush would come after.
      if (op.staleResends < kStaleResends) {
        TRACE(Client, Debug,
              "FlushPut: Table %s, tablet %llu.%llu.%llu answered stale and is still the key's: "
              "sending the op again",
              name_, FID_ARGS(sentFid));
        if (op.staleResends++ > 0) Backoff(op);
        continue;
      }
    }
    if (err != 0) {
      if (err == EOPNOTSUPP) {
        TRACE(Client, Err,
              "Cannot perform put operation since the bulkload attribute is set on the table");
      }
      const std::string text =
          ErrorString(client_, table_, GetUserName(static_cast<int>(op.putReq.creds().uid())), err,
                      op.putResp.has_accessresp() ? &op.putResp.accessresp() : nullptr);
      TRACE(Client, Err,
            "Error in PutRPC for table %s, error = %s, tablet %llu.%llu.%llu, periodicFlush = %lld",
            name_, text, FID_ARGS(sentFid), static_cast<long long>(periodicFlush_));
      return err;
    }
    const int rows = op.putReq.compressedrows_size();
    RecordRowStatuses(op);
    if (op.putResp.row_status_size() != rows) {
      TRACE(Client, Err,
            "Invalid put response for table %s, tablet %llu.%llu.%llu, rows  = %lld, acks = %lld",
            name_, FID_ARGS(sentFid), static_cast<long long>(rows),
            static_cast<long long>(op.putResp.row_status_size()));
      return kWrongAckCount;
    }
    Tally tally;
    for (int i = 0; i < rows; ++i) {
      const int status = op.putResp.row_status(i);
      if (status == 0) {
        ++tally.success;
      } else if (status == kRetryRow) {
        ++tally.retry;
      } else if (status == kMovedRow) {
        ++tally.erange;
      } else {
        const long long rowNumber = op.startRow + i;
        int fatal = EINVAL;
        if (status == EACCES) {
          fatal = EACCES;
          const std::string text =
              ErrorString(client_, table_, GetUserName(static_cast<int>(op.putReq.creds().uid())),
                          EACCES, op.putResp.has_accessresp() ? &op.putResp.accessresp() : nullptr);
          TRACE(Client, Err, "%s, table %s, tablet %llu.%llu.%llu, Row = %lld.", text, name_,
                FID_ARGS(sentFid), rowNumber);
        } else if (status == EINVAL) {
          TRACE(Client, Err,
                "Invalid Put request for table %s,  tablet %llu.%llu.%llu, Row = %lld.", name_,
                FID_ARGS(sentFid), rowNumber);
        } else {
          TRACE(Client, Err,
                "Table %s, tablet %llu.%llu.%llu, unknown status %lld received for row #%lld",
                name_, FID_ARGS(sentFid), static_cast<long long>(status), rowNumber);
        }
        TRACE(Client, Err,
              "FlushPut: FATAL error for table %s, tablet %llu.%llu.%llu, error = %lld", name_,
              FID_ARGS(sentFid), static_cast<long long>(fatal));
        return fatal;
      }
    }
    if (tally.success == rows) {
      TRACE(Client, Debug, "FlushPut: Table %s, tablet %llu.%llu.%llu, SUCCESS rows = %lld", name_,
            FID_ARGS(sentFid), static_cast<long long>(rows));
      ops_.pop_front();
      backoff_ = kFirstBackoff;
    } else if (tally.retry == rows) {
      Backoff(op);
    } else if (tally.erange == rows) {
      TRACE(Client, Debug,
            "FlushPut: Table %s, tablet %llu.%llu.%llu, Retrying op again with updated tablet",
            name_, FID_ARGS(sentFid));
      int lookupErr = 0;
      if (Address(op, &lookupErr) == LookedUpAgain::kLookupFailed) return lookupErr;
    } else {
      if (int splitErr = SplitOp(op, tally)) return splitErr;
      // A slice of only retries and moved rows made no progress: it waits as a refused one does.
      const bool progressed = tally.success > 0;
      ops_.pop_front();
      if (progressed) {
        backoff_ = kFirstBackoff;
      } else {
        Backoff(*ops_.front());
      }
    }
  }
  return 0;
}

int PutFlush::Run(JNIEnv* env) {
  // Whoever flushes the rows, each call acts as their writer; a server refuses them if the
  // writer's right to act as that user has gone since.
  const std::vector<gid_t> gids(pbuf_.creds_->gids().begin(), pbuf_.creds_->gids().end());
  const ScopedIdentity writer(pbuf_.creds_->uid(), gids);
  const int slowMs = Settings().slowOpsTraceThreshold;
  const auto started = MonotonicClock::now();

  while ((pbuf_.bytesUsed_ + pbuf_.pbufPageSize_ - 1) / pbuf_.pbufPageSize_ > kMaxPutBufferPages) {
    pbuf_.pbufPageSize_ *= 2;
  }
  pbuf_.nsiov_ =
      static_cast<int32_t>((pbuf_.bytesUsed_ + pbuf_.pbufPageSize_ - 1) / pbuf_.pbufPageSize_);

  auto first = std::make_unique<BatchedPutOp>();
  int err = pbuf_.PreparePutRequest(&first->putReq, env, table_.json());
  if (err != 0) {
    TRACE(Client, Err, "Failed to prepare put request for table %s", name_);
  } else if (const int recorded = TableOf(table_).periodicFlushError.load()) {
    // An earlier background flush failed and nobody has been told yet: these rows fail with it
    // unsent, and the record stays for the next put, flush or close to report.
    err = recorded;
    Complete(err);
    return err;
  } else {
    first->startRow = 0;
    first->endRow = first->putReq.compressedrows_size();
    first->startOffset = 0;
    first->endOffset = pbuf_.bytesCopied_;
    first->tablet = pbuf_.tablet_;
    MapIovs(*first);
    rowStatus_.assign(static_cast<size_t>(first->endRow), ApiCommonPut::kNoRowStatus);
    maybeStored_.assign(static_cast<size_t>(first->endRow), false);
    isReplOp_ = first->putReq.isreplop();
    ops_.push_back(std::move(first));
    err = Send();
  }
  ops_.clear();
  if (err == ESTALE) client_.DeletePathFromCache(name_);
  if (err != 0 && periodicFlush_ && !pbuf_.isGateway_ && pbuf_.hasSyncRequest_) {
    TRACE(Client, Err, "Marking Flush-failed for table %s", name_);
    table_.set_periodic_flush_failed(Told(err));
  }
  if (err == 0 && slowMs > 0) {
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicClock::now() - started);
    if (took.count() >= slowMs) {
      TRACE(Client, Err, "FlushPut for table %s took %lld ms", name_,
            static_cast<long long>(took.count()));
    }
  }
  Complete(err);
  return Told(err);
}

// A row is sent again after a lost reply, or after a reply that gave it no status, and a copy of it
// stores its cells once more or is refused for what the first stored (13, 22). So a row is told
// what a reply settled it as, else the flush's failure, and after a try that may have stored it,
// only a 0 stands: anything else is ETIMEDOUT, its outcome not known. A row told what the whole
// flush is told keeps no status of its own.
int PutFlush::RowOutcome(size_t row, int err) const {
  constexpr int kNone = ApiCommonPut::kNoRowStatus;
  if (row >= rowStatus_.size()) return kNone;
  const int settled = rowStatus_[row];
  const int told = OutcomeOnceTried(settled != kNone ? settled : err, maybeStored_[row]);
  return settled == kNone && told == err ? kNone : told;
}

// What the flush tells its waiters: not known when the outcome of any of its rows is not.
int PutFlush::Told(int err) const {
  if (err == 0) return 0;
  for (size_t row = 0; row < rowStatus_.size(); ++row) {
    if (RowOutcome(row, err) == ETIMEDOUT) return ETIMEDOUT;
  }
  return err;
}

void PutFlush::Complete(int err) {
  std::vector<ApiCommonPut*>& rows = pbuf_.veskPutVec_;
  ApiCommonPut* head = nullptr;
  if (pbuf_.hasAsyncRequest_ || pbuf_.hasBufferedRequest_) {
    ApiCommonPut* last = nullptr;
    int64_t chained = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      ApiCommonPut* row = rows[i];
      if (row == nullptr || !(row->isAsyncRequest() || row->isBufferedRequest())) continue;
      row->setFlushRowStatus(RowOutcome(i, err));
      row->setNext(nullptr);
      if (last != nullptr) last->setNext(row);
      if (head == nullptr) head = row;
      last = row;
      ++chained;
    }
    TRACE(Client, Debug, "FlushPut: Table %s, Found %lld async rows issuing callbacks", name_,
          static_cast<long long>(chained));
  }
  // Every row leaves its call before any is told, so that a callback may hand its row in again.
  // Rows that their owners keep leave the buffer, whose Reset deletes the others; this holds for
  // buffers of synchronous rows alone too.
  for (ApiCommonPut*& row : rows) {
    if (row == nullptr) continue;
    row->releaseRow();
    row->leaveCall();
    if (!row->shouldBeFreedDuringFlush()) row = nullptr;
  }
  {
    const RowCallbacksScope callingBack(&table_);
    if (head != nullptr) head->callBack(err);
    if (pbuf_.hasAsyncRequest_ || pbuf_.hasBufferedRequest_) {
      for (ApiCommonPut* row : rows) {
        if (row != nullptr) row->releaseAsyncBufferedInternalReference();
      }
    }
    if (pbuf_.isGateway_) {
      // Only pre-encoded rows carry a gateway's callback.
      for (ApiCommonPut* row : rows) {
        if (row != nullptr && row->getARow() != nullptr) row->gatewayCallback(err);
      }
    }
  }
  if (schemaOld_) (void)table_.UpdateSchema(client_);
  pbuf_.flushError_ = static_cast<uint32_t>(Told(err));
  TRACE(Client, Debug,
        " -- Exit FlushPut -- table %s, pbufptr = %p, periodicFlush = %lld, err = %lld", name_,
        &pbuf_, static_cast<long long>(periodicFlush_), static_cast<long long>(err));
  if (TovrinPutBufferController* controller = pbuf_.controller_) {
    TRACE(Client, Debug,
          "Done with flushwrite for putbuffer %p, return flush permission to controller", &pbuf_);
    controller->ReturnFlushPermission(&pbuf_);
    pbuf_.LeaveController();
  }
  table_.MarkPutBufferClean(&pbuf_);
}

}  // namespace

int DbClntPutBuffer::FlushPut(TulmClient* client, bool periodicFlush, JNIEnv* env) {
  assert(!isFree_);
  return PutFlush(*this, *client, periodicFlush).Run(env);
}

}  // namespace vesk::fs

namespace vesk::fs {

int RefuseWaitFromRowCallback(const Inode& table, const char* call) {
  if (!RowCallbacksScope::OnThisThread(&table)) return 0;
  TRACE(Client, Err,
        "%s on table %s: called from a row callback of the table, whose flush it would wait for: "
        "refused",
        call, table.name());
  return EDEADLK;
}

bool DbClntPutBuffer::SharesKeysWith(const DbClntPutBuffer& other) const {
  // [start, end), an empty end lying past every key.
  const auto startsBefore = [](const std::string& start, const std::string& end) {
    return end.empty() || StringRef(start) < StringRef(end);
  };
  return uid() == other.uid() && startsBefore(startKey_, other.endKey_) &&
         startsBefore(other.startKey_, endKey_);
}

uint64_t KeyOfUser(uint32_t uid, StringRef key) {
  const uint64_t hash = std::hash<std::string_view>{}(std::string_view(key.data(), key.size()));
  return hash ^ (static_cast<uint64_t>(uid) * 0x9E3779B97F4A7C15ULL);
}

void TablePutBuffers::JoinLine(DbClntPutBuffer* pbuf) {
  pbuf->olderInFlight_ = 0;
  const auto waitFor = [pbuf](DbClntPutBuffer* older) {
    older->waitingBehind_.push_back(pbuf);
    ++pbuf->olderInFlight_;
  };
  if (pbuf->isTovrin_) {
    for (DbClntPutBuffer* older = pbFlushHead_; older != nullptr; older = older->next_) {
      if (older->SharesKeysWith(*pbuf)) waitFor(older);
    }
  } else {
    for (const uint64_t key : pbuf->keysOfUser_) {
      const auto [holder, first] = youngestHolder_.try_emplace(key, pbuf);
      if (first || holder->second == pbuf) continue;
      DbClntPutBuffer* older = std::exchange(holder->second, pbuf);
      // Its keys are taken in one go under this lock: another key of the same older buffer
      // finds this one last behind it.
      if (older->waitingBehind_.empty() || older->waitingBehind_.back() != pbuf) waitFor(older);
    }
  }
  AppendToList(&pbFlushHead_, &pbFlushTail_, pbuf);
}

void TablePutBuffers::LeaveLine(DbClntPutBuffer* pbuf, std::vector<DbClntPutBuffer*>* released) {
  if (!pbuf->isTovrin_) {
    // A younger holder of a key waits for this one, so it has not finished: the key's entry is
    // this buffer's, or a younger one's that stays.
    for (const uint64_t key : pbuf->keysOfUser_) {
      const auto holder = youngestHolder_.find(key);
      if (holder != youngestHolder_.end() && holder->second == pbuf) youngestHolder_.erase(holder);
    }
  }
  for (DbClntPutBuffer* younger : pbuf->waitingBehind_) {
    if (--younger->olderInFlight_ == 0) released->push_back(younger);
  }
  pbuf->waitingBehind_.clear();
  RemoveFromList(&pbFlushHead_, &pbFlushTail_, pbuf);
}

void Inode::MarkPutBufferClean(DbClntPutBuffer* pbuf) {
  const std::string name = this->name();
  TRACE(Client, Debug, "--- Enter MarkPutBufferClean -- table %s, pbuf = %p", name, pbuf);
  FlushWaitLock& fwl = GetFWLock(primaryFid());
  TablePutBuffers& puts = TableOf(*this).puts;
  {
    MutexLock tableLock(fwl.m);
    // The buffers behind this one in the in-flight line that waited for it alone go now.
    std::vector<DbClntPutBuffer*> released;
    puts.LeaveLine(pbuf, &released);
    --puts.pbufCount_;
    puts.flushedPutBytes_ -= pbuf->charged_;
    if (puts.memFullWaiters_ > 0) puts.memFullCv_.SignalAll();
    {
      MutexLock bufferLock(pbuf->lock_);
      while (DbClntPutBufferWaiterList* node = pbuf->waiters_) {
        pbuf->waiters_ = node->next;
        if (--node->waiter->count <= 0) node->waiter->cv.SignalAll();
        delete node;
      }
      // Waiters read `flushError_` and still hold their references: Reset keeps both.
      pbuf->Reset();
    }
    for (DbClntPutBuffer* next : released) {
      MutexLock bufferLock(next->lock_);
      TRACE(Client, Debug, "Table %s, putbuffer %p goes after %p", name, next, pbuf);
      bool ignored = false;  // The write queue's threads never wait for it.
      next->EnqueueFlush(next->client_, &ignored, /*periodicFlush=*/false);
    }
  }
  TRACE(Client, Debug, "--- Exit MarkPutBufferClean -- table %s, pbuf = %p", name, pbuf);
}

}  // namespace vesk::fs

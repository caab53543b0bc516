/*
 * Records a put row in a CompressedRow or a BulkLoadRow and moves encoded bytes into memory.
 * ParseRow adds the release of the row's reference to ParseRowNoReleaseRef. The two copy callbacks
 * reach their target through an untyped cbarg, while CreateIov fills an iovec array over several
 * calls. RowFamilies takes Open, Widen and Close in that order for a family and measures it by a
 * shared byte counter.
 */
#include "table/row_encoding.h"

#include <cstring>

#include "base/check.h"
#include "dbserver.pb.h"
#include "rowformat/row_time.h"
#include "table/put_buffer.h"
#include "table/row_interfaces.h"
#include "trace/trace.h"

namespace vesk::fs {

int ParseRowNoReleaseRef(ApiCommonPut* row, CompressedRow* crow, BulkLoadRow* brow,
                         RowColEncoder* rowEncoder, size_t start, size_t* counter, bool isJson) {
  // A whole-row delete encodes no cells, so without a crow it leaves nothing behind.
  if (IsWholeRowDelete(row->getType())) {
    if (crow == nullptr) return 0;
    crow->set_isdelete(true);
    // A JSON table's delete carries no time of its own.
    if (!isJson) crow->set_timestamp(row->getTimeStamp());
    return 0;
  }
  if (crow != nullptr) crow->set_isdelete(false);
  return row->encodeRow(crow, brow, rowEncoder, start, counter, isJson);
}

int ParseRow(ApiCommonPut* row, CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* rowEncoder,
             size_t start, size_t* counter, bool isJson) {
  // The error waits for the release below, which runs on failure too.
  const int err = ParseRowNoReleaseRef(row, crow, brow, rowEncoder, start, counter, isJson);
  // Asynchronous and buffered rows keep theirs until their callback has run.
  if (!row->isAsyncRequest() && !row->isBufferedRequest()) row->releaseInternalReference();
  return err;
}

void CopyTempBytes(void* cbarg, const char* input, size_t len) {
  auto* out = static_cast<TempBuf*>(cbarg);
  // Overflow sticks: with len 10 and off 8, a piece of 3 is refused whole, and so is a later piece
  // of 1 that would fit, so the buffer never has a gap.
  if (out->overflowed || out->off + len > out->len) {
    // The row encodes more than it declared: its writer refuses it.
    if (!out->overflowed) {
      TRACE(ApiCommon, Err,
            "CopyTempBytes buffer overflow off = %lld, len = %lld, totalLength = %lld", out->off,
            len, out->len);
    }
    out->overflowed = true;
    return;
  }
  std::memcpy(out->buffer + out->off, input, len);
  out->off += len;
}

void CopyBytesToIovBuffer(void* cbarg, const char* input, size_t len) {
  static_cast<IovBuffer*>(cbarg)->AddBytes(input, len);
}

void CreateIov(const char* input, size_t len, iovec* iovs, int niovs, int& currentIov,
               int& currentOffset) {
  while (len > 0) {
    VESK_CHECK(currentIov < niovs);
    const size_t left = iovs[currentIov].iov_len - currentOffset;
    TRACE(ApiCommon, Debug, "CreateIOV: len=%lld left=%lld curIov=%lldcurOff=%lld", len, left,
          currentIov, currentOffset);
    char* to = static_cast<char*>(iovs[currentIov].iov_base) + currentOffset;
    // An exact fit stays on the full iovec; the next call finds left at 0, copies nothing and
    // moves on.
    if (left >= len) {
      std::memcpy(to, input, len);
      currentOffset += static_cast<int>(len);
      return;
    }
    std::memcpy(to, input, left);
    input += left;
    len -= left;
    ++currentIov;
    currentOffset = 0;
  }
}

bool RowFamilies::Open(int32_t id) {
  if (crow_ != nullptr) {
    index_ = crow_->add_families();
    index_->set_id(id);
    return true;
  }
  // A refused family leaves the row unchanged.
  if (brow_->nFam >= BulkLoadRow::kMaxFamilies) return false;
  info_ = &brow_->famInfos[brow_->nFam++];
  info_->id = id;
  info_->timeRange = DBTimeRange();
  return true;
}

void RowFamilies::Widen(int64_t version) {
  if (info_ != nullptr && version != kRowColDefaultVersion) info_->timeRange.Widen(version);
}

void RowFamilies::Close() {
  // The length is what the counter gained since the last Close: from 100 to 130 gives 30, and the
  // next family starts at 130.
  const size_t length = *counter_ - start_;
  if (index_ != nullptr) {
    index_->set_length(static_cast<uint32_t>(length));
  } else {
    info_->len = static_cast<int>(length);
  }
  start_ = *counter_;
}

// The start is inclusive, the end exclusive, and an empty bound is open: b to d holds b and c but
// not d.
bool InRange(StringRef startKey, StringRef endKey, StringRef key) {
  return (endKey.empty() || key < endKey) && (startKey.empty() || key >= startKey);
}

}  // namespace vesk::fs

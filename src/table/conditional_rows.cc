// The rows of a conditional update, laid out in pages beside their message.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/stable_sort.h"
#include "dbserver.pb.h"
#include "rowformat/row_encoder.h"
#include "table/put_buffer.h"
#include "table/row_encoding.h"
#include "table/row_interfaces.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Sorts the rows of a conditional update by key, encodes each into the shared pages and describes
// it by one mutation in the request, with the filter's bytes behind the last row. It goes over the
// rows twice: the first pass marks rows with nothing to write and adds up the space, so a refusal
// for size comes before space is asked for; the second pass writes. The sum may reach this limit
// but not pass it.
constexpr uint64_t kMostConditionalBytes = 2147483646;

}  // namespace

// Sorts the caller's own vector, so its first row afterwards is the one with the lowest key. When
// every row is skipped the result is still 0, with no mutation added and only the filter's bytes
// written.
int IovBuffer::PrepareCompressedRowWithCond(const StringRef* key,
                                            const StringRef* serializedFilterMsg,
                                            std::vector<ApiCommonPut*>& veskPutVec,
                                            UpdateAndGetRequest_RowWithCondition* crowWithCond,
                                            bool isJson) {
  TRACE(Client, Debug, "IovBuffer Enter PrepareCompressedRowWithCond -- ");
  if (veskPutVec.empty()) return EINVAL;
  // Rows of equal keys keep the order in which they were given.
  StableSort(veskPutVec,
             [](ApiCommonPut* a, ApiCommonPut* b) { return *a->getKey() < *b->getKey(); });

  RowColEncoder encoder;
  encoder.Init(CopyBytesToIovBuffer, this);

  const uint64_t filterLength = serializedFilterMsg != nullptr ? serializedFilterMsg->size() : 0;
  uint64_t total = filterLength;
  std::vector<bool> skipped(veskPutVec.size(), false);
  for (size_t i = 0; i < veskPutVec.size(); ++i) {
    ApiCommonPut* row = veskPutVec[i];
    const int64_t numCells = row->getNumCells();
    const int type = row->getType();
    const int64_t numFamilies = row->getNumFamilies();
    const int64_t rowSize = row->getRowSize();
    TRACE(Client, Debug,
          "PrepareCompressedRowWithCond numCells = %lld, iter=%lld, type=%lld, numFamilies=%lld, "
          "rowSize=%lld",
          numCells, i, type, numFamilies, rowSize);
    if (PutHasNothingToWrite(numCells, type) || row->changesNothing()) {
      TRACE(Client, Debug,
            "PrepareCompressedRowWithCond: Ignoring put request with no data, row# %lld", i);
      skipped[i] = true;
      continue;
    }
    // Negative counts are taken as 0, since the cast to unsigned would make them huge. A row of
    // 100 bytes with 10 cells and 2 families adds 100 + 70 + 2 = 172.
    total += static_cast<uint64_t>(std::max<int64_t>(rowSize, 0)) +
             7 * static_cast<uint64_t>(std::max<int64_t>(numCells, 0)) +
             static_cast<uint64_t>(std::max<int64_t>(numFamilies, 0));
    if (total > kMostConditionalBytes) {
      char printable[64];
      TRACE(Client, Err, "Skipping a large row for key = %s, size = %lu, limit = %lld, iter=%lld",
            key != nullptr ? DumpPrintableString(*key, printable, sizeof printable) : "", total,
            kMostConditionalBytes + 1, i);
      return E2BIG;
    }
  }

  AllocSpace(total);
  for (size_t i = 0; i < veskPutVec.size(); ++i) {
    if (skipped[i]) continue;
    ApiCommonPut* row = veskPutVec[i];
    TRACE(Client, Debug,
          "PrepareCompressedRowWithCond: row# %lld, nsiov_ = %lld, currentIov_ = %lld", i, nsiov_,
          currentIov_);
    CompressedRow* crow = crowWithCond->add_mutations();
    const StringRef rowKey = *row->getKey();
    // The checksum covers the key too, so its start is noted before the key goes in.
    const int32_t startIov = currentIov_;
    const size_t startOffset = currentOffset_;
    if (const StringRef* uuid = row->getTableUuid(); uuid != nullptr && !uuid->empty()) {
      crow->add_uuids(uuid->data(), uuid->size());
    }
    AddBytes(rowKey.data(), rowKey.size());
    crow->set_compressedkeylength(static_cast<uint32_t>(rowKey.size()));
    const size_t before = bytesCopied_;
    encoder.Reset();
    // The pages count what the encoder writes, and the row reads its families' lengths there.
    if (const int err = ParseRowNoReleaseRef(row, crow, nullptr, &encoder, bytesCopied_,
                                             &bytesCopied_, isJson)) {
      // The message keeps the mutations added so far, the failed row's among them.
      FreeIovs(0);
      TRACE(Client, Debug, " -- IovBuffer Exit PrepareCompressedRowWithCond -- nsiov_ = %llu",
            nsiov_);
      return err;
    }
    // `before` was read after the key was added, so the key's length is put back: a 5-byte key and
    // 40 encoded bytes give 45.
    crow->set_payloadlength(static_cast<uint32_t>(bytesCopied_ - before + rowKey.size()));
    crow->set_crc(ComputeCRC(startIov, startOffset, currentIov_, currentOffset_, sendIov_,
                             std::max(nsiov_, currentIov_ + 1)));
  }
  // The filter follows the rows and counts in no row's payload length or checksum.
  if (serializedFilterMsg != nullptr) {
    AddBytes(serializedFilterMsg->data(), serializedFilterMsg->size());
  }
  crowWithCond->set_filtermsglength(static_cast<uint32_t>(filterLength));
  if (nsiov_ > 0) {
    // The last page in use is cut to the bytes it holds, so that its unwritten rest is not part of
    // the data.
    if (currentIov_ < nsiov_) sendIov_[currentIov_].iov_len = currentOffset_;
    FreeIovs(currentIov_ + 1);
  }
  TRACE(Client, Debug, " -- IovBuffer Exit PrepareCompressedRowWithCond -- nsiov_ = %llu", nsiov_);
  return 0;
}

}  // namespace vesk::fs

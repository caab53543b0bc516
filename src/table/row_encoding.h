// The small routines that the put flush, the conditional paths and the batched gets share to lay
// rows out. They keep no state and run on the caller's thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "base/string_ref.h"
#include "table/bulk_load_row.h"

namespace vesk::fs {

class ApiCommonPut;
class CompressedRow;
class FamilyValueIndex;
class RowColEncoder;

// Encodes `row` into the request's data and its `crow` (ParseRowNoReleaseRef), then drops the
// row's reference unless it is asynchronous or buffered. Returns the row's encoding result.
int ParseRow(ApiCommonPut* row, CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* rowEncoder,
             size_t start, size_t* counter, bool isJson);
// The encoding alone. A whole-row delete is only its marker (and, on a binary table, its time).
int ParseRowNoReleaseRef(ApiCommonPut* row, CompressedRow* crow, BulkLoadRow* brow,
                         RowColEncoder* rowEncoder, size_t start, size_t* counter, bool isJson);

// The families of one row as a row's encodeRow writes them, each with the number of bytes that
// the encoder wrote for it: into the put request's row (`crow`) or a bulk-load row (`brow`),
// whichever is given.
class RowFamilies {
 public:
  // `counter` counts the encoder's output, in which the row's first family starts at `start`.
  RowFamilies(CompressedRow* crow, BulkLoadRow* brow, size_t start, const size_t* counter)
      : crow_(crow), brow_(brow), start_(start), counter_(counter) {}

  // Opens family `id`; false when a bulk-load row has room for no more.
  [[nodiscard]] bool Open(int32_t id);
  // Widens the open bulk-load family's time range by a cell's version. The default version, of a
  // cell put without one, leaves it as it is.
  void Widen(int64_t version);
  // Closes the open family with the bytes written since the previous one closed.
  void Close();

 private:
  CompressedRow* const crow_;
  BulkLoadRow* const brow_;
  size_t start_;
  const size_t* const counter_;
  FamilyValueIndex* index_ = nullptr;
  BulkLoadRow::FamilyInfo* info_ = nullptr;
};

// Encoder printers: into a TempBuf, which the caller sized from the row's declared sizes (a row
// that encodes more marks it overflowed), and into an IovBuffer.
void CopyTempBytes(void* cbarg, const char* input, size_t len);
void CopyBytesToIovBuffer(void* cbarg, const char* input, size_t len);

// Copies `len` bytes across `iovs` from (`currentIov`, `currentOffset`) on, and advances both.
// The caller sized the vectors; running out of them aborts.
void CreateIov(const char* input, size_t len, iovec* iovs, int niovs, int& currentIov,
               int& currentOffset);

// Whether `key` lies in [startKey, endKey); an empty bound is no bound.
bool InRange(StringRef startKey, StringRef endKey, StringRef key);

}  // namespace vesk::fs

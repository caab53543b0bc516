// The small routines that the put flush, the conditional paths and the batched gets share to lay
// rows out. They keep no state and run on the caller's thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>

#include "base/string_ref.h"

namespace vesk::fs {

class ApiCommonPut;
struct BulkLoadRow;
class CompressedRow;
class RowColEncoder;

// Encodes `row` into the request's data and its `crow` (ParseRowNoReleaseRef), then drops the
// row's reference unless it is asynchronous or buffered. Returns the row's encoding result.
int ParseRow(ApiCommonPut* row, CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* rowEncoder,
             size_t start, size_t* counter, bool isJson);
// The encoding alone. A whole-row delete is only its marker (and, on a binary table, its time).
int ParseRowNoReleaseRef(ApiCommonPut* row, CompressedRow* crow, BulkLoadRow* brow,
                         RowColEncoder* rowEncoder, size_t start, size_t* counter, bool isJson);

// Encoder printers: into a TempBuf, which the caller sized from the row's declared sizes (more
// aborts the process), and into an IovBuffer.
void CopyTempBytes(void* cbarg, const char* input, size_t len);
void CopyBytesToIovBuffer(void* cbarg, const char* input, size_t len);

// Copies `len` bytes across `iovs` from (`currentIov`, `currentOffset`) on, and advances both.
// The caller sized the vectors; running out of them aborts.
void CreateIov(const char* input, size_t len, iovec* iovs, int niovs, int& currentIov,
               int& currentOffset);

// Whether `key` lies in [startKey, endKey); an empty bound is no bound.
bool InRange(StringRef startKey, StringRef endKey, StringRef key);

}  // namespace vesk::fs

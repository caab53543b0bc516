// Putting rows that the caller has already encoded as a put request's rows: a CompressedRow and
// the row's bytes in iovecs, the key first. They go through the table's put buffers like any other
// row, and the flush sends their bytes as they are, in requests marked as replication. Each row
// carries a stream id, so that the rows of one stream can be flushed alone, and a callback, called
// once with the outcome of the flush that wrote it, on the thread that flushed it.
//
// The CompressedRow and the bytes stay the caller's and must stay valid until the row's callback
// has been called. A handle's calls go to its table's own cluster, whatever client they are given.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "base/dispatch.h"

namespace vesk::fs {

class ColumnFamilyScanResponse;
class CompressedRow;
class GetTableSchemaResponse;
class InodePlus;
class TulmClient;
struct ClientStats;
struct Fid;

// One row of PutMultiRows.
struct MultiPutOne {
  CompressedRow* crow;
  iovec* iov;
  int32_t niov;
  CallbackFunc* cb;
  void* cbarg;
};

// The table at `name`, reached through links into other clusters; null on failure. `*perr` (may
// be null) is 0 or the positive error. The caller deletes the handle.
InodePlus* OpenTable(TulmClient* tulmClient, const char* name, int* perr);
int ListColumnFamily(TulmClient* tulmClient, InodePlus* inodep, ColumnFamilyScanResponse* scanResp);
int GetTableAttr(TulmClient* tulmClient, InodePlus* inodep, GetTableSchemaResponse* schemaResp);
const Fid* GetPrimaryFid(InodePlus* inodep);

// 0 once a buffer holds the row. EINVAL, with `cb` never called, for a row whose payloadLength is
// 0 or not the sum of its iovecs, or whose key is longer than its first iovec; else the put
// path's refusals (E2BIG, EIO once after a failed background flush, a buffer's error), again
// without `cb`. `fakePut` changes nothing.
int PutRow(TulmClient* tulmClient, InodePlus* inodep, uint64_t streamId, CompressedRow* crow,
           iovec* iov, int niov, bool fakePut, CallbackFunc* cb, void* cbarg);
// The rows one after the other, with no other writer's rows or flush of the table between them,
// unless a buffer has to be made. At the first refusal that row's and every later row's `cb` get
// its error, which is returned; the rows before it stay buffered.
int PutMultiRows(TulmClient* tulmClient, InodePlus* inodep, uint64_t streamId, MultiPutOne* putList,
                 int listSz, bool fakePut);
// Flushes the table's buffers that hold rows of `streamId`, and waits for them.
int Flush(TulmClient* tulmClient, InodePlus* inodep, uint64_t streamId);
ClientStats* GetClientStats();

}  // namespace vesk::fs

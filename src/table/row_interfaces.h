// The interfaces through which the table layer reads and answers the rows of its callers. Each
// binding (the C row objects, the Java bindings, the JSON operations) implements them over its own
// objects; the layer and the put buffers see nothing else.
//
// Ownership, for every interface: an operation whose name begins with get and that returns a
// pointer lends the object's own data until the matching release; one that fills a caller's
// StringRef hands over a new[] copy that the caller frees with delete[]. Codes returned are 0 or an
// error number that the layer passes on unchanged.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/dispatch.h"
#include "base/string_ref.h"
#include "client/api_identity.h"
#include "rowformat/row_decoder.h"

namespace vesk::fs {

class AppendRequest;
class AppendResponse;
class Arena;
struct BulkLoadRow;
class CheckAndPutRequest;
class CompressedRow;
class FilterMsg;
class GetResponse_Row;
class IncrementRequest;
class IncrementResponse;
class RowColEncoder;
class RowConstraint;
class UpdateAndGetResponse;
struct BatchedGetOp;
struct ParsedRow;
struct ScannedRow;

// What a row mutation is, and how its completion is reported: the byte `getType()` returns.
enum PutType : char {
  kPutSync = 0,  // Also the only type an append accepts.
  kPutAsync = 1,
  kPutBuffered = 2,
  kDeleteRowSync = 17,
  kDeleteRowAsync = 18,
  kDeleteRowBuffered = 19,
  kDeleteColumnsAsync = 24,  // All versions up to the row's time; encoded by the row itself.
  kDeleteColumnsBuffered = 25,
  kDeleteExactAsync = 28,  // Exact versions; encoded by the row itself.
  kDeleteExactBuffered = 29,
};

// Types with this bit may carry no cells.
inline constexpr int kPutMayHaveNoCells = 0x10;

// A row the put paths skip: no cells, and a type that needs some.
constexpr bool PutHasNothingToWrite(int64_t numCells, int type) {
  return numCells == 0 && (type & kPutMayHaveNoCells) == 0;
}

constexpr bool IsAsyncPutType(int type) {
  return type == kPutAsync || type == kDeleteRowAsync || type == kDeleteColumnsAsync ||
         type == kDeleteExactAsync;
}
constexpr bool IsBufferedPutType(int type) {
  return type == kPutBuffered || type == kDeleteRowBuffered || type == kDeleteColumnsBuffered ||
         type == kDeleteExactBuffered;
}
// Encoded without cells, as nothing but the row's delete marker.
constexpr bool IsWholeRowDelete(int type) {
  return type == kDeleteRowSync || type == kDeleteRowAsync || type == kDeleteRowBuffered;
}

// The output of the check-and-put encoding.
struct TempBuf {
  char* buffer = nullptr;
  size_t len = 0;           // Bytes allocated.
  size_t off = 0;           // Bytes written.
  bool overflowed = false;  // More was offered than fits; the bytes past `len` are dropped.
};

// A row that arrives already encoded. It belongs to its put object and is freed with it; `crow`,
// `putVec` and the bytes stay the caller's and must stay valid until `cb` has been called.
struct ARow {
  CompressedRow* crow = nullptr;  // Its key and payload lengths give the row's bytes.
  iovec* putVec = nullptr;        // The row's bytes, beginning with the key.
  int32_t numPutVec = 0;
  uint64_t streamId = 0;
  // Called with `cbarg` and 0 or an error once the row's flush has ended or the row was refused.
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
};

class ApiCommonKeyValue;

// One row to put, delete or append. Used on the caller's thread, and later on the write-queue
// thread that flushes its buffer: `setEnv`, `encodeRow`, `getType`, `callBack` and the release
// operations must work there.
class ApiCommonPut {
 public:
  virtual ~ApiCommonPut() = default;

  // A table uuid to attach to the row; null or empty for none.
  virtual StringRef* getTableUuid() = 0;
  // A new[] copy of the uuid, or `uuid` untouched when there is none.
  virtual void getTableUuid(StringRef* uuid) = 0;
  // The row already encoded, or null for a row that encodeRow writes.
  virtual ARow* getARow() = 0;
  // For an append: the read constraint and one value for each cell. Non-zero refuses the append.
  virtual int readKeyValues(RowConstraint* constraint, AppendRequest* req, bool isJson) = 0;
  virtual void setTimeStamp(int64_t ts) = 0;
  virtual int64_t getTimeStamp() = 0;
  virtual char getType() = 0;
  virtual int getNumCells() = 0;
  // Whether the row has cells but none that changes anything (an exact delete of no column): the
  // put paths then complete it as done, with 0 to its callback, without sending it.
  virtual bool changesNothing() { return false; }
  virtual int getNumFamilies() = 0;
  // The key and the cell contents, as the binding counts them. The families plus 7 bytes for each
  // cell plus this must cover the encoded row.
  virtual int getRowSize() = 0;
  // A new[] copy of the key.
  virtual void getKey(StringRef* key) = 0;
  // The key, lent until releaseKey.
  virtual const StringRef* getKey() = 0;
  virtual void releaseKey() = 0;
  // Writes the cells through `encoder`, from offset `start` of the request's data (or into a bulk
  // load row), and fills the families of `crow`; `*counter` adds up the bytes written. Non-zero
  // fails the row.
  virtual int encodeRow(CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* encoder,
                        size_t start, size_t* counter, bool isJson) = 0;
  // The check-and-put form: cells into `out`, families and time into `req`.
  virtual int encodeRow(RowColEncoder* encoder, TempBuf* out, CheckAndPutRequest* req,
                        bool isJson) = 0;
  // Drops the hold that acquireGlobalReference took.
  virtual void releaseInternalReference() = 0;
  // Lets the object outlive the caller's frame; taken before the row enters a put buffer.
  virtual void acquireGlobalReference() = 0;
  // The flush status of an asynchronous or buffered row: once a flush, on the first row of the
  // chain that setNext built.
  virtual void callBack(int status) = 0;
  // The flush status of a gateway buffer, to each row that carries a pre-encoded row.
  virtual void gatewayCallback(int status) = 0;
  // The next asynchronous or buffered row of the same flush; null ends the chain.
  virtual void setNext(ApiCommonPut* next) = 0;
  virtual void setStatus(int status) = 0;
  virtual ApiCommonKeyValue* getKeyValue(int index) = 0;
  virtual void releaseKeyValue(ApiCommonKeyValue* kv) = 0;
  // Gives back what readKeyValues took; called at the end of every append.
  virtual void releaseAllKeyValues() = 0;
  // The environment of the thread that flushes the row (a Java environment, or null).
  virtual void setEnv(void* env) = 0;
  // The new cell values of an append, when needResult asks for them.
  virtual void processResponse(AppendResponse* resp) = 0;
  virtual void releaseAsyncBufferedInternalReference() {
    if (isAsyncRequest() || isBufferedRequest()) releaseInternalReference();
  }
  // True: the put buffer deletes the row after its flush. False: the binding frees it, and the
  // flush drops its pointer without touching it again.
  virtual bool shouldBeFreedDuringFlush() = 0;

  // A row is in one call of the layer at a time, from the moment a front hands it in until its
  // outcome is told: handed in again meanwhile (twice in one call, or while it waits in a put
  // buffer) it would be written twice and chained to itself. The layer claims the object with
  // enterCall and then what it stands for with claimRow; a binding whose objects are views made
  // for each call (one Java put is behind a new object at every call) claims the row it views.
  // False from either refuses the whole call with EBUSY.
  bool enterCall() { return !inCall_.exchange(true, std::memory_order_acq_rel); }
  void leaveCall() { inCall_.store(false, std::memory_order_release); }
  virtual bool claimRow() { return true; }
  // Gives up what claimRow took; a row that holds nothing is left alone.
  virtual void releaseRow() {}

  void setNeedResult(bool needResult) { needResult_ = needResult; }
  bool needResult() const { return needResult_; }
  bool isAsyncRequest() { return IsAsyncPutType(getType()); }
  bool isBufferedRequest() { return IsBufferedPutType(getType()); }

  // This row's own outcome in the flush that carried it, set by that flush before callBack: the
  // status the server gave the row at last, or none where no reply settled the row (it was never
  // sent, or was still to be retried when the flush failed), whose outcome is the flush's.
  static constexpr int kNoRowStatus = INT32_MIN;
  void setFlushRowStatus(int status) { flushRowStatus_ = status; }
  int flushRowStatusOr(int flushStatus) const {
    return flushRowStatus_ != kNoRowStatus ? flushRowStatus_ : flushStatus;
  }

 private:
  bool needResult_ = false;
  int flushRowStatus_ = kNoRowStatus;
  std::atomic<bool> inCall_ = false;
};

class ApiCommonRowConstraint;

// One row to read in a batched get. Read on the caller's thread only.
class ApiCommonGet {
 public:
  virtual ~ApiCommonGet() = default;

  // The head of the chain of result arenas, as a number; on the first get, after a whole success.
  virtual void setAllocator(uint64_t arena) = 0;
  // Never null.
  virtual ApiCommonRowConstraint* getRowConstraint() = 0;
  virtual void releaseRowConstraint(ApiCommonRowConstraint* constraint) = 0;
  virtual FilterMsg* getFilterMsg() = 0;
  // Also called with null.
  virtual void releaseFilterMsg(FilterMsg* filter) = 0;
  virtual StringRef* getKey() = 0;
  virtual void releaseKey(StringRef* key) = 0;
  // Decodes the returned row, from `userArena` when one is given. Non-zero fails the whole get.
  virtual int setResult(const BatchedGetOp* op, const GetResponse_Row& row, bool isJson,
                        Arena* userArena) = 0;
  virtual void setEnv(void* env) = 0;
  virtual void* getEnv() = 0;

  // The batch whose response holds this row, and its index there; set only for rows that came
  // back with status 0, and valid only during setResult.
  void* getBatchOp() const { return batchOp_; }
  int getBatchIdx() const { return batchIdx_; }
  void setBatchOp(void* op, int idx) {
    batchOp_ = op;
    batchIdx_ = idx;
  }

  // One read of the row at a time: a get handed in again before its read has ended (twice in one
  // call, or from two threads) would have its result and arenas written by both. False refuses
  // the whole call with EBUSY.
  bool enterCall() { return !inCall_.exchange(true, std::memory_order_acq_rel); }
  void leaveCall() { inCall_.store(false, std::memory_order_release); }

 private:
  void* batchOp_ = nullptr;
  int batchIdx_ = -1;
  std::atomic<bool> inCall_ = false;
};

// What a scanner scans.
class ApiCommonScan {
 public:
  virtual ~ApiCommonScan() = default;

  // Null for none.
  virtual ApiCommonRowConstraint* getRowConstraint() = 0;
  virtual void releaseRowConstraint(ApiCommonRowConstraint* constraint) = 0;
  virtual FilterMsg* getFilterMsg() = 0;
  virtual void releaseFilterMsg(FilterMsg* filter) = 0;
  // Empty: from the start of the table.
  virtual StringRef* getStartKey() = 0;
  // Empty: to its end.
  virtual StringRef* getStopKey() = 0;
  virtual void releaseStartKey(StringRef* key) = 0;
  virtual void releaseStopKey(StringRef* key) = 0;
  // Flush the buffered puts of the range first.
  virtual bool getShouldFlush() = 0;
  virtual bool getShouldDecompress() = 0;
};

// Counters of one row to increment.
class ApiCommonIncrement {
 public:
  virtual ~ApiCommonIncrement() = default;

  virtual void encodeRowConstraintMsg(RowConstraint* constraint, bool isJson, bool isStream) = 0;
  virtual int getNumColumns() = 0;
  // One amount for each counter, in the constraint's order.
  virtual void encodeIncDeltas(IncrementRequest* req) = 0;
  virtual StringRef* getKey() = 0;
  virtual void releaseKey(StringRef* key) = 0;
  // Non-zero is the increment's result.
  virtual int processResponse(IncrementResponse* resp) = 0;
};

// The result sink of a conditional update.
class ApiCommonUpdateAndGet {
 public:
  virtual ~ApiCommonUpdateAndGet() = default;

  // Exactly once, at the end of the call.
  virtual void setStatus(int status) = 0;
  virtual void setConditionSuccess(bool success) = 0;
  virtual void setUpdateStatus(int status) = 0;
  virtual void setConditionStatus(int status) = 0;
  // After every call, with its result; what it returns is the call's outcome.
  virtual int processResponse(UpdateAndGetResponse* resp, int rpcError) = 0;
};

// The sink of scanned rows.
class ApiCommonResult {
 public:
  virtual ~ApiCommonResult() = default;

  // Decodes one row, with `parsed` as scratch; non-zero stops the batch with that code.
  virtual int parseScannedRow(ScannedRow& row, ParsedRow& parsed, bool isJson) = 0;
  virtual int extractResult(const char* rowBase, const CompressedRow* crow) = 0;

  RowColDecoder decoder;
};

// A read constraint.
class ApiCommonRowConstraint {
 public:
  explicit ApiCommonRowConstraint(bool setMaxVersions) : setMaxVersions(setMaxVersions) {}
  virtual ~ApiCommonRowConstraint() = default;

  virtual void encodeRowConstraintMsg(RowConstraint* constraint, bool isJson, bool isStream) = 0;

  bool setMaxVersions;
};

// One cell of a put.
class ApiCommonKeyValue {
 public:
  virtual ~ApiCommonKeyValue() = default;

  virtual void updateValue(const std::string& value) = 0;
};

// A job of the row API's worker pools.
class ClientAsyncHandle {
 public:
  virtual void doWork() = 0;

 protected:
  ~ClientAsyncHandle() = default;
};

}  // namespace vesk::fs

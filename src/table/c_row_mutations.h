// The C mutation objects behind every write that does not come from Java: a put of cells, an
// append, a delete, a JSON document row or a row encoded beforehand (VeskCPut), an increment of
// counters (VeskCIncrement), and the sink of an update-and-get's statuses (VeskCUpdateAndGet).
//
// A mutation is filled on its creator's thread and then used by one thread at a time: the table
// layer, and the write-queue thread that flushes the put buffer holding it. Its table, namespace,
// key, family names, qualifiers and values are referenced, not copied: they must stay valid until
// the mutation has completed. No lock is held.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/dispatch.h"
#include "base/string_ref.h"
#include "table/c_row_cells.h"
#include "table/row_interfaces.h"

namespace vesk::fs {

class VeskCResult;

// The completion callback of a C put: the flush status, then the caller's parameter.
using putOrDeleteCB = void (*)(int status, void* param);

// What the C mutations share: table, type code, families and cells, and the answer's result.
class VeskCMutation : public VeskCTableNames {
 public:
  explicit VeskCMutation(char type) : type(type) {}
  virtual ~VeskCMutation();
  VeskCMutation(const VeskCMutation&) = delete;
  VeskCMutation& operator=(const VeskCMutation&) = delete;

  virtual void setNeedResult(bool) {}
  virtual int setRow(const uint8_t* key, size_t keyLen) = 0;

  void setType(char t) { type = t; }
  char getType() const { return type; }
  VeskCRowConstraint* getRowConstraint() { return rc.get(); }
  void deleteRowConstraint() { rc.reset(); }
  // Not owned: whoever takes it detaches it with resetResult and frees it.
  VeskCResult* getResult() const { return result; }
  void resetResult() { result = nullptr; }

 protected:
  // The result of an append or increment answer, with this mutation's names and families.
  VeskCResult* makeResult(const uint8_t* key, size_t keyLen);

  char type;
  // A mutation's families: no time bound, no version limit.
  std::unique_ptr<VeskCRowConstraint> rc = std::make_unique<VeskCRowConstraint>(false);
  VeskCResult* result = nullptr;
};

// A put, append or delete of one row, or a row encoded beforehand. Its cells point at the caller's
// bytes, and the encoder writes them once, straight into the put buffer's pages.
class VeskCPut final : public VeskCMutation, public ApiCommonPut {
 public:
  static constexpr int64_t kLatest = 9223372036854775807LL;

  VeskCPut(char type, const uint8_t* key, size_t keyLen, bool isJson);
  // A row encoded beforehand, of type 0; its key is the first `compressedKeyLength` bytes of the
  // first iovec. The put holds the six values, none of the bytes.
  VeskCPut(uint64_t streamId, CompressedRow* crow, iovec* putVec, int numPutVec, bool dontKeep,
           CallbackFunc* cb, void* cbarg);
  ~VeskCPut() override;

  void setNeedResult(bool need) override { ApiCommonPut::setNeedResult(need); }
  int setRow(const uint8_t* k, size_t len) override;

  bool shouldBeFreedDuringFlush() override { return arow != nullptr; }
  void releaseInternalReference() override {}
  void releaseAsyncBufferedInternalReference() override {}
  void acquireGlobalReference() override {}
  int64_t getTimeStamp() override { return timestamp; }
  void setTimeStamp(int64_t ts) override { timestamp = ts; }
  int getNumCells() override;
  int getNumFamilies() override { return rc->getNumColumnFamilies(); }
  // The key and the cells' bytes, 8 more for each cell, counted once per send (until the row is
  // encoded, or prepareForEnqueue) and at most 2147483647, which the put path refuses.
  int getRowSize() override;
  void getKey(StringRef* out) override;
  const StringRef* getKey() override { return &key; }
  void releaseKey() override {}
  int readKeyValues(RowConstraint* constraint, AppendRequest* req, bool isJson) override;
  ApiCommonKeyValue* getKeyValue(int index) override;
  void releaseKeyValue(ApiCommonKeyValue*) override {}
  void releaseAllKeyValues() override {}
  void setNext(ApiCommonPut* p) override;
  // The next row of the chain that setNext built, until that row has been called back.
  const VeskCPut* nextOfFlush() const { return next; }
  // Every put of the chain from this one, in order, with `status`; each callback may free its put.
  void callBack(int status) override;
  void setStatus(int status) override { putExecuted = status != 0; }
  int encodeRow(RowColEncoder* enc, TempBuf* out, CheckAndPutRequest* req, bool isJson) override;
  int encodeRow(CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* enc, size_t start,
                size_t* counter, bool isJson) override;
  void setEnv(void*) override {}
  void processResponse(AppendResponse* resp) override;
  ARow* getARow() override { return arow.get(); }
  StringRef* getTableUuid() override { return nullptr; }
  void getTableUuid(StringRef*) override {}
  // 0 while the put carries a row encoded beforehand.
  char getType() override;
  void gatewayCallback(int status) override;

  // Called before each send: the row may have changed since the last one.
  void prepareForEnqueue() { rowSize = 0; }
  void setCallBackMethod(putOrDeleteCB cb) { vkdbCb = cb; }
  void setCallBackParam(void* param) { cbParam = param; }
  // Whether a check-and-put executed.
  bool getStatus() const { return putExecuted; }
  // A cell pointing at the caller's family name, qualifier and value.
  void addCell(const char* family, size_t familyLen, const uint8_t* qualifier, size_t qualLen,
               const uint8_t* value, size_t valLen, int64_t ts, bool deleteColumn);
  // An encoded document part of a JSON row.
  void addFamily(int id, const char* name, size_t nameLen, const char* data, uint32_t size);

 private:
  // One family's cells, as tokens of their own; `rowIndex` counts the row's cells on.
  int encodeFamilyCells(RowColEncoder* enc, VeskCColumnFamily* family, int* rowIndex);
  int encodeFamilyValues(RowColEncoder* enc, VeskCColumnFamily* family, int* rowIndex);
  int encodeFamilyDeletes(RowColEncoder* enc, VeskCColumnFamily* family, int* rowIndex);
  void traceCell(const VeskCKeyValue& kv, int rowIndex);
  // Traces the failure of the family's cell at `index`; returns `err`.
  int traceFamilyFailure(VeskCColumnFamily* family, int err, size_t index);

  StringRef key;
  std::unique_ptr<ARow> arow;
  int64_t timestamp = kLatest;
  int32_t rowSize = 0;
  VeskCPut* next = nullptr;
  void* cbParam = nullptr;
  putOrDeleteCB vkdbCb = nullptr;
  bool putExecuted = false;
  bool isJson;
};

// An increment of the counter cells of one row.
class VeskCIncrement final : public VeskCMutation, public ApiCommonIncrement {
 public:
  VeskCIncrement(char type, const uint8_t* key, size_t keyLen)
      : VeskCMutation(type), rowKey(key), rowKeyLen(keyLen) {}
  ~VeskCIncrement() override = default;

  int setRow(const uint8_t* k, size_t len) override;

  void encodeRowConstraintMsg(RowConstraint* msg, bool isJson, bool isStream) override;
  int getNumColumns() override;
  void encodeIncDeltas(IncrementRequest* req) override;
  StringRef* getKey() override {
    return new StringRef(reinterpret_cast<const char*>(rowKey), rowKeyLen);
  }
  void releaseKey(StringRef* k) override { delete k; }
  // Builds the result whether or not one was asked for: 0, the status of a failed cell, or -22
  // for an answer with another number of cells.
  int processResponse(IncrementResponse* resp) override;

  void addCell(const VeskCCell* cell, int64_t amount) { rc->addCell(cell, amount); }

 private:
  const uint8_t* rowKey;
  size_t rowKeyLen;
  int32_t numColumns = 0;
};

// Receives the statuses of an update-and-get; the last row's stand.
class VeskCUpdateAndGet final : public ApiCommonUpdateAndGet {
 public:
  explicit VeskCUpdateAndGet(int32_t numObj) : numObj(numObj) {}

  void setStatus(int s) override { setUpdateStatus(s); }
  // A condition that failed records 22 (EINVAL).
  void setConditionSuccess(bool ok) override { condStatus = ok ? 0 : 22; }
  void setUpdateStatus(int s) override { updateStatus = s; }
  void setConditionStatus(int s) override { condStatus = s; }
  int processResponse(UpdateAndGetResponse* resp, int rpcError) override;

  int32_t getConditionStatus() const { return condStatus; }
  int32_t getUpdateStatus() const { return updateStatus; }
  // The last status given to setStatus.
  int32_t getResponseStatus() const { return updateStatus; }
  int32_t getNumObj() const { return numObj; }

 private:
  int32_t numObj;
  int32_t updateStatus = 0;
  int32_t condStatus = 0;
};

}  // namespace vesk::fs

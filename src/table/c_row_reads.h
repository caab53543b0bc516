// The C objects that describe a read: one row to get, a range of rows to scan. The C API fills them
// on the caller's thread; the table layer reads them through their interfaces on a worker thread.
// Keys, names and qualifiers given to them are referenced, not copied, and must outlive the read.
// A filter string is read only while it is set; the parsed filter is the object's own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "base/string_ref.h"
#include "table/c_row_cells.h"
#include "table/filter_parser.h"
#include "table/row_interfaces.h"

namespace vesk::fs {

class VeskCResult;

// The bytes of a batched get's reply, into which the offsets of its rows point. Defined with the
// batched gets.
StringRef BatchedGetReplyData(const BatchedGetOp* op);

// One row to get. It does not own its result: the taker detaches it with resetResult.
class VeskCGet final : public ApiCommonGet, public VeskCTableNames {
 public:
  VeskCGet(const uint8_t* rowKey, size_t rowKeyLen) : rowKey(rowKey), rowKeyLen(rowKeyLen) {}
  ~VeskCGet() override = default;
  VeskCGet(const VeskCGet&) = delete;
  VeskCGet& operator=(const VeskCGet&) = delete;

  void setAllocator(uint64_t a) override { arena = reinterpret_cast<Arena*>(a); }
  ApiCommonRowConstraint* getRowConstraint() override { return &rc; }
  void releaseRowConstraint(ApiCommonRowConstraint*) override {}
  // Null without a filter; else the filter's envelope, built once and kept until its release.
  FilterMsg* getFilterMsg() override;
  // Drops the envelope that getFilterMsg lent, so that it exists only while a request uses it.
  void releaseFilterMsg(FilterMsg* m) override;
  StringRef* getKey() override;
  void releaseKey(StringRef* k) override;
  // Makes the result when there is none (in `arena` when given) and fills it from `row`; 0, or -22
  // when the row's bytes lie outside the reply or do not decode.
  int setResult(const BatchedGetOp* op, const GetResponse_Row& row, bool isJson,
                Arena* arena) override;
  void setEnv(void*) override {}
  void* getEnv() override { return nullptr; }

  void setRow(const uint8_t* key, size_t len) {
    rowKey = key;
    rowKeyLen = len;
  }
  Arena* getAllocator() const { return arena; }
  VeskCResult* getResult() const { return result; }
  void resetResult() { result = nullptr; }
  void setNumVersions(int n) { rc.setNumVersions(n); }
  void setTimeStamp(int64_t ts) { rc.setTimeStamp(ts); }
  void setTimeRange(int64_t min, int64_t max) { rc.setTimeRange(min, max); }
  void addColumn(const char* family, size_t familyLen, const uint8_t* qualifier, size_t qualLen,
                 bool cfIdValid, int cfId) {
    rc.addColumn(family, familyLen, qualifier, qualLen, cfIdValid, cfId, nullptr, 0);
  }
  // Replaces the filter: 0, or 22 for a null string, a length beyond 2^31 - 1 (a negative one
  // given as unsigned) or a string that does not parse; the get then has no filter.
  int setFilter(const char* filter, size_t len);

  VeskCRowConstraint& rowConstraint() { return rc; }

 private:
  const uint8_t* rowKey;
  size_t rowKeyLen;
  Arena* arena = nullptr;
  VeskCRowConstraint rc{true};
  VeskCResult* result = nullptr;
  std::unique_ptr<FilterSerializer> filtSer;
};

// A range of rows to scan, and the family names its results share.
class VeskCScan final : public ApiCommonScan, public VeskCTableNames {
 public:
  static constexpr uint32_t kDefaultMaxRows = 32768;

  VeskCScan() = default;
  // Drops the name table's references.
  ~VeskCScan() override;
  VeskCScan(const VeskCScan&) = delete;
  VeskCScan& operator=(const VeskCScan&) = delete;

  ApiCommonRowConstraint* getRowConstraint() override { return &rowConstraint; }
  void releaseRowConstraint(ApiCommonRowConstraint*) override {}
  // As a get's.
  FilterMsg* getFilterMsg() override;
  void releaseFilterMsg(FilterMsg* m) override;
  StringRef* getStartKey() override;
  StringRef* getStopKey() override;
  void releaseStartKey(StringRef* k) override { delete k; }
  void releaseStopKey(StringRef* k) override { delete k; }
  // The table's buffered puts reach the server before the scan reads.
  bool getShouldFlush() override { return true; }
  bool getShouldDecompress() override { return false; }

  // Null and 0: unbounded.
  void setStartKey(const uint8_t* key, size_t len) {
    startKey = key;
    startKeyLen = len;
  }
  void setStopKey(const uint8_t* key, size_t len) {
    stopKey = key;
    stopKeyLen = len;
  }
  // More than 2^31 - 1 (every version, as the C API's -1 reads widened) is 2^31 - 1: the request
  // carries a signed count.
  int setNumVersions(uint32_t n) {
    rowConstraint.setNumVersions(static_cast<int>(std::min<uint32_t>(n, INT32_MAX)));
    return 0;
  }
  void setNumMaxRows(uint32_t n) { maxRows = n; }
  uint32_t getNumMaxRows() const { return maxRows; }
  void setTimeStamp(int64_t ts) { rowConstraint.setTimeStamp(ts); }
  void setTimeRange(int64_t min, int64_t max) { rowConstraint.setTimeRange(min, max); }
  // As a get's, but a refusal is traced without the filter's text.
  int setFilter(const char* filter, size_t len);
  int addColumn(const char* family, size_t familyLen, const uint8_t* qualifier, size_t qualLen) {
    rowConstraint.addColumn(family, familyLen, qualifier, qualLen, false, 0, nullptr, 0);
    return 0;
  }
  // Family id to name, one reference each; the scan's results take theirs from it.
  std::map<int, SharedStringRef*>* getFamilyIdMap() { return &familyIdMap; }

  VeskCRowConstraint rowConstraint{true};

 private:
  const uint8_t* startKey = nullptr;
  size_t startKeyLen = 0;
  const uint8_t* stopKey = nullptr;
  size_t stopKeyLen = 0;
  uint32_t maxRows = kDefaultMaxRows;
  std::unique_ptr<FilterSerializer> filtSer;
  std::map<int, SharedStringRef*> familyIdMap;
};

}  // namespace vesk::fs

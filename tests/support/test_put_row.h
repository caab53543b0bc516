// A small row for driving the put path in tests and benchmarks.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "dbserver.pb.h"
#include "rowformat/row_encoder.h"
#include "support/row_bytes.h"
#include "table/row_interfaces.h"

namespace vesk::fs::test {

// A row that does nothing a test does not ask of it: tests derive from it and override what they
// look at. Its maker owns it.
class QuietRow : public ApiCommonPut {
 public:
  StringRef* getTableUuid() override { return nullptr; }
  void getTableUuid(StringRef*) override {}
  ARow* getARow() override { return nullptr; }
  int readKeyValues(RowConstraint*, AppendRequest*, bool) override { return ENOSYS; }
  void setTimeStamp(int64_t) override {}
  int64_t getTimeStamp() override { return 1; }
  int encodeRow(CompressedRow*, BulkLoadRow*, RowColEncoder*, size_t, size_t*, bool) override {
    return ENOSYS;
  }
  int encodeRow(RowColEncoder*, TempBuf*, CheckAndPutRequest*, bool) override { return ENOSYS; }
  void releaseKey() override {}
  void releaseInternalReference() override {}
  void acquireGlobalReference() override {}
  void callBack(int) override {}
  void gatewayCallback(int) override {}
  void setNext(ApiCommonPut*) override {}
  void setStatus(int) override {}
  ApiCommonKeyValue* getKeyValue(int) override { return nullptr; }
  void releaseKeyValue(ApiCommonKeyValue*) override {}
  void releaseAllKeyValues() override {}
  void setEnv(void*) override {}
  void processResponse(AppendResponse*) override {}
  bool shouldBeFreedDuringFlush() override { return false; }
};

// A row of one cell, column "c" of family 1 at time 1. Its maker owns it; the flush only reports
// to it.
class TestRow final : public QuietRow {
 public:
  TestRow(std::string key, std::string value, char type = kPutAsync)
      : key_(std::move(key)), keyRef_(key_), value_(std::move(value)), type_(type) {}

  int status() const { return status_.load(); }
  int completions() const { return completions_.load(); }

  using QuietRow::encodeRow;

  char getType() override { return type_; }
  int getNumCells() override { return 1; }
  int getNumFamilies() override { return 1; }
  // The key and the encoded cell, so that the estimate covers what is written.
  // Column "c" with one value at time 1; a value of more than 255 bytes has a 2-byte length.
  std::string CellBytes() const {
    const bool wide = value_.size() > 255;
    return "\x84" + Le(1, 2) + "c" + static_cast<char>(wide ? 0x91 : 0x90) + Le(1, 8) +
           Le(value_.size(), wide ? 2 : 1) + value_;
  }
  int getRowSize() override { return static_cast<int>(key_.size() + CellBytes().size()); }
  // As the common layer sizes a row: its families, 7 bytes a cell, and its own count.
  uint64_t Size() { return 1 + 7 + static_cast<uint64_t>(getRowSize()); }
  void getKey(StringRef* key) override {
    char* copy = new char[key_.size()];
    std::memcpy(copy, key_.data(), key_.size());
    *key = StringRef(copy, key_.size());
  }
  const StringRef* getKey() override { return &keyRef_; }
  int encodeRow(CompressedRow* crow, BulkLoadRow*, RowColEncoder* encoder, size_t, size_t*,
                bool) override {
    const std::string cell = CellBytes();
    if (encoder->CopyEncodedBuffer(cell) != 0) return EINVAL;
    FamilyValueIndex* family = crow->add_families();
    family->set_id(1);
    family->set_length(static_cast<uint32_t>(cell.size()));
    return 0;
  }
  void callBack(int status) override {
    for (ApiCommonPut* row = this; row != nullptr;) {
      auto* test = static_cast<TestRow*>(row);
      ApiCommonPut* next = test->next_;
      // As the C and Java rows are told: a row that a reply settled hears that.
      test->status_ = test->flushRowStatusOr(status);
      ++test->completions_;
      row = next;
    }
  }
  void setNext(ApiCommonPut* next) override { next_ = next; }
  void setStatus(int status) override { status_ = status; }

 private:
  const std::string key_;
  const StringRef keyRef_;
  const std::string value_;
  const char type_;
  ApiCommonPut* next_ = nullptr;
  std::atomic<int> status_ = -1;
  std::atomic<int> completions_ = 0;
};

}  // namespace vesk::fs::test

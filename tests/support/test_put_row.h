// A small row for driving the put path in tests and benchmarks.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "dbserver.pb.h"
#include "rowformat/row_encoder.h"
#include "table/row_interfaces.h"

namespace vesk::fs::test {

// A row of one cell, column "c" of family 1 at time 1. Its maker owns it; the flush only reports
// to it.
class TestRow final : public ApiCommonPut {
 public:
  TestRow(std::string key, std::string value, char type = kPutAsync)
      : key_(std::move(key)), keyRef_(key_), value_(std::move(value)), type_(type) {}

  int status() const { return status_.load(); }
  int completions() const { return completions_.load(); }

  StringRef* getTableUuid() override { return nullptr; }
  void getTableUuid(StringRef*) override {}
  ARow* getARow() override { return nullptr; }
  int readKeyValues(RowConstraint*, AppendRequest*, bool) override { return ENOSYS; }
  void setTimeStamp(int64_t) override {}
  int64_t getTimeStamp() override { return 1; }
  char getType() override { return type_; }
  int getNumCells() override { return 1; }
  int getNumFamilies() override { return 1; }
  int getRowSize() override { return static_cast<int>(key_.size() + 1 + value_.size()); }
  void getKey(StringRef* key) override {
    char* copy = new char[key_.size()];
    std::memcpy(copy, key_.data(), key_.size());
    *key = StringRef(copy, key_.size());
  }
  const StringRef* getKey() override { return &keyRef_; }
  void releaseKey() override {}
  int encodeRow(CompressedRow* crow, BulkLoadRow*, RowColEncoder* encoder, size_t,
                size_t* counter, bool) override {
    const size_t before = *counter;
    if (int err = encoder->PutColumn("c")) return err;
    if (int err = encoder->PutValue(1, /*isLast=*/true)) return err;
    if (int err = encoder->PutBinary(value_)) return err;
    FamilyValueIndex* family = crow->add_families();
    family->set_id(1);
    family->set_length(static_cast<uint32_t>(*counter - before));
    return 0;
  }
  int encodeRow(RowColEncoder*, TempBuf*, CheckAndPutRequest*, bool) override { return ENOSYS; }
  void releaseInternalReference() override {}
  void acquireGlobalReference() override {}
  void callBack(int status) override {
    for (ApiCommonPut* row = this; row != nullptr;) {
      auto* test = static_cast<TestRow*>(row);
      ApiCommonPut* next = test->next_;
      test->status_ = status;
      ++test->completions_;
      row = next;
    }
  }
  void gatewayCallback(int) override {}
  void setNext(ApiCommonPut* next) override { next_ = next; }
  void setStatus(int status) override { status_ = status; }
  ApiCommonKeyValue* getKeyValue(int) override { return nullptr; }
  void releaseKeyValue(ApiCommonKeyValue*) override {}
  void releaseAllKeyValues() override {}
  void setEnv(void*) override {}
  void processResponse(AppendResponse*) override {}
  bool shouldBeFreedDuringFlush() override { return false; }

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

// A row for the put path's tests: a key and families of token bytes written by hand (see
// support/row_bytes.h), with a log that outlives it of what the library did with it.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dbserver.pb.h"
#include "rowformat/row_encoder.h"
#include "table/row_interfaces.h"

namespace vesk::fs::test {

// What happened to the rows that share it. Thread-safe.
struct RowLog {
  // Statuses given to callBack, by key, in the order of the calls.
  std::map<std::string, std::vector<int>> completions;
  std::atomic<int> numCompletions = 0;
  std::atomic<int> numDestroyed = 0;
  std::atomic<int> numHeld = 0;  // acquireGlobalReference minus releaseInternalReference.
  std::mutex mutex;

  void Complete(const std::string& key, int status) {
    {
      std::lock_guard<std::mutex> locked(mutex);
      completions[key].push_back(status);
    }
    ++numCompletions;
  }
  std::vector<int> StatusesOf(const std::string& key) {
    std::lock_guard<std::mutex> locked(mutex);
    return completions[key];
  }
};

class TestPutRow final : public ApiCommonPut {
 public:
  // `families` holds each family's id and token bytes. The put buffer deletes the row once its
  // flush is done.
  TestPutRow(std::string key, std::vector<std::pair<int32_t, std::string>> families,
             std::shared_ptr<RowLog> log, char type = kPutAsync, int64_t timestamp = 0)
      : key_(std::move(key)),
        families_(std::move(families)),
        log_(std::move(log)),
        type_(type),
        timestamp_(timestamp) {}
  ~TestPutRow() override { ++log_->numDestroyed; }

  // As the common layer sizes a row: its families, 7 bytes a cell, and its own count.
  uint64_t Size() {
    return static_cast<uint64_t>(getNumFamilies()) + 7 * static_cast<uint64_t>(getNumCells()) +
           static_cast<uint64_t>(getRowSize());
  }
  const std::string& key() const { return key_; }

  StringRef* getTableUuid() override { return nullptr; }
  void getTableUuid(StringRef* /*uuid*/) override {}
  ARow* getARow() override { return nullptr; }
  int readKeyValues(RowConstraint*, AppendRequest*, bool) override { return EINVAL; }
  void setTimeStamp(int64_t ts) override { timestamp_ = ts; }
  int64_t getTimeStamp() override { return timestamp_; }
  char getType() override { return type_; }
  int getNumCells() override { return static_cast<int>(families_.size()); }
  int getNumFamilies() override { return static_cast<int>(families_.size()); }
  int getRowSize() override {
    size_t size = key_.size();
    for (const auto& family : families_) size += family.second.size();
    return static_cast<int>(size);
  }
  void getKey(StringRef* key) override {
    char* copy = new char[key_.size()];
    std::memcpy(copy, key_.data(), key_.size());
    *key = StringRef(copy, key_.size());
  }
  const StringRef* getKey() override {
    keyRef_ = key_;
    return &keyRef_;
  }
  void releaseKey() override {}
  int encodeRow(CompressedRow* crow, BulkLoadRow* /*brow*/, RowColEncoder* encoder,
                size_t /*start*/, size_t* counter, bool /*isJson*/) override {
    if (failEncoding_ != 0) return failEncoding_;
    for (const auto& [id, bytes] : families_) {
      if (encoder->CopyEncodedBuffer(bytes) != 0) return EINVAL;
      FamilyValueIndex* index = crow->add_families();
      index->set_id(id);
      index->set_length(static_cast<uint32_t>(bytes.size()));
      *counter += bytes.size();
    }
    return 0;
  }
  int encodeRow(RowColEncoder*, TempBuf*, CheckAndPutRequest*, bool) override { return EINVAL; }
  void releaseInternalReference() override { --log_->numHeld; }
  void acquireGlobalReference() override { ++log_->numHeld; }
  // Reports the whole chain that setNext built.
  void callBack(int status) override {
    for (TestPutRow* row = this; row != nullptr; row = row->next_)
      log_->Complete(row->key_, status);
  }
  void gatewayCallback(int status) override { log_->Complete(key_, status); }
  void setNext(ApiCommonPut* next) override { next_ = static_cast<TestPutRow*>(next); }
  void setStatus(int status) override { status_ = status; }
  ApiCommonKeyValue* getKeyValue(int) override { return nullptr; }
  void releaseKeyValue(ApiCommonKeyValue*) override {}
  void releaseAllKeyValues() override {}
  void setEnv(void*) override {}
  void processResponse(AppendResponse*) override {}
  bool shouldBeFreedDuringFlush() override { return true; }

  // The next encodeRow fails with this.
  void FailEncoding(int err) { failEncoding_ = err; }

 private:
  const std::string key_;
  const std::vector<std::pair<int32_t, std::string>> families_;
  const std::shared_ptr<RowLog> log_;
  char type_;
  int64_t timestamp_;
  StringRef keyRef_;
  TestPutRow* next_ = nullptr;
  int status_ = 0;
  int failEncoding_ = 0;
};

}  // namespace vesk::fs::test
